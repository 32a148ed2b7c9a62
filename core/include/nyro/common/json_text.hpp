// JSON text exactly as Python's json.dumps writes it with its defaults
// (ensure_ascii, allow_nan, keys in their own order): recordings store these
// bytes, and readers written in Python compare them.
#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace nyro {

// json.dumps(v, separators=(",", ":"))
std::string json_dumps_compact(const nlohmann::ordered_json& v);
// json.dumps(v, indent=indent)
std::string json_dumps_indented(const nlohmann::ordered_json& v, int indent);

}  // namespace nyro
