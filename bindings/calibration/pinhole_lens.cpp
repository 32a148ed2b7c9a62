// nyro_camera_sdk.calibration.pinhole_lens: PinholeLensCalibration, registered
// under "LENSMODEL_OPENCV8" when the module loads.
#include "calibration/calibration_py.hpp"
#include "common/signature.hpp"
#include "nyro/calibration/pinhole_lens.hpp"

using namespace nyro;

namespace {
using PyPinhole = py::CalibrationTrampoline<PinholeLensCalibration>;
}

// Importing the base module first is required: nanobind must already know Calibration when a class
// is declared with it as parent. Registration comes last, once the class carries its name,
// controls and constructor.
NB_MODULE(pinhole_lens, m) {
    py::init_module(m);
    m.doc() = "PinholeLensCalibration: the pinhole lens model with eight-coefficient distortion (LENSMODEL_OPENCV8).";
    nb::module_ base = py::import("nyro_camera_sdk.calibration.base");

    auto cls = nb::class_<PinholeLensCalibration, Calibration, PyPinhole>(
        m, "PinholeLensCalibration",
        "Pinhole lens with eight-coefficient radial-tangential distortion (k1, k2, p1, p2, k3 .. k6), rectified "
        "with stereoRectify (CALIB_ZERO_DISPARITY, alpha = rectify_alpha; -1.0 keeps OpenCV's default scaling).");
    cls.attr("POLYMORPHIC_NAME") = PinholeLensCalibration::POLYMORPHIC_NAME;
    py::declare_controls(cls, {PinholeLensCalibration::rectify_alpha_control()});
    py::add_init_signature(cls);

    cls.def("__init__", [](nb::pointer_and_handle<PinholeLensCalibration> self, nb::handle rectify_alpha,
                           nb::handle canvas_fit_mode) {
        // Both arguments are checked before anything is built, so a bad mode or a non-finite alpha
        // raises while the instance's storage is still untouched.
        auto mode = py::canvas_fit_mode_arg(canvas_fit_mode);
        std::optional<double> alpha;
        if (!rectify_alpha.is_none()) {
            alpha = py::py_float(rectify_alpha);
            calib::check_finite_number(*alpha, "rectify_alpha");  // before the object exists
        }
        // Only an instance of a Python subclass gets the trampoline, which is what lets C++
        // virtual calls reach its overrides. A plain PinholeLensCalibration has nothing to
        // override and skips the lookup.
        PinholeLensCalibration* cal = nb::inst_python_derived(self.h) ? new (self.p) PyPinhole()
                                                                      : new (self.p) PinholeLensCalibration();
        py::init_calibration_controls(self.h, *cal, mode);
        // Stored after the defaults are seeded, which would otherwise overwrite it. With None the
        // seeded default stays.
        if (alpha) cal->store_control_raw("rectify_alpha", *alpha);
    }, nb::kw_only(), nb::arg("rectify_alpha").none() = nb::none(), nb::arg("canvas_fit_mode").none() = nb::none(),
       nb::sig("def __init__(self, *, rectify_alpha: float | None = None, canvas_fit_mode: str | None = None) -> None"),
       "An empty pinhole calibration; None keeps a control's default. ValueError for a rectify_alpha that is not a "
       "finite number. Load it with load() or build one with Calibration.from_dict().");

    base.attr("register_calibration")(cls);
}
