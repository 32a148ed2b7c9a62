// nyro_camera_sdk.calibration.base: the calibration core.
#include "common/common.hpp"
#include "common/records.hpp"
#include "nyro/calibration/canvas_layout.hpp"

using namespace nyro;

NB_MODULE(base, m) {
    py::init_module(m);

    nb::class_<CanvasLayout>(m, "CanvasLayout", "Where the rectified eye sits inside the model canvas.")
        .def(nb::init<double, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t>(), nb::arg("scale"),
             nb::arg("valid_w"), nb::arg("valid_h"), nb::arg("pad_x"), nb::arg("pad_y"), nb::arg("eye_h"),
             nb::arg("eye_w"))
        .def_ro("scale", &CanvasLayout::scale)
        .def_ro("valid_w", &CanvasLayout::valid_w)
        .def_ro("valid_h", &CanvasLayout::valid_h)
        .def_ro("pad_x", &CanvasLayout::pad_x)
        .def_ro("pad_y", &CanvasLayout::pad_y)
        .def_ro("eye_h", &CanvasLayout::eye_h)
        .def_ro("eye_w", &CanvasLayout::eye_w);
    py::add_record_protocol(m.attr("CanvasLayout"), {"scale", "valid_w", "valid_h", "pad_x", "pad_y", "eye_h", "eye_w"});
}
