// nyro_camera_sdk.calibration.wideangle_lens: WideangleLensCalibration,
// registered under "LENSMODEL_WIDEANGLE_LENS" when the module loads.
#include <string>

#include "calibration/calibration_py.hpp"
#include "common/signature.hpp"
#include "nyro/calibration/wideangle_lens.hpp"

using namespace nyro;

namespace {

using Wide = WideangleLensCalibration;
using PyWide = py::CalibrationTrampoline<Wide>;

// Turns a Python handle into the C++ object and attaches its controls, so the methods below call
// it before computing. The null test matters because nanobind casts None to a null pointer
// successfully. The reference points into the Python instance and is valid only while that lives.
// It touches Python objects, so call it with the GIL held.
Wide& wide(nb::handle self) {
    Wide* w = nullptr;
    if (!nb::try_cast<Wide*>(self, w) || !w) throw nyro::TypeError("expected a WideangleLensCalibration");
    py::attach_controls(self);
    return *w;
}

// float(o): numbers, numeric text (str or bytes) and objects with __float__
// or __index__, failing with float()'s own error.
std::optional<double> fov_arg(nb::handle o) {
    // None stays distinct from a number: it leaves the control at its default, whereas 0.0 is
    // passed on as a value.
    if (o.is_none()) return std::nullopt;
    // PyNumber_Float returns a new reference, so it is stolen rather than borrowed. On failure it
    // returns null with the Python error already set, and python_error carries that error out.
    nb::object f = nb::steal(PyNumber_Float(o.ptr()));
    if (!f.is_valid()) throw nb::python_error();
    return PyFloat_AS_DOUBLE(f.ptr());
}

// np.asarray(o), refused unless two-dimensional (the (H, W) unpacking of a shape).
nb::object plane_arg(nb::handle o) {
    // Lists and other array-likes are accepted too. A scalar has ndim 0 and reports "got 0", a
    // flat list reports "got 1", and a (H, W, 3) array has too many dimensions.
    nb::object a = py::numpy().attr("asarray")(o);
    const int ndim = nb::cast<int>(a.attr("ndim"));
    if (ndim > 2) throw nyro::ValueError("too many values to unpack (expected 2)");
    if (ndim < 2) throw nyro::ValueError("not enough values to unpack (expected 2, got " + std::to_string(ndim) + ")");
    return a;
}

nb::object zeros_f32(nb::handle shape) { return py::numpy().attr("zeros")(shape, nb::arg("dtype") = "float32"); }

}  // namespace

