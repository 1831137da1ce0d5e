/*
 * Sorts a wait status into a normal exit, a fatal signal or neither, in that order, and words each
 * case. The signal case goes through signalText, while waitStatusText only adds the empty string
 * for a clean exit.
 */
#include "common/wait_status.h"

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tw {

std::string signalText(int sig) {
  const char* descr = sigdescr_np(sig);
  // sigdescr_np returns null for a number it has no text for, and a std::string must not be built
  // from null.
  if (descr == nullptr) return "signal " + std::to_string(sig);
  std::string text = descr;
  // "Hangup" -> "hangup", but "CPU time limit exceeded" and "I/O possible" keep their acronym.
  const std::size_t wordEnd = std::min(text.find(' '), text.size());
  int letters = 0;
  bool allUpper = true;
  for (std::size_t i = 0; i < wordEnd; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isalpha(c)) {
      ++letters;
      if (!std::isupper(c)) allUpper = false;
    }
  }
  // In "I/O" the slash is skipped and two capitals count, so it stays; "Hangup" has small letters,
  // so its first one is lowered.
  if (!(letters >= 2 && allUpper) && !text.empty())
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string childEndText(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalText(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "unknown wait status " + std::to_string(status);
}

std::string waitStatusText(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return childEndText(status);
}

}  // namespace tw
