/*
 * Backs the contract suite's environment with the fake platform's in-memory tree instead of a real
 * disk. NewScratchFolder wipes the fake and gives a single fixed folder, so a test's files last
 * only until the next test asks for one. Files, times and read-only flags go straight to the fake.
 * Named pipes and device writes are reported as unsupported.
 */
#include <sstream>

#include "contract_env.h"
#include "fake_platform.h"

namespace contract {

std::string NewScratchFolder() {
  fake::Reset();
  fake::AddFolder("C:\\scratch");
  return "C:\\scratch";
}

void WriteFile(const std::string& path, const std::string& content) {
  // An overwrite keeps the file's current write time; a new file starts at 0.
  const int64_t time = fake::Exists(path) ? fake::WriteTime(path) : 0;
  fake::AddFile(path, content, time);
}

void MakeFolder(const std::string& path) { fake::AddFolder(path); }

// The fake's tree goes whole with the next NewScratchFolder.
void RemoveFile(const std::string&) {}

std::string ReadFile(const std::string& path) { return fake::Content(path); }

bool Exists(const std::string& path) { return fake::Exists(path); }

void SetReadOnly(const std::string& path, bool readOnly) {
  fake::SetReadOnly(path, readOnly);
}

void SetWriteTime(const std::string& path, int64_t seconds) {
  // AddFile is the call that takes a time, so the file is rewritten with its own content.
  fake::AddFile(path, fake::Content(path), seconds);
}

int64_t WriteTime(const std::string& path) { return fake::WriteTime(path); }

std::vector<std::string> Names(const std::string& folder) {
  // The fake's tree listing, top level only.
  std::vector<std::string> names;
  std::istringstream lines(fake::Tree(folder));
  std::string line;
  while (std::getline(lines, line)) {
    // Two leading characters are dropped; on a file line, kind 'F', '=' and everything after it
    // are cut off.
    std::string name = line.substr(2);
    if (line[0] == 'F') name = name.substr(0, name.find('='));
    // A name still holding a backslash lies below the top level and is skipped.
    if (name.find('\\') == std::string::npos) names.push_back(name);
  }
  return names;
}

// Returning false makes the named-pipe test skip.
bool MakeNamedPipe(const std::string&) { return false; }

bool WritesToDevices() { return false; }

uint32_t SearchInsideFileCode() { return 267; }

void SetInput(const std::string& bytes) { fake::SetInput(bytes); }

bool SetRegistryStrings(const std::vector<RegistryString>& values) {
  for (const RegistryString& value : values) {
    // An empty name goes in as null, the default value.
    fake::SetRegistryValue(value.key,
                           value.name.empty() ? nullptr : value.name.c_str(),
                           value.bytes);
  }
  return true;
}

std::optional<Drive> ScratchDrive() {
  fake::AddFolder("D:\\");
  return Drive{'D', "D:"};
}

}  // namespace contract
