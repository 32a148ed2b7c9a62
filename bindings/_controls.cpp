// nyro_camera_sdk._controls: control descriptors and ControlOwner.
#include <cmath>

#include "common/common.hpp"
#include "common/controls_py.hpp"
#include "nyro/common/format.hpp"

using namespace nyro;
using namespace nyro::controls;
using nyro::py::value_from_py;
using nyro::py::value_to_py;

namespace {

// None and an empty iterable both give an empty vector, so the stored spec cannot tell them apart.
// The declared order is kept and repeated values are not merged.
std::vector<EnumEntry> enum_from_py(nb::handle seq) {
    std::vector<EnumEntry> out;
    if (seq.is_none()) return out;
    for (nb::handle item : seq) {
        // The conversion takes any two-item sequence, so a list [1, "low"] works like the tuple
        // (1, "low"). Only the label is turned into text; the value keeps its own type.
        nb::tuple pair = nb::tuple(item);
        if (pair.size() != 2) throw ValueError("enum_values must be (value, label) pairs");
        out.push_back({value_from_py(pair[0]), py::py_str(pair[1])});
    }
    return out;
}

nb::tuple enum_to_py(const std::vector<EnumEntry>& ev) {
    nb::list out;
    for (const auto& e : ev) out.append(nb::make_tuple(value_to_py(e.value), nb::str(e.label.c_str())));
    return nb::tuple(out);
}

// An integer control's bound: a float must be finite and inside the int64 range (truncating
// nan, inf or 1e300 would store a wrapped bound).
int64_t int_bound(const Value& v, const char* what) {
    // Only a double needs the check below; a value held in another form goes straight to as_int.
    if (auto d = std::get_if<double>(&v)) {
        // The two limits are compared differently because -2^63 is a valid int64 and exact as a
        // double, while 2^63 is one past the largest int64. The largest int64 itself has no exact
        // double: 9223372036854775807.0 rounds up to 2^63 and is refused.
        if (!std::isfinite(*d) || *d < -9223372036854775808.0 || *d >= 9223372036854775808.0)
            throw ValueError(std::string("IntControl ") + what + " must be a finite number within the int64 range, got " +
                             value_repr(v));
    }
    return as_int(v);
}

// Common body of the descriptor constructors. It expects an already constructed Spec and leaves
// the name alone: Control sets it before calling, and the typed subclasses, which take no name
// argument, receive it later from __set_name__.
void fill(Spec& s, std::string kind, std::string value_type, nb::handle def, std::string label,
          nb::handle min, nb::handle max, nb::handle step, std::optional<std::string> unit, nb::handle enum_values) {
    s.kind = std::move(kind);
    s.value_type = std::move(value_type);
    s.label = std::move(label);
    s.unit = std::move(unit);
    s.enum_values = enum_from_py(enum_values);
    s.min = value_from_py(min);
    s.max = value_from_py(max);
    s.step = value_from_py(step);
    // The default is held in the descriptor's own type (an IntControl's 3.0 is 3).
    Value d = value_from_py(def);
    // A None default stays None, and with a value type that value_type_of reports as Other the
    // default is kept just as it was given.
    if (!is_none(d) && value_type_of(s.value_type) != ValueType::Other) {
        // The copy has no bounds and no enum list, so coerce converts the default to the declared
        // type without judging it against them. An IntControl with default=20 and max=10 therefore
        // keeps 20 as its default and is not clamped to 10.
        Spec probe = s;
        probe.min = probe.max = std::monostate{};
        probe.enum_values.clear();
        d = coerce(probe, d);
    }
    s.default_value = d;
    // Bounds are brought to the control's own type after the default is settled. For an integer
    // control a fractional bound loses its fraction, so max=2.5 is stored as 2. An unset bound
    // stays none, and value types other than Int and Float keep their bounds as given.
    if (value_type_of(s.value_type) == ValueType::Int) {
        if (!is_none(s.min)) s.min = int_bound(s.min, "min");
        if (!is_none(s.max)) s.max = int_bound(s.max, "max");
        if (!is_none(s.step)) s.step = int_bound(s.step, "step");
    } else if (value_type_of(s.value_type) == ValueType::Float) {
        // An integer bound becomes a double here, so max=1 on a FloatControl reads back as 1.0.
        if (!is_none(s.min)) s.min = as_double(s.min);
        if (!is_none(s.max)) s.max = as_double(s.max);
        if (!is_none(s.step)) s.step = as_double(s.step);
    }
}

// Builds a fresh dictionary and list on each call, so a caller can edit the result without
// touching the descriptor. The enum pairs come as a list here, whereas the enum_values property
// gives a tuple.
nb::dict spec_to_dict(const Spec& s) {
    nb::dict d;
    d["name"] = s.name;
    d["label"] = s.label;
    d["kind"] = s.kind;
    d["value_type"] = s.value_type;
    // A missing unit becomes None, which stays distinct from a unit given as an empty string.
    d["unit"] = s.unit ? nb::object(nb::str(s.unit->c_str())) : nb::none();
    nb::list ev;
    for (const auto& e : s.enum_values) ev.append(nb::make_tuple(value_to_py(e.value), nb::str(e.label.c_str())));
    d["enum_values"] = ev;
    d["default"] = value_to_py(s.default_value);
    d["min"] = value_to_py(s.min);
    d["max"] = value_to_py(s.max);
    d["step"] = value_to_py(s.step);
    return d;
}

// Read side of the descriptor protocol. Python passes None for obj when the attribute is read on
// the class, and the descriptor itself is then the answer.
nb::object descriptor_get(nb::handle self, nb::handle obj, nb::handle) {
    if (obj.is_none()) return nb::borrow(self);
    auto spec = nb::cast<SpecPtr>(self);
    ControlOwner* owner = nullptr;
    // On an object that is not a ControlOwner the descriptor has no value to look up, so it
    // returns itself instead of raising.
    if (!nb::try_cast(obj, owner) || !owner) return nb::borrow(self);
    // Unlike __set__, a read does not attach the controls first. An owner with nothing stored
    // under the name yields the declared default, and its state is left as it was.
    if (owner->has_stored(spec->name)) return value_to_py(owner->control_get(spec->name));
    return value_to_py(spec->default_value);
}

}  // namespace

