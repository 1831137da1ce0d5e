// Text of system errors in the daemon's message style: the C library's
// description with its first letter in lower case ("no such file or directory").
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace tw {

// Description of errno value `err`, first letter lower-cased.
std::string sysErrorText(int err);

// Error "<op> <path>: <description>", e.g. "open config.yaml: permission denied".
Error pathError(std::string_view op, std::string_view path, int err);

}  // namespace tw
