/*
 * Carries futures across the boundary in both directions. Calls on a Python-implemented future
 * take the GIL and go to its Python methods, while waits started from Python run in slices with
 * the GIL released. future_from_py wraps an object that is not a bound future in DuckFuture, and
 * future_to_py reads host_object() to hand that same object back.
 */
#include "common/futures.hpp"

#include "nyro/common/threads.hpp"

namespace nyro::py {

bool PyInferenceFuture::wait(double timeout_s) const {
    py::gil_scoped_acquire g;
    nb::detail::ticket t(nb_trampoline, "wait", nb::detail::str_hash("wait"), true);
    // A negative timeout becomes None, meaning no limit; 0 stays 0.0, so it can still act as a
    // poll.
    nb::object r = nb_trampoline.base().attr(t.key)(timeout_s < 0 ? nb::none() : nb::object(nb::float_(timeout_s)));
    // A Python wait() that returns None says nothing about the outcome, so done() decides.
    return r.is_none() ? nb::cast<bool>(nb_trampoline.base().attr("done")()) : py_bool(r);
}

std::any PyInferenceFuture::result() const {
    py::gil_scoped_acquire g;
    nb::detail::ticket t(nb_trampoline, "result", nb::detail::str_hash("result"), true);
    return any_from_py(nb_trampoline.base().attr(t.key)());
}

namespace {

class DuckFuture final : public InferenceFuture {
public:
    explicit DuckFuture(nb::handle o) : ref_(std::make_shared<PyRef>(nb::borrow(o))) {}
    bool done() const override {
        py::gil_scoped_acquire g;
        return py_bool(obj().attr("done")());
    }
    bool wait(double timeout_s) const override {
        py::gil_scoped_acquire g;
        nb::object r = obj().attr("wait")(timeout_s < 0 ? nb::none() : nb::object(nb::float_(timeout_s)));
        return r.is_none() ? py_bool(obj().attr("done")()) : py_bool(r);
    }
    std::any result() const override {
        py::gil_scoped_acquire g;
        return any_from_py(obj().attr("result")());
    }
    nb::handle obj() const { return ref_->obj; }
    // The pointer is borrowed: future_to_py adds its own reference, and DuckFuture keeps the one
    // in ref_.
    void* host_object() const override { return ref_->obj; }
private:
    std::shared_ptr<PyRef> ref_;
};

}  // namespace

FuturePtr future_from_py(nb::handle obj) {
    std::shared_ptr<InferenceFuture> f;
    if (nb::try_cast(obj, f) && f) return f;
    return std::make_shared<DuckFuture>(obj);
}

nb::object future_to_py(const FuturePtr& f) {
    if (f)
        if (auto* o = static_cast<PyObject*>(f->host_object())) return nb::borrow(o);
    return nb::cast(f);
}

std::exception_ptr error_from_py(nb::handle exc) {
    if (!PyExceptionInstance_Check(exc.ptr())) throw nyro::TypeError("an exception instance is required");
    // Setting the error first lets the python_error constructor pick it up, which also clears
    // Python's error indicator.
    PyErr_SetObject((PyObject*)Py_TYPE(exc.ptr()), exc.ptr());
    return std::make_exception_ptr(nb::python_error());
}

bool wait_interruptibly(const std::function<bool(double)>& wait_slice, double timeout_s) {
    // Each slice with the GIL released; signal handlers run between slices, with it held.
    return nyro::wait_in_slices(
        [&](double s) {
            py::gil_scoped_release nogil;
            return wait_slice(s);
        },
        timeout_s, [] {
            if (PyErr_CheckSignals() != 0) throw nb::python_error();
        });
}

void check_signals() {
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
}

std::any future_result(const InferenceFuture& f) {
    // With no limit the wait ends only when done or by an exception, so its result is not needed.
    wait_interruptibly([&](double s) { return f.wait(s); }, -1.0);
    try {
        // The release ends during unwinding, before the handler below runs, so the GIL is held
        // again when the Python error is copied.
        py::gil_scoped_release nogil;
        return f.result();
    } catch (nb::python_error& e) {
        // The stored error is shared by every caller: raising it hands its object over to
        // Python, so raise a new reference to the same object and keep the stored one intact.
        throw nb::python_error(e);
    }
}

}  // namespace nyro::py
