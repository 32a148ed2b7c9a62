/*
 * Describes named controls, turns loosely typed input into values that fit them, and stores the
 * results per owner. A value passed to control_set is looked up in the owner's table, converted
 * and range-checked by coerce, stored under the owner's mutex, and then reported to a hook after
 * the mutex is released. Reads return the stored value or else the declared default. The
 * conversions follow Python's conventions in text forms and numeric equality. Factory functions
 * build the specs that such a table holds, and a separate per-thread flag can be raised for a
 * scope and taken once.
 */
#include "nyro/controls/controls.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>

#include "nyro/common/errors.hpp"
#include "nyro/common/format.hpp"

namespace nyro::controls {

Spec::~Spec() = default;
BoolSpec::~BoolSpec() = default;
StrSpec::~StrSpec() = default;
IntSpec::~IntSpec() = default;
FloatSpec::~FloatSpec() = default;

bool is_none(const Value& v) { return std::holds_alternative<std::monostate>(v); }

bool values_equal(const Value& a, const Value& b) {
    // Different alternatives are unequal even for the same number: int 2 and float 2.0 differ
    // here, and enum_matches is the looser test. The early return also makes the std::get below
    // valid.
    if (a.index() != b.index()) return false;
    if (auto fa = std::get_if<std::shared_ptr<Foreign>>(&a)) {
        auto fb = std::get<std::shared_ptr<Foreign>>(b);
        if (!*fa || !fb) return *fa == fb;
        return (*fa)->equals(*fb);
    }
    return a == b;
}

std::string value_repr(const Value& v) {
    struct V {
        std::string operator()(std::monostate) const { return "None"; }
        std::string operator()(bool b) const { return b ? "True" : "False"; }
        std::string operator()(int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return repr_float(d); }
        std::string operator()(const std::string& s) const { return quote(s); }
        std::string operator()(const std::shared_ptr<Foreign>& f) const { return f ? f->repr() : "None"; }
    };
    return std::visit(V{}, v);
}

// An unknown type name becomes Other, which coerce passes through unconverted.
ValueType value_type_of(const std::string& t) {
    if (t == "bool") return ValueType::Bool;
    if (t == "int") return ValueType::Int;
    if (t == "float") return ValueType::Float;
    if (t == "str") return ValueType::Str;
    return ValueType::Other;
}

bool Spec::operator==(const Spec& o) const {
    return name == o.name && label == o.label && kind == o.kind && value_type == o.value_type &&
           unit == o.unit && enum_values == o.enum_values && values_equal(default_value, o.default_value) &&
           values_equal(min, o.min) && values_equal(max, o.max) && values_equal(step, o.step);
}

namespace {

std::size_t hash_value(const Value& v) {
    struct H {
        std::size_t operator()(std::monostate) const { return 0x9e37; }
        // true, 1 and 1.0 all hash as the integer 1, though values_equal tells them apart; a
        // shared hash only costs a collision.
        std::size_t operator()(bool b) const { return std::hash<int64_t>{}(b ? 1 : 0); }
        std::size_t operator()(int64_t i) const { return std::hash<int64_t>{}(i); }
        std::size_t operator()(double d) const {
            // Equal numbers hash alike across int and float, as in Python.
            if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e18) return std::hash<int64_t>{}(int64_t(d));
            return std::hash<double>{}(d);
        }
        std::size_t operator()(const std::string& s) const { return std::hash<std::string>{}(s); }
        // Objects that equals() treats as the same need the same repr() for their hashes to agree.
        std::size_t operator()(const std::shared_ptr<Foreign>& f) const { return f ? std::hash<std::string>{}(f->repr()) : 0; }
    };
    return std::visit(H{}, v);
}

// The running hash is shifted into each step, so order counts: swapping min and max generally
// gives a different result.
void mix(std::size_t& h, std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); }

std::string strip(std::string_view s) {
    auto b = s.find_first_not_of(" \t\n\r\f\v");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\n\r\f\v");
    // For "  a b " b is 2 and e is 4, so three characters remain: "a b".
    return std::string(s.substr(b, e - b + 1));
}

