// Text helpers for anything that came from outside the daemon (a value in
// config.yaml, a command's stderr, a Redis reply, the capture reader's error
// text) and is about to be shown in one log line or one answer.
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tw {

// Puts `text` in double quotes, escaping '"' and '\' with a backslash and
// writing every byte below the blank or outside ASCII as \xHH (lower-case hex).
std::string quoteText(std::string_view text);

// `text` with every byte outside printable ASCII (0x20..0x7e) written as \xHH
// (lower-case hex) and '\' as "\\", so that an outside text can never end a
// log line, start a forged one, or pass for an escape it did not contain.
// Printable text without a backslash comes back unchanged.
std::string printableText(std::string_view text);

}  // namespace tw
