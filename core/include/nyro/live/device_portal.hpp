// The device-info web client: request address, checks on the service address,
// and the strict reading of its answer.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>


namespace nyro::live {

using Json = nlohmann::ordered_json;

inline constexpr const char* kDeviceProfilePath = "/api/public/device-profile";
inline constexpr int kMaxJsonDepth = 64;
inline constexpr uint64_t kMaxAnswerBytes = 1 << 20;

// RFC 3986 percent-encoding of UTF-8 bytes, keeping letters, digits and "-_.~".
std::string percent_encode(std::string_view s);

// Checks a request address before anything is sent: https with a host, an
// optional port and no user info; plain http only for a loopback host.
// ValueError otherwise. Returns true when the address is plain http.
bool check_service_url(const std::string& url);

// The answer body as exactly one JSON value, read as Python's json.loads reads
// it (numbers included): strict UTF-8 (no byte-order mark), nesting at most
// kMaxJsonDepth deep. ValueError otherwise.
Json parse_answer(const std::string& body);

}  // namespace nyro::live
