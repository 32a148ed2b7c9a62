// Reading wire values the way the calibration format has always read them
// (Python's float(), int(), bool(), str() and subscript), and the validation of
// calibration inputs.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "nyro/calibration/calibration.hpp"
#include "nyro/common/errors.hpp"
#include "nyro/common/format.hpp"
#include "nyro/common/json_text.hpp"

namespace nyro::calib {

namespace {

// Trims the six ASCII whitespace characters from both ends and leaves inner ones alone. Text made
// only of whitespace comes back empty, which both number parsers below treat as not a number.
std::string strip(const std::string& s) {
    const char* ws = " \t\n\r\f\v";
    auto b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Drops underscores that sit between two digits ("1_000"); nullopt for any
// other underscore.
std::optional<std::string> drop_digit_underscores(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '_') {
            out += s[i];
            continue;
        }
        // The bounds tests come first so that neither neighbour is read outside the string.
        // "1_000" passes, while "_1", "1_" and "1__0" fail because one neighbour is missing or is
        // itself an underscore. The casts are needed because isdigit is undefined for negative
        // char values.
        bool ok = i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
                  std::isdigit(static_cast<unsigned char>(s[i + 1]));
        if (!ok) return std::nullopt;
    }
    return out;
}

// Works on its own copy, so the caller's text keeps its case. The lambda takes unsigned char
// because tolower is undefined for negative char values.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Reads a whole decimal int64_t. Malformed text gives nullopt, so py_int can raise its own
// ValueError, but a number outside the int64_t range throws OverflowError from here.
std::optional<int64_t> parse_int_text(const std::string& text) {
    auto cleaned = drop_digit_underscores(strip(text));
    if (!cleaned || cleaned->empty()) return std::nullopt;
    const std::string& s = *cleaned;
    // from_chars accepts a leading minus but not a plus, so a plus is stepped over by hand.
    // Without the check that follows, "+-5" would then be read as -5.
    size_t start = (s[0] == '+') ? 1 : 0;
    if (start < s.size() && (s[start] == '+' || s[start] == '-') && start == 1) return std::nullopt;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data() + start, s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) throw OverflowError("int too large to convert");
    // Parsing has to reach the end of the text: "12.5" stops at the point and "12 3" at the space,
    // so both are refused.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

// Returns nullopt for text that is not a number and leaves the choice of error to the caller;
// py_float and value_to_float both turn it into a ValueError. The sign is split off first, the
// magnitude is parsed without it, and the sign is put back at the end.
std::optional<double> parse_float_text(const std::string& text) {
    std::string s = strip(text);
    if (s.empty()) return std::nullopt;
    std::string sign;
    std::string body = s;
    if (body[0] == '+' || body[0] == '-') {
        sign = body.substr(0, 1);
        body = body.substr(1);
    }
    std::string low = lower(body);
    double mag;
    // The named values are matched on the lowered text without its sign, so "-Infinity" and "+NaN"
    // are accepted too.
    if (low == "inf" || low == "infinity") {
        mag = std::numeric_limits<double>::infinity();
    } else if (low == "nan") {
        mag = std::numeric_limits<double>::quiet_NaN();
    } else {
        auto cleaned = drop_digit_underscores(body);
        if (!cleaned || cleaned->empty()) return std::nullopt;
        const std::string& b = *cleaned;
        // Digits, a point and an exponent only (no "inf"/"nan" spellings of
        // from_chars, no second sign).
        if (b.find_first_not_of("0123456789.eE+-") != std::string::npos) return std::nullopt;
        // One sign has already been removed, so another at this point means input such as "+-1",
        // which from_chars would otherwise take as a negative number.
        if (b[0] == '+' || b[0] == '-') return std::nullopt;
        auto [p, ec] = std::from_chars(b.data(), b.data() + b.size(), mag);
        if (ec == std::errc::result_out_of_range) {
            // Python gives inf for an overflowing literal and 0.0 for an underflowing one.
            bool tiny = lower(b).find("e-") != std::string::npos;
            // from_chars leaves mag unset on a range error, so it must be assigned here: "1e400"
            // becomes infinity and "1e-400" becomes 0.0.
            mag = tiny ? 0.0 : std::numeric_limits<double>::infinity();
            p = b.data() + b.size();
        } else if (ec != std::errc()) {
            return std::nullopt;
        }
        // Leftover characters make the text invalid: "1.2.3" stops at the second point, and "1e"
        // stops before the "e".
        if (p != b.data() + b.size()) return std::nullopt;
    }
    // Negating the magnitude, rather than subtracting it from zero, keeps "-0" as -0.0.
    return sign == "-" ? -mag : mag;
}

// Supplies the type names used in the TypeError messages below. The results are string literals,
// so the pointers stay valid for the whole run.
const char* py_type_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "NoneType";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "int";
        case Json::value_t::number_float: return "float";
        case Json::value_t::string: return "str";
        case Json::value_t::array: return "list";
        case Json::value_t::object: return "dict";
        // A binary node can stand for an integer; is_json_big_int tells those apart from real
        // bytes.
        case Json::value_t::binary: return is_json_big_int(v) ? "int" : "bytes";
        default: return "NoneType";
    }
}

