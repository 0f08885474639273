/*
 * Helpers for the registry tests: read fixtures, make scratch prefixes, run a body on a freshly
 * made layer with its output captured, and turn registry calls into strings the tests compare.
 * Read and Probe open the key, query it and close it again, so each answer stands on its own.
 */
#include "wine_registry_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/layer.h"

namespace registry_test {
namespace {

// An environment variable as it was, put back when this goes.
class SavedVariable {
 public:
  // The name pointer is kept as given, so the name must outlive the object; the callers pass
  // string literals.
  explicit SavedVariable(const char* name) : name_(name) {
    const char* value = std::getenv(name);
    set_ = value != nullptr;
    if (set_) value_ = value;
  }
  ~SavedVariable() {
    if (set_) {
      setenv(name_, value_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  SavedVariable(const SavedVariable&) = delete;
  SavedVariable& operator=(const SavedVariable&) = delete;

 private:
  const char* name_;
  bool set_ = false;
  std::string value_;
};

// A file that does not open gives an empty string, since the iterators then start at the end.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

// A read error ends the data just as end of file does.
std::string ReadAll(int fd) {
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
}

// Each byte becomes two lowercase digits, separated by spaces: {0x68, 0xcc} gives "68 cc".
std::string Hex(const unsigned char* bytes, std::size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) text += ' ';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

}  // namespace

std::string Fixture(const std::string& name) {
  return ReadFile(std::string(REGISTRY_FIXTURES) + "/" + name);
}

ScratchPrefix::ScratchPrefix(const std::string& contents)
    : folder_("wine-registry") {
  WriteFile(systemReg(), contents);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Both streams are flushed before the redirect, so earlier output stays out of the capture, and
// after the body, so its buffered output lands in the capture. The second ResetLayer drops the
// layer made from the caller's scratch prefix. The saved variables are restored only when this
// returns.
FreshResult OnFreshLayer(const std::function<Answers()>& body) {
  FreshResult result;
  const SavedVariable home("HOME");
  const SavedVariable prefix("WINEPREFIX");
  // The next platform call makes the layer afresh from the environment the
  // body sets, and reads that prefix's system.reg.
  platform::posix::ResetLayer();
  std::FILE* output = std::tmpfile();
  if (output == nullptr) std::abort();
  std::fflush(nullptr);
  const int savedOut = dup(STDOUT_FILENO);
  const int savedErr = dup(STDERR_FILENO);
  dup2(fileno(output), STDOUT_FILENO);
  dup2(fileno(output), STDERR_FILENO);
  result.answers = body();
  std::fflush(nullptr);
  dup2(savedOut, STDOUT_FILENO);
  dup2(savedErr, STDERR_FILENO);
  close(savedOut);
  close(savedErr);
  platform::posix::ResetLayer();
  std::rewind(output);
  // The descriptor shares its offset with the stream, so the rewind above makes this read start at
  // the beginning.
  result.output = ReadAll(fileno(output));
  std::fclose(output);
  return result;
}

std::string Read(const char* key, const char* value) {
  platform::RegKey handle = nullptr;
  long status = platform::RegOpenKeyExA(key, &handle);
  if (status != 0) return "<key: " + std::to_string(status) + ">";
  uint32_t size = 0;
  std::string bytes;
  status = platform::RegQueryValueExA(handle, value, nullptr, &size);
  if (status == 0) {
    // One byte more than the reported size, so data() points somewhere even when the size is 0.
    std::vector<unsigned char> buffer(static_cast<std::size_t>(size) + 1);
    status = platform::RegQueryValueExA(handle, value, buffer.data(), &size);
    bytes.assign(reinterpret_cast<const char*>(buffer.data()), size);
  }
  platform::RegCloseKey(handle);
  if (status != 0) return "<value: " + std::to_string(status) + ">";
  return bytes;
}

std::string Probe(const char* key, const char* value, uint32_t size,
                  bool withData) {
  platform::RegKey handle = nullptr;
  const long opened = platform::RegOpenKeyExA(key, &handle);
  if (opened != 0) return "<key: " + std::to_string(opened) + ">";
  // One byte past the capacity is filled too, so a write beyond `size` shows: a capacity of 6
  // shows 7 bytes, the last still cc if nothing overran.
  std::vector<unsigned char> buffer(static_cast<std::size_t>(size) + 1, 0xCC);
  const std::size_t shown = buffer.size();
  // Cleared so that "last=" reports only what this query set.
  platform::SetLastError(0);
  const long status = platform::RegQueryValueExA(
      handle, value, withData ? buffer.data() : nullptr, &size);
  const uint32_t lastError = platform::GetLastError();
  platform::RegCloseKey(handle);
  std::string text = std::to_string(status) + " size=" + std::to_string(size);
  if (withData) text += " buf=" + Hex(buffer.data(), shown);
  if (status != 0) text += " last=" + std::to_string(lastError);
  return text;
}

}  // namespace registry_test
