// ReachableCopy: a copy of one of the tree's programs that an unprivileged
// user can execute. A build tree may sit inside a directory only root can
// search (any clone under /root does), and then a child that has become
// nobody cannot exec the program where it was built. The copy lives in a
// fresh directory of mode 0755 under the test temp directory, itself of mode
// 0755; the directory and the copy go when the object does.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace tw::test {

class ReachableCopy {
 public:
  explicit ReachableCopy(const std::string& program) {
    std::string tmpl = ::testing::TempDir() + "tw-bin.XXXXXX";
    const char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) {
      ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
      return;
    }
    dir_ = made;
    if (::chmod(dir_.c_str(), 0755) != 0) {
      ADD_FAILURE() << "chmod " << dir_ << ": " << std::strerror(errno);
      return;
    }
    const std::string copy = dir_ + "/" + std::filesystem::path(program).filename().string();
    std::error_code ec;
    if (!std::filesystem::copy_file(program, copy, ec)) {
      ADD_FAILURE() << "copy " << program << " to " << copy << ": " << ec.message();
      return;
    }
    if (::chmod(copy.c_str(), 0755) != 0) {
      ADD_FAILURE() << "chmod " << copy << ": " << std::strerror(errno);
      return;
    }
    path_ = copy;
  }
  ReachableCopy(const ReachableCopy&) = delete;
  ReachableCopy& operator=(const ReachableCopy&) = delete;
  ~ReachableCopy() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // The copy's path; empty when it could not be made (a failure was added).
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace tw::test
