/*
 * Turns numbers and strings into text that does not depend on the process locale, following
 * Python's repr for floats, strings and tuples. The float functions build on std::to_chars, and
 * tuple_text() passes each name through quote().
 */
#include "nyro/common/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace nyro {

std::string repr_float(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    // Python switches to exponent form outside 1e-4 <= |v| < 1e16; inside it
    // the digits are the shortest round trip in fixed form (100000.0, not 1e+05).
    double a = std::fabs(v);
    bool sci = a != 0.0 && (a < 1e-4 || a >= 1e16);
    if (sci) {
        auto [e2, ec2] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
        std::string s(buf, e2);
        auto epos = s.find('e');
        std::string mant = s.substr(0, epos);
        std::string ex = s.substr(epos + 1);
        // Rebuilds the exponent as a sign and at least two digits: 1e-5 gives mantissa "1" and
        // exponent "-05", which is stripped to "5" and padded again to "1e-05".
        char sign = ex[0] == '-' ? '-' : '+';
        if (ex[0] == '-' || ex[0] == '+') ex = ex.substr(1);
        while (ex.size() > 1 && ex[0] == '0') ex = ex.substr(1);
        if (ex.size() < 2) ex = "0" + ex;
        return mant + "e" + sign + ex;
    }
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string s(buf, end);
    // Keeps a whole number recognisable as a float: 3 becomes "3.0".
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
}

std::string format_g(double v) {
    // "%g" of the C locale, whatever the process locale is.
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[64];
    // Six significant digits, so 0.1234567 gives "0.123457".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
    return std::string(buf, end);
}

std::string quote(std::string_view s) {
    bool has_single = s.find('\'') != std::string_view::npos;
    bool has_double = s.find('"') != std::string_view::npos;
    // Double quotes are used only when they avoid escaping: it's becomes "it's", but text holding
    // both kinds gets single quotes with the inner single ones escaped.
    char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    // Unsigned, so that UTF-8 bytes from 0x80 up are not negative and pass through unchanged
    // instead of being escaped as control characters.
    for (unsigned char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == static_cast<unsigned char>(q)) { out += '\\'; out += q; }
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        } else out += static_cast<char>(c);
    }
    out += q;
    return out;
}

std::string tuple_text(const std::vector<std::string>& names) {
    std::string out = "(";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += quote(names[i]);
    }
    // A single name needs the trailing comma to read as a tuple: ('a',).
    if (names.size() == 1) out += ",";
    out += ")";
    return out;
}

}  // namespace nyro
