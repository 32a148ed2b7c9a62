// The Python face of the calibration core, shared by the calibration base
// module and the lens-model modules: array conversions and the trampoline that
// lets a Python subclass override the lens-model hooks and the operations the
// pipeline calls from C++.
#pragma once
#include <nanobind/trampoline.h>

#include <type_traits>

#include "common/common.hpp"
#include "common/controls_py.hpp"
#include "common/json.hpp"
#include "nyro/calibration/calibration.hpp"
#include "nyro/common/format.hpp"

namespace nyro::py {

inline nb::module_ numpy() { return nb::module_::import_("numpy"); }

// A 1-D float64 array sharing the data of a column vector; None when empty.
inline nb::object vector_to_array(const cv::Mat& v) {
    if (v.empty()) return nb::none();
    cv::Mat c = (v.type() == CV_64F && v.isContinuous() && v.cols == 1) ? v : calib::column_f64(v);
    auto* keep = new cv::Mat(c);
    nb::capsule owner(keep, [](void* p) noexcept { delete static_cast<cv::Mat*>(p); });
    size_t shape[1] = {c.total()};
    return nb::cast(nb::ndarray<nb::numpy, double, nb::ndim<1>>(c.ptr<double>(), 1, shape, owner));
}

inline nb::object mat_or_none(const cv::Mat& m) { return m.empty() ? nb::none() : mat_to_array(m); }

// What `f` returns (a copy: Mats share their buffer) read under the calibration's shared lock.
// Never waits with the GIL held (a thread changing the calibration may need it for a Python
// hook): when the lock is not free at once, it is waited for with the GIL released.
template <class F>
auto locked_read(const Calibration& c, F&& f) {
    if (auto state = c.state_lock().try_read()) return f();
    py::gil_scoped_release nogil;
    auto state = c.state_lock().read();
    return f();
}

// np.asarray(o, dtype=float64) as an owned Mat (2-D stays 2-D, 1-D becomes a
// column); None gives an empty Mat.
inline cv::Mat matrix_arg(nb::handle o) {
    if (o.is_none()) return {};
    nb::object a = numpy().attr("asarray")(o, nb::arg("dtype") = "float64");
    if (nb::cast<int>(a.attr("ndim")) == 0) a = a.attr("reshape")(1);
    return array_to_mat(a, true).clone();
}

// Every element of np.asarray(o, dtype=float64), row-major, as an owned column.
inline cv::Mat vector_arg(nb::handle o) {
    if (o.is_none()) return {};
    nb::object a = numpy().attr("ravel")(numpy().attr("asarray")(o, nb::arg("dtype") = "float64"));
    if (nb::cast<size_t>(a.attr("size")) == 0) return {};
    return array_to_mat(a, true).clone();
}

// An image or map array wrapped without a copy; None gives an empty Mat.
inline cv::Mat image_arg(nb::handle o) {
    if (o.is_none()) return {};
    return array_to_mat(numpy().attr("asarray")(o));
}

inline std::optional<cv::Mat> optional_image_arg(nb::handle o) {
    if (o.is_none()) return std::nullopt;
    return image_arg(o);
}

inline nb::object maps_to_py(const std::optional<RemapMaps>& m) {
    if (!m) return nb::none();
    return nb::make_tuple(mat_or_none(m->m1l), mat_or_none(m->m2l), mat_or_none(m->m1r), mat_or_none(m->m2r));
}

inline std::optional<RemapMaps> maps_from_py(nb::handle o) {
    if (o.is_none()) return std::nullopt;
    nb::tuple t = nb::tuple(nb::borrow(o));
    if (t.size() != 4) throw nyro::ValueError("maps must be four tables (left map1, left map2, right map1, right map2)");
    return RemapMaps{image_arg(t[0]), image_arg(t[1]), image_arg(t[2]), image_arg(t[3])};
}

inline nb::object image_pair_to_py(const std::pair<cv::Mat, std::optional<cv::Mat>>& p) {
    return nb::make_tuple(mat_to_array(p.first), p.second ? mat_to_array(*p.second) : nb::none());
}

inline std::pair<cv::Mat, std::optional<cv::Mat>> image_pair_from_py(nb::handle o) {
    nb::tuple t = nb::tuple(nb::borrow(o));
    if (t.size() != 2) throw nyro::ValueError("expected a pair of images");
    return {image_arg(t[0]), optional_image_arg(t[1])};
}

// AttributeError "'<type>' object has no attribute 'get'": a wire node that
// has no key lookup.
[[noreturn]] inline void raise_no_get(const std::string& type_name) {
    PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute 'get'", type_name.c_str());
    throw nb::python_error();
}

// The wire dictionary argument of the loaders: a dict (or a mapping, copied
// into one); anything else fails like a missing .get().
inline Json wire_arg(nb::handle d) {
    if (PyDict_Check(d.ptr())) return json_from_py(d);
    if (nb::hasattr(d, "get") && nb::hasattr(d, "items")) return json_from_py(nb::module_::import_("builtins").attr("dict")(d));
    raise_no_get(nb::cast<std::string>(nb::handle(Py_TYPE(d.ptr())).attr("__name__")));
}

// The lens-model name a class carries (its POLYMORPHIC_NAME, "" when absent).
inline std::string polymorphic_name_of(nb::handle cls) {
    auto v = optional_attr(cls, "POLYMORPHIC_NAME");
    if (!v || v->is_none()) return {};
    return py_str(*v);
}

// Trampoline for Calibration and its C++ lens models: each override asks
// nanobind whether the Python class defines the method and calls it, else runs
// the C++ version. A lookup that finds no override costs no GIL after the
// first one.
template <class T>
struct CalibrationTrampoline : OwnerTrampoline<T> {
    using OwnerTrampoline<T>::OwnerTrampoline;
    static constexpr bool kPureHooks = std::is_abstract_v<T>;

