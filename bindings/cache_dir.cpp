// nyro_camera_sdk.cache_dir: the package's cache root and where missing model
// files are fetched from.
#include <nanobind/stl/filesystem.h>

#include "common/common.hpp"
#include "nyro/common/cache_dir.hpp"
#include "nyro/inference/model_files.hpp"

NB_MODULE(cache_dir, m) {
    nyro::py::init_module(m);
    m.doc() = "The package's cache root (where model files are kept) and the address that missing model files are fetched from.";
    m.def("get_cache_dir", &nyro::get_cache_dir,
          "The cache root: the folder given to set_cache_dir, else 'nyro_sdk_cache' in the working directory.");
    m.def("set_cache_dir", &nyro::set_cache_dir, nb::arg("path").none(),
          "Sets the cache root (a leading '~' is expanded); None returns to the default.");
    // The Python defaults are taken from a default-constructed ModelFetchSettings, so changing
    // them in the C++ struct changes this signature too. They are evaluated once, when the module
    // is imported.
    m.def(
        "set_model_url",
        [](std::optional<std::string> url, uint64_t max_bytes, double timeout_s) {
            // All three settings are replaced together. A later call that gives just a url puts
            // max_bytes and timeout_s back to their defaults, so a custom limit has to be repeated
            // each time.
            nyro::inference::set_model_fetch({std::move(url), max_bytes, timeout_s});
        },
        nb::arg("url").none(), nb::kw_only(), nb::arg("max_bytes") = nyro::inference::ModelFetchSettings{}.max_bytes,
        nb::arg("timeout_s") = nyro::inference::ModelFetchSettings{}.timeout_s,
        "Sets the address that missing model files are fetched from (<url>/<file slug>): https, or plain http "
        "to a loopback host. None (the default) fetches nothing. `max_bytes` caps each download and "
        "`timeout_s` limits the whole download of one file.");
    // Reports the address alone; the size and time limits are not returned.
    m.def(
        "get_model_url", []() { return nyro::inference::model_fetch().base_url; },
        "The address set with set_model_url, or None.");
}
