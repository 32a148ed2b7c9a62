// nyro_camera_sdk.cameras.nyro_solo_lite: the compact one-eye camera, sibling of solo.
#include "cameras/sheet_object.hpp"
#include "nyro/catalogue/models.hpp"

using namespace nyro;
namespace cam = nyro::py::cameras;

NB_MODULE(nyro_solo_lite, m) {
    py::init_module(m);
    if (cam::defer_to_catalogue(m)) return;
    cam::take_names(m, py::import(cam::kCatalogueModule), {"HardwareSheet"});
    cam::take_names(m, py::import("nyro_camera_sdk.cameras.nyro_solo"), {"NYRO_SOLO"});
    nb::object solo = m.attr("NYRO_SOLO");
    m.doc() = "The compact one-eye solo lite camera: the solo tables with its own SKU.";

    const catalogue::SheetPtr& core = catalogue::nyro_solo_lite();
    m.attr("NYRO_SOLO_LITE") = cam::sheet_object(solo.attr("modes"), solo.attr("controls"),
                                                 solo.attr("windows_controls"), cam::texts_tuple(*core->skus), core);
}