    // The C++ hooks (none on the abstract base).
    cv::Mat base_extract_distortion(const Json& cam) const {
        if constexpr (kPureHooks) throw nyro::NotImplementedError("_extract_distortion");
        else return T::extract_distortion(cam);
    }
    Json base_distortion_params_dict(const cv::Mat& D) const {
        if constexpr (kPureHooks) throw nyro::NotImplementedError("_distortion_params_dict");
        else return T::distortion_params_dict(D);
    }
    void base_compute_rectification() {
        if constexpr (kPureHooks) throw nyro::NotImplementedError("_compute_rectification");
        else T::compute_rectification();
    }

#define NYRO_CALIB_TICKET(pyname, pure)                                                         \
    nb::detail::ticket t(this->nb_trampoline, pyname, nb::detail::str_hash(pyname), pure); \
    nb::handle self = this->nb_trampoline.base()

    cv::Mat extract_distortion(const Json& cam) const override {
        if (controls::DirectCall::consume()) return base_extract_distortion(cam);
        NYRO_CALIB_TICKET("_extract_distortion", kPureHooks);
        if (t.key.is_valid()) return vector_arg(self.attr(t.key)(json_to_py(cam)));
        return base_extract_distortion(cam);
    }

    Json distortion_params_dict(const cv::Mat& D) const override {
        if (controls::DirectCall::consume()) return base_distortion_params_dict(D);
        NYRO_CALIB_TICKET("_distortion_params_dict", kPureHooks);
        if (t.key.is_valid()) return json_from_py(self.attr(t.key)(vector_to_array(D)));
        return base_distortion_params_dict(D);
    }

    void compute_rectification() override {
        if (controls::DirectCall::consume()) return base_compute_rectification();
        NYRO_CALIB_TICKET("_compute_rectification", kPureHooks);
        if (t.key.is_valid()) {
            self.attr(t.key)();
            return;
        }
        base_compute_rectification();
    }

    std::pair<cv::Mat, cv::Mat> init_undistort_rectify_map(const cv::Mat& K, const cv::Mat& D, const cv::Mat& R,
                                                           const cv::Mat& P, cv::Size size) const override {
        if (controls::DirectCall::consume()) return T::init_undistort_rectify_map(K, D, R, P, size);
        NYRO_CALIB_TICKET("_init_undistort_rectify_map", false);
        if (t.key.is_valid()) {
            nb::tuple r = nb::tuple(self.attr(t.key)(mat_or_none(K), vector_to_array(D), mat_or_none(R),
                                                     mat_or_none(P), nb::make_tuple(size.width, size.height)));
            if (r.size() != 2) throw nyro::ValueError("_init_undistort_rectify_map must return (map1, map2)");
            return {image_arg(r[0]), image_arg(r[1])};
        }
        return T::init_undistort_rectify_map(K, D, R, P, size);
    }

    void compute_canvas_remap(int canvas_w, int canvas_h) override {
        if (controls::DirectCall::consume()) return T::compute_canvas_remap(canvas_w, canvas_h);
        NYRO_CALIB_TICKET("compute_canvas_remap", false);
        if (t.key.is_valid()) {
            self.attr(t.key)(canvas_w, canvas_h);
            return;
        }
        T::compute_canvas_remap(canvas_w, canvas_h);
    }

    std::pair<cv::Mat, std::optional<cv::Mat>> canvas_remap(const cv::Mat& raw_l,
                                                            const std::optional<cv::Mat>& raw_r) override {
        if (controls::DirectCall::consume()) return T::canvas_remap(raw_l, raw_r);
        NYRO_CALIB_TICKET("canvas_remap", false);
        if (t.key.is_valid())
            return image_pair_from_py(self.attr(t.key)(mat_to_array(raw_l), raw_r ? mat_to_array(*raw_r) : nb::none()));
        return T::canvas_remap(raw_l, raw_r);
    }

