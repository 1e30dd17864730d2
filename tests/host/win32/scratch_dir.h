#pragma once
// A fresh directory for one Windows host test, made the process's current directory while the
// test runs (the host reads it when it is made), removed with everything in it afterwards.

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

namespace win32_test {

class ScratchDir {
 public:
  ScratchDir() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            (L"koslan2-test-" + std::to_wstring(random()) + L"-" + std::to_wstring(random()));
    std::filesystem::create_directories(path_);
    saved_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::current_path(saved_, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
  // The full path of a name in this directory, in the form the host is handed.
  std::string full_path(const std::string& name) const { return (path_ / name).string(); }

  void write(const std::filesystem::path& name, const std::string& bytes) const {
    std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + (path_ / name).string());
    out << bytes;
  }
  std::string read(const std::filesystem::path& name) const {
    std::ifstream in(path_ / name, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + (path_ / name).string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
  }
  bool exists(const std::filesystem::path& name) const {
    return std::filesystem::exists(path_ / name);
  }
  // The names in the directory, for tests that show what a run left behind.
  std::string listing() const {
    std::string names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      names += entry.path().filename().string() + " ";
    }
    return names;
  }

 private:
  std::filesystem::path path_;
  std::filesystem::path saved_;
};

// A handle of another program's kind: the file held open with the given sharing.
class HeldOpen {
 public:
  HeldOpen(const std::filesystem::path& path, DWORD access, DWORD sharing)
      : handle_(::CreateFileW(path.c_str(), access, sharing, nullptr, OPEN_EXISTING, 0, nullptr)) {
    if (handle_ == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot hold " + path.string());
  }
  ~HeldOpen() { ::CloseHandle(handle_); }
  HeldOpen(const HeldOpen&) = delete;
  HeldOpen& operator=(const HeldOpen&) = delete;

  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace win32_test
