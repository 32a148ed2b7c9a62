// What the two runtime engines share: the hand-over of results into core
// futures, the runtime module handles and interruptible waits.
#pragma once
#include <cxxabi.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <thread>

#include "common/common.hpp"
#include "common/futures.hpp"
#include "nyro/engines/engine.hpp"

namespace nyro::py::engines {

// An output array as core data: a Mat over the array itself when OpenCV can
// describe its element type and layout (the Python side gets the very array
// back), otherwise the array object as it is. An array of fewer than two
// dimensions stays the array too: a Mat would give it a second one.
// Input shapes as a tuple of tuples, one per model input.
inline nb::tuple shapes_to_py(const std::vector<std::vector<int64_t>>& shapes) {
    nb::list out;
    for (const auto& s : shapes) {
        nb::list dims;
        for (int64_t d : s) dims.append(d);
        out.append(nb::tuple(dims));
    }
    return nb::tuple(out);
}

inline std::any result_from_array(nb::handle arr) {
    if (is_ndarray(arr) && nb::cast<size_t>(arr.attr("ndim")) >= 2) {
        try {
            return array_to_mat(arr, true);
        } catch (const nyro::Error&) {
            // an element type such as int64 or bool: kept as the Python object
        }
    }
    return any_from_py(arr);
}

// Completes `f` with the error being handled (call from a catch block). A
// forced unwind (the interpreter ending the thread) completes it with a
// RuntimeError and goes on unwinding.
inline void fail_current(EventFuture& f) {
    try {
        throw;
    } catch (abi::__forced_unwind&) {
        f.set_error(std::make_exception_ptr(nyro::RuntimeError("the interpreter ended the engine thread")));
        throw;
    } catch (...) {
        f.set_error(std::current_exception());
    }
}

// An engine's model path, as the file system names it. A path that names something other
// than a regular file (a FIFO, a device, a folder) is refused: a runtime's reader would block
// on it for good, past Ctrl-C. A missing file is left to the runtime, which reports it.
inline std::string model_path(nb::handle o) {
    std::string path = fs_path(o);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw nyro::RuntimeError("model path " + py_repr(fs_text(path)) + " is not a regular file");
    return path;
}

// A module imported at load, or null when importing it raises ImportError
// (any other error propagates). The reference is kept for the process's life.
inline PyObject* optional_import(const char* name) {
    PyObject* m = PyImport_ImportModule(name);
    if (m) return m;
    if (PyErr_ExceptionMatches(PyExc_ImportError)) {
        PyErr_Clear();
        return nullptr;
    }
    throw nb::python_error();
}

// "[a, b]" in Python's list form.
inline std::string list_form(nb::handle seq) { return py_repr(nb::list(seq)); }

}  // namespace nyro::py::engines