// Python's node[key] for a string key. The result refers into node, so it must not outlive node or
// a change that removes the entry. A missing key is a KeyError, while a node of the wrong kind is
// a TypeError, so callers can tell the two apart.
const Json& at(const Json& node, const char* key) {
    if (node.is_object()) {
        auto it = node.find(key);
        if (it == node.end()) throw KeyError(key);
        return *it;
    }
    if (node.is_array()) throw TypeError("list indices must be integers or slices, not str");
    if (node.is_string()) throw TypeError("string indices must be integers, not 'str'");
    throw TypeError(std::string("'") + py_type_name(node) + "' object is not subscriptable");
}

// Booleans count as 1.0 and 0.0, and strings go through parse_float_text, so " 1_000.5 " gives
// 1000.5. Null, arrays and objects raise TypeError. Integers beyond 2^53 may be rounded to the
// nearest double.
double py_float(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean: return v.get<bool>() ? 1.0 : 0.0;
        case Json::value_t::number_integer: return double(v.get<int64_t>());
        case Json::value_t::number_unsigned: return double(v.get<uint64_t>());
        case Json::value_t::number_float: return v.get<double>();
        case Json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            if (auto d = parse_float_text(s)) return *d;
            throw ValueError("could not convert string to float: " + quote(s));
        }
        default:
            throw TypeError(std::string("float() argument must be a string or a real number, not '") +
                            py_type_name(v) + "'");
    }
}

// Floats are cut towards zero, so 2.9 gives 2 and -2.9 gives -2, but the string "2.9" is a
// ValueError because strings must hold a plain integer.
int64_t py_int(const Json& v) {
    switch (v.type()) {
        case Json::value_t::boolean: return v.get<bool>() ? 1 : 0;
        case Json::value_t::number_integer: return v.get<int64_t>();
        case Json::value_t::number_unsigned: {
            uint64_t u = v.get<uint64_t>();
            // The JSON parser stores non-negative integers as unsigned, so ordinary positive
            // numbers come this way. 9223372036854775807 passes and 9223372036854775808 throws
            // instead of wrapping to a negative value.
            if (u > uint64_t(std::numeric_limits<int64_t>::max())) throw OverflowError("int too large to convert");
            return int64_t(u);
        }
        case Json::value_t::number_float: {
            double d = v.get<double>();
            // NaN and infinity are dealt with before the range test because NaN would pass every
            // comparison there and then reach an undefined cast.
            if (std::isnan(d)) throw ValueError("cannot convert float NaN to integer");
            if (std::isinf(d)) throw OverflowError("cannot convert float infinity to integer");
            double t = std::trunc(d);
            // The limit is 2^63. The largest int64_t, 2^63 - 1, has no exact double, so the test
            // must be >=; the largest double let through is 2^63 - 1024.
            if (std::fabs(t) >= 9.2233720368547758e18) throw OverflowError("int too large to convert");
            return int64_t(t);
        }
        case Json::value_t::string: {
            const auto& s = v.get_ref<const std::string&>();
            if (auto i = parse_int_text(s)) return *i;
            throw ValueError("invalid literal for int() with base 10: " + quote(s));
        }
        default:
            throw TypeError(std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                            py_type_name(v) + "'");
    }
}

