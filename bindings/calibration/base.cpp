// nyro_camera_sdk.calibration.base: the calibration core, CanvasLayout, the
// module constants and the lens-model registry.
#include <algorithm>

#include "calibration/calibration_py.hpp"
#include "common/signature.hpp"
#include "common/records.hpp"
#include "nyro/calibration/canvas_layout.hpp"

using namespace nyro;
using py::Json;
using py::locked_read;

namespace {

using PyCalibration = py::CalibrationTrampoline<Calibration>;

// These must be spelled as they are bound in bind_overridable, since check_not_abstract looks each
// one up in the base class's __dict__ and a name that is not there raises KeyError.
const char* const kHooks[] = {"_compute_rectification", "_distortion_params_dict", "_extract_distortion"};

Calibration& cal(nb::handle self) { return py::calibration_of(self); }

// The dictionary is fetched from the module attribute on each call, not cached, so code that
// replaces _CALIBRATION_REGISTRY is seen at once.
nb::dict registry(nb::handle module) { return nb::borrow<nb::dict>(module.attr("_CALIBRATION_REGISTRY")); }

// Sorted for display and error messages. Dispatch in from_dict does not use this order; it follows
// the dictionary's own order of registration.
std::vector<std::string> registered_names(nb::handle module) {
    std::vector<std::string> names;
    for (auto [k, v] : registry(module)) names.push_back(nb::cast<std::string>(k));
    std::sort(names.begin(), names.end());
    return names;
}

// Used for error messages, so it has to work for objects that are not classes. An object without
// __name__ is called by its type's name: for the number 5 the result is "int".
std::string bare_name(nb::handle cls) {
    if (auto n = py::optional_attr(cls, "__name__")) return py::py_str(*n);
    return py::py_str(nb::handle((PyObject*)Py_TYPE(cls.ptr())).attr("__name__"));
}

// A Python subclass must supply the three lens-model hooks, as with an
// abstract base class.
void check_not_abstract(nb::handle type, nb::handle base) {
    // A hook counts as missing when looking it up on the type gives the very object the base
    // defines, which means no class in between overrides it. A subclass that defines only
    // _compute_rectification is reported with "_distortion_params_dict, _extract_distortion". For
    // the base itself all three are missing, which is what makes it abstract.
    std::vector<std::string> missing;
    // The functions are read from __dict__ to get the objects the base itself holds, as the
    // identity test below needs.
    nb::object base_dict = base.attr("__dict__");
    for (const char* hook : kHooks) {
        nb::object own = base_dict[hook];
        if (nb::getattr(type, hook).is(own)) missing.push_back(hook);
    }
    if (missing.empty()) return;
    std::string list;
    for (size_t i = 0; i < missing.size(); ++i) list += (i ? ", " : "") + missing[i];
    throw nyro::TypeError("Can't instantiate abstract class " + bare_name(type) + " with abstract methods " + list);
}


// Keeps None apart from an empty string, which remains a given value; other objects are turned
// into text.
std::optional<std::string> text_arg(nb::handle o) {
    if (o.is_none()) return std::nullopt;
    return py::py_str(o);
}

// The order is (width, height), the reverse of a numpy image shape.
nb::object image_size_to_py(const std::optional<ImageSize>& s) {
    if (!s) return nb::none();
    return nb::make_tuple(s->width, s->height);
}

// Snapshot record <-> the dictionary keyed by field or control-slot name.
nb::dict snapshot_to_py(const InputSnapshot& s) {
    // The keys are the contract with restore_from_py, which compares them as literal strings. A
    // field added here needs a branch there, or on restore it would be set as a plain Python
    // attribute instead of going into the native state.
    nb::dict d;
    d["_K_left"] = py::mat_or_none(s.K_left);
    d["_K_right"] = py::mat_or_none(s.K_right);
    d["_D_left"] = py::vector_to_array(s.D_left);
    d["_D_right"] = py::vector_to_array(s.D_right);
    d["_R"] = py::mat_or_none(s.R);
    d["_T"] = py::vector_to_array(s.T);
    d["image_size"] = image_size_to_py(s.image_size);
    // A control "gain" is written as "_ctl_gain", the same name that ControlOwner's __getattr__
    // answers, so control entries cannot be confused with the matrix fields.
    for (const auto& [name, value] : s.controls) d[("_ctl_" + name).c_str()] = py::value_to_py(value);
    return d;
}

// Puts a saved dictionary back in three stages: parse everything into a native snapshot, apply
// that snapshot in one call, then set the remaining keys on the Python object. A value that fails
// to convert throws during the first stage, before the calibration has been changed.
void restore_from_py(nb::handle self, Calibration& c, nb::handle saved) {
    // Starting from the present state means that a key absent from the saved dictionary keeps its
    // current value instead of being cleared.
    InputSnapshot s = locked_read(c, [&] { return c.snapshot_partial_state(); });
    // Holds keys that are not part of the native snapshot, such as fields that a Python subclass
    // adds to its own saved state.
    std::vector<std::pair<std::string, nb::object>> extra;
    for (auto [k, v] : nb::borrow<nb::dict>(saved)) {
        std::string key = nb::cast<std::string>(k);
        if (key == "_K_left") s.K_left = py::matrix_arg(v);
        else if (key == "_K_right") s.K_right = py::matrix_arg(v);
        else if (key == "_D_left") s.D_left = py::vector_arg(v);
        else if (key == "_D_right") s.D_right = py::vector_arg(v);
        else if (key == "_R") s.R = py::matrix_arg(v);
        else if (key == "_T") s.T = py::vector_arg(v);
        else if (key == "image_size") {
            // None clears the size, matching what image_size_to_py writes when there is none.
            if (v.is_none()) s.image_size.reset();
            else {
                nb::tuple t = nb::tuple(nb::borrow(v));
                s.image_size = ImageSize{int(py::py_int(t[0])), int(py::py_int(t[1]))};
            }
        } else if (key.rfind("_ctl_", 0) == 0) {
            std::string name = key.substr(5);
            // A control already in the snapshot is replaced where it stands, which keeps the
            // control order; a name not found there is appended at the end.
            auto it = std::find_if(s.controls.begin(), s.controls.end(), [&](auto& p) { return p.first == name; });
            if (it != s.controls.end()) it->second = py::value_from_py(v);
            else s.controls.emplace_back(name, py::value_from_py(v));
        } else {
            extra.emplace_back(key, nb::borrow(v));
        }
    }
    {
        // Everything native was converted above, so no Python object is touched while the GIL is
        // released. The inner block ends before the loop below because setattr needs the GIL
        // again.
        py::gil_scoped_release nogil;
        c.restore_partial_state(s);
    }
    // These are set last, when the native state is already back. If one of them raises, the native
    // part stays restored and the keys after it are not set.
    for (auto& [k, v] : extra) nb::setattr(self, k.c_str(), v);
}

// The operations a Python subclass may override and that C++ callers reach
// through the trampoline.
template <class Cls>
void bind_overridable(Cls& cls) {
    using namespace nyro::py;
    // The bindings in this function share one sequence: convert the arguments, create
    // DirectFromPython, release the GIL, call the native method, then convert the result with the
    // GIL held again. The guard belongs to operations the trampoline can forward to Python: a
    // super() call from an override arrives here, and an ordinary virtual call would lead straight
    // back to that override. It is declared before the GIL release, so it is also destroyed after
    // the GIL has been taken back.
    cls.def("_populate", [](nb::handle self, nb::handle c) {
        Json j = wire_arg(c);
        Calibration& k = calibration_of(self);
        DirectFromPython direct(self);
        py::gil_scoped_release nogil;
        k.populate(j);
    }, nb::arg("c").none());
    cls.def("_extract_distortion", [](nb::handle self, nb::handle cam) {
        Json j = json_from_py(cam);
        Calibration& c = calibration_of(self);
        DirectFromPython direct(self);
        // Declared outside the inner block so that the result outlives it; the array for Python
        // may be created only after the block has ended and the GIL is held again.
        cv::Mat D;
        {
            py::gil_scoped_release nogil;
            D = c.extract_distortion(j);
        }
        return vector_to_array(calib::column_f64(D));
    }, nb::arg("cam"));

    cls.def("_distortion_params_dict", [](nb::handle self, nb::handle D) {
        cv::Mat d = vector_arg(D);
        Calibration& c = calibration_of(self);
        DirectFromPython direct(self);
        // The native result is plain JSON data, filled without the GIL and turned into Python
        // objects after the block.
        Json out;
        {
            py::gil_scoped_release nogil;
            out = c.distortion_params_dict(d);
        }
        return json_to_py(out);
    }, nb::arg("D"));

    cls.def("_apply_partial", [](nb::handle self, nb::handle patch) {
        Json j = wire_arg(patch);
        Calibration& c = calibration_of(self);
        DirectFromPython direct(self);
        py::gil_scoped_release nogil;
        c.apply_partial(j);
    }, nb::arg("patch").none());
    // Hides the control_set inherited from ControlOwner, and names its argument key where the
    // inherited one says name, so keyword callers must use the right word for the class. The value
    // returned is the one actually applied, which can differ from the argument after coercion and
    // clamping.
    cls.def("control_set", [](nb::handle self, const std::string& key, nb::handle value) {
        Calibration& c = calibration_of(self);
        controls::Value v = value_from_py(value);
        controls::Value applied;
        DirectFromPython direct(self);
        {
            py::gil_scoped_release nogil;
            applied = c.control_set(key, v);
        }
        return value_to_py(applied);
    }, nb::arg("key"), nb::arg("value"), nb::sig("def control_set(self, key: str, value: typing.Any) -> typing.Any"),
       "Sets a runtime control (coerced and clamped) and rebuilds what depends on it; returns the value applied.");
    // This base version is the object that check_not_abstract compares against, so an instance can
    // exist only if its class defines its own hook. It is then reached through super().
    cls.def("_compute_rectification", [](nb::handle self) {
        Calibration& c = calibration_of(self);
        DirectFromPython direct(self);
        py::gil_scoped_release nogil;
        c.compute_rectification();
    });
    cls.def("_init_undistort_rectify_map", [](nb::handle self, nb::handle K, nb::handle D, nb::handle R,
                                              nb::handle P, nb::handle size) {
        // D and R may be None, while K and P must be given.
        cv::Mat k = matrix_arg(K), d = vector_arg(D), r = matrix_arg(R), p = matrix_arg(P);
        nb::tuple sz = nb::tuple(nb::borrow(size));
        // The size is (width, height), as OpenCV expects it, and any two-item sequence is
        // accepted.
        if (sz.size() != 2) throw nyro::ValueError("size must be (width, height)");
        cv::Size s(int(py_int(sz[0])), int(py_int(sz[1])));
        Calibration& c = calibration_of(self);
        DirectFromPython direct(self);
        std::pair<cv::Mat, cv::Mat> maps;
        {
            py::gil_scoped_release nogil;
            maps = c.init_undistort_rectify_map(k, d, r, p, s);
        }
        return nb::make_tuple(mat_to_array(maps.first), mat_to_array(maps.second));
    }, nb::arg("K"), nb::arg("D").none(), nb::arg("R").none(), nb::arg("P"), nb::arg("size"));
    cls.def("compute_canvas_remap", [](nb::handle self, int64_t canvas_w, int64_t canvas_h) {
        // The check runs on the 64-bit values, before they are narrowed to int. Narrowing first
        // would wrap: 4294967936 would turn into 640 and look like an ordinary canvas width.
        calib::check_canvas_size(canvas_w, canvas_h);
        Calibration& c = calibration_of(self);
        DirectFromPython direct(self);
        py::gil_scoped_release nogil;
        c.compute_canvas_remap(int(canvas_w), int(canvas_h));
    }, nb::arg("canvas_w"), nb::arg("canvas_h"),
       "Builds the rectify-and-fit maps, the layout, the canvas projections and the output buffers.");
    cls.def("canvas_remap", [](nb::handle self, nb::handle raw_l, nb::handle raw_r) {
        cv::Mat l = image_arg(raw_l);
        // A right eye of None stays an empty optional through the native call and comes back as
        // None, so one-eye and two-eye callers share this path.
        auto r = optional_image_arg(raw_r);
        Calibration& c = calibration_of(self);
        DirectFromPython direct(self);
        std::pair<cv::Mat, std::optional<cv::Mat>> out;
        {
            py::gil_scoped_release nogil;
            out = c.canvas_remap(l, r);
        }
        return image_pair_to_py(out);
    }, nb::arg("raw_l"), nb::arg("raw_r").none(),
       nb::sig("def canvas_remap(self, raw_l: numpy.typing.NDArray[typing.Any], raw_r: numpy.typing.NDArray[typing.Any] | None) -> tuple[numpy.typing.NDArray[numpy.uint8], numpy.typing.NDArray[numpy.uint8] | None]"),
       "Remaps the raw eyes onto the canvas; returns the calibration's own buffers (overwritten by the next call), "
       "the right one None for one eye. RuntimeError 'compute_canvas_remap not called yet'.");
    cls.def("rectify", [](nb::handle self, nb::handle left, nb::handle right) {
        cv::Mat l = image_arg(left);
        auto r = optional_image_arg(right);
        Calibration& c = calibration_of(self);
        DirectFromPython direct(self);
        std::pair<cv::Mat, std::optional<cv::Mat>> out;
        {
            py::gil_scoped_release nogil;
            // Here the images go through the native rectify and not through the canvas maps, so a
            // prior compute_canvas_remap is not part of this binding's contract.
            out = c.rectify(l, r);
        }
        return image_pair_to_py(out);
    }, nb::arg("left"), nb::arg("right").none() = nb::none(),
       nb::sig("def rectify(self, left: numpy.typing.NDArray[typing.Any], right: numpy.typing.NDArray[typing.Any] | None = None) -> tuple[numpy.typing.NDArray[numpy.uint8], numpy.typing.NDArray[numpy.uint8] | None]"),
       "Native-size rectified eyes (new images); the right one None for one eye.");

    cls.def("disparity_to_depth", [](nb::handle self, nb::handle disparity_canvas_px) -> nb::object {
        nb::object a = as_real_array(disparity_canvas_px);
        Calibration& c = calibration_of(self);
        DirectFromPython direct(self);
        // The caller's shape is remembered because the result has to be returned in it, whatever
        // form the matrix has on the way.
        nb::object shape = a.attr("shape");
        cv::Mat out;
        // An empty input skips the conversion, but the native method is still called with an empty
        // matrix so that a one-eye calibration raises the same error as for real data. The result
        // then takes the input's shape, so (0, 5, 3) comes back as (0, 5, 3).
        if (nb::cast<size_t>(a.attr("size")) == 0) {
            {
                py::gil_scoped_release nogil;
                c.disparity_to_depth(cv::Mat());  // refuses a mono calibration
            }
            return numpy().attr("zeros")(shape, nb::arg("dtype") = "float32");
        }
        // Only a scalar is reshaped, from () to (1,), because it has no axis to build a matrix
        // from. Arrays of one or more dimensions pass through in their own shape.
        nb::object flat_ok = nb::cast<int>(a.attr("ndim")) == 0 ? a.attr("reshape")(1) : a;
        cv::Mat d = array_to_mat(flat_ok, true);
        {
            py::gil_scoped_release nogil;
            out = c.disparity_to_depth(d);
        }
        nb::object r = mat_to_array(out);
        // Undoes what the matrix form did to the shape: a scalar goes from one element back to (),
        // and a vector of shape (5,) that returns as a two-dimensional matrix becomes (5,) again.
        // The reshape is skipped when the shapes already agree.
        if (!r.attr("shape").equal(shape)) r = r.attr("reshape")(shape);
        return r;
    }, nb::arg("disparity_canvas_px"),
       nb::sig("def disparity_to_depth(self, disparity_canvas_px: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float32]"),
       "Depth (Z, metres, float32) of a canvas disparity map of any shape; 0 where the disparity is not above "
       "DISPARITY_VALID_PX. RuntimeError for a one-eye calibration.");
    cls.def("depth_to_point_cloud", [](nb::handle self, nb::handle depth_m) {
        // Accepts nested lists as well as arrays, since the dimension check below needs an array.
        nb::object a = numpy().attr("asarray")(depth_m);
        int ndim = nb::cast<int>(a.attr("ndim"));
        // The texts are those Python gives when a shape is unpacked into height and width, so a
        // (4, 4, 1) array reports too many values and a vector reports "got 1".
        if (ndim > 2) throw nyro::ValueError("too many values to unpack (expected 2)");
        if (ndim < 2) throw nyro::ValueError("not enough values to unpack (expected 2, got " + std::to_string(ndim) + ")");
        // A float32 map is used as it is; other types, such as float64, are converted first.
        if (!a.attr("dtype").equal(numpy().attr("dtype")("float32"))) a = a.attr("astype")("float32");
        cv::Mat d = array_to_mat(a, true);
        Calibration& c = calibration_of(self);
        DirectFromPython direct(self);
        cv::Mat out;
        {
            py::gil_scoped_release nogil;
            out = c.depth_to_point_cloud(d);
        }
        return mat_to_array(out);
    }, nb::arg("depth_m"), nb::sig("def depth_to_point_cloud(self, depth_m: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float32]"),
       "Organised (H, W, 3) float32 point cloud in metres (X right, Y down, Z forward) of a 2-D depth map; "
       "ValueError for another number of dimensions.");

}

}  // namespace

