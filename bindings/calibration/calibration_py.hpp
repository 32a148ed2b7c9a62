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

// The wire dictionary argument of the loaders: a dict (or a mapping, copied
// into one); anything else fails like a missing .get().
inline Json wire_arg(nb::handle d) {
    if (PyDict_Check(d.ptr())) return json_from_py(d);
    if (nb::hasattr(d, "get") && nb::hasattr(d, "items")) return json_from_py(nb::module_::import_("builtins").attr("dict")(d));
    std::string t = nb::cast<std::string>(nb::handle(Py_TYPE(d.ptr())).attr("__name__"));
    PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute 'get'", t.c_str());
    throw nb::python_error();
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

#define NYRO_CALIB_TICKET(pyname, pure)                                                         \
    nb::detail::ticket t(this->nb_trampoline, pyname, nb::detail::str_hash(pyname), pure); \
    nb::handle self = this->nb_trampoline.base()

    cv::Mat extract_distortion(const Json& cam) const override {
        NYRO_CALIB_TICKET("_extract_distortion", kPureHooks);
        if (t.key.is_valid()) return vector_arg(self.attr(t.key)(json_to_py(cam)));
        if constexpr (kPureHooks) throw nyro::NotImplementedError("_extract_distortion");
        else return T::extract_distortion(cam);
    }

    Json distortion_params_dict(const cv::Mat& D) const override {
        NYRO_CALIB_TICKET("_distortion_params_dict", kPureHooks);
        if (t.key.is_valid()) return json_from_py(self.attr(t.key)(vector_to_array(D)));
        if constexpr (kPureHooks) throw nyro::NotImplementedError("_distortion_params_dict");
        else return T::distortion_params_dict(D);
    }

    void compute_rectification() override {
        NYRO_CALIB_TICKET("_compute_rectification", kPureHooks);
        if (t.key.is_valid()) {
            self.attr(t.key)();
            return;
        }
        if constexpr (kPureHooks) throw nyro::NotImplementedError("_compute_rectification");
        else T::compute_rectification();
    }

    std::pair<cv::Mat, cv::Mat> init_undistort_rectify_map(const cv::Mat& K, const cv::Mat& D, const cv::Mat& R,
                                                           const cv::Mat& P, cv::Size size) const override {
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
        NYRO_CALIB_TICKET("compute_canvas_remap", false);
        if (t.key.is_valid()) {
            self.attr(t.key)(canvas_w, canvas_h);
            return;
        }
        T::compute_canvas_remap(canvas_w, canvas_h);
    }

    std::pair<cv::Mat, std::optional<cv::Mat>> canvas_remap(const cv::Mat& raw_l,
                                                            const std::optional<cv::Mat>& raw_r) override {
        NYRO_CALIB_TICKET("canvas_remap", false);
        if (t.key.is_valid())
            return image_pair_from_py(self.attr(t.key)(mat_to_array(raw_l), raw_r ? mat_to_array(*raw_r) : nb::none()));
        return T::canvas_remap(raw_l, raw_r);
    }

    std::pair<cv::Mat, std::optional<cv::Mat>> rectify(const cv::Mat& left,
                                                       const std::optional<cv::Mat>& right) const override {
        NYRO_CALIB_TICKET("rectify", false);
        if (t.key.is_valid())
            return image_pair_from_py(self.attr(t.key)(mat_to_array(left), right ? mat_to_array(*right) : nb::none()));
        return T::rectify(left, right);
    }

    cv::Mat disparity_to_depth(const cv::Mat& d) const override {
        NYRO_CALIB_TICKET("disparity_to_depth", false);
        if (t.key.is_valid()) return array_to_mat(self.attr(t.key)(mat_to_array(d)), true);
        return T::disparity_to_depth(d);
    }

    cv::Mat depth_to_point_cloud(const cv::Mat& d) override {
        NYRO_CALIB_TICKET("depth_to_point_cloud", false);
        if (t.key.is_valid()) return array_to_mat(self.attr(t.key)(mat_to_array(d)));
        return T::depth_to_point_cloud(d);
    }

    void populate(const Json& c) override {
        NYRO_CALIB_TICKET("_populate", false);
        if (t.key.is_valid()) {
            self.attr(t.key)(json_to_py(c));
            return;
        }
        T::populate(c);
    }

    void apply_partial(const Json& patch) override {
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
        nb::gil_scoped_acquire gil;
        return polymorphic_name_of(nb::handle((PyObject*)Py_TYPE(this->nb_trampoline.base().ptr())));
    }

    // A Python subclass is copied the way the wire format copies: written and
    // read back by its own class.
    std::shared_ptr<Calibration> clone() const override {
        nb::gil_scoped_acquire gil;
        nb::handle self = this->nb_trampoline.base();
        nb::handle cls((PyObject*)Py_TYPE(self.ptr()));
        nb::object copy = cls.attr("from_dict")(self.attr("to_dict")());
        return nb::cast<std::shared_ptr<Calibration>>(copy);
    }
};

