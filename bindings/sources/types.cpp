// nyro_camera_sdk.sources.types: the records that frame sources hand out.
#include "common/common.hpp"
#include "common/records.hpp"
#include "nyro/types/records.hpp"

using namespace nyro;

namespace {
namespace doc {
// These strings become the docstrings that Python's help() shows, so editing one changes
// user-visible text only. The nested namespace keeps names as common as width or sequence out of
// the scope of the binding code.
constexpr const char* module = "The records that frame sources hand out: RawFrame and DeviceProfile.";
constexpr const char* raw_init = "A frame with the given fields, by keyword; the payload bytes are copied.";
constexpr const char* payload = "One compressed packet as the source delivered it: MJPEG, or packed YUYV 4:2:2.";
constexpr const char* raw_pts_us = "Capture time in microseconds since the source's time anchor.";
constexpr const char* sequence = "Frame counter of the source, from 1.";
constexpr const char* source_frame_idx = "Index of the frame in a replayed recording; None for a live source.";
constexpr const char* profile_init = "A stream-information record with the given fields, by keyword.";
constexpr const char* os_id = "The operating system's name of the stream: a /dev/video node, or a recording's path.";
constexpr const char* camera_name = "The camera's display name (a replay falls back to the file name).";
constexpr const char* camera_serial = "The camera's serial number, or None when unknown.";
constexpr const char* width = "Width of the raw frame in pixels (both eyes of a side-by-side stereo frame).";
constexpr const char* height = "Height of the raw frame in pixels.";
constexpr const char* fps = "Nominal frame rate in frames per second.";
constexpr const char* is_live = "True for a live camera, False for a replay.";
constexpr const char* clock_domain = "Name of the clock of the frame times, such as 'linux_monotonic'.";
constexpr const char* sku = "The camera model's SKU, or None when unknown.";
}  // namespace doc
}  // namespace

// The name given here must equal the extension's file name, because Python's import looks for an
// entry point built from it.
NB_MODULE(types, m) {
    py::init_module(m);
    m.doc() = doc::module;

    // The fields are bound read-only because one frame object can be shared by several receivers,
    // such as fan-out callbacks.
    nb::class_<RawFrame>(m, "RawFrame", "One compressed frame of a source.")
        .def("__init__",
             [](RawFrame* f, nb::bytes payload, int64_t pts_us, int64_t sequence,
                std::optional<int64_t> source_frame_idx) {
                 // nanobind passes raw storage to __init__, so the frame is built in place;
                 // assigning to *f would act on an object that does not exist yet. The explicit
                 // size keeps zero bytes inside the packet: b"\xff\x00\xd8" stays 3 bytes, where
                 // c_str() alone would end after 1. The values are positional, and swapping pts_us
                 // and sequence would still compile.
                 new (f) RawFrame{std::make_shared<const std::string>(payload.c_str(), payload.size()), pts_us,
                                  sequence, source_frame_idx};
             },
             nb::kw_only(), nb::arg("payload"), nb::arg("pts_us"), nb::arg("sequence"),
             nb::arg("source_frame_idx").none() = nb::none(), doc::raw_init)
        .def_prop_ro("payload", [](const RawFrame& f) {
            // A frame without a payload reads as b"" instead of dereferencing null. Each access
            // builds a new bytes object, so a caller that needs the packet repeatedly is better
            // off keeping the result.
            return f.payload ? nb::bytes(f.payload->data(), f.payload->size()) : nb::bytes("", 0);
        }, doc::payload)
        .def_ro("pts_us", &RawFrame::pts_us, doc::raw_pts_us)
        .def_ro("sequence", &RawFrame::sequence, doc::sequence)
        .def_ro("source_frame_idx", &RawFrame::source_frame_idx, doc::source_frame_idx);
    // Runs after the class is bound, since m.attr raises when the name is missing. The strings
    // match the constructor's keywords and the properties, so a renamed field changes in all three
    // places.
    py::add_record_protocol(m.attr("RawFrame"), {"payload", "pts_us", "sequence", "source_frame_idx"});

    // The types in nb::init and the nb::arg entries pair up by position. Every argument has a
    // default, so DeviceProfile() is valid and reports a 0 x 0 frame at 0.0 fps.
    nb::class_<DeviceProfile>(m, "DeviceProfile", "Stream information that a source's open returns.")
        .def(nb::init<std::string, std::string, std::optional<std::string>, int64_t, int64_t, double, bool,
                      std::string, std::optional<std::string>>(),
             nb::kw_only(), nb::arg("os_id") = "", nb::arg("camera_name") = "",
             nb::arg("camera_serial").none() = nb::none(), nb::arg("width") = 0, nb::arg("height") = 0,
             nb::arg("fps") = 0.0, nb::arg("is_live") = false, nb::arg("clock_domain") = "",
             nb::arg("sku").none() = nb::none(), doc::profile_init)
        .def_ro("os_id", &DeviceProfile::os_id, doc::os_id)
        .def_ro("camera_name", &DeviceProfile::camera_name, doc::camera_name)
        .def_ro("camera_serial", &DeviceProfile::camera_serial, doc::camera_serial)
        .def_ro("width", &DeviceProfile::width, doc::width)
        .def_ro("height", &DeviceProfile::height, doc::height)
        .def_ro("fps", &DeviceProfile::fps, doc::fps)
        .def_ro("is_live", &DeviceProfile::is_live, doc::is_live)
        .def_ro("clock_domain", &DeviceProfile::clock_domain, doc::clock_domain)
        .def_ro("sku", &DeviceProfile::sku, doc::sku);
    // The same nine names are read by profile_from_py from duck-typed profiles, where a missed
    // rename would silently leave the default in place.
    py::add_record_protocol(m.attr("DeviceProfile"), {"os_id", "camera_name", "camera_serial", "width", "height",
                                                      "fps", "is_live", "clock_domain", "sku"});
}
