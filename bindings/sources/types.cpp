// nyro_camera_sdk.sources.types: the records that frame sources hand out.
#include "common/common.hpp"
#include "common/records.hpp"
#include "nyro/types/records.hpp"

using namespace nyro;

namespace {

// A RawFrame's payload as bytes, made at its first read and kept in the
// instance's dictionary, so every later read hands out the same object.
nb::bytes frame_payload(nb::handle self) {
    static PyObject* key = PyUnicode_InternFromString("payload");
    nb::object dict = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!dict.is_valid()) throw nb::python_error();
    if (PyObject* cached = PyDict_GetItemWithError(dict.ptr(), key)) return nb::borrow<nb::bytes>(cached);
    if (PyErr_Occurred()) throw nb::python_error();
    const RawFrame& f = nb::cast<const RawFrame&>(self);
    nb::bytes b = f.payload ? nb::bytes(f.payload->data(), f.payload->size()) : nb::bytes("", 0);
    if (PyDict_SetItem(dict.ptr(), key, b.ptr()) != 0) throw nb::python_error();
    return b;
}

// Records are immutable: the dictionary holds only what the type caches.
int frame_setattro(PyObject* self, PyObject* name, PyObject* value) {
    if (PyUnicode_Check(name) && _PyType_Lookup(Py_TYPE(self), name))
        return PyObject_GenericSetAttr(self, name, value);  // the field's own refusal
    PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%U'", Py_TYPE(self)->tp_name, name);
    return -1;
}

PyType_Slot g_frame_slots[] = {{Py_tp_setattro, (void*)frame_setattro}, {0, nullptr}};

namespace doc {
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

NB_MODULE(types, m) {
    py::init_module(m);
    m.doc() = doc::module;

    // Frames of the core reach Python as the shared record itself (frame_to_py), so a frame that
    // Python already holds comes back as that very object wherever it is handed out again.
    nb::class_<RawFrame>(m, "RawFrame", "One compressed frame of a source.", nb::dynamic_attr(),
                         nb::type_slots(g_frame_slots))
        .def("__init__",
             [](RawFrame* f, nb::bytes payload, int64_t pts_us, int64_t sequence,
                std::optional<int64_t> source_frame_idx) {
                 new (f) RawFrame{std::make_shared<const std::string>(payload.c_str(), payload.size()), pts_us,
                                  sequence, source_frame_idx};
             },
             nb::kw_only(), nb::arg("payload"), nb::arg("pts_us"), nb::arg("sequence"),
             nb::arg("source_frame_idx").none() = nb::none(), doc::raw_init)
        .def_prop_ro("payload", &frame_payload, doc::payload)
        .def_ro("pts_us", &RawFrame::pts_us, doc::raw_pts_us)
        .def_ro("sequence", &RawFrame::sequence, doc::sequence)
        .def_ro("source_frame_idx", &RawFrame::source_frame_idx, doc::source_frame_idx);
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
             nb::arg("sku").none() = nb::none(), doc::profile_init)
        .def_prop_ro("os_id", [](const DeviceProfile& d) { return py::fs_text(d.os_id); }, doc::os_id)
        // A replay names its camera after the file when nothing else does.
        .def_prop_ro("camera_name", [](const DeviceProfile& d) { return py::text(d.camera_name); }, doc::camera_name)
        .def_ro("camera_serial", &DeviceProfile::camera_serial, doc::camera_serial)
        .def_ro("width", &DeviceProfile::width, doc::width)
        .def_ro("height", &DeviceProfile::height, doc::height)
        .def_ro("fps", &DeviceProfile::fps, doc::fps)
        .def_ro("is_live", &DeviceProfile::is_live, doc::is_live)
        .def_ro("clock_domain", &DeviceProfile::clock_domain, doc::clock_domain)
        .def_ro("sku", &DeviceProfile::sku, doc::sku);
    py::add_record_protocol(m.attr("DeviceProfile"), {"os_id", "camera_name", "camera_serial", "width", "height",
                                                      "fps", "is_live", "clock_domain", "sku"});
}
