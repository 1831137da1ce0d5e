// The banner responder's event loop. It owns the listening socket, the epoll
// set, a reserved descriptor and every accepted connection whose banner could
// not be written at once. One thread runs it; nothing in it is shared.
//
// Connections are served without a thread each: accepted, given the banner in
// one send and closed in the same pass. A connection whose send comes up short
// waits for writability on its own, so a peer that does not take the bytes
// delays nobody else. Nothing is ever read from a peer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/unique_fd.h"

namespace ternbell {

class Responder {
 public:
  Responder() = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  // Takes the listening socket and sets up the event set. Returns an error
  // text ("epoll_create1: ...") on failure, empty on success.
  std::string start(tw::UniqueFd listener);

  // Serves connections for ever. Returns only if waiting for events fails,
  // with the error text.
  std::string run();

 private:
  using Clock = std::chrono::steady_clock;

  void acceptReady();
  // Serves one accepted connection: socket options, the banner, close.
  void handleConnection(int fd);
  void writeReady(int fd, std::uint32_t events);
  void closePending(int fd);
  bool sendRest(int fd, std::uint32_t& offset);  // true when finished either way

  void pauseAccepting();
  void resumeAccepting();
  void reopenSpare();

  tw::UniqueFd listener_;
  tw::UniqueFd epoll_;
  // Held open on /dev/null so that, when the process is out of descriptors,
  // closing it frees exactly one slot to accept and serve a waiting peer.
  tw::UniqueFd spare_;
  // Connections still owed part of the banner: descriptor -> bytes already sent.
  std::unordered_map<int, std::uint32_t> pending_;
  bool paused_ = false;
  Clock::time_point resumeAt_{};
};

}  // namespace ternbell
