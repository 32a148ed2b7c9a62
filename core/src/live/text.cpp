/*
 * Validates UTF-8 and makes text printable on one line. Both functions step through the string
 * with one decoder, which returns a sequence's length, or 0 if it is malformed; the validator
 * stops there, while the escaper prints that byte in hex and moves on by one.
 */
#include "nyro/live/text.hpp"

#include <cstdint>
#include <cstdio>

namespace nyro::live {

namespace {

// Length of the well-formed sequence starting at s[i] and its code point, or 0.
std::size_t decode(std::string_view s, std::size_t i, uint32_t& cp) {
    auto b = [&](std::size_t k) { return uint8_t(s[i + k]); };
    uint8_t c = b(0);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    std::size_t n;
    uint32_t min;
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range. C0 80 decodes to 0,
    // below the two-byte minimum of 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        uint32_t cp;
        std::size_t n = decode(s, i, cp);
        if (!n) return false;
        i += n;
    }
    return true;
}

std::string escape_controls(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    char buf[16];
    for (std::size_t i = 0; i < s.size();) {
        uint32_t cp;
        std::size_t n = decode(s, i, cp);
        if (!n) {  // a stray byte: shown, never passed through
            std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(uint8_t(s[i])));
            out += buf;
            ++i;
            continue;
        }
        if (cp == '\n') out += "\\n";
        else if (cp == '\r') out += "\\r";
        else if (cp == '\t') out += "\\t";
        else if (cp < 0x20 || cp == 0x7F) {
            std::snprintf(buf, sizeof buf, "\\x%02x", unsigned(cp));
            out += buf;
        } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
            // These are invisible controls or line breaks above ASCII; four digits suffice, as the
            // largest is 0x2029.
            std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(cp));
            out += buf;
        } else {
            out.append(s.substr(i, n));
        }
        i += n;
    }
    return out;
}

}  // namespace nyro::live
