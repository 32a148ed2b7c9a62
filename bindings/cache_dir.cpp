// nyro_camera_sdk.cache_dir: the package's cache root.
#include <nanobind/stl/filesystem.h>

#include "common/common.hpp"
#include "nyro/common/cache_dir.hpp"

NB_MODULE(cache_dir, m) {
    nyro::py::init_module(m);
    m.def("get_cache_dir", &nyro::get_cache_dir,
          "The cache root: the folder given to set_cache_dir, else 'nyro_sdk_cache' in the working directory.");
    m.def("set_cache_dir", &nyro::set_cache_dir, nb::arg("path").none(),
          "Sets the cache root (a leading '~' is expanded); None returns to the default.");
}