NB_MODULE(base, m) {
    py::init_module(m);
    // The import registers ControlOwner with nanobind. It must come before the Calibration class
    // below, which names ControlOwner as its base and could not be declared without it.
    py::import("nyro_camera_sdk._controls");
    m.doc() = "The calibration core: Calibration, CanvasLayout and the lens-model registry.";

    nb::class_<CanvasLayout>(m, "CanvasLayout", "Where the rectified eye sits inside the model canvas.")
        .def(nb::init<double, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t>(), nb::arg("scale"),
             nb::arg("valid_w"), nb::arg("valid_h"), nb::arg("pad_x"), nb::arg("pad_y"), nb::arg("eye_h"),
             nb::arg("eye_w"), "A layout with the given fields.")
        .def_ro("scale", &CanvasLayout::scale, "Scale from raw-eye pixels to canvas pixels.")
        .def_ro("valid_w", &CanvasLayout::valid_w, "Width in canvas pixels of the region the eye fills.")
        .def_ro("valid_h", &CanvasLayout::valid_h, "Height in canvas pixels of the region the eye fills.")
        .def_ro("pad_x", &CanvasLayout::pad_x, "First canvas column of the valid region.")
        .def_ro("pad_y", &CanvasLayout::pad_y, "First canvas row of the valid region.")
        .def_ro("eye_h", &CanvasLayout::eye_h, "Height in pixels of the raw eye the layout was built for.")
        .def_ro("eye_w", &CanvasLayout::eye_w, "Width in pixels of the raw eye the layout was built for.");
    // The names follow the constructor's argument order. A new layout field has to be added to the
    // constructor, to the readers and to this list together.
    py::add_record_protocol(m.attr("CanvasLayout"), {"scale", "valid_w", "valid_h", "pad_x", "pad_y", "eye_h", "eye_w"});

    m.attr("DISPARITY_VALID_PX") = DISPARITY_VALID_PX;
    m.attr("MAP_TYPE") = MAP_TYPE;
    {
        // The tuple is built from canvas_fit_modes(), so Python sees the modes the native code
        // lists and needs no list of its own.
        nb::list modes;
        for (const auto& mode : canvas_fit_modes()) modes.append(nb::str(mode.c_str()));
        m.attr("_CANVAS_FIT_MODES") = nb::tuple(modes);
    }
    // The one registry of lens models: name -> class, in registration order.
    m.attr("_CALIBRATION_REGISTRY") = nb::dict();
    // A plain handle, captured by the functions below without owning a reference. The module holds
    // those functions, so an owning capture would form a reference cycle.
    nb::handle mod = m;

    auto cls = nb::class_<Calibration, controls::ControlOwner, PyCalibration>(
        m, "Calibration",
        "Abstract base of every lens-model calibration: wire format, controls, patches, resolution "
        "adaptation, canvas-fit remap, depth and point clouds.");
    // The empty name marks the class as having no lens model of its own: can_handle returns False
    // for it and register_calibration refuses it. A concrete subclass replaces it with its wire
    // name.
    cls.attr("POLYMORPHIC_NAME") = "";
    // The descriptors placed on the Python class come from the same base_controls() table that the
    // constructor below hands to each native instance, so both sides describe the same controls.
    py::declare_controls(cls, *Calibration::base_controls());
    nb::handle base_type = cls;
    py::add_init_signature(cls);

    cls.def("__init__", [base_type](nb::pointer_and_handle<Calibration> self, nb::handle canvas_fit_mode) {
        // The type of the actual instance, which for a Python subclass is that subclass and not
        // Calibration.
        nb::handle type((PyObject*)Py_TYPE(self.h.ptr()));
        // Both this check and the parsing of the fit mode run before the native object is
        // constructed, so when either throws there is nothing to tear down.
        check_not_abstract(type, base_type);
        auto mode = py::canvas_fit_mode_arg(canvas_fit_mode);
        // The trampoline type is constructed, not a bare Calibration, so that virtual calls made
        // from C++ can reach methods overridden in Python.
        auto* c = new (self.p) PyCalibration(Calibration::base_controls());
        // Needs the Python object as well as the native one, so it can run only after the
        // construction above.
        py::init_calibration_controls(self.h, *c, mode);
    }, nb::kw_only(), nb::arg("canvas_fit_mode").none() = nb::none(),
       nb::sig("def __init__(self, *, canvas_fit_mode: str | None = None) -> None"),
       "An empty calibration of a lens model (the base itself is abstract: TypeError); load it with load() or "
       "build one with from_dict(). canvas_fit_mode None keeps the control's default.");

    // --- properties -----------------------------------------------------------------
    cls.def_prop_ro("SDK_PARAMS", [](nb::handle self) {
        nb::list names;
        Calibration& c = cal(self);
        // The names are read under locked_read and the Python strings are made from its result
        // afterwards. The other readers in this list follow the same split: native read inside,
        // conversion to Python outside.
        for (const auto& n : locked_read(c, [&] { return c.sdk_params(); })) names.append(nb::str(n.c_str()));
        return nb::tuple(names);
    }, "The names of the instance's runtime controls, in control order.")
        .def_prop_ro("is_loaded", [](const Calibration& c) { return locked_read(c, [&] { return c.is_loaded(); }); }, "True once a rectification has been computed.")
        .def_prop_ro("baseline_m", [](const Calibration& c) { return locked_read(c, [&] { return c.baseline_m(); }); },
                     "Distance between the two eyes in metres, from the extrinsics (0.0 for one eye).")
        .def_prop_ro("focal_native_px", [](const Calibration& c) { return locked_read(c, [&] { return c.focal_native_px(); }); },
                     "Focal length of the rectified left eye in raw-eye pixels.")
        .def_prop_ro("is_stereo", [](const Calibration& c) { return locked_read(c, [&] { return c.is_stereo(); }); },
                     "True for a calibration of two eyes.")
        .def_prop_ro("canvas_layout", [](const Calibration& c) -> nb::object {
            auto l = locked_read(c, [&] { return c.canvas_layout(); });
            if (!l) return nb::none();
            // The native side shares the layout as const, and the cast drops that so nanobind can
            // hand out the same shared object. Its fields are bound read-only, so they cannot be
            // assigned through this class.
            return nb::cast(std::const_pointer_cast<CanvasLayout>(l));
        }, nb::sig("def canvas_layout(self) -> CanvasLayout | None"),
           "Where the rectified eye sits in the model canvas, or None before compute_canvas_remap().")
        .def_prop_ro("P_left_canvas", [](const Calibration& c) { return py::mat_or_none(locked_read(c, [&] { return c.P_left_canvas(); })); },
                     "3x4 projection of the rectified left eye in canvas pixels, or None.")
        .def_prop_ro("image_size", [](const Calibration& c) { return image_size_to_py(locked_read(c, [&] { return c.image_size(); })); },
                     nb::sig("def image_size(self) -> tuple[int, int] | None"),
                     "(width, height) in pixels of the eye the intrinsics describe, or None when none are loaded.")
        .def_prop_ro("_K_left", [](const Calibration& c) { return py::mat_or_none(locked_read(c, [&] { return c.K_left(); })); })
        .def_prop_ro("_K_right", [](const Calibration& c) { return py::mat_or_none(locked_read(c, [&] { return c.K_right(); })); })
        .def_prop_ro("_D_left", [](const Calibration& c) { return py::vector_to_array(locked_read(c, [&] { return c.D_left(); })); })
        .def_prop_ro("_D_right", [](const Calibration& c) { return py::vector_to_array(locked_read(c, [&] { return c.D_right(); })); })
        .def_prop_ro("_R", [](const Calibration& c) { return py::mat_or_none(locked_read(c, [&] { return c.R(); })); })
        .def_prop_ro("_T", [](const Calibration& c) { return py::vector_to_array(locked_read(c, [&] { return c.T(); })); })
        .def_prop_rw("_maps", [](const Calibration& c) { return py::maps_to_py(locked_read(c, [&] { return c.maps(); })); },
                     [](Calibration& c, nb::handle v) {
                         // The setters below follow one order: convert the Python value while the
                         // GIL is held, then release it for the native call. If the conversion
                         // fails, the calibration is unchanged.
                         auto value = py::maps_from_py(v);
                         py::gil_scoped_release nogil;
                         c.set_maps(std::move(value));
                     })
        .def_prop_rw("_R1", [](const Calibration& c) { return py::mat_or_none(locked_read(c, [&] { return c.R1(); })); },
                     [](Calibration& c, nb::handle v) {
                         auto value = py::matrix_arg(v);
                         py::gil_scoped_release nogil;
                         c.set_R1(std::move(value));
                     })
        .def_prop_rw("_R2", [](const Calibration& c) { return py::mat_or_none(locked_read(c, [&] { return c.R2(); })); },
                     [](Calibration& c, nb::handle v) {
                         auto value = py::matrix_arg(v);
                         py::gil_scoped_release nogil;
                         c.set_R2(std::move(value));
                     })
        .def_prop_rw("_P_left", [](const Calibration& c) { return py::mat_or_none(locked_read(c, [&] { return c.P_left(); })); },
                     [](Calibration& c, nb::handle v) {
                         auto value = py::matrix_arg(v);
                         py::gil_scoped_release nogil;
                         c.set_P_left(std::move(value));
                     })
        .def_prop_rw("_P_right", [](const Calibration& c) { return py::mat_or_none(locked_read(c, [&] { return c.P_right(); })); },
                     [](Calibration& c, nb::handle v) {
                         auto value = py::matrix_arg(v);
                         py::gil_scoped_release nogil;
                         c.set_P_right(std::move(value));
                     })
        .def_prop_rw("_Q", [](const Calibration& c) { return py::mat_or_none(locked_read(c, [&] { return c.Q(); })); },
                     [](Calibration& c, nb::handle v) {
                         auto value = py::matrix_arg(v);
                         py::gil_scoped_release nogil;
                         c.set_Q(std::move(value));
                     })
        .def_prop_rw("_baseline_m", [](const Calibration& c) { return locked_read(c, [&] { return c.baseline_m(); }); },
                     [](Calibration& c, nb::handle v) {
                         // The writable counterpart of baseline_m: both names read the same native
                         // value, so an assignment here shows up in the public property.
                         auto value = py::py_float(v);
                         py::gil_scoped_release nogil;
                         c.set_baseline_m(std::move(value));
                     })
        .def_prop_rw("_focal_px", [](const Calibration& c) { return locked_read(c, [&] { return c.focal_native_px(); }); },
                     [](Calibration& c, nb::handle v) {
                         // Likewise the writable side of focal_native_px; the canvas focal length
                         // has its own reader, _focal_canvas_px, and is not assigned here.
                         auto value = py::py_float(v);
                         py::gil_scoped_release nogil;
                         c.set_focal_px(std::move(value));
                     })
        .def_prop_ro("_canvas_maps", [](const Calibration& c) { return py::maps_to_py(locked_read(c, [&] { return c.canvas_maps(); })); })
        .def_prop_ro("_canvas_layout", [](const Calibration& c) -> nb::object {
            auto l = locked_read(c, [&] { return c.canvas_layout(); });
            if (!l) return nb::none();
            return nb::cast(std::const_pointer_cast<CanvasLayout>(l));
        })
        .def_prop_ro("_P_left_canvas", [](const Calibration& c) { return py::mat_or_none(locked_read(c, [&] { return c.P_left_canvas(); })); })
        .def_prop_ro("_P_right_canvas", [](const Calibration& c) { return py::mat_or_none(locked_read(c, [&] { return c.P_right_canvas(); })); })
        .def_prop_ro("_focal_canvas_px", [](const Calibration& c) { return locked_read(c, [&] { return c.focal_canvas_px(); }); })
        .def_prop_ro("_canvas_buf_l", [](const Calibration& c) { return py::mat_or_none(locked_read(c, [&] { return c.canvas_buf_l(); })); })
        .def_prop_ro("_canvas_buf_r", [](const Calibration& c) { return py::mat_or_none(locked_read(c, [&] { return c.canvas_buf_r(); })); })
        .def_prop_ro("_pc_grid_size", [](const Calibration& c) -> nb::object {
            auto size = locked_read(c, [&] { return c.pc_grid_size(); });
            if (!size) return nb::none();
            return nb::make_tuple(size->first, size->second);
        })
        .def_prop_ro("_pc_uu", [](const Calibration& c) { return py::mat_or_none(locked_read(c, [&] { return c.pc_uu(); })); })
        .def_prop_ro("_pc_vv", [](const Calibration& c) { return py::mat_or_none(locked_read(c, [&] { return c.pc_vv(); })); });

    // --- wire-format readers -------------------------------------------------------------
    cls.def_static("_extract_cameras", [](nb::handle d) -> nb::object {
        if (!PyDict_Check(d.ptr())) py::wire_arg(d);
        nb::object cams = nb::borrow<nb::dict>(d).contains("cameras") ? nb::object(d["cameras"]) : nb::none();
        // Lets the native check judge the shape without converting the cameras. A list of any
        // length is represented by an empty array, and a missing or non-list entry by no key at
        // all. What is returned is the caller's own list, not a copy rebuilt from JSON.
        Json probe = Json::object();
        if (PyList_Check(cams.ptr())) probe["cameras"] = Json::array();
        Calibration::extract_cameras(probe);
        return cams;
    }, nb::arg("d").none());
    cls.def_static("_split_left_right", [](nb::handle cameras) {
        Json j = py::json_from_py(cameras);
        // The native code decides whether there is a right camera, while the returned entries are
        // the original Python objects, so their identity is kept. A single camera gives (left,
        // None).
        auto [l, r] = Calibration::split_left_right(j);
        nb::object left = cameras[0];
        nb::object right = r ? nb::object(cameras[1]) : nb::none();
        (void)l;
        return nb::make_tuple(left, right);
    }, nb::arg("cameras"));
    // The calibration block is the wire dictionary itself, so the same object is returned.
    cls.def_static("_extract_calibration_block", [](nb::handle d) { return nb::borrow(d); }, nb::arg("d"));
    cls.def_static("_extract_image_size", [](nb::handle cam) {
        ImageSize s = Calibration::extract_image_size(py::json_from_py(cam));
        return nb::make_tuple(s.width, s.height);
    }, nb::arg("cam"));
    cls.def_static("_extract_K", [](nb::handle cam) { return py::mat_to_array(Calibration::extract_K(py::json_from_py(cam))); },
                   nb::arg("cam"));
    cls.def_static("_extract_R_T", [](nb::handle cam_r) {
        auto [R, T] = Calibration::extract_R_T(py::json_from_py(cam_r));
        return nb::make_tuple(py::mat_to_array(R), py::vector_to_array(T));
    }, nb::arg("cam_r"));

    // --- registry dispatch and loading ------------------------------------------------------
    nb::object classmethod = nb::module_::import_("builtins").attr("classmethod");
    // Wrapped in Python's own classmethod so that klass is the class the call was made on; a
    // subclass is thereby tested against its own POLYMORPHIC_NAME.
    cls.attr("can_handle") = classmethod(nb::cpp_function([](nb::handle klass, nb::handle d) {
        std::string name = py::polymorphic_name_of(klass);
        // A class without a name answers before the argument is looked at, so the base returns
        // False even for a malformed dictionary.
        if (name.empty()) return false;
        Json j = py::wire_arg(d);
        try {
            return Calibration::can_handle(j, name);
        } catch (const nyro::TypeError&) {
            // A camera entry without key lookup fails like an argument without one.
            if (auto it = j.find("cameras"); it != j.end() && it->is_array())
                for (const auto& cam : *it)
                    if (!cam.is_object()) py::raise_no_get(calib::py_type_name(cam));
            throw;
        }
    }, nb::arg("cls"), nb::arg("d").none(),
       nb::sig("def can_handle(cls, d: collections.abc.Mapping[str, typing.Any]) -> bool"),
       "Whether the wire dictionary names this class's lens model for its cameras (False on the base)."));
    cls.attr("from_dict") = classmethod(nb::cpp_function([mod, base_type](nb::handle klass, nb::handle d) -> nb::object {
        // Only a call on the base itself searches the registry. A call on a concrete class builds
        // that class directly and does not ask can_handle first.
        if (klass.is(base_type)) {
            // The classes are copied into a list because can_handle and from_dict may run Python
            // code; a class registered meanwhile would otherwise change the dictionary during the
            // iteration, which Python refuses.
            nb::list classes = nb::list(registry(mod).values());
            // The first class that accepts wins, in order of registration. If two lens models both
            // recognise a dictionary, the one registered earlier is used.
            for (nb::handle c : classes)
                if (py::py_bool(c.attr("can_handle")(d))) return c.attr("from_dict")(d);
            throw nyro::ValueError("no registered Calibration impl recognizes this dict's shape; registered: " +
                                   tuple_text(registered_names(mod)));
        }
        // The class is called without arguments, so a subclass with its own __init__ must be able
        // to do without any.
        nb::object obj = klass();
        // The steps are looked up on the Python object, so overrides in a subclass are used. The
        // order matters, because rectification works on the intrinsics that _populate has just
        // read. If either step raises, the caller gets the exception and never a half-built
        // object.
        obj.attr("_populate")(d);
        obj.attr("_compute_rectification")();
        return obj;
    }, nb::arg("cls"), nb::arg("d").none(), nb::sig("def from_dict(cls, d: collections.abc.Mapping[str, typing.Any]) -> typing_extensions.Self"),
       "A new rectified calibration from a wire dictionary; on the base, of the first registered lens model that "
       "can handle it (ValueError when none can)."));

    cls.def("load", [](nb::handle self, nb::handle data) {
        // Works on the existing object, where from_dict makes a new one. The dictionary is
        // converted completely first, so a conversion error leaves the calibration alone. No
        // DirectFromPython is created here, so overridable steps that the native load calls can
        // still go to a Python subclass.
        Json j = py::wire_arg(data);
        Calibration& c = cal(self);
        py::gil_scoped_release nogil;
        c.load(j);
    }, nb::arg("data").none(), nb::sig("def load(self, data: collections.abc.Mapping[str, typing.Any]) -> None"),
       "Replaces this calibration in place from a wire dictionary and rectifies it.");
    cls.def("_read_sdk_params", [](nb::handle self, nb::handle block) {
        Json j = py::wire_arg(block);
        Calibration& k = cal(self);
        py::gil_scoped_release nogil;
        k.read_sdk_params(j);
    }, nb::arg("block").none());
    // --- wire-format writer ---------------------------------------------------------------------
    cls.def("to_dict", [](nb::handle self) {
        Calibration& c = cal(self);
        Json j;
        {
            py::gil_scoped_release nogil;
            // Runs without the GIL because the result is native JSON; the Python dictionary is
            // built from it after the block.
            j = c.to_dict();
        }
        return py::json_to_py(j);
    }, nb::sig("def to_dict(self) -> dict[str, typing.Any]"),
       "A new calibration wire dictionary: the control values, then \"cameras\". RuntimeError when no intrinsics are "
       "loaded.");
    cls.def("_build_cereal_camera", [](const Calibration& c, nb::handle role, nb::handle index,
                                       nb::handle polymorphic_name, nb::handle K, nb::handle D, nb::handle R,
                                       nb::handle T) {
        Json idx = py::json_from_py(index);
        auto r = text_arg(role);
        auto pn = text_arg(polymorphic_name);
        // For K and D the optional keeps "not given" apart from an empty matrix. R and T have no
        // such distinction: whatever matrix_arg and vector_arg make of None is passed on.
        std::optional<cv::Mat> k, d;
        if (!K.is_none()) k = py::matrix_arg(K);
        if (!D.is_none()) d = py::vector_arg(D);
        cv::Mat rm = py::matrix_arg(R), t = py::vector_arg(T);
        Json out;
        {
            py::gil_scoped_release nogil;
            out = c.build_cereal_camera(r, idx, pn, k, d, rm, t);
        }
        return py::json_to_py(out);
    }, nb::kw_only(), nb::arg("role").none(), nb::arg("index").none(), nb::arg("polymorphic_name").none(),
       nb::arg("K").none(), nb::arg("D").none(), nb::arg("R").none(), nb::arg("T").none());
    // --- patches and controls ------------------------------------------------------------------
    cls.def("apply_update", [](nb::handle self, nb::handle patch) {
        // The whole patch is converted before the native call, so a value that cannot be
        // represented fails while the calibration is still untouched.
        Json j = py::wire_arg(patch);
        Calibration& c = cal(self);
        py::gil_scoped_release nogil;
        c.apply_update(j);
    }, nb::arg("patch").none(), nb::sig("def apply_update(self, patch: collections.abc.Mapping[str, typing.Any]) -> None"),
       "Applies an online patch: a full wire dictionary (with a \"cameras\" list) or a partial one; all or "
       "nothing.");
    cls.def("_snapshot_partial_state", [](nb::handle self) {
        Calibration& c = cal(self);
        // All fields are taken in a single locked read, so they belong to the same state; separate
        // reads could mix values from before and after an update made by another thread. The
        // dictionary pairs with _restore_partial_state below.
        return snapshot_to_py(locked_read(c, [&] { return c.snapshot_partial_state(); }));
    });
    cls.def("_restore_partial_state", [](nb::handle self, nb::handle saved) { restore_from_py(self, cal(self), saved); },
            nb::arg("saved"));
    cls.def("adapt_to_resolution", [](nb::handle self, int64_t eye_w, int64_t eye_h) {
        Calibration& c = cal(self);
        py::gil_scoped_release nogil;
        c.adapt_to_resolution(eye_w, eye_h);
    }, nb::arg("eye_w"), nb::arg("eye_h"),
       "Scales the calibration to a delivered eye size in pixels of the same aspect; RuntimeError for another "
       "aspect or when nothing is loaded.");
    cls.def("_rescale", [](nb::handle self, nb::handle scale) {
        double s = py::py_float(scale);
        Calibration& c = cal(self);
        py::gil_scoped_release nogil;
        c.rescale(s);
    }, nb::arg("scale"));
    cls.def("_invalidate_canvas_state", [](Calibration& c) {
        py::gil_scoped_release nogil;
        c.invalidate_canvas_state();
    });
    cls.def("set_canvas_fit_mode", [](nb::handle self, nb::handle mode) {
        // A mode that is not a string gets the same error as an unknown one, with its repr in the
        // message: None is reported as None and not as a failed conversion.
        if (!PyUnicode_Check(mode.ptr())) calib::throw_bad_canvas_fit_mode(py::py_repr(mode));
        Calibration& c = cal(self);
        // Copied into a native string while the GIL is held, since the call below runs without it.
        std::string m = nb::cast<std::string>(mode);
        py::gil_scoped_release nogil;
        c.set_canvas_fit_mode(m);
    }, nb::arg("mode"), nb::sig("def set_canvas_fit_mode(self, mode: str) -> None"), "Stores a canvas fit mode without dropping the built canvas remap.");

    // --- canvas ------------------------------------------------------------------------------------
    cls.def("canvas_remap_copy", [](Calibration& c, nb::handle raw_l, nb::handle raw_r) {
        // Suits callers that keep a frame while the next one is remapped, because canvas_remap
        // would overwrite it. This method is not one of the overridable ones, so it is called
        // without DirectFromPython.
        cv::Mat l = py::image_arg(raw_l);
        auto r = py::optional_image_arg(raw_r);
        std::pair<cv::Mat, std::optional<cv::Mat>> out;
        {
            py::gil_scoped_release nogil;
            out = c.canvas_remap_copy(l, r);
        }
        return py::image_pair_to_py(out);
    }, nb::arg("raw_l"), nb::arg("raw_r").none(),
       nb::sig("def canvas_remap_copy(self, raw_l: numpy.typing.NDArray[typing.Any], raw_r: numpy.typing.NDArray[typing.Any] | None) -> tuple[numpy.typing.NDArray[numpy.uint8], numpy.typing.NDArray[numpy.uint8] | None]"),
       "As canvas_remap, with independent copies.");
    // --- depth -----------------------------------------------------------------------------------------
    bind_overridable(cls);

    // --- registry -----------------------------------------------------------------------------------------
    m.def("register_calibration", [mod, base_type](nb::handle klass) -> nb::object {
        // Taken first because each of the messages below starts with it, including the one for an
        // argument that is not a class at all.
        std::string name = bare_name(klass);
        // PyObject_IsSubclass raises for something that is not a class, so such arguments are
        // turned into 0 here and receive the TypeError below. A negative result means a Python
        // error is already pending, and it is passed on as it is.
        int sub = PyType_Check(klass.ptr()) ? PyObject_IsSubclass(klass.ptr(), base_type.ptr()) : 0;
        if (sub < 0) throw nb::python_error();
        if (sub == 0) throw nyro::TypeError(name + " must inherit from Calibration to register");
        // The lookup includes inherited values. A direct subclass of Calibration that sets no name
        // inherits the empty one and is refused, while a subclass of a registered lens model
        // inherits its parent's name and meets the conflict check.
        auto pn = py::optional_attr(klass, "POLYMORPHIC_NAME");
        if (pn && !pn->is_none() && !PyUnicode_Check(pn->ptr()))
            throw nyro::TypeError(name + ": POLYMORPHIC_NAME must be a str");
        // A missing attribute, None and an empty string all end as an empty key, so one check
        // covers them.
        std::string key = (pn && !pn->is_none()) ? nb::cast<std::string>(*pn) : std::string();
        if (key.empty()) throw nyro::TypeError(name + ": POLYMORPHIC_NAME must be set before @register_calibration runs");
        nb::dict reg = registry(mod);
        if (reg.contains(key.c_str())) {
            nb::object held = reg[key.c_str()];
            // The comparison is by identity. Registering the same class again changes nothing and
            // keeps its place, but a class created anew from the same source, as after a module
            // reload, is a different object and raises.
            if (!held.is(klass))
                throw nyro::RuntimeError("polymorphic_name " + quote(key) + " already registered to " +
                                         py::py_str(held.attr("__module__")) + "." + bare_name(held));
            return nb::borrow(klass);
        }
        // The dictionary keeps the class alive, and its position there decides when from_dict
        // tries it. Returning the class is what lets this function serve as a decorator.
        reg[key.c_str()] = klass;
        return nb::borrow(klass);
    }, nb::arg("cls"), nb::sig("def register_calibration(cls: type[Calibration]) -> type[Calibration]"),
       "Registers a lens-model class under its POLYMORPHIC_NAME; returns the class. TypeError for a class that is "
       "no Calibration or has no name, RuntimeError for a name registered to another class.");
    m.def("registered_polymorphic_names", [mod]() {
        // The result is a new tuple, so a caller's copy does not change when further classes are
        // registered.
        nb::list names;
        for (const auto& n : registered_names(mod)) names.append(nb::str(n.c_str()));
        return nb::tuple(names);
    }, nb::sig("def registered_polymorphic_names() -> tuple[str, ...]"), "The registered lens-model names, sorted.");
}
