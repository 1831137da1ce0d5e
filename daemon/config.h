// loadConfig: reads config.yaml into the settings record. Malformed files
// fail as a whole with one message; nothing is partly applied.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "common/settings.h"

namespace tw {

// Reads and decodes the file at `path`. Errors:
//   failed to read config file: <system error naming the path>
//   failed to parse config: <reader message, every value error collected>
//   invalid blockDuration format: <duration error>
Result<AppConfig> loadConfig(const std::string& path);

// The same, over a document already in memory (used by loadConfig and the fuzzer).
Result<AppConfig> parseConfig(std::string_view document);

}  // namespace tw
