// What the recorder and capture-director modules share: Python callables and
// frames behind the recording core's interfaces.
#pragma once
#include <functional>
#include <memory>
#include <optional>

#include "common/common.hpp"
#include "common/json.hpp"
#include "nyro/types/records.hpp"

namespace nyro::py::recording {

// The Python objects (providers, the source) that core callables of one bound
// object use. The owner's type shows them to the cycle collector
// (traverse/clear), so a provider that refers back to its owner does not keep
// both alive. Read and written with the GIL held; a cleared slot reads as None.
class PyHeld {
public:
    explicit PyHeld(size_t n) : objs_(n) {}
    ~PyHeld() {
        // Also while the exiting thread finalises the interpreter, so that these objects go with it.
        gil_if_alive gil;
        for (auto& o : objs_) {
            if (gil) o.reset();
            else o.release();  // this thread may not take the GIL: left to the end of the process
        }
    }
    PyHeld(const PyHeld&) = delete;
    PyHeld& operator=(const PyHeld&) = delete;

    void set(size_t i, nb::handle o) { objs_[i] = nb::borrow(o); }
    nb::object get(size_t i) const { return objs_[i].is_valid() ? objs_[i] : nb::none(); }
    int traverse(visitproc visit, void* arg) const {
        for (const auto& o : objs_) Py_VISIT(o.ptr());
        return 0;
    }
    void clear() {
        for (auto& o : objs_) o.reset();
    }

private:
    std::vector<nb::object> objs_;
};
using PyHeldPtr = std::shared_ptr<PyHeld>;

// Slot `i` called without arguments (or, with `call` false, the object in it);
// its JSON-able result (None is null).
inline std::function<Json()> json_provider(PyHeldPtr held, size_t i, bool call = true) {
    return [held, i, call]() -> Json {
        py::gil_scoped_acquire gil;
        nb::object fn = held->get(i);
        if (!call) return json_from_py(fn);
        if (fn.is_none()) return Json();
        return json_from_py(fn());
    };
}

// Slot `i` called without arguments; an integer or None.
inline std::function<std::optional<int64_t>()> int_provider(PyHeldPtr held, size_t i) {
    return [held, i]() -> std::optional<int64_t> {
        py::gil_scoped_acquire gil;
        nb::object fn = held->get(i);
        if (fn.is_none()) return std::nullopt;
        nb::object v = fn();
        if (v.is_none()) return std::nullopt;
        return py_int(v);
    };
}

// tp_traverse / tp_clear for a bound type T whose instances hold a PyHeldPtr `held`.
template <class T>
int held_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    if (!nb::inst_ready(self)) return 0;
    return nb::inst_ptr<T>(self)->held->traverse(visit, arg);
}
template <class T>
int held_clear(PyObject* self) {
    if (nb::inst_ready(self)) nb::inst_ptr<T>(self)->held->clear();
    return 0;
}


}  // namespace nyro::py::recording
