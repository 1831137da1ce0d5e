/*
 * Checks how the fleet's Redis address and password file are read. Address texts go through
 * parseEndpoint alone, then through parseConfig as well, so that both give one verdict. The
 * password cases read one real file in a scratch directory again and again, changing only its
 * mode.
 */
#include "fleet/fleet_settings.h"

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/config.h"
#include "tests/support/scratch_dir.h"

namespace tw::fleet {
namespace {

TEST(FleetSettings, EndpointForms) {
  struct Case {
    const char* text;
    const char* host;  // nullptr: refused
    int port;
  };
  // Ports run from 1 to 65535, so 0 and 65536 are the nearest misses. An IPv6 host needs brackets,
  // since in "fd00::5:6379" the port can't be told from the last group.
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
      {"[10.0.0.5]:6379", nullptr, 0},
      {"[fd00::5:6379", nullptr, 0},
      {"redis internal:6379", nullptr, 0},
      {"redis\tinternal:6379", nullptr, 0},
      {"r:+80", nullptr, 0},
      {"r:000006379", nullptr, 0},
  };
  for (const Case& c : cases) {
    const Result<Endpoint> e = parseEndpoint(c.text);
    ASSERT_EQ(e.has_value(), c.host != nullptr) << c.text;
    if (!e) continue;
    EXPECT_EQ(e->host, c.host);
    EXPECT_EQ(e->port, c.port);
    // An accepted address must print back exactly as given, so text() has to restore the brackets
    // that host drops.
    EXPECT_EQ(e->text(), c.text);
  }
}

// The configuration loader and the fleet read an address by one rule: what
// the one takes, the other takes (the loader once refused "[fd00::5]:65535",
// which the fleet connects to).
TEST(FleetSettings, LoaderAndFleetAgreeOnEndpoints) {
  // One byte over the limit, counting the slash; substr(1) below drops the slash, leaving neither
  // a path nor a host with a port.
  const std::string longPath = "/" + std::string(kMaxSocketPathBytes, 's');
  for (const std::string& text : std::vector<std::string>{"10.0.0.5:6379", "[fd00::5]:65535", "[::1]:1", "r:0", "fd00::5:6379", "redis internal:6379", "r:000006379",
        "[]:1", "/run/redis.sock", longPath, longPath.substr(1)}) {
    const bool fleet = parseEndpoint(text).has_value();
    const Result<AppConfig> config = parseConfig("blockDuration: 1m\nfleet:\n  redis: '" + text + "'\n");
    EXPECT_EQ(config.has_value(), fleet) << text << (config ? "" : ": " + config.error().message());
  }
  // Agreement alone would also hold if both refused everything, so one verdict each way is fixed
  // here.
  EXPECT_TRUE(parseEndpoint("[fd00::5]:65535"));
  EXPECT_FALSE(parseEndpoint(longPath));
}

// The password file must be this user's alone; its contents never appear in
// an error.
TEST(FleetSettings, PasswordFileMustBePrivate) {
  test::ScratchDir dir;
  const std::string path = dir / "pw";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // first read. The newline must not become part of the password.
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
      EXPECT_EQ(*pw, "s3cret-value");
    } else {
      // Comparing the whole message also proves that the contents are not in it.
      EXPECT_EQ(pw.error().message(), "password file " + path + ": group or others may access it; chmod 600 it");
    }
  }
  const Result<std::string> missing = readPasswordFile(dir / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "password file " + (dir / "none") + ": no such file or directory");
  // Mode 0600 rules out the permission refusal, leaving emptiness as the reason.
  std::ofstream(dir / "empty").close();
  ::chmod((dir / "empty").c_str(), 0600);
  EXPECT_FALSE(readPasswordFile(dir / "empty"));
}

}  // namespace
}  // namespace tw::fleet
