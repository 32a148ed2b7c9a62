#include "common/common.hpp"

#include <atomic>
#include <mutex>

#include "nyro/common/exit_hooks.hpp"
#include "nyro/common/log.hpp"
#include "nyro/common/threads.hpp"

namespace nyro::py {

void install_log_sink();
void install_thread_factory();

PyObject* exception_type(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::Value: return PyExc_ValueError;
        case ErrorKind::Key: return PyExc_KeyError;
        case ErrorKind::Type: return PyExc_TypeError;
        case ErrorKind::Runtime: return PyExc_RuntimeError;
        case ErrorKind::NotImplemented: return PyExc_NotImplementedError;
        case ErrorKind::Index: return PyExc_IndexError;
        case ErrorKind::Assertion: return PyExc_AssertionError;
        case ErrorKind::ZeroDivision: return PyExc_ZeroDivisionError;
        case ErrorKind::Overflow: return PyExc_OverflowError;
    }
    return PyExc_RuntimeError;
}

nb::object exception_object(const std::exception_ptr& e) {
    if (!e) return nb::none();
    try {
        std::rethrow_exception(e);
    } catch (nb::python_error& pe) {
        return nb::borrow(pe.value());
    } catch (const Error& ce) {
        return nb::steal(PyObject_CallFunction(exception_type(ce.kind()), "s", ce.what()));
    } catch (const std::bad_alloc&) {
        return nb::steal(PyObject_CallNoArgs(PyExc_MemoryError));
    } catch (const std::exception& se) {
        return nb::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", se.what()));
    } catch (...) {
        return nb::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", "unknown C++ exception"));
    }
}

void raise_object(nb::handle exc) {
    PyErr_SetObject((PyObject*)Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}

namespace {

void translate(const std::exception_ptr& p, void*) {
    try {
        std::rethrow_exception(p);
    } catch (const Error& e) {
        PyErr_SetString(exception_type(e.kind()), e.what());
    }
}

void run_exit_hooks() {
    // Stop what still runs (pumps, recorders) with the GIL released, then
    // detach the sink so that no thread logs into a finalising interpreter.
    {
        nb::gil_scoped_release nogil;
        nyro::run_exit_hooks();
    }
    nyro::log::set_sink(nullptr);
}

}  // namespace

void init_module(nb::module_& m) {
    // The translator list, the sink and the factory are shared by every module
    // of the package: the first module to load installs them.
    if (!nyro::process_flag("nyro.python.initialised")) {
        nb::register_exception_translator(translate);
        install_log_sink();
        install_thread_factory();
        nb::module_::import_("atexit").attr("register")(nb::cpp_function(run_exit_hooks));
    }
}

nb::module_ import(const char* name) { return nb::module_::import_(name); }

}  // namespace nyro::py
