// Python's conversions, Python objects inside core data, control values.
#include <cmath>

#include "common/common.hpp"

namespace nyro::py {

double py_float(nb::handle o) {
    // A float subclass is read here as well, by its stored value, without calling a __float__ it
    // may override.
    if (PyFloat_Check(o.ptr())) return PyFloat_AS_DOUBLE(o.ptr());
    nb::object f = nb::steal(PyNumber_Float(o.ptr()));  // float(o): numbers, __float__, text, bytes
    if (!f.is_valid()) throw nb::python_error();
    return PyFloat_AS_DOUBLE(f.ptr());
}

// Follows int(): 2.9 gives 2 and the text "12" gives 12. A result outside 64 bits raises Python's
// OverflowError.
int64_t py_int(nb::handle o) {
    nb::object i = nb::steal(PyNumber_Long(o.ptr()));
    if (!i.is_valid()) throw nb::python_error();
    long long v = PyLong_AsLongLong(i.ptr());
    // -1 is also a valid result, so only a pending Python error marks a failure.
    if (v == -1 && PyErr_Occurred()) throw nb::python_error();
    return v;
}

bool py_bool(nb::handle o) {
    int r = PyObject_IsTrue(o.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

namespace {
// Text as core bytes: UTF-8, a surrogate escape (from a file name) as the byte it stands for.
std::string utf8_bytes(const nb::str& s) {
    Py_ssize_t n = 0;
    if (const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n)) return std::string(p, size_t(n));
    // The direct conversion fails on lone surrogates and leaves an exception set, which must go
    // before the next Python call. The second attempt turns U+DCFF back into the byte 0xFF; a
    // surrogate that stands for no byte still raises.
    PyErr_Clear();
    nb::object b = nb::steal(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogateescape"));
    if (!b.is_valid()) throw nb::python_error();
    return std::string(PyBytes_AS_STRING(b.ptr()), size_t(PyBytes_GET_SIZE(b.ptr())));
}
}  // namespace

std::string py_str(nb::handle o) { return utf8_bytes(nb::str(o)); }
std::string py_repr(nb::handle o) { return utf8_bytes(nb::repr(o)); }

std::optional<nb::object> optional_attr(nb::handle o, const char* name) {
    PyObject* r = PyObject_GetAttrString(o.ptr(), name);
    if (r) return nb::steal(r);
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return std::nullopt;
    }
    throw nb::python_error();
}

// Takes over the count that `o` held, so the destructor's single decrement balances it.
PyRef::PyRef(nb::object o) : obj(o.release().ptr()) {}

PyRef::~PyRef() {
    if (!obj) return;
    gil_if_alive gil;
    if (gil) Py_DECREF(obj);  // else the interpreter is going: leave it
}

std::shared_ptr<PyRef> HeldRefs::hold(nb::handle o) {
    // Entries whose reference the core has dropped are removed here, so replacing a callback many
    // times does not make the list grow without end.
    std::erase_if(refs_, [](const Entry& e) { return e.ref.expired(); });
    auto r = std::make_shared<PyRef>(nb::borrow(o));
    // The list keeps a weak pointer, so being listed does not prolong the life of the reference.
    refs_.push_back({r, r->obj});
    return r;
}

int HeldRefs::traverse(visitproc visit, void* arg) const {
    // No count is taken here: dropping the last one would free Python objects during the
    // collection. A reference still counted has not been released yet, since that needs the
    // GIL, which the collector holds.
    for (const Entry& e : refs_)
        if (!e.ref.expired()) Py_VISIT(e.obj);
    // Reached only when no visit returned nonzero, since Py_VISIT returns such a result from this
    // function at once.
    return 0;
}

std::any any_from_py(nb::handle o) {
    // std::any needs a copyable payload and PyRef is not one, so it travels in a shared_ptr;
    // copies of the any share one Python reference. any_to_py looks for exactly this type.
    return std::shared_ptr<PyRef>(std::make_shared<PyRef>(nb::borrow(o)));
}

nb::object any_to_py(const std::any& a) {
    // An empty any becomes None, and a held Python object comes back as the same object. any_cast
    // matches exact types, so any other payload ends in the TypeError below.
    if (!a.has_value()) return nb::none();
    if (auto p = std::any_cast<std::shared_ptr<PyRef>>(&a)) return nb::borrow((*p)->obj);
    if (auto m = std::any_cast<cv::Mat>(&a)) return mat_to_array(*m);
    if (auto v = std::any_cast<std::vector<cv::Mat>>(&a)) {
        nb::list out;
        for (const auto& m : *v) out.append(mat_to_array(m));
        return out;
    }
    throw nyro::TypeError("result of an unknown kind");
}

namespace {

// A Python object held as a control value, converted with Python's semantics.
class PyForeign final : public controls::Foreign {
public:
    explicit PyForeign(nb::handle o) : ref_(std::make_shared<PyRef>(nb::borrow(o))) {}
    nb::handle get() const { return ref_->obj; }
    // The conversions take the GIL themselves, so core code can call them from a thread that does
    // not hold it.
    bool to_bool() const override { py::gil_scoped_acquire g; return py_bool(get()); }
    int64_t to_int() const override { py::gil_scoped_acquire g; return py_int(get()); }
    double to_float() const override { py::gil_scoped_acquire g; return py_float(get()); }
    std::string to_str() const override { py::gil_scoped_acquire g; return py_str(get()); }
    std::string repr() const override { py::gil_scoped_acquire g; return py_repr(get()); }
    bool equals(const controls::Foreign& other) const override {
        auto* o = static_cast<PyObject*>(other.host_object());
        // A foreign value with no host object has nothing Python can compare, so it counts as
        // unequal.
        if (!o) return false;
        py::gil_scoped_acquire g;
        return get().equal(nb::handle(o));
    }
    // A borrowed pointer, valid only while this object holds its reference; value_to_py takes its
    // own count on it.
    void* host_object() const override { return ref_->obj; }
private:
    std::shared_ptr<PyRef> ref_;
};

}  // namespace

controls::Value value_from_py(nb::handle o) {
    PyObject* p = o.ptr();
    if (p == Py_None) return std::monostate{};
    // True and False fail the exact int test below and would otherwise be wrapped as foreign
    // objects.
    if (PyBool_Check(p)) return p == Py_True;
    // The tests are exact so that a subclass, such as an IntEnum member, is kept as the object it
    // is and returns with its type.
    if (PyLong_CheckExact(p)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(p, &overflow);
        // 2**63 - 1 still fits and is stored as a number; 2**63 sets overflow, without raising,
        // and is kept as the Python int, so no digits are lost.
        if (!overflow) return int64_t(v);
        return std::make_shared<PyForeign>(o);
    }
    if (PyFloat_CheckExact(p)) return PyFloat_AS_DOUBLE(p);
    if (PyUnicode_CheckExact(p)) return nb::cast<std::string>(o);
    return std::make_shared<PyForeign>(o);
}

nb::object value_to_py(const controls::Value& v) {
    struct V {
        nb::object operator()(std::monostate) const { return nb::none(); }
        nb::object operator()(bool b) const { return nb::bool_(b); }
        nb::object operator()(int64_t i) const { return nb::int_(i); }
        nb::object operator()(double d) const { return nb::float_(d); }
        // The size is passed along so that text with an embedded NUL is not cut short.
        nb::object operator()(const std::string& s) const { return nb::str(s.c_str(), s.size()); }
        nb::object operator()(const std::shared_ptr<controls::Foreign>& f) const {
            if (f)
                if (auto* o = static_cast<PyObject*>(f->host_object())) return nb::borrow(o);
            return nb::none();
        }
    };
    return std::visit(V{}, v);
}

}  // namespace nyro::py
