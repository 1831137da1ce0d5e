// The operator's side of the control socket: connects, sends one request
// and reads the whole answer, all within one time limit, and only to a
// server that runs as root (SO_PEERCRED). Used by the command-line client.
#pragma once

#include <chrono>
#include <string>

#include "control/protocol.h"

namespace tw {

// A block or unblock step runs firewall commands before the daemon answers;
// a daemon silent for this long is treated as not answering.
inline constexpr std::chrono::seconds kClientAnswerLimit{30};
// Larger answers are cut here (a status of a few hundred thousand blocks
// fits many times over).
inline constexpr std::size_t kMaxAnswerBytes = 256u << 20;

struct ClientOutcome {
  enum class Kind {
    kAnswered,  // `answer` holds the daemon's answer
    kNoDaemon,  // nothing listens on the socket, or it did not answer in time
    kFailed,    // the socket could not be used (permission, path, a server that is
                // not root, a malformed answer)
  };
  Kind kind = Kind::kFailed;
  Answer answer;
  std::string error;  // for kNoDaemon and kFailed
};

ClientOutcome askDaemon(const std::string& socketPath, const Request& request,
                        std::chrono::milliseconds limit = kClientAnswerLimit);

}  // namespace tw
