/*
 * Reads and writes JSON text for nlohmann's ordered_json, with its own parser and printer. Reading
 * moves one cursor through the text by recursive descent and throws ValueError with a character
 * position at the first mistake. Writing walks the value recursively and appends to one string, in
 * compact or indented form. Both sides accept NaN and the infinities, which standard JSON lacks,
 * and both carry integers too large for 64 bits as tagged binary values holding their decimal
 * digits. Output is pure ASCII, while strings in memory are UTF-8.
 */
#include "nyro/common/json_text.hpp"

#include <locale.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <unordered_map>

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
    // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A continuation
    // byte in lead position, 0x80 to 0xBF, matches nothing and gives 0.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) {
        unsigned char cc = b(i + k);
        if ((cc >> 6) != 0x2) {
            // Steps over the lead byte alone, so the byte that broke the sequence is read again:
            // C3 41 yields U+FFFD and then "A".
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point that needs each length. It catches overlong forms: C0 80 decodes to 0,
    // which is below 0x80. By then i is past the whole sequence, so the result is a single U+FFFD.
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

// Each value appends itself at the current end of out; level is the nesting depth and matters only
// for indentation.
struct Writer {
    int indent;  // < 0: one line with compact separators
    std::string out;

    void newline(int level) {
        out += '\n';
        // Callers must check indent >= 0 first, because a negative indent converted to size_t
        // would ask for an enormous number of spaces.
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
                // An empty container stays on one line even in indented form.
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
                // The digits are written bare, without quotes, so the reader sees an ordinary
                // number. Other binary data has no JSON form and reaches the throw below.
                if (is_json_big_int(v)) {
                    out += json_big_int_text(v);
                    return;
                }
                break;
            case Json::value_t::discarded: break;
        }
        throw TypeError("Object of type bytes is not JSON serializable");
    }
};

// --- reading ---------------------------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// strtod in the "C" locale, whatever locale the host process has set.
double c_strtod(const char* s) {
    // Created on the first call and kept for the life of the process, so parsing a number does not
    // build a locale each time.
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    return strtod_l(s, nullptr, c_locale);
}

// Cursor-based parser. Each parsing method starts with i on the first character of its item and
// leaves it just after the last. The text is held by reference and must outlive the reader.
struct Reader {
    const std::string& s;
    int max_depth;
    size_t i = 0;

    [[noreturn]] void fail(const std::string& what, size_t at) const {
        throw ValueError(what + ": char " + std::to_string(at));
    }
    void skip_ws() {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    }
    bool take(const char* word) {
        size_t n = std::char_traits<char>::length(word);
        // compare() shortens the range at the end of the text, so a truncated word such as "tru"
        // simply differs. The cursor moves only on a match.
        if (s.compare(i, n, word) != 0) return false;
        i += n;
        return true;
    }

    // Callers skip whitespace first. The depth passed in is the number of containers already open:
    // with max_depth 1, "[]" is accepted at depth 1, while the inner array of "[[]]" reaches depth
    // 2 and fails.
    Json value(int depth) {
        if (i >= s.size()) fail("Expecting value", i);
        char c = s[i];
        switch (c) {
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case '"': return string();
            case 't': if (take("true")) return true; break;
            case 'f': if (take("false")) return false; break;
            case 'n': if (take("null")) return nullptr; break;
            case 'N': if (take("NaN")) return std::numeric_limits<double>::quiet_NaN(); break;
            case 'I': if (take("Infinity")) return std::numeric_limits<double>::infinity(); break;
            default:
                // A minus sign can start either this word or a number, so the word is tried first.
                if (c == '-' && s.compare(i, 9, "-Infinity") == 0) {
                    i += 9;
                    return -std::numeric_limits<double>::infinity();
                }
                if (c == '-' || is_digit(c)) return number();
        }
        fail("Expecting value", i);
    }

