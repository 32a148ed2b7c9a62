// What every binding module of the package uses: module initialisation, the
// error mapping, the logging sink and thread factory, NumPy <-> cv::Mat, Python
// conversions, records and the control machinery's Python face.
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/vector.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>

#include <any>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "nyro/common/errors.hpp"
#include "nyro/controls/controls.hpp"

namespace nb = nanobind;

namespace nyro::py {

// Call first in every NB_MODULE: installs (once per process) the error
// translator, the logging sink, the thread factory and the exit hook.
void init_module(nb::module_& m);

// Imports a module of the package by its full name (for base types a module
// needs registered before it binds its own classes).
nb::module_ import(const char* name);

// --- the GIL ----------------------------------------------------------------------
// Releases the GIL for a scope, as nanobind's gil_scoped_release does, and is safe at interpreter
// exit. Once the interpreter has begun to exit, Python ends any other thread that takes the
// GIL back; ending it from this destructor (which cannot unwind) would abort the process. A
// thread coming back from a GIL-free call then parks instead until the process is gone.
// Every binding uses this one, never nanobind's own.
class gil_scoped_release {
public:
    gil_scoped_release() noexcept : state_(PyEval_SaveThread()) {}
    ~gil_scoped_release();
    gil_scoped_release(const gil_scoped_release&) = delete;
    gil_scoped_release& operator=(const gil_scoped_release&) = delete;
    // The scope then ends without taking the GIL back (a thread that Python is ending).
    void abandon() noexcept { state_ = nullptr; }

private:
    PyThreadState* state_;
};
// Takes the GIL for a scope, as nanobind's gil_scoped_acquire does, and is safe at interpreter
// exit: once the exit has begun, a thread other than the exiting one that does not hold the GIL
// parks here instead of taking it (Python would end the thread from inside this constructor,
// which cannot unwind). The release is skipped when Python ended the thread inside the scope
// (it is then unwinding without the GIL). Every binding uses this one, never nanobind's own.
class gil_scoped_acquire {
public:
    gil_scoped_acquire() noexcept;
    ~gil_scoped_acquire();
    gil_scoped_acquire(const gil_scoped_acquire&) = delete;
    gil_scoped_acquire& operator=(const gil_scoped_acquire&) = delete;

private:
    PyGILState_STATE st_{};
};
// True when this thread holds the GIL (false also once the interpreter is gone).
bool holds_gil() noexcept;
// The GIL for a scope, from a thread that may not hold it, to drop references from a
// destructor: test it before touching Python. It is not taken (false) when the interpreter is
// exiting and this thread must not take it; the references are then left to the end of the
// process. The thread that runs the exit keeps releasing references while the interpreter
// finalises (it holds the GIL then), so that objects of the package are freed with it.
class gil_if_alive {
public:
    gil_if_alive() noexcept;
    ~gil_if_alive();
    gil_if_alive(const gil_if_alive&) = delete;
    gil_if_alive& operator=(const gil_if_alive&) = delete;
    explicit operator bool() const noexcept { return state_ != State::None; }

private:
    enum class State { None, Taken, AlreadyHeld };
    PyGILState_STATE st_{};
    State state_ = State::None;
};
// The atexit step of the package: marks the exit and lets threads that are already taking the
// GIL back come through before the interpreter goes on to end its threads.
void begin_exit();

// --- errors -------------------------------------------------------------------
// The Python exception type of a core error kind.
PyObject* exception_type(nyro::ErrorKind kind);
// The Python exception object for an exception_ptr: the very object for an
// error raised in Python, a new built-in exception for a core error.
nb::object exception_object(const std::exception_ptr& e);
// Raises (as a C++ exception that nanobind re-raises) the exception object.
[[noreturn]] void raise_object(nb::handle exc);

// --- Python conversions ---------------------------------------------------------
double py_float(nb::handle o);       // float(o)
int64_t py_int(nb::handle o);        // int(o)
bool py_bool(nb::handle o);          // bool(o)
std::string py_str(nb::handle o);    // str(o)
std::string py_repr(nb::handle o);   // repr(o)
// --- file-system paths -------------------------------------------------------------
// Every path that comes in from Python goes through fs_path, and every path handed back
// through fs_text, so a name round-trips whatever bytes it holds.
// A path as the file system names it: the bytes os.fsencode(os.fspath(o)) gives, for str
// (surrogate escapes as their original bytes), bytes and os.PathLike alike. Raises Python's own
// ValueError("embedded null byte") for a NUL and TypeError for an object that is no path.
std::string fs_path(nb::handle o);
std::optional<std::string> optional_fs_path(nb::handle o);  // None: no path
// A path for Python, as os.fsdecode gives it: the text a caller gave comes back.
nb::str fs_text(const std::string& path);
// Core text (a message, a log argument) as str: UTF-8, with bytes that are not (from a path)
// kept as surrogate escapes instead of failing the conversion.
nb::str text(std::string_view s);
// getattr(o, name) where only AttributeError means absent; other errors propagate.
std::optional<nb::object> optional_attr(nb::handle o, const char* name);

// A Python object kept alive inside core data (std::any, control values); its
// reference is dropped with the GIL held, from whatever thread releases it.
struct PyRef {
    explicit PyRef(nb::object o);
    ~PyRef();
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyObject* obj;
};
// The references that the core data of one bound object holds (adapters, shared_ptrs onto bound
// instances), handed out here so that the object's tp_traverse shows them to the cycle collector:
// a callback or provider that refers back to the object then no longer keeps both alive. A
// reference the core has dropped is no longer shown; none is ever cleared from here, since the
// core may be using it (the collector breaks a cycle at the other objects in it). Used with the
// GIL held.
class HeldRefs {
public:
    // A new reference to `o` for core data to keep.
    std::shared_ptr<PyRef> hold(nb::handle o);
    // `p` (the C++ object inside the bound instance `o`) owned through a reference to `o`.
    template <class T>
    std::shared_ptr<T> share(T* p, nb::handle o) {
        return std::shared_ptr<T>(hold(o), p);
    }
    int traverse(visitproc visit, void* arg) const;

private:
    struct Entry {
        std::weak_ptr<PyRef> ref;
        PyObject* obj;  // what ref holds, readable without taking a count (see traverse)
    };
    std::vector<Entry> refs_;
};
using HeldRefsPtr = std::shared_ptr<HeldRefs>;
std::any any_from_py(nb::handle o);      // a Python object as core payload
nb::object any_to_py(const std::any& a); // core payload back to Python

// --- NumPy <-> cv::Mat ------------------------------------------------------------
// Wraps a NumPy array (any object exposing a CPU buffer) as a Mat without a copy,
// keeping the array alive; strided views are kept strided when OpenCV can
// describe them, else copied. `nd` keeps a 3-D array as a 3-D single-channel Mat
// instead of an H x W x C image.
cv::Mat array_to_mat(nb::handle arr, bool nd = false);
// A NumPy array sharing the Mat's buffer. A Mat that wraps a NumPy array comes
// back as that very array when it covers it whole. An empty Mat gives None.
nb::object mat_to_array(const cv::Mat& m);
nb::object optional_mat_to_array(const std::optional<cv::Mat>& m);
bool is_ndarray(nb::handle o);
std::optional<cv::Mat> optional_array_to_mat(nb::handle arr);

// --- control values ------------------------------------------------------------------
controls::Value value_from_py(nb::handle o);
nb::object value_to_py(const controls::Value& v);
// A name as a caller passed it: text (a str subclass too) as text, anything else as it is.
inline controls::Value name_from_py(nb::handle name) {
    if (PyUnicode_Check(name.ptr())) return nb::cast<std::string>(name);
    return value_from_py(name);
}

}  // namespace nyro::py

// Mat fields and arguments convert through the functions above.
namespace nanobind::detail {
template <> struct type_caster<cv::Mat> {
    NB_TYPE_CASTER(cv::Mat, const_name("numpy.ndarray"))
    bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
        try {
            value = nyro::py::array_to_mat(src);
            return true;
        } catch (...) {
            PyErr_Clear();
            return false;
        }
    }
    static handle from_cpp(const cv::Mat& m, rv_policy, cleanup_list*) noexcept {
        try {
            return nyro::py::mat_to_array(m).release();
        } catch (python_error& e) {
            e.restore();
            return handle();
        } catch (const std::exception& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
            return handle();
        }
    }
};
}  // namespace nanobind::detail