// Control has to be registered before BoolControl, StrControl, IntControl and FloatControl,
// because nanobind looks up the base type when a derived class is declared.
NB_MODULE(_controls, m) {
    py::init_module(m);
    m.doc() = "Runtime control descriptors and their owner.";

    auto control = nb::class_<Spec>(m, "Control");
    control
        .def("__init__", [](Spec* s, std::string name, std::string label, std::string kind, std::string value_type,
                            std::optional<std::string> unit, nb::handle enum_values, nb::handle def, nb::handle min,
                            nb::handle max, nb::handle step) {
                 // nanobind passes raw storage to __init__, so the object must be constructed in
                 // place before any field is assigned.
                 new (s) Spec();
                 s->name = std::move(name);
                 // The plain Control takes kind and value_type as free text without checking them;
                 // the typed subclasses pass fixed or checked ones.
                 fill(*s, std::move(kind), std::move(value_type), def, std::move(label), min, max, step,
                      std::move(unit), enum_values);
             },
             nb::kw_only(), nb::arg("name") = "", nb::arg("label") = "", nb::arg("kind") = "",
             nb::arg("value_type") = "", nb::arg("unit").none() = nb::none(), nb::arg("enum_values").none() = nb::none(),
             nb::arg("default").none() = nb::none(), nb::arg("min").none() = nb::none(),
             nb::arg("max").none() = nb::none(), nb::arg("step").none() = nb::none())
        .def_prop_ro("name", [](const Spec& s) { return s.name; })
        .def_prop_ro("label", [](const Spec& s) { return s.label; })
        .def_prop_ro("kind", [](const Spec& s) { return s.kind; })
        .def_prop_ro("value_type", [](const Spec& s) { return s.value_type; })
        .def_prop_ro("unit", [](const Spec& s) { return s.unit; })
        .def_prop_ro("enum_values", [](const Spec& s) { return enum_to_py(s.enum_values); })
        .def_prop_ro("default", [](const Spec& s) { return value_to_py(s.default_value); })
        .def_prop_ro("min", [](const Spec& s) { return value_to_py(s.min); })
        .def_prop_ro("max", [](const Spec& s) { return value_to_py(s.max); })
        .def_prop_ro("step", [](const Spec& s) { return value_to_py(s.step); })
        .def("to_dict", [](const Spec& s) { return spec_to_dict(s); },
             "A new plain dictionary describing the descriptor as declared.")
        .def("__set_name__", [](Spec& s, nb::handle, std::string name) {
            // Python calls this when the class body holding the descriptor is finished. An
            // explicit name wins over the attribute name, and a descriptor bound to two attributes
            // keeps the first name it received.
            if (s.name.empty()) s.name = std::move(name);
        })
        .def("__get__", &descriptor_get, nb::arg("obj").none(), nb::arg("objtype").none() = nb::none())
        .def("__set__", [](nb::handle self, nb::handle obj, nb::handle value) {
            // The value is stored under the descriptor's name, not the attribute's: a
            // Control(name="gain") assigned through attribute g lands under "gain". It goes in
            // through store_control_raw, not control_set, and if coerce throws, nothing is stored.
            auto spec = nb::cast<SpecPtr>(self);
            auto& owner = py::attach_controls(obj);
            owner.store_control_raw(spec->name, coerce(*spec, value_from_py(value)));
        })
        .def("__repr__", [](nb::handle self) {
            auto spec = nb::cast<SpecPtr>(self);
            // The name is taken from the runtime type, so an IntControl or a Python subclass
            // prints its own class name and not "Control".
            std::string cls = nb::cast<std::string>(nb::handle(Py_TYPE(self.ptr())).attr("__name__"));
            return cls + "(name=" + quote(spec->name) + ", kind=" + quote(spec->kind) +
                   ", default=" + value_repr(spec->default_value) + ")";
        })
        .def("__eq__", [](nb::handle a, nb::handle b) -> nb::object {
            // Types must match exactly: a Control and a BoolControl with equal fields do not
            // compare equal. Returning NotImplemented lets Python try the other operand and then
            // fall back to identity.
            if (Py_TYPE(a.ptr()) != Py_TYPE(b.ptr())) return nb::borrow(Py_NotImplemented);
            return nb::bool_(*nb::cast<SpecPtr>(a) == *nb::cast<SpecPtr>(b));
        }, nb::sig("def __eq__(self, other: object, /) -> bool"))
        .def("__hash__", [](const Spec& s) { return int64_t(s.hash() >> 1); });

    nb::class_<BoolSpec, Spec>(m, "BoolControl")
        .def("__init__", [](BoolSpec* s, nb::handle def, std::string label) {
            new (s) BoolSpec();
            fill(*s, "bool", "bool", def, std::move(label), nb::none(), nb::none(), nb::none(), std::nullopt, nb::none());
        }, nb::kw_only(), nb::arg("default") = false, nb::arg("label") = "");

    nb::class_<StrSpec, Spec>(m, "StrControl")
        .def("__init__", [](StrSpec* s, nb::handle def, std::string label, nb::handle enum_values) {
            new (s) StrSpec();
            // The presence of enum_values chooses the kind, not its content: None gives "str",
            // while any sequence, even an empty one, gives "enum".
            fill(*s, enum_values.is_none() ? "str" : "enum", "str", def, std::move(label), nb::none(), nb::none(),
                 nb::none(), std::nullopt, enum_values);
        }, nb::kw_only(), nb::arg("default") = "", nb::arg("label") = "", nb::arg("enum_values").none() = nb::none());

    nb::class_<IntSpec, Spec>(m, "IntControl")
        .def("__init__", [](IntSpec* s, std::string kind, nb::handle def, std::string label, nb::handle min,
                            nb::handle max, nb::handle step, std::optional<std::string> unit, nb::handle enum_values) {
            // The arguments are checked before the object is constructed, so a refused call leaves
            // no half-built Spec behind.
            if (kind != "number" && kind != "enum")
                throw ValueError("IntControl kind must be 'number' or 'enum', got " + quote(kind));
            // Only None is refused. The list itself is read later, in fill, where a malformed pair
            // raises its own ValueError.
            if (kind == "enum" && enum_values.is_none()) throw ValueError("an 'enum' IntControl needs enum_values");
            new (s) IntSpec();
            fill(*s, kind, "int", def, std::move(label), min, max, step, std::move(unit), enum_values);
        }, nb::arg("kind") = "number", nb::kw_only(), nb::arg("default") = 0, nb::arg("label") = "",
           nb::arg("min").none() = nb::none(), nb::arg("max").none() = nb::none(),
           nb::arg("step").none() = nb::none(), nb::arg("unit").none() = nb::none(),
           nb::arg("enum_values").none() = nb::none());

    nb::class_<FloatSpec, Spec>(m, "FloatControl")
        .def("__init__", [](FloatSpec* s, std::string kind, nb::handle def, std::string label, nb::handle min,
                            nb::handle max, nb::handle step, std::optional<std::string> unit) {
            // Although one kind is accepted, the argument comes first and may be positional, as in
            // IntControl, so both are called the same way.
            if (kind != "number") throw ValueError("FloatControl kind must be 'number', got " + quote(kind));
            new (s) FloatSpec();
            fill(*s, kind, "float", def, std::move(label), min, max, step, std::move(unit), nb::none());
        }, nb::arg("kind") = "number", nb::kw_only(), nb::arg("default") = 0.0, nb::arg("label") = "",
           nb::arg("min").none() = nb::none(), nb::arg("max").none() = nb::none(),
           nb::arg("step").none() = nb::none(), nb::arg("unit").none() = nb::none());

    nb::class_<ControlOwner, py::OwnerTrampoline<ControlOwner>>(m, "ControlOwner")
        .def(nb::init<>())
        .def("controls", [](nb::handle self) { return nb::tuple(py::controls_list(self)); },
             "The owner's control descriptors in declaration order along the class hierarchy.")
        .def("controls_to_dict", [](nb::handle self) { return py::controls_dict(self); },
             "A new dictionary from control name to current value.")
        .def("control_get", [](nb::handle self, const std::string& name) {
            return value_to_py(py::attach_controls(self).control_get(name));
        }, nb::arg("name"), nb::sig("def control_get(self, name: str) -> typing.Any"),
           "The current value of the named control; KeyError for a name the owner does not declare.")
        .def("control_set", &py::control_set_from_python, nb::arg("name"), nb::arg("value"),
           nb::sig("def control_set(self, name: str, value: typing.Any) -> typing.Any"),
           "Coerces and clamps the value for the named control, stores it and returns the stored value.")
        .def("_resolve_control", [](nb::handle self, const std::string& name) {
            auto& owner = py::attach_controls(self);
            // resolve_control yields a plain reference, but Python needs the shared pointer that
            // owns the descriptor. The loop finds it by address, so the caller gets the owner's
            // own descriptor object and not a copy.
            const Spec& s = owner.resolve_control(name);
            for (const auto& p : *owner.control_table())
                if (p.get() == &s) return nb::cast(p);
            throw KeyError("unknown control " + quote(name));
        }, nb::arg("name"))
        .def("_coerce", [](nb::handle self, nb::handle control, nb::handle value) {
            // Applies the rules of the descriptor passed in, whether or not this owner declares
            // it, and stores nothing.
            auto spec = nb::cast<SpecPtr>(control);
            return value_to_py(coerce(*spec, value_from_py(value)));
        }, nb::arg("control"), nb::arg("value"))
        .def("_control_attr", [](nb::handle, nb::handle control) {
            // Maps "gain" to "_ctl_gain", the form that __getattr__ takes apart again; the prefix
            // must stay the same in both.
            return "_ctl_" + nb::cast<SpecPtr>(control)->name;
        }, nb::arg("control"))
        .def("__getattr__", [](nb::handle self, const std::string& attr) {
            // The private slot of a control ("_ctl_<name>"): its raw value.
            if (attr.rfind("_ctl_", 0) == 0) {
                // Python calls __getattr__ only after normal lookup has failed. The controls are
                // attached only for names with the prefix, so any other missing attribute goes
                // straight to the AttributeError.
                auto& owner = py::attach_controls(self);
                // Five is the length of "_ctl_", so "_ctl_gain" becomes "gain".
                std::string name = attr.substr(5);
                // An undeclared name falls through to AttributeError instead of reaching
                // control_get, whose KeyError would break hasattr and getattr with a default.
                if (owner.find_control(name)) return value_to_py(owner.control_get(name));
            }
            // The Python error is set first because nb::python_error picks up the pending error
            // and carries it through the C++ frames.
            PyErr_Format(PyExc_AttributeError, "%s object has no attribute '%s'",
                         Py_TYPE(self.ptr())->tp_name, attr.c_str());
            throw nb::python_error();
        })
        .def("_seed_control_defaults", [](nb::handle self) { py::attach_controls(self).seed_control_defaults(); })
        .def("_store_control_raw", [](nb::handle self, const std::string& name, nb::handle value) {
            // The value is converted from Python but not coerced against the descriptor here,
            // unlike assignment through __set__.
            py::attach_controls(self).store_control_raw(name, value_from_py(value));
        }, nb::arg("name"), nb::arg("value"));
}
