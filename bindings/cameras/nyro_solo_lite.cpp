// nyro_camera_sdk.cameras.nyro_solo_lite: the compact one-eye camera, sibling of solo.
#include "cameras/sheet_object.hpp"
#include "nyro/catalogue/models.hpp"

using namespace nyro;
namespace cam = nyro::py::cameras;

NB_MODULE(nyro_solo_lite, m) {
    py::init_module(m);
    if (cam::defer_to_catalogue(m)) return;
    cam::take_names(m, py::import(cam::kCatalogueModule), {"HardwareSheet"});
    // The family is solo, not arden, because the modes must be the one-eye tuple; the control
    // tables that solo took from arden reach this sheet as the same objects.
    nb::object solo = cam::take_family(m, "nyro_camera_sdk.cameras.nyro_solo", "NYRO_SOLO");
    m.doc() = "The compact one-eye solo lite camera: the solo tables with its own SKU.";

    m.attr("NYRO_SOLO_LITE") = cam::sibling_sheet(solo, catalogue::nyro_solo_lite());
}
