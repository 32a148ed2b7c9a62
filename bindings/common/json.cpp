#include "common/json.hpp"

#include "nyro/common/format.hpp"

namespace nyro::py {

namespace {

constexpr int kMaxDepth = 512;

std::string obj_type_name(nb::handle o) { return nb::cast<std::string>(nb::handle(Py_TYPE(o.ptr())).attr("__name__")); }

Json int_from_py(PyObject* p) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (overflow == 0) {
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        return int64_t(v);
    }
    if (overflow > 0) {
        unsigned long long u = PyLong_AsUnsignedLongLong(p);
        if (!(u == (unsigned long long)-1 && PyErr_Occurred())) return uint64_t(u);
        PyErr_Clear();
    }
    throw nyro::OverflowError("int too large to convert to a JSON number");
}

std::string key_text(nb::handle k) {
    PyObject* p = k.ptr();
    if (PyUnicode_Check(p)) return nb::cast<std::string>(k);
    if (p == Py_True) return "true";
    if (p == Py_False) return "false";
    if (p == Py_None) return "null";
    if (PyLong_Check(p)) return py_str(k);
    if (PyFloat_Check(p)) return nyro::repr_float(PyFloat_AS_DOUBLE(p));
    throw nyro::TypeError("keys must be str, int, float, bool or None, not " + obj_type_name(k));
}

Json convert(nb::handle o, int depth) {
    if (depth > kMaxDepth) throw nyro::ValueError("Circular reference detected");
    PyObject* p = o.ptr();
    if (p == Py_None) return nullptr;
    if (PyBool_Check(p)) return p == Py_True;
    if (PyLong_Check(p)) return int_from_py(p);
    if (PyFloat_Check(p)) return PyFloat_AS_DOUBLE(p);
    if (PyUnicode_Check(p)) return nb::cast<std::string>(o);
    if (PyDict_Check(p)) {
        Json out = Json::object();
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(p, &pos, &k, &v)) out[key_text(k)] = convert(v, depth + 1);
        return out;
    }
    if (PyList_Check(p) || PyTuple_Check(p)) {
        Json out = Json::array();
        nb::object seq = nb::borrow(o);
        Py_ssize_t n = PySequence_Fast_GET_SIZE(p);
        for (Py_ssize_t i = 0; i < n; ++i) out.push_back(convert(PySequence_Fast_GET_ITEM(p, i), depth + 1));
        return out;
    }
    // NumPy arrays and scalars (and anything else that lists itself).
    if (auto tolist = optional_attr(o, "tolist"); tolist && PyCallable_Check(tolist->ptr())) {
        nb::object plain = (*tolist)();
        PyObject* q = plain.ptr();
        if (PyList_Check(q) || PyLong_Check(q) || PyFloat_Check(q) || PyBool_Check(q) || PyUnicode_Check(q) ||
            q == Py_None)
            return convert(plain, depth + 1);
    }
    if (PyIndex_Check(p)) {
        nb::object i = nb::steal(PyNumber_Index(p));
        if (!i.is_valid()) throw nb::python_error();
        return int_from_py(i.ptr());
    }
    if (nb::hasattr(o, "__float__")) return py_float(o);
    throw nyro::TypeError("Object of type " + obj_type_name(o) + " is not JSON serializable");
}

}  // namespace

Json json_from_py(nb::handle o) { return convert(o, 0); }

nb::object json_to_py(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: return nb::none();
        case Json::value_t::boolean: return nb::bool_(j.get<bool>());
        case Json::value_t::number_integer: return nb::int_(j.get<int64_t>());
        case Json::value_t::number_unsigned: return nb::steal(PyLong_FromUnsignedLongLong(j.get<uint64_t>()));
        case Json::value_t::number_float: return nb::float_(j.get<double>());
        case Json::value_t::string: {
            const auto& s = j.get_ref<const std::string&>();
            return nb::str(s.data(), s.size());
        }
        case Json::value_t::array: {
            nb::list out;
            for (const auto& e : j) out.append(json_to_py(e));
            return out;
        }
        case Json::value_t::object: {
            nb::dict out;
            for (auto it = j.begin(); it != j.end(); ++it) out[nb::str(it.key().data(), it.key().size())] = json_to_py(it.value());
            return out;
        }
        case Json::value_t::binary: {
            const auto& b = j.get_binary();
            return nb::bytes(reinterpret_cast<const char*>(b.data()), b.size());
        }
    }
    return nb::none();
}

}  // namespace nyro::py
