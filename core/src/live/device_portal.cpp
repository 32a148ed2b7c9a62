/*
 * Checks the address of a device-info service, encodes text for use in a URL and parses the
 * service's JSON answer. check_service_url splits the address by hand and accepts https for any
 * well-formed host, but plain http for a loopback host only. Refusals are thrown as ValueError
 * with the reason, and the address is escaped before it enters the message.
 */
#include "nyro/live/device_portal.hpp"

#include <cctype>

#include "nyro/common/errors.hpp"
#include "nyro/common/format.hpp"
#include "nyro/common/json_text.hpp"
#include "nyro/live/text.hpp"

namespace nyro::live {

std::string percent_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3);
    // Works on bytes, not characters: a space becomes %20 and a two-byte UTF-8 letter becomes two
    // escapes, such as %C3%A9. The unsigned type keeps the index from the shift below
    // non-negative.
    for (unsigned char c : s) {
        if (std::isalnum(c) && c < 0x80) out += char(c);
        else if (c == '-' || c == '_' || c == '.' || c == '~') out += char(c);
        else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

namespace {

bool is_loopback(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 written as a dotted quad.
    int parts = 0;
    std::size_t i = 0;
    std::string first;
    // The bound includes size() so that a trailing dot yields one more, empty part and is refused.
    // After the last part i is size() + 1, which ends the loop.
    while (i <= host.size()) {
        std::size_t j = host.find('.', i);
        if (j == std::string::npos) j = host.size();
        std::string p = host.substr(i, j - i);
        // At most three digits, so std::stoi below cannot overflow.
        if (p.empty() || p.size() > 3) return false;
        for (char ch : p)
            if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
        if (std::stoi(p) > 255) return false;
        if (parts == 0) first = p;
        ++parts;
        i = j + 1;
    }
    return parts == 4 && first == "127";
}

bool host_ok(const std::string& host) {
    if (host.empty()) return false;
    if (host.front() == '[') {
        if (host.back() != ']' || host.size() < 3) return false;
        // Only the character set inside the brackets is checked, not whether it forms a valid IPv6
        // address.
        for (std::size_t i = 1; i + 1 < host.size(); ++i) {
            char ch = host[i];
            if (!std::isxdigit(static_cast<unsigned char>(ch)) && ch != ':' && ch != '.') return false;
        }
        return true;
    }
    for (char ch : host) {
        unsigned char u = static_cast<unsigned char>(ch);
        if (!(std::isalnum(u) && u < 0x80) && ch != '-' && ch != '.') return false;
    }
    return true;
}

}  // namespace

// Returns true for plain http to a loopback host and false for https; anything else throws, so
// false does not mean refusal.
bool check_service_url(const std::string& url) {
    auto bad = [&](const std::string& why) -> ValueError {
        return ValueError("refusing device-info service address " + quote(escape_controls(url)) + ": " + why);
    };
    std::size_t sep = url.find("://");
    if (sep == std::string::npos) throw bad("not an absolute address");
    std::string scheme = url.substr(0, sep);
    for (auto& ch : scheme) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    std::size_t start = sep + 3;
    // The authority ends at the first slash, question mark or hash, so an '@' or colon later in
    // the path is not taken for user info or a port.
    std::size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (authority.find('@') != std::string::npos) throw bad("user info is not allowed");
    std::string host = authority, port;
    std::size_t colon = authority.rfind(':');
    // A colon with a ']' after it belongs to an IPv6 host, not to a port: "[::1]" stays whole,
    // while "[::1]:443" splits into "[::1]" and "443".
    if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        // The length limit comes before std::stoi, which would throw its own exception on a number
        // too large for int.
        if (port.empty() || port.size() > 5) throw bad("bad port");
        for (char ch : port)
            if (!std::isdigit(static_cast<unsigned char>(ch))) throw bad("bad port");
        if (std::stoi(port) > 65535) throw bad("bad port");
    }
    if (!host_ok(host)) throw bad("bad host");
    // Covers the whole address, including the path and query that the host and port tests do not
    // look at.
    for (unsigned char ch : url)
        if (ch <= 0x20 || ch == 0x7F || ch == '\\') throw bad("control character, blank or backslash");
    if (scheme == "https") return false;
    if (scheme == "http") {
        if (is_loopback(host)) return true;
        throw bad("plain http is allowed only for a loopback host");
    }
    throw bad("scheme must be https");
}

Json parse_answer(const std::string& body) {
    if (!valid_utf8(body)) throw ValueError("device-info answer is not valid UTF-8");
    // A byte-order mark is itself valid UTF-8, so the test above lets it through and it needs its
    // own message.
    if (body.size() >= 3 && body.compare(0, 3, "\xEF\xBB\xBF") == 0)
        throw ValueError("device-info answer: unexpected UTF-8 byte-order mark");
    try {
        return json_loads(body, kMaxJsonDepth);
    } catch (const ValueError& e) {
        // Rethrown as the same type with context added; exceptions of other types pass through
        // unchanged.
        throw ValueError(std::string("device-info answer is not one JSON value: ") + e.what());
    }
}

}  // namespace nyro::live
