/*
 * Builds the fleet's settings from the loaded configuration and reads password files.
 * fleetSettingsFrom stops at the first error, so a caller gets complete settings or a message. It
 * copies only the paths of password files; readPasswordFile opens one when called and returns its
 * content once type, owner, mode and size have passed.
 */
#include "fleet/fleet_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/syserror.h"
#include "common/unique_fd.h"
#include "fleet/names.h"

namespace tw::fleet {

namespace {
// A password longer than this is not a password file.
constexpr std::size_t kMaxPasswordBytes = 4096;
}  // namespace

Result<FleetSettings> fleetSettingsFrom(const FleetConfig& fleet, const AppConfig& config) {
  FleetSettings s;
  // With sentinels listed, fleet.Redis is not parsed and s.redis keeps its defaults.
  if (fleet.Sentinels.empty()) {
    auto endpoint = parseEndpoint(fleet.Redis);
    if (!endpoint) return endpoint.error().wrap("fleet");
    s.redis = std::move(endpoint).value();
  }
  for (const std::string& text : fleet.Sentinels) {
    auto endpoint = parseEndpoint(text);
    if (!endpoint) return endpoint.error().wrap("fleet: sentinel");
    s.sentinels.push_back(std::move(endpoint).value());
  }
  s.master = fleet.Master;
  s.sentinelUser = fleet.SentinelUser;
  s.sentinelPasswordFile = fleet.SentinelPasswordFile;
  s.user = fleet.User;
  s.passwordFile = fleet.PasswordFile;
  s.name = fleet.Name;
  if (s.name.empty()) {
    // Zeroed, with the last byte held back, so a truncated name still ends in a NUL.
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) return Error("fleet: no host name: " + sysErrorText(errno));
    s.name = host;
  }
  // Runs after the fallback, so the system's host name must meet the same rule as a configured
  // one.
  if (!validOrigin(s.name))
    return Error("fleet: name \"" + s.name + "\" must be 1 to 64 of A-Z a-z 0-9 . _ -");
  s.prefix = fleet.Prefix.empty() ? kDefaultFleetPrefix : fleet.Prefix;
  s.maxHosts = fleet.MaxHosts;
  s.blockDuration = config.BlockDuration;
  s.repeats = config.RepeatOffenders;
  s.ipv6 = config.Ipv6;
  return s;
}

Result<std::string> readPasswordFile(const std::string& path) {
  const std::string context = "password file " + path;
  // O_NOFOLLOW refuses a symlink as the final component; O_NONBLOCK keeps a FIFO from stalling the
  // open before the regular-file check.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return Error(context + ": " + sysErrorText(errno));
  struct stat st{};
  // Asks the open descriptor, not the path, so the checks hold for the file that is read even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return Error(context + ": " + sysErrorText(errno));
  if (!S_ISREG(st.st_mode)) return Error(context + ": not a regular file");
  if (st.st_uid != ::geteuid()) return Error(context + ": must be owned by the daemon's user");
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return Error(context + ": group or others may access it; chmod 600 it");
  std::string out;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(context + ": " + sysErrorText(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Tested after each read, so out never exceeds the limit by more than one buffer. A trailing
    // newline counts towards it.
    if (out.size() > kMaxPasswordBytes) return Error(context + ": longer than 4096 bytes");
  }
  // Drops one newline only; a file holding just "\n" becomes empty and is refused.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  if (out.empty()) return Error(context + ": empty");
  return out;
}

}  // namespace tw::fleet
