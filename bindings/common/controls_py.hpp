// The Python face of the control machinery, shared by every module whose
// classes own controls.
#pragma once
#include <nanobind/trampoline.h>

#include "common/common.hpp"

namespace nyro::py {

// The ordered control table of a Python class: every Control found in the
// class dictionaries along the MRO, base classes first, in declaration order;
// a subclass that declares a name again replaces the descriptor in place.
std::shared_ptr<const controls::Table> table_for_type(nb::handle type);

// Gives the owner behind `self` the table of its Python class (a Python
// subclass may declare more controls than the C++ class). Cheap when done.
controls::ControlOwner& attach_controls(nb::handle self);

// Makes `specs` class attributes of `cls` under their names.
void declare_controls(nb::handle cls, const controls::Table& specs);

// control_set as Python calls it: the most-derived C++ implementation, without
// calling a Python override again (Python has already chosen what to call).
inline nb::object control_set_from_python(nb::handle self, const std::string& name, nb::handle value) {
    auto& owner = attach_controls(self);
    controls::DirectCall direct;
    return value_to_py(owner.control_set(name, value_from_py(value)));
}

// Python face of ControlOwner methods, reusable by classes that are not bound
// as ControlOwner subclasses.
nb::list controls_list(nb::handle self);
nb::dict controls_dict(nb::handle self);

// Trampoline for a C++ ControlOwner subclass that Python may subclass in turn:
// a Python override of control_set is what C++ callers reach too.
template <class Base>
struct OwnerTrampoline : Base {
    NB_TRAMPOLINE(Base);

    controls::Value control_set(const std::string& name, const controls::Value& value) override {
        // Called from Python (a Python override calling its base): the C++ implementation.
        if (controls::DirectCall::consume()) return Base::control_set(name, value);
        py::gil_scoped_acquire gil;
        constexpr uint64_t hash = nb::detail::str_hash("control_set");
        nb::detail::ticket t(nb_trampoline, "control_set", hash, false);
        if (t.key.is_valid())
            return value_from_py(nb_trampoline.base().attr(t.key)(name, value_to_py(value)));
        return Base::control_set(name, value);
    }
};

}  // namespace nyro::py
