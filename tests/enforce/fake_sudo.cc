// Stand-in for sudo in the enforcement tests, placed first on PATH under the
// name "sudo". A compiled program rather than a script, so that it sees the
// argv[0] it was given. Controlled through the environment it inherits:
//   FAKE_SUDO_RECORD   append one line per call: the arguments, argv[0] first, tab-separated
//   FAKE_SUDO_DETAIL   write cwd, FAKE_SUDO_MARK, open descriptors and what 0/1/2 are
//   FAKE_SUDO_LISTING  file copied to stdout when the arguments hold "-L"
//   FAKE_SUDO_FAIL_ON  only calls holding this argument fail (default: every call)
//   FAKE_SUDO_EXIT     exit status of a failing call
//   FAKE_SUDO_SIGNAL   signal a failing call raises on itself (core file limit lifted)
//   FAKE_SUDO_COREDIR  working directory taken before raising the signal
//   FAKE_SUDO_FLOOD    bytes written to stdout and to stderr, interleaved
//   FAKE_SUDO_SLEEP_MS sleep before exiting
//   FAKE_SUDO_SLEEP_ON     only calls holding this argument sleep (default: every call)
//   FAKE_SUDO_IGNORE_TERM  ignore SIGTERM (only SIGKILL ends the sleep)
//   FAKE_SUDO_ORPHAN_MS    leave a process behind that holds stdout/stderr this long
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

const char* env(const char* name) { return std::getenv(name); }

std::string describeFd(int fd) {
  struct stat st, null;
  if (fstat(fd, &st) != 0) return "closed";
  if (stat("/dev/null", &null) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev)
    return "null";
  if (S_ISFIFO(st.st_mode)) return "pipe";
  return "other";
}

void writeDetail(const char* path) {
  std::string text;
  char cwd[4096];
  text += "cwd=";
  text += getcwd(cwd, sizeof cwd) ? cwd : "?";
  text += "\nmark=";
  text += env("FAKE_SUDO_MARK") ? env("FAKE_SUDO_MARK") : "";
  text += "\nstdin=" + describeFd(0) + "\nstdout=" + describeFd(1) + "\nstderr=" + describeFd(2);
  text += "\nfds=";
  if (DIR* d = opendir("/proc/self/fd")) {
    bool first = true;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(d)) continue;
      if (!first) text += ' ';
      text += e->d_name;
      first = false;
    }
    closedir(d);
  }
  text += '\n';
  if (FILE* f = std::fopen(path, "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
}

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // First, so that a caller's time limit meets a stand-in that already ignores it.
  if (env("FAKE_SUDO_IGNORE_TERM")) signal(SIGTERM, SIG_IGN);
  if (const char* path = env("FAKE_SUDO_DETAIL")) writeDetail(path);
  if (const char* path = env("FAKE_SUDO_RECORD")) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
      if (i) line += '\t';
      line += argv[i];
    }
    line += '\n';
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      writeAll(fd, line.data(), line.size());
      close(fd);
    }
  }

  bool listing = false, selected = env("FAKE_SUDO_FAIL_ON") == nullptr;
  bool sleeps = env("FAKE_SUDO_SLEEP_ON") == nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-L") == 0) listing = true;
    if (!selected && std::strcmp(argv[i], env("FAKE_SUDO_FAIL_ON")) == 0) selected = true;
    if (!sleeps && std::strcmp(argv[i], env("FAKE_SUDO_SLEEP_ON")) == 0) sleeps = true;
  }
  if (listing && env("FAKE_SUDO_LISTING")) {
    if (FILE* f = std::fopen(env("FAKE_SUDO_LISTING"), "r")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) writeAll(1, buf, n);
      std::fclose(f);
    }
  }
  if (const char* flood = env("FAKE_SUDO_FLOOD")) {
    long total = std::atol(flood);
    std::string chunk(1000, 'x');
    for (long done = 0; done < total; done += 1000) {
      writeAll(2, chunk.data(), chunk.size());
      writeAll(1, chunk.data(), chunk.size());
    }
  }
  if (const char* ms = env("FAKE_SUDO_ORPHAN_MS")) {
    if (fork() == 0) {
      long v = std::atol(ms);
      timespec ts{v / 1000, (v % 1000) * 1000000};
      while (nanosleep(&ts, &ts) != 0) {
      }
      _exit(0);
    }
  }
  if (const char* ms = sleeps ? env("FAKE_SUDO_SLEEP_MS") : nullptr) {
    long v = std::atol(ms);
    timespec ts{v / 1000, (v % 1000) * 1000000};
    while (nanosleep(&ts, &ts) != 0) {
    }
  }
  if (!selected) return 0;
  if (const char* sig = env("FAKE_SUDO_SIGNAL")) {
    rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
    setrlimit(RLIMIT_CORE, &unlimited);
    if (const char* dir = env("FAKE_SUDO_COREDIR")) {
      if (chdir(dir) != 0) return 99;
    }
    const int s = std::atoi(sig);
    signal(s, SIG_DFL);
    raise(s);
    return 98;  // the signal did not end us
  }
  if (const char* code = env("FAKE_SUDO_EXIT")) return std::atoi(code);
  return 0;
}
