// nyro_camera_sdk.cameras.nyro_arden: the arden stereo camera family.
#include "cameras/sheet_object.hpp"
#include "nyro/catalogue/models.hpp"

using namespace nyro;
using namespace nyro::catalogue;
namespace cam = nyro::py::cameras;

namespace {

// The Windows table of a V4L2 control table: the exposure row in DirectShow's
// log2-seconds form, no power-line-frequency row, every other row the very row given.
nb::tuple build_windows_controls_py(nb::handle controls) {
    // Handles each row on its own and keeps the order of the input.
    nb::list out;
    for (nb::handle item : controls) {
        CameraControl* row = nullptr;
        if (!nb::try_cast(item, row) || !row)
            throw TypeError("expected CameraControl rows, got " +
                            nb::cast<std::string>(nb::handle(Py_TYPE(item.ptr())).attr("__name__")));
        WindowsRow r = windows_row(*row);
        // A kept row is appended as the same Python object, a changed one as a new CameraControl.
        // Any other outcome matches neither branch and the row is dropped, so the result can be
        // shorter than the input.
        if (std::holds_alternative<WindowsKeep>(r)) out.append(item);
        else if (auto* w = std::get_if<CameraControl>(&r)) out.append(nb::cast(std::move(*w)));
    }
    return nb::tuple(out);
}

}  // namespace

NB_MODULE(nyro_arden, m) {
    py::init_module(m);
    // A true answer ends the initialisation here, and none of the names below are set by this
    // call.
    if (cam::defer_to_catalogue(m)) return;
    // The record classes must be available before the tuples below are built, because nanobind can
    // only convert types that are already bound.
    cam::take_names(m, py::import(cam::kCatalogueModule), {"CameraControl", "HardwareSheet", "CaptureMode"});
    m.doc() =
        "The arden stereo camera family. The capture modes are the formats, frame sizes and frame rates that an "
        "attached arden unit's V4L2 driver advertised; the controls are the inventory that VIDIOC_QUERYCTRL "
        "reported, with their ranges, steps and defaults. DirectShow reports exposure in log2 seconds (range -13 "
        "to 3, default -5: 2^-5 s, about 31 ms, the V4L2 default of 312 x 100 us) and has no power-line-frequency "
        "property; the other controls report the same raw ranges on both platforms, and auto exposure keeps its "
        "menu values 1 and 3 on Windows too.";

    m.def("_build_windows_controls", &build_windows_controls_py, nb::arg("controls"),
          nb::sig("def _build_windows_controls(controls: tuple[CameraControl, ...]) -> tuple[CameraControl, ...]"),
          "The Windows control table derived from a V4L2 control table.");

    const SheetPtr& core = nyro_arden();
    nb::tuple modes = cam::records_tuple(*core->modes);
    nb::tuple controls = cam::records_tuple(*core->controls);
    // Deriving this from the `controls` tuple, not from a second conversion, makes both tables
    // share the Python objects of their unchanged rows.
    nb::tuple windows = build_windows_controls_py(controls);
    // The sheet gets the ready tuples together with the C++ core they came from, so positions
    // found in the core fit the `modes` tuple.
    m.attr("NYRO_ARDEN") = cam::sheet_object(modes, controls, windows, cam::texts_tuple(*core->skus), core);
}
