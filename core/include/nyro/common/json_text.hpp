// JSON text exactly as Python's json.dumps writes it with its defaults
// (ensure_ascii, allow_nan, keys in their own order): recordings store these
// bytes, and readers written in Python compare them. And the reverse: JSON
// text read the way Python's json.loads reads it.
#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace nyro {

// Integers beyond the 64-bit range, which Python's json reads and writes
// exactly: kept in a JSON value as their decimal text (a binary value of this
// subtype), written back as that text.
inline constexpr std::uint64_t kJsonBigIntSubtype = 0x6269;  // "bi"
nlohmann::ordered_json json_big_int(const std::string& decimal_text);
bool is_json_big_int(const nlohmann::ordered_json& v);
std::string json_big_int_text(const nlohmann::ordered_json& v);  // requires is_json_big_int(v)

// json.loads(text): one JSON value with white space around it; NaN, Infinity
// and -Infinity; integers exact at any size (beyond 64 bits as big integers),
// a float beyond the double range as an infinity; a repeated key keeps its
// first place and its last value. Containers nested deeper than `max_depth`,
// invalid UTF-8 and anything else json.loads refuses give a ValueError.
nlohmann::ordered_json json_loads(const std::string& text, int max_depth = 1000);

// json.dumps(v, separators=(",", ":"))
std::string json_dumps_compact(const nlohmann::ordered_json& v);
// json.dumps(v, indent=indent)
std::string json_dumps_indented(const nlohmann::ordered_json& v, int indent);

}  // namespace nyro
