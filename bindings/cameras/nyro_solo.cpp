// nyro_camera_sdk.cameras.nyro_solo: the one-eye camera of the arden firmware class.
#include "cameras/sheet_object.hpp"
#include "nyro/catalogue/models.hpp"

using namespace nyro;
namespace cam = nyro::py::cameras;

NB_MODULE(nyro_solo, m) {
    py::init_module(m);
    if (cam::defer_to_catalogue(m)) return;
    cam::take_names(m, py::import(cam::kCatalogueModule), {"HardwareSheet"});
    nb::object arden = cam::take_family(m, "nyro_camera_sdk.cameras.nyro_arden", "NYRO_ARDEN");
    m.doc() =
        "The one-eye solo camera: every arden mode as a one-eye mode (the whole raw frame is the eye), the arden "
        "control tables.";

    const catalogue::SheetPtr& core = catalogue::nyro_solo();
    // One tuple serves both attributes, so _SOLO_MODES is the very object the sheet holds as its
    // modes; calling records_tuple twice would give two.
    nb::tuple modes = cam::records_tuple(*core->modes);
    m.attr("_SOLO_MODES") = modes;
    // sibling_sheet would not do here, since it takes the family's modes too: solo has its own and
    // shares only the two control tables with arden.
    m.attr("NYRO_SOLO") = cam::sheet_object(modes, arden.attr("controls"), arden.attr("windows_controls"),
                                            cam::texts_tuple(*core->skus), core);
}
