/*
 * Runs a program as a child process and collects its output, plus file helpers that the end-to-end
 * tests use to arrange and inspect folders. Run links the child to three pipes and then feeds
 * standard input and drains standard output and error in a single poll loop, so neither process
 * stalls on a full pipe. The file helpers read and write whole files and list folders in byte
 * order. DescribeTree walks a folder depth first and renders each entry as one text line, so that
 * a test can compare a whole tree with a single string.
 */
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace testing_process {

Result Run(const Options& options) {
  int in[2], out[2], err[2];
  // Index 0 of each pair is the read end and index 1 the write end; the child gets in[0] as its
  // standard input and out[1] and err[1] as its standard output and error.
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) std::abort();
  const pid_t child = fork();
  if (child == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The child closes all six originals once they are duplicated; if it kept in[1], its own
    // standard input would never reach end of file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    // Closing descriptor 0 starts the program with no standard input at all, which is not the same
    // as an empty pipe.
    if (options.closedInput) close(0);
    for (const std::string& setting : options.environment) {
      const std::size_t equals = setting.find('=');
      // The setting is split at the first '=', so "A=b=c" sets A to "b=c" and a bare "A" unsets A.
      if (equals == std::string::npos) {
        unsetenv(setting.c_str());
      } else {
        setenv(setting.substr(0, equals).c_str(),
               setting.substr(equals + 1).c_str(), 1);
      }
    }
    // The parent sees 126 as the status when the folder cannot be entered and 127 when the program
    // cannot be started; _exit skips the forked copy's exit handlers and stdio flushing.
    if (!options.folder.empty() && chdir(options.folder.c_str()) != 0)
      _exit(126);
    std::vector<char*> argv;
    for (const std::string& a : options.arguments) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  // The parent closes the child's ends, so a read returns 0 once the child has closed its own.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Writing to a child that has already exited then fails with an error instead of killing the
  // test process, and that failed write closes the input below.
  signal(SIGPIPE, SIG_IGN);
  Result result;
  std::size_t written = 0;
  if (options.input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  // Non-blocking reads return EAGAIN instead of stalling, and a write takes only what the pipe can
  // hold. For example, 100000 bytes of input may go in as 65536 bytes first and the rest on a
  // later pass.
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  fcntl(err[0], F_SETFL, O_NONBLOCK);
  if (in[1] >= 0) fcntl(in[1], F_SETFL, O_NONBLOCK);
  bool outOpen = true, errOpen = true;
  char buffer[65536];
  while (outOpen || errOpen) {
    pollfd fds[3] = {
        {out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    // Once the input is closed, its entry is left out of the count of watched descriptors.
    poll(fds, in[1] >= 0 ? 3 : 2, -1);
    for (int i = 0; i < 2; ++i) {
      if (!(i == 0 ? outOpen : errOpen)) continue;
      // A writer that has closed a drained pipe shows up as POLLHUP; the read then returns 0 and
      // the stream is marked closed.
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        (i == 0 ? result.output : result.error).append(buffer, got);
      } else if (got == 0 || errno != EAGAIN) {
        (i == 0 ? outOpen : errOpen) = false;
      }
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t put = write(in[1], options.input.data() + written,
                                options.input.size() - written);
      if (put > 0) written += put;
      // The input is closed either when it has all been written or when a write fails, and the
      // child then sees end of input.
      if (put < 0 || written == options.input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  // The child is reaped only after both outputs are closed. A kill by SIGKILL (9) gives the status
  // 137.
  waitpid(child, &status, 0);
  result.status =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

void MakeFolders(const std::string& path) {
  // Every prefix that ends before a '/' is made, and then the whole path: "a/b" makes "a" and then
  // "a/b". Starting at 1 skips the empty prefix of an absolute path, and a folder that already
  // exists makes mkdir fail, which is ignored.
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if (at == path.size() || path[at] == '/') {
      mkdir(path.substr(0, at).c_str(), 0777);
    }
  }
}

void WriteFile(const std::string& path, const std::string& content) {
  MakeFolders(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* listing = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(listing)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(listing);
  }
  // readdir returns entries in no given order, so the names are sorted.
  std::sort(names.begin(), names.end());
  return names;
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

namespace {

void Describe(const std::string& folder, const std::string& prefix,
              std::vector<std::string>* lines) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = folder + "/" + name;
    struct stat info;
    // lstat does not follow links, so a link is reported as a link and a linked folder is never
    // entered.
    lstat(path.c_str(), &info);
    if (S_ISLNK(info.st_mode)) {
      char target[4096];
      // readlink writes no terminating NUL, so only `length` bytes are used, and a failed read
      // leaves the target empty.
      const ssize_t length = readlink(path.c_str(), target, sizeof target);
      lines->push_back("L " + prefix + name + " -> " +
                       std::string(target, length > 0 ? length : 0));
    } else if (S_ISDIR(info.st_mode)) {
      lines->push_back("D " + prefix + name);
      // The folder's own line comes before its contents, and the prefix grows by one name and '/'
      // at each level.
      Describe(path, prefix + name + "/", lines);
    } else {
      lines->push_back("F " + prefix + name + "=" + ReadFile(path));
    }
  }
}

}  // namespace

std::string DescribeTree(const std::string& folder) {
  std::vector<std::string> lines;
  Describe(folder, "", &lines);
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

}  // namespace testing_process
