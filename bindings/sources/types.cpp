// nyro_camera_sdk.sources.types: the records that frame sources hand out.
#include "common/common.hpp"
#include "common/records.hpp"
#include "nyro/types/records.hpp"

using namespace nyro;

namespace {

// A RawFrame's payload as bytes, made at its first read and kept in the
// instance's dictionary, so every later read hands out the same object.
nb::object frame_payload(nb::handle self) {
    static PyObject* key = PyUnicode_InternFromString("payload");
    nb::object dict = nb::steal(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!dict.is_valid()) throw nb::python_error();
    if (PyObject* cached = PyDict_GetItemWithError(dict.ptr(), key)) return nb::borrow(cached);
    if (PyErr_Occurred()) throw nb::python_error();
    const RawFrame& f = nb::cast<const RawFrame&>(self);
    nb::object b = f.payload ? nb::bytes(f.payload->data(), f.payload->size()) : nb::bytes("", 0);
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

}  // namespace

NB_MODULE(types, m) {
    py::init_module(m);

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
             nb::arg("source_frame_idx").none() = nb::none())
        .def_prop_ro("payload", &frame_payload)
        .def_ro("pts_us", &RawFrame::pts_us)
        .def_ro("sequence", &RawFrame::sequence)
        .def_ro("source_frame_idx", &RawFrame::source_frame_idx);
    py::add_record_protocol(m.attr("RawFrame"), {"payload", "pts_us", "sequence", "source_frame_idx"});

    nb::class_<DeviceProfile>(m, "DeviceProfile", "Stream information that a source's open returns.")
        .def(nb::init<std::string, std::string, std::optional<std::string>, int64_t, int64_t, double, bool,
                      std::string, std::optional<std::string>>(),
             nb::kw_only(), nb::arg("os_id") = "", nb::arg("camera_name") = "",
             nb::arg("camera_serial").none() = nb::none(), nb::arg("width") = 0, nb::arg("height") = 0,
             nb::arg("fps") = 0.0, nb::arg("is_live") = false, nb::arg("clock_domain") = "",
             nb::arg("sku").none() = nb::none())
        .def_ro("os_id", &DeviceProfile::os_id)
        .def_ro("camera_name", &DeviceProfile::camera_name)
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
