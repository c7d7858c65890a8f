/*
 * Gives tests a throwaway HOME and small helpers to write, read and inspect files. A TempHome
 * points HOME at a fresh directory while it lives, then restores the earlier value, or unsets it,
 * and deletes the tree.
 */
#pragma once
// Test support: a temporary HOME for the duration of a test, removed afterwards.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace velmoran::app::test_support {

class TempHome {
 public:
  TempHome() {
    // mkdtemp writes the chosen name over the X's, so this must be a modifiable array.
    char tmpl[] = "/tmp/velmoran-home-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    if (const char* old = ::getenv("HOME")) old_ = old;
    ::setenv("HOME", root_.c_str(), 1);
  }
  ~TempHome() {
    if (old_)
      ::setenv("HOME", old_->c_str(), 1);
    else
      ::unsetenv("HOME");
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_dir() const { return root_ / "Library/Application Support/com.norvale.velmoran"; }

 private:
  std::filesystem::path root_;
  std::optional<std::string> old_;
};

inline void write_file(const std::filesystem::path& p, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(p.parent_path());
  {
    // The temporary stream closes at the end of this statement, so the content is written before
    // the mode changes.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  }
  ::chmod(p.c_str(), mode);
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  // lstat describes a symbolic link itself, not its target. A missing file gives 0, since st
  // starts zeroed.
  return st.st_mode & 07777;
}

}  // namespace velmoran::app::test_support