    std::pair<cv::Mat, std::optional<cv::Mat>> rectify(const cv::Mat& left,
                                                       const std::optional<cv::Mat>& right) const override {
        if (controls::DirectCall::consume()) return T::rectify(left, right);
        NYRO_CALIB_TICKET("rectify", false);
        if (t.key.is_valid())
            return image_pair_from_py(self.attr(t.key)(mat_to_array(left), right ? mat_to_array(*right) : nb::none()));
        return T::rectify(left, right);
    }

    cv::Mat disparity_to_depth(const cv::Mat& d) const override {
        if (controls::DirectCall::consume()) return T::disparity_to_depth(d);
        NYRO_CALIB_TICKET("disparity_to_depth", false);
        if (t.key.is_valid()) return array_to_mat(self.attr(t.key)(mat_to_array(d)), true);
        return T::disparity_to_depth(d);
    }

    cv::Mat depth_to_point_cloud(const cv::Mat& d) override {
        if (controls::DirectCall::consume()) return T::depth_to_point_cloud(d);
        NYRO_CALIB_TICKET("depth_to_point_cloud", false);
        if (t.key.is_valid()) return array_to_mat(self.attr(t.key)(mat_to_array(d)));
        return T::depth_to_point_cloud(d);
    }

    void populate(const Json& c) override {
        if (controls::DirectCall::consume()) return T::populate(c);
        NYRO_CALIB_TICKET("_populate", false);
        if (t.key.is_valid()) {
            self.attr(t.key)(json_to_py(c));
            return;
        }
        T::populate(c);
    }

    void apply_partial(const Json& patch) override {
        if (controls::DirectCall::consume()) return T::apply_partial(patch);
        NYRO_CALIB_TICKET("_apply_partial", false);
        if (t.key.is_valid()) {
            self.attr(t.key)(json_to_py(patch));
            return;
        }
        T::apply_partial(patch);
    }

#undef NYRO_CALIB_TICKET

    // The class attribute, so that a Python subclass names its own lens model
    // (or inherits its parent's).
    std::string polymorphic_name() const override {
        py::gil_scoped_acquire gil;
        return polymorphic_name_of(nb::handle((PyObject*)Py_TYPE(this->nb_trampoline.base().ptr())));
    }

    // A Python subclass is copied the way the wire format copies: written and
    // read back by its own class.
    std::shared_ptr<Calibration> clone() const override {
        py::gil_scoped_acquire gil;
        nb::handle self = this->nb_trampoline.base();
        nb::handle cls((PyObject*)Py_TYPE(self.ptr()));
        nb::object copy = cls.attr("from_dict")(self.attr("to_dict")());
        return nb::cast<std::shared_ptr<Calibration>>(copy);
    }
};

// Put before a binding's call of a virtual method that a Python subclass may
// override: Python reaches the binding only through an override's super() (or
// an explicit base-class call), so the trampoline method entered next runs the
// C++ version instead of calling the override again.
class DirectFromPython {
public:
    explicit DirectFromPython(nb::handle self) {
        if (nb::inst_python_derived(self)) direct_.emplace();
    }

private:
    std::optional<controls::DirectCall> direct_;
};

// Checks a canvas_fit_mode argument (a str or None) as the constructor does.
inline std::optional<std::string> canvas_fit_mode_arg(nb::handle mode) {
    if (mode.is_none()) return std::nullopt;
    if (!PyUnicode_Check(mode.ptr())) calib::throw_bad_canvas_fit_mode(py_repr(mode));
    std::string m = nb::cast<std::string>(mode);
    calib::check_canvas_fit_mode(m);
    return m;
}

// After the C++ object exists: the control table of the Python class, every
// control at its default, then the given mode.
// (The instance is not ready inside __init__, so the table goes straight to
// the C++ object.)
inline void init_calibration_controls(nb::handle self, Calibration& cal, const std::optional<std::string>& mode) {
    cal.set_control_table(table_for_type(nb::handle((PyObject*)Py_TYPE(self.ptr()))));
    cal.seed_control_defaults();
    if (mode) cal.set_canvas_fit_mode(*mode);
}

inline Calibration& calibration_of(nb::handle self) { return static_cast<Calibration&>(attach_controls(self)); }

// Disparity input of any shape as an N-D Mat of float32 or float64.
inline nb::object as_real_array(nb::handle o) {
    nb::object a = numpy().attr("asarray")(o);
    nb::object dt = a.attr("dtype");
    std::string kind = nb::cast<std::string>(dt.attr("kind"));
    size_t item = nb::cast<size_t>(dt.attr("itemsize"));
    if (kind != "f" || (item != 4 && item != 8)) a = a.attr("astype")("float64");
    return a;
}


}  // namespace nyro::py
