/*
 * Runs posted functions one after another on a single thread and keeps each result under its
 * ticket until it is collected. The callers and the worker meet in a queue, a result map and two
 * flags under one mutex; one condition variable announces new work, finished work and stopping
 * alike.
 */
#include "daemon/control_jobs.h"

#include <unistd.h>

#include <utility>

namespace tw {

ControlJobs::ControlJobs(int doneFd) : doneFd_(doneFd) {}

ControlJobs::~ControlJobs() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

ControlJobs::Ticket ControlJobs::post(Job job) {
  Ticket ticket = 0;
  {
    MutexLock lock(mu_);
    ticket = ++last_;
    queued_.emplace_back(ticket, std::move(job));
  }
  if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  changed_.notify_all();
  return ticket;
}

std::optional<std::string> ControlJobs::take(Ticket ticket) {
  MutexLock lock(mu_);
  auto it = done_.find(ticket);
  if (it == done_.end()) return std::nullopt;
  std::string outcome = std::move(it->second);
  done_.erase(it);
  return outcome;
}

bool ControlJobs::stopBy(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(mu_);
  stop_ = true;
  changed_.notify_all();
  while (busy_) {
    if (changed_.wait_until(mu_, deadline) == std::cv_status::timeout) return !busy_;
  }
  return true;
}

void ControlJobs::run() {
  MutexLock lock(mu_);
  for (;;) {
    while (queued_.empty() && !stop_) changed_.wait(mu_);
    // Checked before the queue is read, so a stop leaves the queued jobs unrun.
    if (stop_) return;
    auto [ticket, job] = std::move(queued_.front());
    queued_.pop_front();
    busy_ = true;
    // Unlocked while the job runs, so post and take need not wait for it; busy_ tells stopBy that
    // it is still running.
    mu_.unlock();
    std::string outcome = job();
    mu_.lock();
    busy_ = false;
    done_[ticket] = std::move(outcome);
    changed_.notify_all();
    if (doneFd_ >= 0) {
      const std::uint64_t one = 1;
      (void)!::write(doneFd_, &one, sizeof one);
    }
  }
}

}  // namespace tw
