// Text of system errors in the daemon's message style: the C library's
// description with its first letter in lower case ("no such file or directory").
#pragma once

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tw {

// Description of errno value `err`, first letter lower-cased. Header-only,
// so ternbell shares it without linking anything of the daemon.
inline std::string sysErrorText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not point into buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Error "<op> <path>: <description>", e.g. "open config.yaml: permission denied".
Error pathError(std::string_view op, std::string_view path, int err);

}  // namespace tw
