// nyro_camera_sdk.cameras.nyro_brisk: the brisk stereo camera, of the arden firmware class.
#include "cameras/sheet_object.hpp"
#include "nyro/catalogue/models.hpp"

using namespace nyro;
namespace cam = nyro::py::cameras;

NB_MODULE(nyro_brisk, m) {
    py::init_module(m);
    if (cam::defer_to_catalogue(m)) return;
    nb::module_ catalogue_module = py::import(cam::kCatalogueModule);
    cam::take_names(m, py::import("nyro_camera_sdk.cameras.nyro_arden"), {"NYRO_ARDEN"});
    cam::take_names(m, catalogue_module, {"HardwareSheet"});
    nb::object arden = m.attr("NYRO_ARDEN");
    m.doc() = "The brisk stereo camera: the arden tables with its own SKU set.";

    m.attr("_BRISK_LENSES") = cam::texts_tuple(catalogue::brisk_lenses());
    m.attr("_BRISK_MOUNTS") = cam::texts_tuple(catalogue::brisk_mounts());
    const catalogue::SheetPtr& core = catalogue::nyro_brisk();
    m.attr("NYRO_BRISK") = cam::sheet_object(arden.attr("modes"), arden.attr("controls"),
                                             arden.attr("windows_controls"), cam::texts_tuple(*core->skus), core);
}
