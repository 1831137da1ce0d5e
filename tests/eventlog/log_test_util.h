// Helpers for the event log tests: whole-directory
// snapshots (gzip members decoded), a reference gzip writer independent of
// the code under test, and a forked child that may drop root privileges.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "tests/support/scratch_dir.h"

namespace tw::test {

inline constexpr uid_t kNobody = 65534;
inline constexpr int kChildSkipped = 77;

inline std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << "writing " << path;
}

// Decodes exactly one complete gzip member spanning all of `data`.
inline std::optional<std::string> gunzip(const std::string& data) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

// Reference gzip (zlib's own header: OS byte of this system) for fixtures.
inline std::string gzipBytes(const std::string& data) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Every entry of `dir` by name. Regular files map to their bytes; names
// ending in ".gz" map to the decoded content, or "<not gzip>" when the file
// is not one complete gzip member. Directories map to "<dir>".
inline std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (e.is_directory()) {
      out[name] = "<dir>";
      continue;
    }
    std::string bytes = readFile(e.path().string()).value_or("<unreadable>");
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0) {
      out[name] = gunzip(bytes).value_or("<not gzip>");
    } else {
      out[name] = bytes;
    }
  }
  return out;
}

inline mode_t modeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

// Runs `body` in a forked child and reports its gtest verdict here. With
// `unprivileged`, a root child first becomes nobody/nogroup, so permission
// checks apply to it. A GTEST_SKIP in the child skips the test.
inline void runInChild(bool unprivileged, const std::function<void()>& body) {
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0) << std::strerror(errno);
  if (pid == 0) {
    if (unprivileged && ::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
        std::fprintf(stderr, "cannot drop privileges: %s\n", std::strerror(errno));
        std::_Exit(2);
      }
    }
    body();
    std::fflush(stdout);
    std::fflush(stderr);
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (info->result()->Failed()) std::_Exit(1);
    if (info->result()->Skipped()) std::_Exit(kChildSkipped);
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == kChildSkipped) GTEST_SKIP() << "skipped in the child (see above)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failures are printed above";
}

// Gives the scratch directory to nobody so an unprivileged child may use it.
inline void handToNobody(const std::string& path) {
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  }
}

}  // namespace tw::test
