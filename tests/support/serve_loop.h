// ServeLoop: a thread that stands in for the daemon's main loop over one
// ControlServer: it waits on the server's descriptor (10 ms at the most),
// serves a round through the handler, then runs `afterRound` (on the loop
// thread, the server's only user), until stop().
#pragma once

#include <poll.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

#include "control/server.h"

namespace tw::test {

class ServeLoop {
 public:
  ~ServeLoop() { stop(); }

  void start(ControlServer& server, ControlHandler& handler, std::function<void()> afterRound = {}) {
    thread_ = std::thread([this, &server, &handler, after = std::move(afterRound)] {
      while (!stop_.load()) {
        pollfd p{server.fd(), POLLIN, 0};
        const int limit = server.timeoutMs();
        (void)::poll(&p, 1, limit < 0 || limit > 10 ? 10 : limit);
        server.serve(handler);
        if (after) after();
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace tw::test
