// Helpers for the enforcement tests: file and environment helpers, and the
// stand-in sudo placed first on PATH.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "eventlog/event_logger.h"
#include "tests/support/recording_writer.h"
#include "tests/support/scratch_dir.h"

namespace tw::test {

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::filesystem::path& p, std::string_view text, mode_t mode = 0644) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ::chmod(p.c_str(), mode);
}

inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_, old_.c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Restores the working directory on scope exit.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() {
    std::error_code ec;
    std::filesystem::current_path(old_, ec);
  }
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// A scratch directory whose bin/sudo is the stand-in, with PATH = bin only
// and the stand-in's control variables cleared. The stand-in records every
// call in record().
class FakeSudo {
 public:
  FakeSudo()
      : dirPath_(dir_.path()),
        bin_(dirPath_ / "bin"),
        path_("PATH", bin_.string()),
        record_("FAKE_SUDO_RECORD", (dirPath_ / "record").string()) {
    std::filesystem::create_directory(bin_);
    std::filesystem::create_symlink(TW_BIN_DIR "/tw_fake_sudo", bin_ / "sudo");
    for (const char* v : {"FAKE_SUDO_DETAIL", "FAKE_SUDO_LISTING", "FAKE_SUDO_FAIL_ON",
                          "FAKE_SUDO_EXIT", "FAKE_SUDO_SIGNAL", "FAKE_SUDO_COREDIR",
                          "FAKE_SUDO_FLOOD", "FAKE_SUDO_SLEEP_MS", "FAKE_SUDO_MARK"})
      ::unsetenv(v);
  }
  ~FakeSudo() {
    for (const char* v : {"FAKE_SUDO_DETAIL", "FAKE_SUDO_LISTING", "FAKE_SUDO_FAIL_ON",
                          "FAKE_SUDO_EXIT", "FAKE_SUDO_SIGNAL", "FAKE_SUDO_COREDIR",
                          "FAKE_SUDO_FLOOD", "FAKE_SUDO_SLEEP_MS", "FAKE_SUDO_MARK"})
      ::unsetenv(v);
  }

  const std::filesystem::path& dir() const { return dirPath_; }
  const std::filesystem::path& bin() const { return bin_; }

  // The calls so far, one per element, arguments joined by tabs.
  std::vector<std::string> calls() const { return splitLines(readFile(dirPath_ / "record")); }

  void setListing(std::string_view text) {
    writeFile(dirPath_ / "listing", text);
    ::setenv("FAKE_SUDO_LISTING", (dirPath_ / "listing").c_str(), 1);
  }
  // Calls holding `arg` (every call when empty) exit with `status`.
  void failWith(int status, const std::string& arg = "") {
    if (!arg.empty()) ::setenv("FAKE_SUDO_FAIL_ON", arg.c_str(), 1);
    ::setenv("FAKE_SUDO_EXIT", std::to_string(status).c_str(), 1);
  }

 private:
  ScratchDir dir_;
  std::filesystem::path dirPath_;
  std::filesystem::path bin_;
  ScopedEnv path_;
  ScopedEnv record_;
};

}  // namespace tw::test
