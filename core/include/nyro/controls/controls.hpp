// Runtime controls: descriptors (Spec) and the owner that stores their values.
//
// A class declares its controls as an ordered table of Specs. An owner stores a
// value per control name; `control_set` coerces (Python-like conversions),
// clamps to the bounds, checks enum membership, stores and returns the stored
// value. Subclasses override `on_control_stored` to cache typed values, and
// `control_set` to react to a change.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace nyro::controls {

// A value the owner cannot interpret itself (an object of the host language).
// The host implements the conversions with its own semantics.
class Foreign {
public:
    virtual ~Foreign() = default;
    virtual bool to_bool() const = 0;
    virtual int64_t to_int() const = 0;     // the host's int()
    virtual double to_float() const = 0;    // the host's float()
    virtual std::string to_str() const = 0; // the host's str()
    virtual std::string repr() const = 0;
    virtual bool equals(const Foreign& other) const = 0;
    // The host's own object (a PyObject* for Python), recognisable by every
    // module of the host whatever type identity its own code sees.
    virtual void* host_object() const = 0;
};

using Value = std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<Foreign>>;

bool is_none(const Value& v);
bool values_equal(const Value& a, const Value& b);
std::string value_repr(const Value& v);

struct EnumEntry {
    Value value;
    std::string label;
    bool operator==(const EnumEntry& o) const { return values_equal(value, o.value) && label == o.label; }
};

enum class ValueType { Bool, Int, Float, Str, Other };
ValueType value_type_of(const std::string& value_type);

// A control descriptor. Polymorphic so that hosts can tell the kinds apart.
struct Spec {
    Spec() = default;
    Spec(const Spec&) = default;
    Spec& operator=(const Spec&) = default;
    virtual ~Spec();

    std::string name;
    std::string label;
    std::string kind;        // "bool", "str", "number", "enum", "boolean", ...
    std::string value_type;  // "bool", "int", "float", "str"
    std::optional<std::string> unit;
    std::vector<EnumEntry> enum_values;
    Value default_value;
    Value min, max, step;

    bool operator==(const Spec& o) const;
    std::size_t hash() const;
};

struct BoolSpec : Spec { ~BoolSpec() override; };
struct StrSpec : Spec { ~StrSpec() override; };
struct IntSpec : Spec { ~IntSpec() override; };
struct FloatSpec : Spec { ~FloatSpec() override; };

// Descriptors are shared and treated as immutable once declared.
using SpecPtr = std::shared_ptr<Spec>;
using Table = std::vector<SpecPtr>;  // in declaration order

// Coerces `v` for `spec`: converts to the spec's value type, refuses non-finite
// floats and values outside enum_values (ValueError), clamps to min/max.
Value coerce(const Spec& spec, const Value& v);

// Typed reads of a stored value.
double as_double(const Value& v);
int64_t as_int(const Value& v);
bool as_bool(const Value& v);
std::string as_string(const Value& v);

class ControlOwner {
public:
    ControlOwner() = default;
    ControlOwner(const ControlOwner& o);
    ControlOwner& operator=(const ControlOwner& o);
    virtual ~ControlOwner() = default;

    // The class's control table; a host may replace it with a wider one (a
    // subclass written in the host language that declares more controls).
    void set_control_table(std::shared_ptr<const Table> t) { table_ = std::move(t); }
    const std::shared_ptr<const Table>& control_table() const { return table_; }

    // The descriptor of a declared name; KeyError otherwise.
    const Spec& resolve_control(const std::string& name) const;
    const Spec* find_control(const std::string& name) const;

    // Coerces, stores and returns the stored value. Overridable.
    virtual Value control_set(const std::string& name, const Value& value);

    // Current value (the declared default while none is stored).
    Value control_get(const std::string& name) const;
    bool has_stored(const std::string& name) const;
    // Stores the value unchanged: no coercion, no side effect beyond the cache hook.
    void store_control_raw(const std::string& name, Value value);
    // Every declared control to its default.
    void seed_control_defaults();
    // (name, current value) in table order.
    std::vector<std::pair<std::string, Value>> controls_snapshot() const;

protected:
    // Called after every store with the stored value; owners cache typed values here.
    virtual void on_control_stored(const std::string& name, const Value& value) {}

private:
    std::shared_ptr<const Table> table_;
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, Value>> values_;
};

// Marks, for the current thread, a control_set call made by the host on behalf
// of an override written in the host language (its call of the base class): a
// host trampoline that sees the mark runs the C++ implementation instead of
// calling the override again. The mark is taken by the first trampoline that
// looks and cleared when the scope ends.
class DirectCall {
public:
    DirectCall();
    ~DirectCall();
    DirectCall(const DirectCall&) = delete;
    DirectCall& operator=(const DirectCall&) = delete;
    static bool consume();
private:
    bool prev_;
};

// Helpers to declare tables in C++.
SpecPtr bool_control(std::string name, bool def, std::string label);
SpecPtr str_control(std::string name, std::string def, std::string label,
                    std::vector<std::pair<std::string, std::string>> enum_values = {});
SpecPtr int_number_control(std::string name, int64_t def, std::string label, int64_t min, int64_t max,
                           int64_t step, std::optional<std::string> unit = std::nullopt);
SpecPtr int_enum_control(std::string name, int64_t def, std::string label,
                         std::vector<std::pair<int64_t, std::string>> enum_values);
SpecPtr float_control(std::string name, double def, std::string label, double min, double max, double step,
                      std::optional<std::string> unit = std::nullopt);

}  // namespace nyro::controls
