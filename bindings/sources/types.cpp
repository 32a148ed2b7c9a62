// nyro_camera_sdk.sources.types: the records that frame sources hand out.
#include "common/common.hpp"
#include "common/records.hpp"
#include "nyro/types/records.hpp"

using namespace nyro;

NB_MODULE(types, m) {
    py::init_module(m);

    nb::class_<RawFrame>(m, "RawFrame", "One compressed frame of a source.")
        .def("__init__",
             [](RawFrame* f, nb::bytes payload, int64_t pts_us, int64_t sequence,
                std::optional<int64_t> source_frame_idx) {
                 new (f) RawFrame{std::make_shared<const std::string>(payload.c_str(), payload.size()), pts_us,
                                  sequence, source_frame_idx};
             },
             nb::kw_only(), nb::arg("payload"), nb::arg("pts_us"), nb::arg("sequence"),
             nb::arg("source_frame_idx").none() = nb::none())
        .def_prop_ro("payload", [](const RawFrame& f) {
            return f.payload ? nb::bytes(f.payload->data(), f.payload->size()) : nb::bytes("", 0);
        })
        .def_ro("pts_us", &RawFrame::pts_us)
        .def_ro("sequence", &RawFrame::sequence)
        .def_ro("source_frame_idx", &RawFrame::source_frame_idx);
    py::add_record_protocol(m.attr("RawFrame"), {"payload", "pts_us", "sequence", "source_frame_idx"});

    nb::class_<DeviceProfile>(m, "DeviceProfile", "Stream information that a source's open returns.")
        .def("__init__",
             [](DeviceProfile* self, nb::handle os_id, nb::str camera_name, std::optional<std::string> camera_serial,
                int64_t width, int64_t height, double fps, bool is_live, std::string clock_domain,
                std::optional<std::string> sku) {
                 new (self) DeviceProfile{py::fs_path(os_id), py::py_str(camera_name), std::move(camera_serial), width,
                                          height, fps, is_live, std::move(clock_domain), std::move(sku)};
             },
             nb::kw_only(), nb::arg("os_id") = "", nb::arg("camera_name") = "",
             nb::arg("camera_serial").none() = nb::none(), nb::arg("width") = 0, nb::arg("height") = 0,
             nb::arg("fps") = 0.0, nb::arg("is_live") = false, nb::arg("clock_domain") = "",
             nb::arg("sku").none() = nb::none())
        .def_prop_ro("os_id", [](const DeviceProfile& d) { return py::fs_text(d.os_id); })
        // A replay names its camera after the file when nothing else does.
        .def_prop_ro("camera_name", [](const DeviceProfile& d) { return py::text(d.camera_name); })
        .def_ro("camera_serial", &DeviceProfile::camera_serial)
        .def_ro("width", &DeviceProfile::width)
        .def_ro("height", &DeviceProfile::height)
        .def_ro("fps", &DeviceProfile::fps)
        .def_ro("is_live", &DeviceProfile::is_live)
        .def_ro("clock_domain", &DeviceProfile::clock_domain)
        .def_ro("sku", &DeviceProfile::sku);
    py::add_record_protocol(m.attr("DeviceProfile"), {"os_id", "camera_name", "camera_serial", "width", "height",
                                                      "fps", "is_live", "clock_domain", "sku"});
}
