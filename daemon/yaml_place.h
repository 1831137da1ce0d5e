// A place in a YAML text, 1-based line and column (columns count
// characters, not bytes), and the one way a message names it:
// "line L, column C: what". Used by the text checks and the loader; pure,
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace tw {

struct YamlPlace {
  int line = 1;
  int column = 1;
};

inline std::string placedMessage(YamlPlace at, std::string_view what) {
  std::string m = "line " + std::to_string(at.line) + ", column " + std::to_string(at.column) + ": ";
  m += what;
  return m;
}

}  // namespace tw
