#include "detect/filter_request.h"

#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/syserror.h"

namespace tw {

Status FilterRequest::ask(std::span<const sock_filter> program, int wakeFd, std::chrono::milliseconds wait,
                          const std::atomic<bool>& stop) {
  Words& request = *shared_;
  if (program.empty() || program.size() > request.program.size())
    return Error("error setting filter: a program of " + std::to_string(program.size()) + " instructions");
  // A request it never answered may still be read: its program stays.
  if (request.answered.load(std::memory_order_acquire) != generation_)
    return Error("error setting filter: the capture reader has not answered the last change");
  std::copy(program.begin(), program.end(), request.program.begin());
  request.length = static_cast<std::uint32_t>(program.size());
  const std::uint32_t generation = ++generation_;
  request.generation.store(generation, std::memory_order_release);
  const std::uint64_t one = 1;
  if (::write(wakeFd, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
    return Error("error setting filter: wake the capture reader: " + sysErrorText(errno));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const std::uint32_t answered = request.answered.load(std::memory_order_acquire);
    if (answered == generation) break;
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero() || stop.load(std::memory_order_acquire))
      return Error("error setting filter: the capture reader did not answer");
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // Not a private futex: the reader is another process. The deadline
    // holds however often the word changes under the wait.
    (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&request.answered), FUTEX_WAIT, answered, &timeout,
                    nullptr, 0);
  }
  // Written by a process that parses what attackers send: read once, and
  // only ever shown as an errno value's text.
  const int error = request.error.load(std::memory_order_relaxed);
  if (error != 0) return Error("error setting filter: " + sysErrorText(error));
  return ok();
}

FilterRequest::Server FilterRequest::server(int packetSocket, int wakeFd, Program* program) {
  return Server{this, packetSocket, wakeFd, shared_->generation.load(std::memory_order_acquire), program};
}

void FilterRequest::serve(void* context, bool woken) {
  Server& state = *static_cast<Server*>(context);
  Words& request = *state.request->shared_;
  if (woken) {
    // Emptied only when the wait saw it: a request noticed before its wake-up
    // was written leaves the descriptor readable for one more pass here.
    std::uint64_t count = 0;
    (void)!::read(state.wakeFd, &count, sizeof count);
  }
  const std::uint32_t generation = request.generation.load(std::memory_order_acquire);
  if (generation == state.seen) return;
  state.seen = generation;
  // Copied first, so the program installed is the one checked here whatever
  // the shared copy holds meanwhile.
  const std::uint32_t length = request.length;
  int error = EINVAL;
  if (length > 0 && length <= state.program->size()) {
    std::copy_n(request.program.begin(), length, state.program->begin());
    sock_fprog kernel{static_cast<unsigned short>(length), state.program->data()};
    error = ::setsockopt(state.packetSocket, SOL_SOCKET, SO_ATTACH_FILTER, &kernel, sizeof kernel) == 0 ? 0 : errno;
  }
  request.error.store(error, std::memory_order_relaxed);
  request.answered.store(generation, std::memory_order_release);
  (void)::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&request.answered), FUTEX_WAKE, INT32_MAX, nullptr,
                  nullptr, 0);
}

}  // namespace tw
