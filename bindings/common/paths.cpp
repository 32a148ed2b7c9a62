// File-system paths across the boundary, as Python's os module takes and gives them.
#include "common/common.hpp"

namespace nyro::py {

std::string fs_path(nb::handle o) {
    // os.fspath, then the file-system encoding with surrogate escapes (the bytes os.listdir
    // found come back as they were); NUL is refused, as every os function refuses it.
    PyObject* bytes = nullptr;
    if (!PyUnicode_FSConverter(o.ptr(), &bytes)) throw nb::python_error();
    nb::object held = nb::steal(bytes);
    return std::string(PyBytes_AS_STRING(bytes), size_t(PyBytes_GET_SIZE(bytes)));
}

std::optional<std::string> optional_fs_path(nb::handle o) {
    if (o.is_none()) return std::nullopt;
    return fs_path(o);
}

nb::str fs_text(const std::string& path) {
    PyObject* s = PyUnicode_DecodeFSDefaultAndSize(path.data(), Py_ssize_t(path.size()));
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

nb::str text(std::string_view s) {
    PyObject* o = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogateescape");
    if (!o) throw nb::python_error();
    return nb::steal<nb::str>(o);
}

}  // namespace nyro::py
