/*
 * Converts Python values to ordered JSON and back by recursing through containers. On the way in,
 * convert tries the built-in types first, then tolist(), __index__ and __float__, so a value keeps
 * the most exact form it offers. Integers take the first of int64, uint64 or decimal digits that
 * fits, and json_to_py turns each form back into an int. Both directions use the Python C API and
 * need the GIL.
 */
#include "common/json.hpp"

#include <unordered_map>

#include "nyro/common/format.hpp"
#include "nyro/common/json_text.hpp"

namespace nyro::py {

namespace {

// The outermost value has depth 0, so a value inside 512 nested lists is converted and one inside
// 513 is refused. The limit stops self-containing lists before the C++ stack runs out, and it
// applies to data that is merely deep too.
constexpr int kMaxDepth = 512;

std::string obj_type_name(nb::handle o) { return nb::cast<std::string>(nb::handle(Py_TYPE(o.ptr())).attr("__name__")); }

Json int_from_py(PyObject* p) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
    if (overflow == 0) {
        // -1 is both a valid value and the error return, so only a pending exception tells them
        // apart.
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        return int64_t(v);
    }
    // 9223372036854775808 (2^63) up to 2^64 - 1 fits here; anything below -2^63 goes straight to
    // digits.
    if (overflow > 0) {
        unsigned long long u = PyLong_AsUnsignedLongLong(p);
        if (!(u == (unsigned long long)-1 && PyErr_Occurred())) return uint64_t(u);
        // The overflow error must be cleared, or it would stay pending during the calls that
        // follow.
        PyErr_Clear();
    }
    // Beyond 64 bits: the digits, as json.dumps writes them.
    nb::object text = nb::steal(PyLong_Type.tp_repr(p));
    // The digits come from int's own repr, so a subclass with its own __repr__, such as an
    // IntEnum, still yields a plain number.
    if (!text.is_valid()) throw nb::python_error();
    return nyro::json_big_int(nb::cast<std::string>(text));
}

std::string key_text(nb::handle k) {
    PyObject* p = k.ptr();
    if (PyUnicode_Check(p)) return nb::cast<std::string>(k);
    // True and False are ints to Python, so they must be matched before the int check to get their
    // JSON spelling.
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
    // Must precede the int check, because bool is a subclass of int and True would become 1.
    if (PyBool_Check(p)) return p == Py_True;
    if (PyLong_Check(p)) return int_from_py(p);
    if (PyFloat_Check(p)) return PyFloat_AS_DOUBLE(p);
    if (PyUnicode_Check(p)) return nb::cast<std::string>(o);
    if (PyDict_Check(p)) {
        // Converting a value runs Python code (__float__, tolist) that may change the dict:
        // walk a snapshot of its items, which holds them alive.
        nb::object items = nb::steal(PyDict_Items(p));
        if (!items.is_valid()) throw nb::python_error();
        Json out = Json::object();
        auto& members = out.get_ref<Json::object_t&>();
        const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
        members.reserve(size_t(n));
        // Keys are looked up through a hash index: the ordered object's own lookup is linear.
        std::unordered_map<std::string, size_t> index;
        index.reserve(size_t(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* kv = PyList_GET_ITEM(items.ptr(), i);
            std::string key = key_text(PyTuple_GET_ITEM(kv, 0));
            Json value = convert(PyTuple_GET_ITEM(kv, 1), depth + 1);
            // The index stores positions, which stay valid as members grows. For {1: "a", "1":
            // "b"} both keys print as "1": the first is stored at 0, the second finds 0 and
            // replaces the value, giving {"1": "b"}.
            auto [it, fresh] = index.try_emplace(key, members.size());
            if (fresh)
                members.emplace_back(std::move(key), std::move(value));
            else
                (members.begin() + std::ptrdiff_t(it->second))->second = std::move(value);  // keys printing alike: the later wins
        }
        return out;
    }
    if (PyList_Check(p) || PyTuple_Check(p)) {
        // A snapshot too: an element's conversion may change the list.
        nb::object seq = nb::steal(PySequence_Tuple(p));
        if (!seq.is_valid()) throw nb::python_error();
        Json out = Json::array();
        const Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
        out.get_ref<Json::array_t&>().reserve(size_t(n));
        for (Py_ssize_t i = 0; i < n; ++i) out.push_back(convert(PyTuple_GET_ITEM(seq.ptr(), i), depth + 1));
        return out;
    }
    // NumPy arrays and scalars (and anything else that lists itself).
    if (auto tolist = optional_attr(o, "tolist"); tolist && PyCallable_Check(tolist->ptr())) {
        nb::object plain = (*tolist)();
        PyObject* q = plain.ptr();
        // Only plain results are followed. An object whose tolist() returns itself would otherwise
        // recurse up to the depth limit; it falls through to the number protocols instead.
        if (PyList_Check(q) || PyLong_Check(q) || PyFloat_Check(q) || PyBool_Check(q) || PyUnicode_Check(q) ||
            q == Py_None)
            return convert(plain, depth + 1);
    }
    // Tried before __float__ so that integer-like objects offering both stay integers.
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
            // The explicit length keeps text with embedded NUL characters whole.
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
            // Big integers travel as marked binary values, so this test must come before the plain
            // bytes case.
            if (nyro::is_json_big_int(j)) {
                nb::object v = nb::steal(PyLong_FromString(nyro::json_big_int_text(j).c_str(), nullptr, 10));
                // Parsing can fail, for example where Python limits the number of digits it
                // converts.
                if (!v.is_valid()) throw nb::python_error();
                return v;
            }
            const auto& b = j.get_binary();
            return nb::bytes(reinterpret_cast<const char*>(b.data()), b.size());
        }
    }
    return nb::none();
}

}  // namespace nyro::py
