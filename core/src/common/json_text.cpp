#include "nyro/common/json_text.hpp"

#include <cmath>
#include <cstdint>

#include "nyro/common/errors.hpp"
#include "nyro/common/format.hpp"

namespace nyro {

namespace {

using Json = nlohmann::ordered_json;

void put_hex4(std::string& out, unsigned v) {
    static const char* digits = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(v >> shift) & 0xF];
}

// One code point from UTF-8 at s[i]; malformed input reads as U+FFFD, one byte at a time.
uint32_t next_code_point(const std::string& s, size_t& i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) {
        unsigned char cc = b(i + k);
        if ((cc >> 6) != 0x2) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    i += len;
    if (cp < min_for_len[len] || cp > 0x10FFFF) return 0xFFFD;
    return cp;
}

void put_string(std::string& out, const std::string& s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7F) {
            if (c == '"') out += "\\\"";
            else if (c == '\\') out += "\\\\";
            else out += char(c);
            ++i;
            continue;
        }
        uint32_t cp = next_code_point(s, i);
        switch (cp) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (cp >= 0x10000) {
                    uint32_t v = cp - 0x10000;
                    put_hex4(out, 0xD800 | (v >> 10));
                    put_hex4(out, 0xDC00 | (v & 0x3FF));
                } else {
                    put_hex4(out, cp);
                }
        }
    }
    out += '"';
}

void put_float(std::string& out, double v) {
    if (std::isnan(v)) out += "NaN";
    else if (std::isinf(v)) out += v > 0 ? "Infinity" : "-Infinity";
    else out += repr_float(v);
}

struct Writer {
    int indent;  // < 0: one line with compact separators
    std::string out;

    void newline(int level) {
        out += '\n';
        out.append(size_t(indent) * size_t(level), ' ');
    }

    void value(const Json& v, int level) {
        switch (v.type()) {
            case Json::value_t::null: out += "null"; return;
            case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
            case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); return;
            case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
            case Json::value_t::number_float: put_float(out, v.get<double>()); return;
            case Json::value_t::string: put_string(out, v.get_ref<const std::string&>()); return;
            case Json::value_t::array: {
                if (v.empty()) {
                    out += "[]";
                    return;
                }
                out += '[';
                bool first = true;
                for (const auto& e : v) {
                    if (!first) out += ',';
                    first = false;
                    if (indent >= 0) newline(level + 1);
                    value(e, level + 1);
                }
                if (indent >= 0) newline(level);
                out += ']';
                return;
            }
            case Json::value_t::object: {
                if (v.empty()) {
                    out += "{}";
                    return;
                }
                out += '{';
                bool first = true;
                for (auto it = v.begin(); it != v.end(); ++it) {
                    if (!first) out += ',';
                    first = false;
                    if (indent >= 0) newline(level + 1);
                    put_string(out, it.key());
                    out += indent >= 0 ? ": " : ":";
                    value(it.value(), level + 1);
                }
                if (indent >= 0) newline(level);
                out += '}';
                return;
            }
            case Json::value_t::binary:
            case Json::value_t::discarded: break;
        }
        throw TypeError("Object of type bytes is not JSON serializable");
    }
};

}  // namespace

std::string json_dumps_compact(const Json& v) {
    Writer w{-1, {}};
    w.value(v, 0);
    return std::move(w.out);
}

std::string json_dumps_indented(const Json& v, int indent) {
    Writer w{indent < 0 ? 0 : indent, {}};
    w.value(v, 0);
    return std::move(w.out);
}

}  // namespace nyro
