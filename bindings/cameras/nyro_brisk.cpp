// nyro_camera_sdk.cameras.nyro_brisk: the brisk stereo camera, of the arden firmware class.
#include "cameras/sheet_object.hpp"
#include "nyro/catalogue/models.hpp"

using namespace nyro;
namespace cam = nyro::py::cameras;

NB_MODULE(nyro_brisk, m) {
    py::init_module(m);
    // A true return means the names of a complete instance were already copied in, so building on
    // would replace that NYRO_BRISK with a second sheet.
    if (cam::defer_to_catalogue(m)) return;
    nb::object arden = cam::take_family(m, "nyro_camera_sdk.cameras.nyro_arden", "NYRO_ARDEN");
    cam::take_names(m, py::import(cam::kCatalogueModule), {"HardwareSheet"});
    m.doc() = "The brisk stereo camera: the arden tables with its own SKU set.";

    m.attr("_BRISK_LENSES") = cam::texts_tuple(catalogue::brisk_lenses());
    m.attr("_BRISK_MOUNTS") = cam::texts_tuple(catalogue::brisk_mounts());
    // Needs arden's finished sheet, since its three table attributes are read here.
    m.attr("NYRO_BRISK") = cam::sibling_sheet(arden, catalogue::nyro_brisk());
}
