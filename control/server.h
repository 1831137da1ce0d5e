// ControlServer: the daemon's Unix stream socket for operators, in a
// directory only root may change, served from the main thread's poll loop
// and never blocking it. Every socket is
// non-blocking; a client sends one request line (at most kMaxRequestBytes),
// gets one answer and is closed; each client has kClientTimeLimit from its
// accept to its last byte written, and at most kMaxClients are served at
// once (more are told "busy" and closed). Only peers with uid 0 are served;
// the refusals are counted and logged once per tick. Main thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "control/protocol.h"
#include "eventlog/event_logger.h"

namespace tw {

// A request and its answer take milliseconds; a client still connected after
// this is stuck or hostile and is dropped, freeing its slot.
inline constexpr std::chrono::milliseconds kClientTimeLimit{2000};
// Operators' commands come one at a time; a few slots leave room for a
// monitoring script beside them, and a flood of connections costs at most
// this many descriptors.
inline constexpr std::size_t kMaxClients = 8;
// Accepts per serve() call, so a connection flood cannot hold the loop
// away from its tick: the rest wait in the backlog for the next round.
inline constexpr int kAcceptsPerServe = 64;
// Listener backlog: connections beyond it are refused by the kernel.
inline constexpr int kListenBacklog = 16;

// An answer that needs work done off the loop first (the status's listing
// of the firewall) is held this long at most, and then given with what
// there is; well within kClientTimeLimit.
inline constexpr std::chrono::milliseconds kMaxAnswerHold{1000};
// How often a held answer is asked about again when the handler has no
// descriptor to wake the loop by.
inline constexpr std::chrono::milliseconds kHeldAnswerPoll{10};

// Answers one parsed request with a whole answer text (okAnswer or
// errorAnswer); runs on the main thread.
class ControlHandler {
 public:
  virtual ~ControlHandler() = default;
  virtual std::string answer(const Request& request) = 0;
  // Whether the answer to `request`, read at `readAt`, had better wait for
  // work under way off the loop; asked again at each round of the server
  // (at least every kHeldAnswerPoll without a holdWakeFd) until it says no
  // or kMaxAnswerHold has passed, then answer() is called. Must not wait
  // itself.
  virtual bool holdAnswer(const Request& /*request*/, std::chrono::steady_clock::time_point /*readAt*/) {
    return false;
  }
  // A descriptor that turns readable when a held answer may be ready (the
  // server reads it empty), so held answers need not be polled for; -1
  // for none.
  virtual int holdWakeFd() { return -1; }
};

struct ControlServerOptions {
  std::chrono::milliseconds clientTimeLimit = kClientTimeLimit;
  std::size_t maxClients = kMaxClients;
  std::chrono::milliseconds maxAnswerHold = kMaxAnswerHold;
};

class ControlServer {
 public:
  // Refuses a socket directory that anyone but root (or this process's
  // user) owns or may write, or one below such a directory, up to /.
  // Creates the socket's directory (mode 0700) when it is missing, replaces
  // a stale socket left by a run that ended without removing it, and
  // listens (mode 0600). Errors:
  //   unsafe control socket directory: <dir> is owned by uid <uid>, not by root
  //   unsafe control socket directory: <dir> is writable by group or others (mode <mode>)
  //   another daemon answers on <path>
  //   <path> exists and is not a socket
  //   <op> <path>: <system error>
  static Result<std::unique_ptr<ControlServer>> open(const std::string& path,
                                                     ControlServerOptions options = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Readable whenever serve() has something to do.
  int fd() const { return epoll_.get(); }
  // Until the earliest client deadline or paused accept ends, in ms for
  // poll(); -1 when nothing waits on time.
  int timeoutMs() const;
  // Does whatever is ready, without waiting: accepts, reads, answers
  // through `handler`, writes, and drops clients past their time.
  void serve(ControlHandler& handler);
  // Logs the non-root peers refused since the last call, in one line.
  void reportTick(EventLogger& logger);
  // Stops listening and removes the socket file if it is still ours.
  void close();

  std::size_t clients() const { return clients_.size(); }
  const std::string& path() const { return path_; }

 private:
  struct Client;
  using Clock = std::chrono::steady_clock;

  ControlServer(std::string path, std::string bound, UniqueFd listener, UniqueFd epoll, ino_t inode,
                ControlServerOptions options);
  void acceptAll();
  void onReadable(Client& client, ControlHandler& handler);
  void onWritable(Client& client);
  void startAnswer(Client& client, std::string answer);
  void answerHeld(ControlHandler& handler, Clock::time_point now);
  void drop(int fd);
  void expire(Clock::time_point now);
  void watch(int fd, std::uint32_t events, bool add);

  const std::string path_;   // as configured, for messages
  const std::string bound_;  // the same socket through its directory's real path
  UniqueFd listener_;
  UniqueFd epoll_;
  const ino_t inode_;
  const ControlServerOptions options_;
  std::vector<std::unique_ptr<Client>> clients_;
  bool acceptPaused_ = false;
  Clock::time_point acceptResumeAt_{};
  int wakeFd_ = -1;  // the handler's holdWakeFd, once in the event set
  std::uint64_t refused_ = 0;  // non-root peers since the last reportTick
  uid_t lastRefusedUid_ = 0;
};

}  // namespace tw
