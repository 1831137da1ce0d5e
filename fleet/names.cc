/*
 * Checks names against ASCII ranges spelled out by hand, so the result does not depend on the
 * locale as isalnum would.
 */
#include "fleet/names.h"

namespace tw::fleet {

namespace {
bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}
}  // namespace

bool validOrigin(std::string_view name) {
  if (name.empty() || name.size() > kMaxOriginBytes) return false;
  for (char c : name)
    if (!nameChar(c)) return false;
  return true;
}

bool validKeyPrefix(std::string_view prefix) {
  // An empty prefix skips the loop and passes.
  for (char c : prefix)
    if (!nameChar(c) && c != ':') return false;
  return true;
}

}  // namespace tw::fleet
