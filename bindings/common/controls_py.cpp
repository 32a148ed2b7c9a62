/*
 * Builds the control table of a Python class from the descriptors in its class dictionaries and
 * gives it to the C++ owner behind an instance. The list and dict views go through attach_controls
 * first, which finds the table by the instance's exact type. A table is worked out once per class
 * and then cached, so the class needs its controls declared before the first look-up.
 */
#include "common/controls_py.hpp"

namespace nyro::py {

namespace {

const char* kTableKey = "__nyro_control_table__";

// Frees only the capsule's share of the table; an owner that was given the table keeps it alive.
void table_capsule_free(PyObject* c) {
    delete static_cast<std::shared_ptr<const controls::Table>*>(PyCapsule_GetPointer(c, "nyro.control_table"));
}

}  // namespace

std::shared_ptr<const controls::Table> table_for_type(nb::handle type) {
    PyObject* tdict = ((PyTypeObject*)type.ptr())->tp_dict;
    if (PyObject* cap = PyDict_GetItemString(tdict, kTableKey)) {
        if (PyCapsule_CheckExact(cap))
            return *static_cast<std::shared_ptr<const controls::Table>*>(PyCapsule_GetPointer(cap, "nyro.control_table"));
    }
    auto table = std::make_shared<controls::Table>();
    nb::tuple mro = nb::borrow<nb::tuple>(type.attr("__mro__"));
    nb::handle spec_type = nb::type<controls::Spec>();
    // Walks the MRO backwards. If A declares gain and exposure and B(A) declares gain again, A
    // fills the table first and B's gain then takes slot 0, leaving the order gain, exposure.
    for (size_t i = mro.size(); i-- > 0;) {
        nb::handle cls = mro[i];
        PyObject* d = ((PyTypeObject*)cls.ptr())->tp_dict;
        if (!d) continue;
        PyObject *key, *val;
        Py_ssize_t pos = 0;
        while (PyDict_Next(d, &pos, &key, &val)) {
            if (!PyObject_TypeCheck(val, (PyTypeObject*)spec_type.ptr())) continue;
            auto spec = nb::cast<controls::SpecPtr>(nb::handle(val));
            if (spec->name.empty()) spec->name = nb::cast<std::string>(nb::handle(key));
            auto it = std::find_if(table->begin(), table->end(), [&](auto& s) { return s->name == spec->name; });
            if (it != table->end()) *it = spec;
            else table->push_back(spec);
        }
    }
    std::shared_ptr<const controls::Table> result = table;
    auto* holder = new std::shared_ptr<const controls::Table>(result);
    nb::object cap = nb::steal(PyCapsule_New(holder, "nyro.control_table", table_capsule_free));
    // Cached on the class itself (tp_dict, so subclasses do not inherit it).
    PyDict_SetItemString(tdict, kTableKey, cap.ptr());
    // The dictionary was written directly, without setattr, so Python's attribute cache for the
    // type has to be invalidated by hand.
    PyType_Modified((PyTypeObject*)type.ptr());
    return result;
}

controls::ControlOwner& attach_controls(nb::handle self) {
    auto* owner = nb::cast<controls::ControlOwner*>(self);
    auto table = table_for_type(nb::handle((PyObject*)Py_TYPE(self.ptr())));
    // Comparing pointers is enough because the cache returns the same table for a class each time.
    if (owner->control_table() != table) owner->set_control_table(table);
    return *owner;
}

void declare_controls(nb::handle cls, const controls::Table& specs) {
    for (const auto& s : specs) nb::setattr(cls, s->name.c_str(), nb::cast(s));
}

nb::list controls_list(nb::handle self) {
    auto& owner = attach_controls(self);
    nb::list out;
    for (const auto& s : *owner.control_table()) out.append(nb::cast(s));
    return out;
}

nb::dict controls_dict(nb::handle self) {
    auto& owner = attach_controls(self);
    nb::dict out;
    for (const auto& [name, value] : owner.controls_snapshot()) out[name.c_str()] = value_to_py(value);
    return out;
}

}  // namespace nyro::py