// Strings and containers are judged by being non-empty, not by content: "0", "false" and [0] are
// all true. NaN is true as well, since it differs from 0.0.
bool py_truth(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer: return v.get<int64_t>() != 0;
        case Json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
        case Json::value_t::number_float: return v.get<double>() != 0.0;
        case Json::value_t::string: return !v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !v.empty();
        default: return false;
    }
}

// A top-level string is returned as it is, without quotes. Arrays and objects are passed to
// py_repr, which quotes the strings inside them.
std::string py_str(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "None";
        case Json::value_t::boolean: return v.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer: return std::to_string(v.get<int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
        case Json::value_t::number_float: return repr_float(v.get<double>());
        case Json::value_t::string: return v.get<std::string>();
        default: return py_repr(v);
    }
}

// Strings are caught first because py_str would return them unquoted. Containers recurse element
// by element, so the JSON array [1, true, null] becomes "[1, True, None]".
std::string py_repr(const Json& v) {
    if (v.is_string()) return quote(v.get_ref<const std::string&>());
    if (v.is_array()) {
        std::string out = "[";
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ", ";
            first = false;
            out += py_repr(e);
        }
        return out + "]";
    }
    if (v.is_object()) {
        std::string out = "{";
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += quote(it.key()) + ": " + py_repr(it.value());
        }
        return out + "}";
    }
    return py_str(v);
}

// The visitor needs one overload per alternative of controls::Value, and each returns Json because
// std::visit requires a single result type.
Json value_to_json(const controls::Value& v) {
    struct V {
        Json operator()(std::monostate) const { return nullptr; }
        Json operator()(bool b) const { return b; }
        Json operator()(int64_t i) const { return i; }
        Json operator()(double d) const { return d; }
        Json operator()(const std::string& s) const { return s; }
        // A Foreign value is flattened to its float, so reading the JSON back gives a plain
        // double. An empty pointer is written as null.
        Json operator()(const std::shared_ptr<controls::Foreign>& f) const {
            if (!f) return nullptr;
            return f->to_float();
        }
    };
    return std::visit(V{}, v);
}

// Never rejects a number for its size: an unsigned value above the int64_t maximum becomes a
// double, where py_int would throw. Thus 18446744073709551615 turns into about
// 1.8446744073709552e19.
controls::Value value_from_json(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return std::monostate{};
        case Json::value_t::boolean: return v.get<bool>();
        case Json::value_t::number_integer: return v.get<int64_t>();
        case Json::value_t::number_unsigned: {
            uint64_t u = v.get<uint64_t>();
            if (u > uint64_t(std::numeric_limits<int64_t>::max())) return double(u);
            return int64_t(u);
        }
        case Json::value_t::number_float: return v.get<double>();
        case Json::value_t::string: return v.get<std::string>();
        // Arrays and objects have no alternative of their own here, so they are kept as their
        // Python-style text, such as "[1, 2]".
        default: return py_str(v);
    }
}

// Follows the same rules as py_float, but for a controls::Value. An empty Foreign pointer is
// treated like None and raises the same TypeError.
double value_to_float(const controls::Value& v) {
    struct V {
        double operator()(std::monostate) const {
            throw TypeError("float() argument must be a string or a real number, not 'NoneType'");
        }
        double operator()(bool b) const { return b ? 1.0 : 0.0; }
        double operator()(int64_t i) const { return double(i); }
        double operator()(double d) const { return d; }
        double operator()(const std::string& s) const {
            if (auto d = parse_float_text(s)) return *d;
            throw ValueError("could not convert string to float: " + quote(s));
        }
        double operator()(const std::shared_ptr<controls::Foreign>& f) const {
            if (!f) throw TypeError("float() argument must be a string or a real number, not 'NoneType'");
            return f->to_float();
        }
    };
    return std::visit(V{}, v);
}