    Json number() {
        const size_t start = i;
        if (s[i] == '-') ++i;
        if (i >= s.size() || !is_digit(s[i])) fail("Expecting value", start);
        // A leading zero ends the integer part. In "012" the number is 0, and the caller then
        // fails on the "1" that follows.
        if (s[i] == '0') ++i;
        else
            while (i < s.size() && is_digit(s[i])) ++i;
        bool is_float = false;
        // The point is consumed only when a digit follows. For "1." the number ends before the
        // point, which the caller then rejects.
        if (i + 1 < s.size() && s[i] == '.' && is_digit(s[i + 1])) {
            is_float = true;
            i += 2;
            while (i < s.size() && is_digit(s[i])) ++i;
        }
        if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
            // Looks ahead with j, so that an "e" without digits leaves i where it was and the
            // number ends before it.
            size_t j = i + 1;
            if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
            if (j < s.size() && is_digit(s[j])) {
                is_float = true;
                i = j;
                while (i < s.size() && is_digit(s[i])) ++i;
            }
        }
        const char* b = s.data() + start;
        const char* e = s.data() + i;
        // The copy ends the text exactly after the number, with the terminator that strtod needs.
        // A value too large for a double, such as 1e999, becomes infinity.
        if (is_float) return c_strtod(std::string(b, e).c_str());
        int64_t v = 0;
        // Picks the narrowest home that is exact: 9223372036854775808 overflows int64_t and is
        // stored as uint64_t, and 18446744073709551616 overflows both and is kept as text. A
        // negative number below the int64_t range also ends up as text, since the unsigned parse
        // accepts no minus sign.
        auto r = std::from_chars(b, e, v);
        if (r.ec == std::errc() && r.ptr == e) return v;
        uint64_t u = 0;
        r = std::from_chars(b, e, u);
        if (r.ec == std::errc() && r.ptr == e) return u;
        return json_big_int(std::string(b, e));
    }

    // Uses the fewest bytes that hold the code point: U+00E9 becomes C3 A9. The caller must have
    // ruled out surrogates.
    static void put_utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }

    // Reads four hex digits of either case without moving the cursor; the caller advances once it
    // has decided what to do with the value.
    uint32_t hex4(size_t at) const {
        if (at + 4 > s.size()) fail("Invalid \\uXXXX escape", at);
        uint32_t v = 0;
        for (size_t k = at; k < at + 4; ++k) {
            char c = s[k];
            int d = is_digit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
            if (d < 0) fail("Invalid \\uXXXX escape", at);
            v = v * 16 + uint32_t(d);
        }
        return v;
    }

    // One UTF-8 sequence starting at s[i] (a lead byte >= 0x80), copied to `out`.
    void utf8_sequence(std::string& out) {
        auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
        unsigned char c = b(i);
        int len = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + size_t(len) > s.size()) fail("Invalid UTF-8", i);
        uint32_t cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len; ++k) {
            unsigned char cc = b(i + size_t(k));
            if ((cc >> 6) != 0x2) fail("Invalid UTF-8", i);
            cp = (cp << 6) | (cc & 0x3F);
        }
        static const uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        // Stricter than next_code_point(): overlong forms, encoded surrogates and values past
        // U+10FFFF stop the parse instead of being replaced. ED A0 80, which decodes to 0xD800,
        // fails here.
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail("Invalid UTF-8", i);
        out.append(s, i, size_t(len));
        i += size_t(len);
    }

    std::string string() {
        // Remembers the opening quote, so that an unterminated string is reported where it began
        // and not at the end of the text.
        const size_t start = i++;
        std::string out;
        for (;;) {
            if (i >= s.size()) fail("Unterminated string starting at", start);
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                ++i;
                return out;
            }
            if (c < 0x20) fail("Invalid control character at", i);
            if (c >= 0x80) {
                utf8_sequence(out);
                continue;
            }
            if (c != '\\') {
                // Copies a whole run of plain ASCII at once. The character at i has already passed
                // these tests, so j moves at least one place and the outer loop cannot stall.
                size_t j = i;
                while (j < s.size() && static_cast<unsigned char>(s[j]) >= 0x20 && s[j] != '"' && s[j] != '\\' &&
                       static_cast<unsigned char>(s[j]) < 0x80)
                    ++j;
                out.append(s, i, j - i);
                i = j;
                continue;
            }
            if (i + 1 >= s.size()) fail("Unterminated string starting at", start);
            char e = s[i + 1];
            i += 2;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    uint32_t cp = hex4(i);
                    i += 4;
                    if (cp >= 0xD800 && cp <= 0xDBFF && s.compare(i, 2, "\\u") == 0) {
                        uint32_t lo = hex4(i + 2);
                        if (lo >= 0xDC00 && lo <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                            i += 6;
                        }
                    }
                    // Text here is UTF-8: a lone surrogate has no form in it.
                    if (cp >= 0xD800 && cp <= 0xDFFF) fail("Lone surrogate in \\u escape", i - 6);
                    put_utf8(out, cp);
                    break;
                }
                default: fail("Invalid \\escape", i - 2);
            }
        }
    }

    Json array(int depth) {
        // Checked before descending, so the limit also bounds how deeply the parser recurses.
        if (depth > max_depth) fail("Nesting deeper than " + std::to_string(max_depth), i);
        ++i;
        Json out = Json::array();
        auto& items = out.get_ref<Json::array_t&>();
        skip_ws();
        if (i < s.size() && s[i] == ']') {
            ++i;
            return out;
        }
        for (;;) {
            skip_ws();
            // A value must follow each comma, so "[1,]" fails here with "Expecting value" at the
            // bracket.
            items.push_back(value(depth));
            skip_ws();
            if (i < s.size() && s[i] == ',') {
                ++i;
                continue;
            }
            if (i < s.size() && s[i] == ']') {
                ++i;
                return out;
            }
            fail("Expecting ',' delimiter", i);
        }
    }

    Json object(int depth) {
        if (depth > max_depth) fail("Nesting deeper than " + std::to_string(max_depth), i);
        ++i;
        Json out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        // Repeated keys: a small object is searched in place, a large one through a hash index
        // (the ordered object's own lookup is linear, and text may hold many keys).
        constexpr size_t kLinear = 16;
        // Maps a key to its position in members. Positions stay valid when the vector grows,
        // whereas iterators would not.
        std::unordered_map<std::string, size_t> index;
        skip_ws();
        if (i < s.size() && s[i] == '}') {
            ++i;
            return out;
        }
        for (;;) {
            skip_ws();
            if (i >= s.size() || s[i] != '"') fail("Expecting property name enclosed in double quotes", i);
            std::string key = string();
            skip_ws();
            if (i >= s.size() || s[i] != ':') fail("Expecting ':' delimiter", i);
            ++i;
            skip_ws();
            Json v = value(depth);
            if (members.size() < kLinear) {
                auto same = std::find_if(members.begin(), members.end(), [&](const auto& kv) { return kv.first == key; });
                // The last value wins but the key keeps its first place: {"a":1,"b":2,"a":3} reads
                // as a = 3, then b = 2.
                if (same != members.end()) same->second = std::move(v);
                else members.emplace_back(std::move(key), std::move(v));
            } else {
                // Filled once, when the object reaches 16 members. Members never shrink, so from
                // then on this branch is always taken and the index covers every key.
                if (index.empty())
                    for (size_t k = 0; k < members.size(); ++k) index.emplace((members.begin() + std::ptrdiff_t(k))->first, k);
                // members.size() is the position a new key is about to take. try_emplace copies
                // the key here, which leaves it intact for the move into members.
                auto [it, fresh] = index.try_emplace(key, members.size());
                if (fresh) members.emplace_back(std::move(key), std::move(v));
                else (members.begin() + std::ptrdiff_t(it->second))->second = std::move(v);
            }
            skip_ws();
            if (i < s.size() && s[i] == ',') {
                ++i;
                continue;
            }
            if (i < s.size() && s[i] == '}') {
                ++i;
                return out;
            }
            fail("Expecting ',' delimiter", i);
        }
    }
};

}  // namespace

