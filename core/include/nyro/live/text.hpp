// Text checks for outside input: strict UTF-8 and log-safe forms.
#pragma once
#include <string>
#include <string_view>

namespace nyro::live {

// True for well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool valid_utf8(std::string_view s);

// The text with control characters written as escapes (\n, \r, \t, \xNN,
// \u0085 ...), so that a serial from a device or a web answer cannot start a
// forged log line. Other text passes unchanged.
std::string escape_controls(std::string_view s);

}  // namespace nyro::live