std::optional<double> parse_float(const std::string& text) {
    std::string s = strip(text);
    // Python allows underscores between digits; here all are dropped, so "1_000" reads as 1000.
    s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
    if (s.empty()) return std::nullopt;
    std::string low = s;
    std::transform(low.begin(), low.end(), low.begin(), ::tolower);
    std::string body = (low[0] == '+' || low[0] == '-') ? low.substr(1) : low;
    double sign = low[0] == '-' ? -1.0 : 1.0;
    if (body == "inf" || body == "infinity") return sign * INFINITY;
    if (body == "nan") return NAN;
    // from_chars accepts a leading minus but no plus, so a plus is stepped over.
    const char* b = s.data() + (s[0] == '+' ? 1 : 0);
    double out = 0;
    auto [p, ec] = std::from_chars(b, s.data() + s.size(), out);
    // The whole text must be used: "12abc" stops at the a and yields nothing, as does an
    // overflowing "1e999".
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return out;
}

std::optional<int64_t> parse_int(const std::string& text) {
    std::string s = strip(text);
    s.erase(std::remove(s.begin(), s.end(), '_'), s.end());
    if (s.empty()) return std::nullopt;
    const char* b = s.data() + (s[0] == '+' ? 1 : 0);
    int64_t out = 0;
    auto [p, ec] = std::from_chars(b, s.data() + s.size(), out);
    // Overflow throws instead of returning nothing, since to_int would then retry the text as a
    // float.
    if (ec == std::errc::result_out_of_range) throw OverflowError("integer too large: " + s);
    // Text such as "3.7" stops at the point and returns nothing, which sends to_int on to
    // parse_float.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return out;
}

[[noreturn]] void bad_value(const Spec& spec, const char* expected, const Value& v) {
    throw ValueError("control " + quote(spec.name) + " expects " + expected + ", got " + value_repr(v));
}

