/*
 * Checks the two settings readers: one splits an endpoint into host and port, the other reads a
 * password from a file whose mode must shut out group and others. Endpoints are table-driven,
 * while the password test changes the mode of one scratch file and reads it again each time.
 */
#include "fleet/settings.h"

#include <sys/stat.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace tw::fleet {
namespace {

TEST(FleetSettings, EndpointForms) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
  };
  // Ports 1 and 65535 are the accepted extremes. An IPv6 host needs brackets, because in
  // "fd00::5:6379" the last group could be address or port.
  const Case cases[] = {
      {"10.0.0.5:6379", "10.0.0.5", 6379},
      {"redis.internal:1", "redis.internal", 1},
      {"[fd00::5]:65535", "fd00::5", 65535},
      {"10.0.0.5", nullptr, 0},
      {":6379", nullptr, 0},
      {"10.0.0.5:0", nullptr, 0},
      {"10.0.0.5:65536", nullptr, 0},
      {"10.0.0.5:63a9", nullptr, 0},
      {"10.0.0.5:", nullptr, 0},
      {"fd00::5:6379", nullptr, 0},
      {"[]:6379", nullptr, 0},
  };
  for (const Case& c : cases) {
    const Result<Endpoint> e = parseEndpoint(c.text);
    ASSERT_EQ(e.has_value(), c.host != nullptr) << c.text;
    if (!e) continue;
    EXPECT_EQ(e->host, c.host);
    EXPECT_EQ(e->port, c.port);
    // The host drops its brackets, yet text() must restore them to give back the input.
    EXPECT_EQ(e->text(), c.text);
  }
}

// The password file must be this user's alone; its contents never appear in
// an error.
TEST(FleetSettings, PasswordFileMustBePrivate) {
  test::ScratchDir dir;
  const std::string path = dir / "pw";
  std::ofstream(path) << "s3cret-value\n";
  struct Case {
    mode_t mode;
    bool accepted;
  };
  for (const Case c : {Case{0600, true}, Case{0400, true}, Case{0640, false}, Case{0604, false}, Case{0620, false}}) {
    ::chmod(path.c_str(), c.mode);
    const Result<std::string> pw = readPasswordFile(path);
    ASSERT_EQ(pw.has_value(), c.accepted) << std::oct << c.mode;
    if (pw) {
      // The newline written to the file is not part of the password.
      EXPECT_EQ(*pw, "s3cret-value");
    } else {
      EXPECT_EQ(pw.error().message(), "password file " + path + ": group or others may access it; chmod 600 it");
    }
  }
  const Result<std::string> missing = readPasswordFile(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "password file " + (dir / "none") + ": no such file or directory");
  std::ofstream(dir / "empty").close();
  ::chmod((dir / "empty").c_str(), 0600);
  // With mode 0600 the permission check passes, so emptiness is what gets this file refused.
  EXPECT_FALSE(readPasswordFile(dir / "empty"));
}

}  // namespace
}  // namespace tw::fleet