// The base module has to be imported before the class is declared, since nanobind needs
// Calibration registered as its parent. The two computing methods share one pattern: validate and
// convert with the GIL held, compute with it released, then build the NumPy result with it held
// again.
NB_MODULE(wideangle_lens, m) {
    py::init_module(m);
    m.doc() = "WideangleLensCalibration: the fisheye lens model rectified to longitude/latitude, with slant-range "
              "depth (LENSMODEL_WIDEANGLE_LENS).";
    nb::module_ base = py::import("nyro_camera_sdk.calibration.base");

    auto cls = nb::class_<Wide, Calibration, PyWide>(m, "WideangleLensCalibration",
                                                      "Kannala–Brandt fisheye, lon/lat-rectified.");
    cls.attr("POLYMORPHIC_NAME") = Wide::POLYMORPHIC_NAME;
    py::declare_controls(cls, {Wide::horizontal_fov_control(), Wide::vertical_fov_control()});
    py::add_init_signature(cls);

    cls.def("__init__", [](nb::pointer_and_handle<Wide> self, nb::handle horizontal_fov_rad,
                           nb::handle vertical_fov_rad, nb::handle canvas_fit_mode) {
        // The mode is checked first, then each field of view is converted:
        // the first failure is the one reported.
        auto mode = py::canvas_fit_mode_arg(canvas_fit_mode);
        std::optional<double> hfov = fov_arg(horizontal_fov_rad);
        std::optional<double> vfov = fov_arg(vertical_fov_rad);
        // The trampoline is built only for Python subclasses, whose overrides C++ must be able to
        // find.
        Wide* cal = nb::inst_python_derived(self.h) ? new (self.p) PyWide() : new (self.p) Wide();
        py::init_calibration_controls(self.h, *cal, mode);
        // These follow the seeding of defaults, which would otherwise replace them.
        if (hfov) cal->store_control_raw("horizontal_fov_rad", *hfov);
        if (vfov) cal->store_control_raw("vertical_fov_rad", *vfov);
    }, nb::kw_only(), nb::arg("horizontal_fov_rad").none() = nb::none(),
       nb::arg("vertical_fov_rad").none() = nb::none(), nb::arg("canvas_fit_mode").none() = nb::none(),
       nb::sig("def __init__(self, *, horizontal_fov_rad: float | None = None, vertical_fov_rad: float | None = None, "
               "canvas_fit_mode: str | None = None) -> None"),
       "An empty wide-angle calibration; the fields of view (radians) of the longitude/latitude canvas, None "
       "keeping a control's default. Load it with load() or build one with Calibration.from_dict().");

    // Each getter copies only the Mat header under the shared lock and converts it to an array
    // after the lock is released, so no Python object is created while it is held. An empty matrix
    // becomes None.
    cls.def_prop_ro("_R_rect_left", [](const Wide& c) { return py::mat_or_none(py::locked_read(c, [&] { return c.R_rect_left(); })); },
                    "Rows: the rectified X, Y, Z axes in left-camera coordinates (None before rectification).")
        .def_prop_ro("_R_rect_right", [](const Wide& c) { return py::mat_or_none(py::locked_read(c, [&] { return c.R_rect_right(); })); },
                     "Rows: the rectified X, Y, Z axes in right-camera coordinates (None before rectification).")
        .def_prop_ro("_pc_zz", [](const Wide& c) { return py::mat_or_none(py::locked_read(c, [&] { return c.pc_zz(); })); });

    cls.def("_build_erp_maps", [](nb::handle self, int64_t out_w, int64_t out_h) {
        // The size is checked as 64-bit integers, before the narrowing to int in the call below.
        calib::check_image_size(out_w, out_h, "map size");
        const Wide& c = wide(self);
        RemapMaps maps;
        {
            // The block ends the release before maps_to_py runs, because creating Python objects
            // needs the GIL. The maps are declared outside it to survive that boundary.
            py::gil_scoped_release nogil;
            maps = c.build_erp_maps(int(out_w), int(out_h));
        }
        return py::maps_to_py(maps);
    }, nb::arg("out_w"), nb::arg("out_h"),
       "Lon/lat remap tables (left map1, left map2, right map1, right map2) of an out_w x out_h grid.");

    // The calls below name this class's own versions: Python reaches them only
    // as WideangleLensCalibration's methods (directly or through super()).
    cls.def("disparity_to_depth", [](nb::handle self, nb::handle disparity_canvas_px) -> nb::object {
        // The dimension check comes first, so a wrongly shaped input is refused before any dtype
        // conversion. Float32 and float64 pass as they are; integers, for example, become float64.
        nb::object a = py::as_real_array(plane_arg(disparity_canvas_px));
        const Wide& c = wide(self);
        // An array without elements, such as shape (0, 640), is handed over as an empty Mat.
        cv::Mat d = nb::cast<size_t>(a.attr("size")) == 0 ? cv::Mat() : py::array_to_mat(a, true);
        cv::Mat out;
        {
            py::gil_scoped_release nogil;
            // The qualified name turns off virtual dispatch. An override that calls super()
            // therefore gets the C++ computation instead of entering itself again, and no
            // DirectFromPython guard is needed.
            out = c.Wide::disparity_to_depth(d);
        }
        // An empty Mat has lost the input's dimensions, so the shape is taken from the array: (0,
        // 640) in gives (0, 640) out.
        if (out.empty()) return zeros_f32(a.attr("shape"));
        return py::mat_to_array(out);
    }, nb::arg("disparity_canvas_px"),
       nb::sig("def disparity_to_depth(self, disparity_canvas_px: numpy.typing.ArrayLike) -> "
               "numpy.typing.NDArray[numpy.float32]"),
       "Slant range (metres, float32) of a (H, W) canvas disparity map; 0.0 where there is none.");
    cls.def("depth_to_point_cloud", [](nb::handle self, nb::handle range_m) -> nb::object {
        nb::object a = plane_arg(range_m);
        // Anything but native float32 is converted, including float64 and integer ranges; a
        // matching array is used without conversion.
        if (!a.attr("dtype").equal(py::numpy().attr("dtype")("float32"))) a = a.attr("astype")("float32");
        Wide& c = wide(self);
        // Answered before the C++ call, keeping both dimensions and adding the coordinate axis:
        // (0, 640) gives (0, 640, 3). Indexing shape[0] and shape[1] relies on plane_arg having
        // enforced two dimensions.
        if (nb::cast<size_t>(a.attr("size")) == 0) {
            nb::tuple shape = nb::tuple(a.attr("shape"));
            return py::numpy().attr("empty")(nb::make_tuple(shape[0], shape[1], 3), nb::arg("dtype") = "float32");
        }
        // The array stays referenced by this function until it returns, so memory the Mat may
        // share with it outlives the computation without the GIL.
        cv::Mat r = py::array_to_mat(a, true);
        cv::Mat out;
        {
            py::gil_scoped_release nogil;
            out = c.Wide::depth_to_point_cloud(r);
        }
        return py::mat_to_array(out);
    }, nb::arg("range_m"),
       nb::sig("def depth_to_point_cloud(self, range_m: numpy.typing.ArrayLike) -> numpy.typing.NDArray[numpy.float32]"),
       "Organised (H, W, 3) float32 points of a slant-range map, in the rectified left frame.");

    // Done last, so the class is registered with its name, controls and methods in place.
    base.attr("register_calibration")(cls);
}