// The rejected value must arrive already formatted for display, as check_canvas_fit_mode does with
// quote.
[[noreturn]] void throw_bad_canvas_fit_mode(const std::string& shown) {
    throw ValueError("canvas_fit_mode must be one of " + tuple_text(canvas_fit_modes()) + ", got " + shown);
}

// The match is exact, so a different case or surrounding spaces are refused.
void check_canvas_fit_mode(const std::string& mode) {
    const auto& modes = canvas_fit_modes();
    if (std::find(modes.begin(), modes.end(), mode) == modes.end()) throw_bad_canvas_fit_mode(quote(mode));
}

namespace {

// Gives the shape as a Python tuple for error messages. Channels count as a last dimension only
// when there is more than one: a 480x640 matrix with three channels is shown as "(480, 640, 3)".
std::string mat_shape_text(const cv::Mat& m) {
    std::vector<int> dims;
    for (int i = 0; i < m.dims; ++i) dims.push_back(m.size[i]);
    if (m.channels() > 1) dims.push_back(m.channels());
    std::string out = "(";
    for (size_t i = 0; i < dims.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(dims[i]);
    }
    // Python writes a one-element tuple with a trailing comma, as in "(5,)".
    if (dims.size() == 1) out += ",";
    return out + ")";
}

}  // namespace

// An empty matrix passes, so callers that need data must check the shape as well. Float matrices
// are only shared through a second header, while other depths are converted to double before the
// range check.
void check_finite(const cv::Mat& m, const std::string& what) {
    if (m.empty()) return;
    cv::Mat f;
    if (m.depth() == CV_32F || m.depth() == CV_64F) f = m;
    else m.convertTo(f, CV_64F);
    if (!cv::checkRange(f)) throw ValueError(what + " must hold only finite values");
}

void check_finite_number(double v, const std::string& name) {
    if (!std::isfinite(v)) throw ValueError(name + " must be a finite number, got " + repr_float(v));
}

// Shape is tested before content, so an empty matrix is refused here for any positive size even
// though check_finite would accept it.
void check_matrix(const cv::Mat& m, int rows, int cols, const std::string& what) {
    if (m.dims != 2 || m.channels() != 1 || m.rows != rows || m.cols != cols)
        throw ValueError(what + " must be a " + std::to_string(rows) + "x" + std::to_string(cols) +
                         " matrix, got shape " + mat_shape_text(m));
    check_finite(m, what);
}

// Both limits are inclusive. The sides are taken as int64_t, the type py_int returns, so a huge
// value is compared before anything narrows it.
void check_image_size(int64_t w, int64_t h, const std::string& what) {
    if (w < 1 || h < 1 || w > MAX_IMAGE_SIDE || h > MAX_IMAGE_SIDE)
        throw ValueError(what + " must be (width, height) with each side in 1.." + std::to_string(MAX_IMAGE_SIDE) +
                         ", got (" + std::to_string(w) + ", " + std::to_string(h) + ")");
}

void check_canvas_size(int64_t canvas_w, int64_t canvas_h) {
    if (canvas_w < 1 || canvas_h < 1 || canvas_w > MAX_IMAGE_SIDE || canvas_h > MAX_IMAGE_SIDE)
        throw ValueError("canvas size must be (canvas_w, canvas_h) with each side in 1.." +
                         std::to_string(MAX_IMAGE_SIDE) + ", got (" + std::to_string(canvas_w) + ", " +
                         std::to_string(canvas_h) + ")");
}

// Flattens to one column of doubles in row order, with the channels of each element kept together:
// a 4x1 matrix with two channels becomes 8x1. Empty input gives an empty matrix.
cv::Mat column_f64(const cv::Mat& m) {
    if (m.empty()) return {};
    // reshape can change the row count only on continuous data, so a view into a larger matrix is
    // copied first.
    cv::Mat src = m.isContinuous() ? m : m.clone();
    cv::Mat flat = src.reshape(1, int(src.total() * src.channels()));
    cv::Mat out;
    flat.convertTo(out, CV_64F);
    // The caller gets a buffer of its own, so writing to the result cannot alter the argument.
    if (out.data == m.data) out = out.clone();
    return out;
}

}  // namespace nyro::calib