// The text is not checked, and the writer prints it as it stands, so it must already be a decimal
// integer.
Json json_big_int(const std::string& decimal_text) {
    return Json::binary(std::vector<uint8_t>(decimal_text.begin(), decimal_text.end()), kJsonBigIntSubtype);
}

bool is_json_big_int(const Json& v) {
    if (!v.is_binary()) return false;
    const auto& b = v.get_binary();
    return b.has_subtype() && b.subtype() == kJsonBigIntSubtype;
}

// Call only after is_json_big_int() has returned true; get_binary() throws for a value that is not
// binary.
std::string json_big_int_text(const Json& v) {
    const auto& b = v.get_binary();
    return std::string(b.begin(), b.end());
}

Json json_loads(const std::string& text, int max_depth) {
    Reader r{text, max_depth};
    r.skip_ws();
    Json v = r.value(0);
    r.skip_ws();
    // The text must hold one value with nothing but whitespace around it: "1 2" fails with "Extra
    // data: char 2".
    if (r.i != text.size()) r.fail("Extra data", r.i);
    return v;
}

std::string json_dumps_compact(const Json& v) {
    Writer w{-1, {}};
    w.value(v, 0);
    // The move is explicit because a member of a local object is not moved implicitly on return.
    return std::move(w.out);
}

std::string json_dumps_indented(const Json& v, int indent) {
    // A negative indent would switch the writer to compact form, so it is raised to 0, which still
    // puts each item on its own line.
    Writer w{indent < 0 ? 0 : indent, {}};
    w.value(v, 0);
    return std::move(w.out);
}

}  // namespace nyro
