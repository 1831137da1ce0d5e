// ControlJobs: the control socket's work that waits (an operator's block or
// unblock, which run firewall commands and may wait for the capture
// thread's block step; a reload's new settings for the Blocker and the
// kernel filter swap, which waits for the capture reader), run one job at a
// time, in the order posted, on a thread of its own, so the main loop never
// waits for it. Each job's outcome is kept until the main thread takes it,
// and the descriptor given at construction is signalled after each job.
// Main thread, but for the worker it starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "common/thread_annotations.h"

namespace tw {

class ControlJobs {
 public:
  using Ticket = std::uint64_t;
  // Runs on the worker; returns the outcome the main thread takes.
  using Job = std::function<std::string()>;

  // `doneFd`: an eventfd written after each job (-1: none).
  explicit ControlJobs(int doneFd);
  // Waits for the job in hand; those still queued do not run.
  ~ControlJobs();
  ControlJobs(const ControlJobs&) = delete;
  ControlJobs& operator=(const ControlJobs&) = delete;

  // Queues `job` behind the others. The thread is started by the first
  // call, from the main loop, so it inherits the loop's blocked signals.
  Ticket post(Job job) TW_EXCLUDES(mu_);
  // The outcome of `ticket`'s job once it is done, handed over once.
  std::optional<std::string> take(Ticket ticket) TW_EXCLUDES(mu_);
  // Shutdown: no job starts after this; true once the one in hand is done,
  // false if it still runs at `deadline`.
  bool stopBy(std::chrono::steady_clock::time_point deadline) TW_EXCLUDES(mu_);

 private:
  void run() TW_EXCLUDES(mu_);

  const int doneFd_;
  Mutex mu_;
  std::condition_variable_any changed_;
  std::deque<std::pair<Ticket, Job>> queued_ TW_GUARDED_BY(mu_);
  std::map<Ticket, std::string> done_ TW_GUARDED_BY(mu_);
  Ticket last_ TW_GUARDED_BY(mu_) = 0;
  bool busy_ TW_GUARDED_BY(mu_) = false;
  bool stop_ TW_GUARDED_BY(mu_) = false;
  std::thread worker_;  // main thread
};

}  // namespace tw