double to_float(const Spec& spec, const Value& v) {
    if (auto b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
    if (auto i = std::get_if<int64_t>(&v)) return double(*i);
    if (auto d = std::get_if<double>(&v)) return *d;
    if (auto s = std::get_if<std::string>(&v)) {
        if (auto p = parse_float(*s)) return *p;
        bad_value(spec, "a number", v);
    }
    if (auto f = std::get_if<std::shared_ptr<Foreign>>(&v); f && *f) return (*f)->to_float();
    bad_value(spec, "a number", v);
}

int64_t to_int(const Spec& spec, const Value& v) {
    if (auto b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    if (auto i = std::get_if<int64_t>(&v)) return *i;
    if (auto d = std::get_if<double>(&v)) {
        if (!std::isfinite(*d)) bad_value(spec, "a finite integer", v);
        double t = std::trunc(*d);
        // The bound is 2^63, the first value above the int64 range, and the cast is defined only
        // below it. Truncation is toward zero, so 2.9 gives 2 and -2.9 gives -2.
        if (std::fabs(t) >= 9.2233720368547758e18) throw OverflowError("integer too large: " + repr_float(*d));
        return int64_t(t);
    }
    if (auto s = std::get_if<std::string>(&v)) {
        if (auto p = parse_int(*s)) return *p;
        // Integer text comes first to keep all 64 bits exact. "3.7" or "1e3" then go through the
        // double branch and give 3 and 1000.
        if (auto p = parse_float(*s); p && std::isfinite(*p)) return to_int(spec, Value(*p));
        bad_value(spec, "an integer", v);
    }
    if (auto f = std::get_if<std::shared_ptr<Foreign>>(&v); f && *f) return (*f)->to_int();
    bad_value(spec, "an integer", v);
}

bool to_bool(const Spec& spec, const Value& v) {
    if (auto b = std::get_if<bool>(&v)) return *b;
    if (auto i = std::get_if<int64_t>(&v)) return *i != 0;
    if (auto d = std::get_if<double>(&v)) return *d != 0.0;
    if (auto s = std::get_if<std::string>(&v)) {
        std::string low = strip(*s);
        std::transform(low.begin(), low.end(), low.begin(), ::tolower);
        // Strings are read by meaning, ignoring case and outer whitespace, so "Off" is false.
        // as_bool instead takes any non-empty string as true.
        if (low == "true" || low == "1" || low == "yes" || low == "on") return true;
        if (low == "false" || low == "0" || low == "no" || low == "off" || low.empty()) return false;
        bad_value(spec, "a truth value", v);
    }
    if (auto f = std::get_if<std::shared_ptr<Foreign>>(&v); f && *f) return (*f)->to_bool();
    return false;  // None
}

std::string to_str(const Value& v) {
    if (auto s = std::get_if<std::string>(&v)) return *s;
    if (auto f = std::get_if<std::shared_ptr<Foreign>>(&v); f && *f) return (*f)->to_str();
    if (auto d = std::get_if<double>(&v)) return repr_float(*d);
    return value_repr(v);
}

// Enum membership compares numbers by value, as Python does (an integer
// control may list its choices as floats: 2 is the choice 2.0).
bool enum_matches(const Value& choice, const Value& v) {
    if (values_equal(choice, v)) return true;
    // A bool is not a number here, so true does not match the choice 1.
    auto num = [](const Value& x) -> std::optional<double> {
        if (auto i = std::get_if<int64_t>(&x)) return double(*i);
        if (auto d = std::get_if<double>(&x)) return *d;
        return std::nullopt;
    };
    auto a = num(choice), b = num(v);
    return a && b && *a == *b;
}

void check_enum(const Spec& spec, const Value& v) {
    if (spec.enum_values.empty()) return;
    for (const auto& e : spec.enum_values)
        if (enum_matches(e.value, v)) return;
    std::string allowed = "(";
    for (size_t i = 0; i < spec.enum_values.size(); ++i) {
        if (i) allowed += ", ";
        allowed += value_repr(spec.enum_values[i].value);
    }
    if (spec.enum_values.size() == 1) allowed += ",";
    allowed += ")";
    throw ValueError("control " + quote(spec.name) + " must be one of " + allowed + ", got " + value_repr(v));
}

}  // namespace

// Covers the fields that operator== compares, so equal specs hash alike. A field mixed in here but
// not compared there would break that.
std::size_t Spec::hash() const {
    std::size_t h = std::hash<std::string>{}(name);
    mix(h, std::hash<std::string>{}(label));
    mix(h, std::hash<std::string>{}(kind));
    mix(h, std::hash<std::string>{}(value_type));
    mix(h, unit ? std::hash<std::string>{}(*unit) : 1);
    for (const auto& e : enum_values) {
        mix(h, hash_value(e.value));
        mix(h, std::hash<std::string>{}(e.label));
    }
    mix(h, hash_value(default_value));
    mix(h, hash_value(min));
    mix(h, hash_value(max));
    mix(h, hash_value(step));
    return h;
}

// Dispatches on value_type alone; kind plays no part. Out-of-range numbers are clamped, while
// unconvertible input and unlisted choices throw.
Value coerce(const Spec& spec, const Value& v) {
    switch (value_type_of(spec.value_type)) {
        case ValueType::Bool:
            return to_bool(spec, v);
        case ValueType::Int: {
            int64_t i = to_int(spec, v);
            // Clamping applies only without choices: with bounds 0 to 10, 15 becomes 10. With
            // choices, the value goes to check_enum unaltered, so a wrong one throws instead of
            // turning into a bound.
            if (spec.enum_values.empty()) {
                if (!is_none(spec.min)) i = std::max(i, as_int(spec.min));
                if (!is_none(spec.max)) i = std::min(i, as_int(spec.max));
            }
            check_enum(spec, Value(i));
            return i;
        }
        case ValueType::Float: {
            double d = to_float(spec, v);
            // Must come before the clamp, where infinity would become a bound and NaN would pass
            // through both comparisons.
            if (!std::isfinite(d)) bad_value(spec, "a finite number", v);
            if (!is_none(spec.min)) d = std::max(d, as_double(spec.min));
            if (!is_none(spec.max)) d = std::min(d, as_double(spec.max));
            return d;
        }
        case ValueType::Str: {
            Value s = to_str(v);
            check_enum(spec, s);
            return s;
        }
        case ValueType::Other:
            return v;
    }
    return v;
}

double as_double(const Value& v) {
    if (auto d = std::get_if<double>(&v)) return *d;
    if (auto i = std::get_if<int64_t>(&v)) return double(*i);
    if (auto b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
    if (auto f = std::get_if<std::shared_ptr<Foreign>>(&v); f && *f) return (*f)->to_float();
    if (auto s = std::get_if<std::string>(&v))
        if (auto p = parse_float(*s)) return *p;
    throw TypeError("expected a number, got " + value_repr(v));
}

int64_t as_int(const Value& v) {
    if (auto i = std::get_if<int64_t>(&v)) return *i;
    if (auto b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    if (auto d = std::get_if<double>(&v)) return int64_t(std::trunc(*d));
    if (auto f = std::get_if<std::shared_ptr<Foreign>>(&v); f && *f) return (*f)->to_int();
    if (auto s = std::get_if<std::string>(&v))
        if (auto p = parse_int(*s)) return *p;
    throw TypeError("expected an integer, got " + value_repr(v));
}

bool as_bool(const Value& v) {
    if (auto b = std::get_if<bool>(&v)) return *b;
    if (auto i = std::get_if<int64_t>(&v)) return *i != 0;
    if (auto d = std::get_if<double>(&v)) return *d != 0.0;
    if (auto s = std::get_if<std::string>(&v)) return !s->empty();
    if (auto f = std::get_if<std::shared_ptr<Foreign>>(&v); f && *f) return (*f)->to_bool();
    return false;
}

std::string as_string(const Value& v) { return to_str(v); }

ControlOwner::ControlOwner(const ControlOwner& o) : table_(o.table_) {
    // Only the source's lock is needed: the new object is not visible to other threads yet, and it
    // gets a mutex of its own.
    std::lock_guard lk(o.mu_);
    values_ = o.values_;
}

ControlOwner& ControlOwner::operator=(const ControlOwner& o) {
    if (this == &o) return *this;
    // The values pass through a local so that the two mutexes are never held together. Otherwise a
    // = b on one thread and b = a on another could deadlock.
    std::vector<std::pair<std::string, Value>> vals;
    {
        std::lock_guard lk(o.mu_);
        vals = o.values_;
    }
    std::lock_guard lk(mu_);
    table_ = o.table_;
    values_ = std::move(vals);
    return *this;
}

// The returned pointer belongs to the table and is valid only while the table lives. Null means no
// table or no such name.
const Spec* ControlOwner::find_control(const std::string& name) const {
    if (!table_) return nullptr;
    // Later declarations (a subclass re-declaring a name) win.
    for (auto it = table_->rbegin(); it != table_->rend(); ++it)
        if ((*it)->name == name) return it->get();
    return nullptr;
}

const Spec& ControlOwner::resolve_control(const std::string& name) const {
    if (auto s = find_control(name)) return *s;
    throw KeyError("unknown control " + quote(name));
}

Value ControlOwner::control_set(const std::string& name, const Value& value) {
    const Spec& spec = resolve_control(name);
    // Conversion comes before the store, so a throw leaves the old value in place. The caller gets
    // the converted value: 15 against a maximum of 10 returns 10.
    Value v = coerce(spec, value);
    store_control_raw(name, v);
    return v;
}

Value ControlOwner::control_get(const std::string& name) const {
    {
        // Stored values are found first, without a look at the table, and the default is the
        // fallback. The lock ends before the lookup, which may throw KeyError.
        std::lock_guard lk(mu_);
        for (const auto& [n, v] : values_)
            if (n == name) return v;
    }
    return resolve_control(name).default_value;
}

bool ControlOwner::has_stored(const std::string& name) const {
    std::lock_guard lk(mu_);
    for (const auto& [n, v] : values_)
        if (n == name) return true;
    return false;
}

// Stores without converting or checking the name, so callers must pass a fitting value.
void ControlOwner::store_control_raw(const std::string& name, Value value) {
    {
        std::lock_guard lk(mu_);
        auto it = std::find_if(values_.begin(), values_.end(), [&](auto& p) { return p.first == name; });
        if (it != values_.end()) it->second = value;
        else values_.emplace_back(name, value);
    }
    // Runs after the block releases mu_, so the hook can read or store controls. The value was
    // copied above because it is still needed here.
    on_control_stored(name, value);
}

void ControlOwner::seed_control_defaults() {
    if (!table_) return;
    // Overwrites values already stored. Going in declaration order, a re-declared name ends with
    // the later default, matching find_control.
    for (const auto& s : *table_) store_control_raw(s->name, s->default_value);
}

std::vector<std::pair<std::string, Value>> ControlOwner::controls_snapshot() const {
    std::vector<std::pair<std::string, Value>> out;
    if (!table_) return out;
    std::vector<std::string> seen;
    for (const auto& s : *table_) {
        // A re-declared name is listed once, at its first position, but control_get supplies the
        // value under the rule that the later declaration wins.
        if (std::find(seen.begin(), seen.end(), s->name) != seen.end()) continue;
        seen.push_back(s->name);
        out.emplace_back(s->name, control_get(s->name));
    }
    return out;
}

namespace {
thread_local bool t_direct_call = false;
}

// Keeps the earlier state so that nested scopes restore it on exit, even if the flag was consumed
// in between.
DirectCall::DirectCall() : prev_(t_direct_call) { t_direct_call = true; }
DirectCall::~DirectCall() { t_direct_call = prev_; }

// Reading clears the flag: after one DirectCall the first consume() returns true and the next
// returns false, so calls nested deeper do not inherit the mark.
bool DirectCall::consume() {
    bool was = t_direct_call;
    t_direct_call = false;
    return was;
}

SpecPtr bool_control(std::string name, bool def, std::string label) {
    auto s = std::make_shared<BoolSpec>();
    s->name = std::move(name);
    s->label = std::move(label);
    s->kind = "bool";
    s->value_type = "bool";
    s->default_value = def;
    return s;
}

SpecPtr str_control(std::string name, std::string def, std::string label,
                    std::vector<std::pair<std::string, std::string>> enum_values) {
    auto s = std::make_shared<StrSpec>();
    s->name = std::move(name);
    s->label = std::move(label);
    // kind follows from the list: without choices any string is accepted, with them only the
    // listed ones.
    s->kind = enum_values.empty() ? "str" : "enum";
    s->value_type = "str";
    s->default_value = std::move(def);
    for (auto& [v, l] : enum_values) s->enum_values.push_back({Value(v), l});
    return s;
}

SpecPtr int_number_control(std::string name, int64_t def, std::string label, int64_t min, int64_t max,
                           int64_t step, std::optional<std::string> unit) {
    auto s = std::make_shared<IntSpec>();
    s->name = std::move(name);
    s->label = std::move(label);
    s->kind = "number";
    s->value_type = "int";
    s->unit = std::move(unit);
    // The default is taken as given: neither the bounds nor coerce are applied to it.
    s->default_value = def;
    s->min = min;
    s->max = max;
    s->step = step;
    return s;
}

SpecPtr int_enum_control(std::string name, int64_t def, std::string label,
                         std::vector<std::pair<int64_t, std::string>> enum_values) {
    auto s = std::make_shared<IntSpec>();
    s->name = std::move(name);
    s->label = std::move(label);
    s->kind = "enum";
    s->value_type = "int";
    s->default_value = def;
    for (auto& [v, l] : enum_values) s->enum_values.push_back({Value(v), l});
    return s;
}

SpecPtr float_control(std::string name, double def, std::string label, double min, double max, double step,
                      std::optional<std::string> unit) {
    auto s = std::make_shared<FloatSpec>();
    s->name = std::move(name);
    s->label = std::move(label);
    s->kind = "number";
    s->value_type = "float";
    s->unit = std::move(unit);
    s->default_value = def;
    s->min = min;
    s->max = max;
    s->step = step;
    return s;
}

}  // namespace nyro::controls
