#include "common/common.hpp"

#include <atomic>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>

#include "nyro/common/exit_hooks.hpp"
#include "nyro/common/interruption.hpp"
#include "nyro/common/log.hpp"
#include "nyro/common/threads.hpp"
#include "nyro/media/ffmpeg_log.hpp"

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
        case ErrorKind::OS: return PyExc_OSError;
    }
    return PyExc_RuntimeError;
}

namespace {
// OSError(errno, strerror, filename): Python picks the subclass from the number. The file name
// comes back as the caller named it (os.fsdecode).
PyObject* os_error_object(const OSError& e) {
    PyObject* name = PyUnicode_DecodeFSDefaultAndSize(e.filename().data(), Py_ssize_t(e.filename().size()));
    if (!name) return nullptr;
    PyObject* exc = PyObject_CallFunction(PyExc_OSError, "isN", e.error_number(), e.strerror_text().c_str(), name);
    return exc;
}

// An exception of `type` with a core message, which may hold the bytes of a path.
PyObject* message_exception(PyObject* type, const char* what) {
    PyObject* msg = PyUnicode_DecodeUTF8(what, Py_ssize_t(std::strlen(what)), "surrogateescape");
    if (!msg) return nullptr;
    return PyObject_CallFunction(type, "N", msg);
}
}  // namespace

nb::object exception_object(const std::exception_ptr& e) {
    if (!e) return nb::none();
    try {
        std::rethrow_exception(e);
    } catch (nb::python_error& pe) {
        return nb::borrow(pe.value());
    } catch (const OSError& oe) {
        return nb::steal(os_error_object(oe));
    } catch (const Error& ce) {
        return nb::steal(message_exception(exception_type(ce.kind()), ce.what()));
    } catch (const std::bad_alloc&) {
        return nb::steal(PyObject_CallNoArgs(PyExc_MemoryError));
    } catch (const cv::Exception& ce) {
        PyObject* type = ce.code == cv::Error::StsNoMem ? PyExc_MemoryError : PyExc_RuntimeError;
        return nb::steal(PyObject_CallFunction(type, "s", ce.what()));
    } catch (const std::exception& se) {
        return nb::steal(message_exception(PyExc_RuntimeError, se.what()));
    } catch (...) {
        return nb::steal(PyObject_CallFunction(PyExc_RuntimeError, "s", "unknown C++ exception"));
    }
}

void raise_object(nb::handle exc) {
    PyErr_SetObject((PyObject*)Py_TYPE(exc.ptr()), exc.ptr());
    throw nb::python_error();
}

namespace {

// A thread that must not take the GIL again waits here for the process to end.
[[noreturn]] void park_forever() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Counted in for the step from the exit check to holding the GIL (see ExitGate). False when
// this thread must not take it: the interpreter is exiting and this is not the exiting thread.
bool enter_retake() noexcept {
    ExitGate& gate = exit_gate();
    gate.retaking.fetch_add(1);
    if (gate.exiting.load() && gate.exiting_thread.load() != std::this_thread::get_id()) {
        gate.retaking.fetch_sub(1);
        return false;
    }
    return true;
}

void leave_retake() noexcept { exit_gate().retaking.fetch_sub(1); }

}  // namespace

gil_scoped_release::~gil_scoped_release() {
    if (!state_) return;
    if (!enter_retake()) park_forever();
    PyEval_RestoreThread(state_);
    leave_retake();
}

bool holds_gil() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState* current = PyThreadState_GetUnchecked();
#else
    PyThreadState* current = _PyThreadState_UncheckedGet();
#endif
    // Null for a thread Python has never seen, and for every thread once the interpreter is gone.
    return current != nullptr && current == PyGILState_GetThisThreadState();
}

gil_scoped_acquire::gil_scoped_acquire() noexcept {
    if (holds_gil()) {
        st_ = PyGILState_Ensure();  // nested: only counts
        return;
    }
    if (!enter_retake()) park_forever();
    st_ = PyGILState_Ensure();
    leave_retake();
}

gil_scoped_acquire::~gil_scoped_acquire() {
    if (holds_gil()) PyGILState_Release(st_);
}

gil_if_alive::gil_if_alive() noexcept {
    if (!enter_retake()) return;
    if (_Py_IsFinalizing()) {
        // Only the exiting thread got past enter_retake: it finalises the interpreter and holds
        // the GIL while objects are freed.
        if (exit_gate().exiting.load()) state_ = State::AlreadyHeld;
    } else if (Py_IsInitialized()) {
        st_ = PyGILState_Ensure();
        state_ = State::Taken;
    }
    leave_retake();
}

gil_if_alive::~gil_if_alive() {
    if (state_ == State::Taken) PyGILState_Release(st_);
}

void begin_exit() {
    ExitGate& gate = exit_gate();
    gate.exiting_thread.store(std::this_thread::get_id());
    gate.exiting.store(true);
    // Threads already past the check are blocked taking the GIL: let them have it, briefly.
    PyThreadState* ts = PyEval_SaveThread();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (gate.retaking.load() > 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    PyEval_RestoreThread(ts);
}

namespace {

void translate(const std::exception_ptr& p, void*) {
    try {
        std::rethrow_exception(p);
    } catch (const OSError& e) {
        if (PyObject* exc = os_error_object(e)) {
            PyErr_SetObject((PyObject*)Py_TYPE(exc), exc);
            Py_DECREF(exc);
        }
    } catch (const Error& e) {
        if (PyObject* exc = message_exception(exception_type(e.kind()), e.what())) {
            PyErr_SetObject(exception_type(e.kind()), exc);
            Py_DECREF(exc);
        }
    } catch (const cv::Exception& e) {
        // OpenCV's allocation failures are MemoryError like any other; its other errors keep
        // nanobind's RuntimeError.
        if (e.code != cv::Error::StsNoMem) throw;
        PyErr_SetString(PyExc_MemoryError, e.what());
    }
}

// KeyboardInterrupt, SystemExit and the other BaseExceptions that are not Exceptions.
bool python_interruption(const std::exception_ptr& e) noexcept {
    try {
        std::rethrow_exception(e);
    } catch (nb::python_error& pe) {
        gil_if_alive gil;
        if (!gil) return true;  // the interpreter is going away: nothing should carry on
        return !pe.matches(PyExc_Exception);
    } catch (...) {
        return false;
    }
}

void run_exit_hooks() {
    // Stop what still runs (pumps, recorders) with the GIL released, then
    // detach the sink so that no thread logs into a finalising interpreter.
    // From then on, other threads coming back from GIL-free calls park.
    {
        gil_scoped_release nogil;
        nyro::run_exit_hooks();
    }
    nyro::log::set_sink(nullptr);
    begin_exit();
}

}  // namespace

void init_module(nb::module_& m) {
    // The translator list, the sink and the factory are shared by every module
    // of the package: the first module to load installs them.
    if (!nyro::process_flag("nyro.python.initialised")) {
        nb::register_exception_translator(translate);
        install_log_sink();
        nyro::media::route_ffmpeg_log();
        install_thread_factory();
        nyro::set_interruption_test(python_interruption);
        nb::module_::import_("atexit").attr("register")(nb::cpp_function(run_exit_hooks));
    }
}

nb::module_ import(const char* name) { return nb::module_::import_(name); }

}  // namespace nyro::py
