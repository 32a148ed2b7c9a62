// Futures across the language boundary.
#pragma once
#include <nanobind/trampoline.h>

#include <functional>

#include "common/common.hpp"
#include "nyro/engines/future.hpp"

namespace nyro::py {

// A Python subclass of InferenceFuture, seen from C++.
struct PyInferenceFuture : InferenceFuture {
    NB_TRAMPOLINE(InferenceFuture);
    bool done() const override {
        py::gil_scoped_acquire g;
        NB_OVERRIDE_PURE(done);
    }
    bool wait(double timeout_s) const override;
    std::any result() const override;
};

// The future behind a Python object: a bound future as it is, any other object
// with done(), result() and wait(timeout) through an adapter.
FuturePtr future_from_py(nb::handle obj);
// The Python object for a core future (the bound object where there is one).
nb::object future_to_py(const FuturePtr& f);
// An exception_ptr that re-raises the given Python exception object itself.
std::exception_ptr error_from_py(nb::handle exc);

// Waits through `wait_slice(seconds)`, called in short slices with the GIL released, until it
// returns true or `timeout_s` has passed (negative, infinite or huge: no limit). Between slices
// it runs Python's signal handlers, so Ctrl-C interrupts the wait (KeyboardInterrupt). Call
// with the GIL held.
bool wait_interruptibly(const std::function<bool(double)>& wait_slice, double timeout_s);

// For the core's waits that take a WaitCheck: takes the GIL and runs Python's signal handlers;
// a handler's exception (KeyboardInterrupt) ends the wait and reaches the caller.
void check_signals();

// The stored result of `f` once it is done (waiting interruptibly). A stored Python
// exception is raised as that same object on every call, from any thread.
std::any future_result(const InferenceFuture& f);

}  // namespace nyro::py
