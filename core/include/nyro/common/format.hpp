// Text forms of values as the system's messages print them: Python's repr of
// a float (shortest round-trip form), single-quoted texts, tuple text of names.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace nyro {

std::string repr_float(double v);             // 1.0 -> "1.0", 0.1 -> "0.1", inf -> "inf"
std::string format_g(double v);               // Python's format(v, "g") for moderate values
std::string quote(std::string_view s);        // Python's repr of a str
std::string tuple_text(const std::vector<std::string>& names);  // ('a', 'b') / ('a',)

}  // namespace nyro
