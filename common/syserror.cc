#include "common/syserror.h"

#include <cctype>
#include <cstring>

namespace tw {

std::string sysErrorText(int err) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not point into buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  std::string m(op);
  m += ' ';
  m += path;
  m += ": ";
  m += sysErrorText(err);
  return Error(std::move(m));
}

}  // namespace tw
