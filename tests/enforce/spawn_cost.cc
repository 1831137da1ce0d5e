// Measures what the process runner adds to a child's own run time: the
// runner starting `true` against a bare posix_spawn + waitpid of the same
// program, and both again with a large, fully touched heap in the parent
// (where a plain fork would have to copy the page tables). Prints microseconds.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "enforce/process.h"

extern char** environ;

namespace {

constexpr int kRuns = 300;

double medianMicros(const std::function<void()>& fn) {
  std::vector<double> us;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    auto t1 = std::chrono::steady_clock::now();
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us[us.size() / 2];
}

void bareSpawn(const char* path) {
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, path, nullptr, nullptr, argv, environ) != 0) std::abort();
  int st;
  while (waitpid(pid, &st, 0) < 0) {
  }
}

void forkExec(const char* path) {
  pid_t pid = fork();
  if (pid == 0) {
    execl(path, "true", static_cast<char*>(nullptr));
    _exit(127);
  }
  int st;
  while (waitpid(pid, &st, 0) < 0) {
  }
}

void runnerSpawn() {
  if (!tw::runCommand("true", std::span<const std::string_view>())) std::abort();
}

void runnerCapture() {
  if (!tw::runCommandOutput("true", std::span<const std::string_view>())) std::abort();
}

void report(const char* heap, const char* truePath) {
  const double bare = medianMicros([&] { bareSpawn(truePath); });
  const double fe = medianMicros([&] { forkExec(truePath); });
  const double run = medianMicros(runnerSpawn);
  const double cap = medianMicros(runnerCapture);
  std::printf("%-10s bare posix_spawn %8.1f us | fork+exec %8.1f us | runCommand %8.1f us | "
              "runCommandOutput %8.1f us\n",
              heap, bare, fe, run, cap);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t heapMiB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2048;
  tw::Result<std::string> truePath = tw::lookPath("true");
  if (!truePath) {
    std::fprintf(stderr, "%s\n", truePath.error().message().c_str());
    return 1;
  }
  std::printf("median of %d runs of %s\n", kRuns, truePath->c_str());
  report("small heap", truePath->c_str());
  std::unique_ptr<char[]> heap(new char[heapMiB << 20]);
  std::memset(heap.get(), 1, heapMiB << 20);
  char label[32];
  std::snprintf(label, sizeof label, "%zu MiB", heapMiB);
  report(label, truePath->c_str());
  return heap[12345] == 1 ? 0 : 1;
}