// Put around a binding's call of a virtual method that a Python subclass may
// override. Python reaches the binding only through the override's super() (or
// an explicit base-class call); the ticket tells the trampoline below that the
// override is running, so the call goes to the C++ version instead of back to
// the override.
class BaseCall {
public:
    BaseCall(nb::handle self, const Calibration& c, const char* name, uint64_t hash) {
        if (!nb::inst_python_derived(self)) return;
        tr_.emplace(static_cast<void*>(const_cast<Calibration*>(&c)));
        ticket_.emplace(*tr_, name, hash, false);
    }

private:
    std::optional<nb::detail::trampoline> tr_;
    std::optional<nb::detail::ticket> ticket_;
};

#define NYRO_BASE_CALL(self, cal, pyname) \
    nyro::py::BaseCall nyro_base_call_((self), (cal), pyname, nb::detail::str_hash(pyname))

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


// The operations a Python subclass may override and that C++ callers reach
// through the trampoline. Every module that binds a calibration class binds
// them on it again: Python reaches these bindings through an override's
// super(), and the ticket that sends that call to the C++ version is only seen
// by a trampoline of the same module.
template <class Cls>
void bind_overridable(Cls& cls) {
    cls.def("_populate", [](nb::handle self, nb::handle c) {
        Json j = wire_arg(c);
        Calibration& k = calibration_of(self);
        NYRO_BASE_CALL(self, k, "_populate");
        nb::gil_scoped_release nogil;
        k.populate(j);
    }, nb::arg("c"));
    cls.def("_extract_distortion", [](nb::handle self, nb::handle cam) {
        Json j = json_from_py(cam);
        Calibration& c = calibration_of(self);
        NYRO_BASE_CALL(self, c, "_extract_distortion");
        cv::Mat D;
        {
            nb::gil_scoped_release nogil;
            D = c.extract_distortion(j);
        }
        return vector_to_array(calib::column_f64(D));
    }, nb::arg("cam"));

    cls.def("_distortion_params_dict", [](nb::handle self, nb::handle D) {
        cv::Mat d = vector_arg(D);
        Calibration& c = calibration_of(self);
        NYRO_BASE_CALL(self, c, "_distortion_params_dict");
        Json out;
        {
            nb::gil_scoped_release nogil;
            out = c.distortion_params_dict(d);
        }
        return json_to_py(out);
    }, nb::arg("D"));

    cls.def("_apply_partial", [](nb::handle self, nb::handle patch) {
        Json j = wire_arg(patch);
        Calibration& c = calibration_of(self);
        NYRO_BASE_CALL(self, c, "_apply_partial");
        nb::gil_scoped_release nogil;
        c.apply_partial(j);
    }, nb::arg("patch"));
    cls.def("control_set", [](nb::handle self, const std::string& key, nb::handle value) {
        Calibration& c = calibration_of(self);
        controls::Value v = value_from_py(value);
        controls::Value applied;
        NYRO_BASE_CALL(self, c, "control_set");
        {
            nb::gil_scoped_release nogil;
            applied = c.control_set(key, v);
        }
        return value_to_py(applied);
    }, nb::arg("key"), nb::arg("value"),
       "Sets a runtime control (coerced and clamped) and rebuilds what depends on it; returns the value applied.");
    cls.def("_compute_rectification", [](nb::handle self) {
        Calibration& c = calibration_of(self);
        NYRO_BASE_CALL(self, c, "_compute_rectification");
        nb::gil_scoped_release nogil;
        c.compute_rectification();
    });
    cls.def("_init_undistort_rectify_map", [](nb::handle self, nb::handle K, nb::handle D, nb::handle R,
                                              nb::handle P, nb::handle size) {
        cv::Mat k = matrix_arg(K), d = vector_arg(D), r = matrix_arg(R), p = matrix_arg(P);
        nb::tuple sz = nb::tuple(nb::borrow(size));
        if (sz.size() != 2) throw nyro::ValueError("size must be (width, height)");
        cv::Size s(int(py_int(sz[0])), int(py_int(sz[1])));
        Calibration& c = calibration_of(self);
        NYRO_BASE_CALL(self, c, "_init_undistort_rectify_map");
        std::pair<cv::Mat, cv::Mat> maps;
        {
            nb::gil_scoped_release nogil;
            maps = c.init_undistort_rectify_map(k, d, r, p, s);
        }
        return nb::make_tuple(mat_to_array(maps.first), mat_to_array(maps.second));
    }, nb::arg("K"), nb::arg("D").none(), nb::arg("R").none(), nb::arg("P"), nb::arg("size"));
    cls.def("compute_canvas_remap", [](nb::handle self, int64_t canvas_w, int64_t canvas_h) {
        calib::check_canvas_size(canvas_w, canvas_h);
        Calibration& c = calibration_of(self);
        NYRO_BASE_CALL(self, c, "compute_canvas_remap");
        nb::gil_scoped_release nogil;
        c.compute_canvas_remap(int(canvas_w), int(canvas_h));
    }, nb::arg("canvas_w"), nb::arg("canvas_h"),
       "Builds the rectify-and-fit maps, the layout, the canvas projections and the output buffers.");
    cls.def("canvas_remap", [](nb::handle self, nb::handle raw_l, nb::handle raw_r) {
        cv::Mat l = image_arg(raw_l);
        auto r = optional_image_arg(raw_r);
        Calibration& c = calibration_of(self);
        NYRO_BASE_CALL(self, c, "canvas_remap");
        std::pair<cv::Mat, std::optional<cv::Mat>> out;
        {
            nb::gil_scoped_release nogil;
            out = c.canvas_remap(l, r);
        }
        return image_pair_to_py(out);
    }, nb::arg("raw_l"), nb::arg("raw_r").none(),
       "Remaps the raw eyes onto the canvas; returns the calibration's own buffers (overwritten by the next call).");
    cls.def("rectify", [](nb::handle self, nb::handle left, nb::handle right) {
        cv::Mat l = image_arg(left);
        auto r = optional_image_arg(right);
        Calibration& c = calibration_of(self);
        NYRO_BASE_CALL(self, c, "rectify");
        std::pair<cv::Mat, std::optional<cv::Mat>> out;
        {
            nb::gil_scoped_release nogil;
            out = c.rectify(l, r);
        }
        return image_pair_to_py(out);
    }, nb::arg("left"), nb::arg("right").none() = nb::none(), "Native-size rectified eyes (new images).");

    cls.def("disparity_to_depth", [](nb::handle self, nb::handle disparity_canvas_px) -> nb::object {
        nb::object a = as_real_array(disparity_canvas_px);
        Calibration& c = calibration_of(self);
        NYRO_BASE_CALL(self, c, "disparity_to_depth");
        nb::object shape = a.attr("shape");
        cv::Mat out;
        if (nb::cast<size_t>(a.attr("size")) == 0) {
            {
                nb::gil_scoped_release nogil;
                c.disparity_to_depth(cv::Mat());  // refuses a mono calibration
            }
            return numpy().attr("zeros")(shape, nb::arg("dtype") = "float32");
        }
        nb::object flat_ok = nb::cast<int>(a.attr("ndim")) == 0 ? a.attr("reshape")(1) : a;
        cv::Mat d = array_to_mat(flat_ok, true);
        {
            nb::gil_scoped_release nogil;
            out = c.disparity_to_depth(d);
        }
        nb::object r = mat_to_array(out);
        if (!r.attr("shape").equal(shape)) r = r.attr("reshape")(shape);
        return r;
    }, nb::arg("disparity_canvas_px"), "Depth (Z, metres, float32) of a canvas disparity map of any shape.");
    cls.def("depth_to_point_cloud", [](nb::handle self, nb::handle depth_m) {
        nb::object a = numpy().attr("asarray")(depth_m);
        int ndim = nb::cast<int>(a.attr("ndim"));
        if (ndim > 2) throw nyro::ValueError("too many values to unpack (expected 2)");
        if (ndim < 2) throw nyro::ValueError("not enough values to unpack (expected 2, got " + std::to_string(ndim) + ")");
        if (!a.attr("dtype").equal(numpy().attr("dtype")("float32"))) a = a.attr("astype")("float32");
        cv::Mat d = array_to_mat(a, true);
        Calibration& c = calibration_of(self);
        NYRO_BASE_CALL(self, c, "depth_to_point_cloud");
        cv::Mat out;
        {
            nb::gil_scoped_release nogil;
            out = c.depth_to_point_cloud(d);
        }
        return mat_to_array(out);
    }, nb::arg("depth_m"), "Organised (H, W, 3) float32 point cloud of a depth map.");

}

}  // namespace nyro::py
