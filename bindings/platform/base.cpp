// nyro_camera_sdk.platform.base: what every platform backend shares: the
// backend and control-handle bases, the enumeration record, the product-string
// rule, the fourcc table and the serial-mismatch error.
#include "common/common.hpp"
#include "common/records.hpp"
#include "nyro/live/v4l2.hpp"
#include "platform/platform_py.hpp"

using namespace nyro;
using namespace nyro::py::platform;

namespace {

// Defines the Python types that a platform backend builds on, with default behaviour that a
// subclass may replace. A backend hands out device records and control handles; the base handle
// refuses get and set but accepts close. Format detection passes the opened stream's codec
// parameters to the C++ core, and payload trimming returns its input. The module also publishes
// the core's fourcc table, the product-string parser and the serial-mismatch error. It reaches the
// Linux module only when current_backend is called, since that module itself imports this one
// while loading.
struct VideoDeviceInfo {
    nb::object os_id, name, serial;
};

}  // namespace

NB_MODULE(base, m) {
    py::init_module(m);
    m.doc() = "Platform backend base: what live capture and discovery rely on of the operating-system layer.";

    nb::class_<CodecContext>(m, "CodecContext", "The codec parameters of an opened video stream (opaque).")
        .def("__repr__", [](const CodecContext& c) {
            // An empty codec name prints as "?", and an empty pixel format is left out together
            // with its space: "<CodecContext h264 yuv420p 1280x720>", but "<CodecContext ?
            // 1280x720>" when neither is known.
            return "<CodecContext " + (c.codec_name.empty() ? std::string("?") : c.codec_name) +
                   (c.pix_fmt.empty() ? "" : " " + c.pix_fmt) + " " + std::to_string(c.width) + "x" +
                   std::to_string(c.height) + ">";
        });

    nb::class_<PlatformBackend>(m, "PlatformBackend", "Base of the platform backends.")
        .def(nb::init<>())
        .def("detect_fourcc",
             [](nb::handle, const std::string& requested, nb::handle codec_context) -> std::string {
                 CodecContext* c = nullptr;
                 // A failed cast and a null pointer are treated alike: without codec parameters
                 // the requested fourcc is returned unchanged, and no error is raised.
                 if (!nb::try_cast(codec_context, c) || !c) return requested;
                 return live::delivered_fourcc(requested, c->codec_name, c->pix_fmt);
             },
             nb::arg("requested"), nb::arg("codec_context"),
             "The fourcc of the format that the opened stream delivers.")
        .def("trim_payload", [](nb::handle, nb::bytes payload, nb::handle, nb::handle) { return payload; },
             nb::arg("payload"), nb::arg("width"), nb::arg("height"),
             "The frame payload for a packet's bytes: the packet unchanged.");

    // close does nothing here, so a subclass that owns no resource can inherit it; get and set
    // raise until they are overridden.
    nb::class_<CameraControls>(m, "CameraControls", "Base of the camera-control handles.")
        .def(nb::init<>())
        .def("get", [](nb::handle, nb::handle) -> nb::object { throw NotImplementedError("CameraControls.get"); },
             nb::arg("name"))
        .def("set", [](nb::handle, nb::handle, nb::handle) -> bool { throw NotImplementedError("CameraControls.set"); },
             nb::arg("name"), nb::arg("value"))
        .def("close", [](nb::handle) {});

    nb::class_<VideoDeviceInfo>(m, "VideoDeviceInfo", "One video device found by enumeration.")
        .def("__init__",
             [](VideoDeviceInfo* self, nb::object os_id, nb::object name, nb::object serial) {
                 // The references are moved into the record, which then owns them; any Python
                 // object is kept as given, without conversion.
                 new (self) VideoDeviceInfo{std::move(os_id), std::move(name), std::move(serial)};
             },
             nb::kw_only(), nb::arg("os_id"), nb::arg("name"), nb::arg("serial").none())
        .def_ro("os_id", &VideoDeviceInfo::os_id)
        .def_ro("name", &VideoDeviceInfo::name)
        .def_ro("serial", &VideoDeviceInfo::serial);
    py::add_record_protocol(m.attr("VideoDeviceInfo"), {"os_id", "name", "serial"});

    m.def("parse_nyro_iproduct", [](const std::string& text) -> nb::object {
        auto r = live::parse_nyro_iproduct(text);
        if (!r) return nb::none();
        return nb::make_tuple(r->first, r->second);
    }, nb::arg("text"), "(product name, serial) for a supported camera's USB product string, else None.");

    nb::dict fourccs;
    // This makes a Python copy at import; editing the dict leaves the C++ table as it is.
    for (const auto& [k, v] : live::fourcc_to_ffmpeg()) fourccs[k.c_str()] = v;
    m.attr("_FOURCC_TO_FFMPEG") = fourccs;

    // The call returns a new reference, hence steal. The dotted name sets the exception's module
    // and class name, and the RuntimeError base lets handlers for that type catch it too.
    nb::object mismatch = nb::steal(PyErr_NewExceptionWithDoc(
        "nyro_camera_sdk.platform.base.CameraSerialMismatch",
        "The device opened for controls reports another serial than the one asked for.", PyExc_RuntimeError,
        nullptr));
    m.attr("CameraSerialMismatch") = mismatch;

    m.def("current_backend", []() -> nb::object {
        // Imported at call time: doing so while this module loads would make the two imports
        // depend on each other.
        return py::import(kLinuxModule).attr("LinuxBackend")();
    }, "The platform backend of the running operating system.");
}
