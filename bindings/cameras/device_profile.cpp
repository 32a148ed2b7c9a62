// nyro_camera_sdk.cameras.device_profile: NyroDeviceProfile and discovery of
// the attached cameras.
//
// The discovery functions look current_backend, fetch_device_profile_json,
// spec_by_sku and Calibration up as attributes of this module at every call, as
// a Python module does, so a test or an application can put its own in.
#include "common/common.hpp"
#include "common/records.hpp"
#include "nyro/live/text.hpp"

using namespace nyro;
using namespace nb::literals;

namespace {

constexpr const char* kModule = "nyro_camera_sdk.cameras.device_profile";
constexpr const char* kLoggerName = "nyro_camera_sdk.cameras.device_profile";

// The fields are owned Python references, so creating, copying or dropping a profile needs the
// GIL. from_dict puts converted texts in serial, sku and model_name, while the Python constructor
// stores its arguments unchecked.
struct NyroDeviceProfile {
    nb::object os_id, serial, sku, model_name, spec, base_calibration;
};

nb::module_ self_module() { return py::import(kModule); }
nb::object log_obj() { return self_module().attr("_LOGGER"); }

// A serial as it goes into a log line: its text with control characters escaped.
std::string log_text(nb::handle v) { return live::escape_controls(py::py_str(v)); }

// Truthiness decides, so an empty text and the number 0 count as missing just as None does.
bool missing(nb::handle v) { return v.is_none() || !py::py_bool(v); }

bool is_json_object(nb::handle v) { return PyDict_Check(v.ptr()); }

// An absent key and a JSON null both come back as None, so the callers need a single test for the
// two.
nb::object doc_get(nb::handle payload, const char* key) { return payload.attr("get")(key); }

// Turns a device-info document into a profile, or None. A missing serial or SKU is dropped without
// a log line; an unknown SKU, an absent calibration block and an unreadable one are each logged
// first. The payload needs a dict-style get.
nb::object from_dict(nb::handle payload, nb::object os_id) {
    nb::module_ mod = self_module();
    nb::object serial = doc_get(payload, "serial_number");
    nb::object sku = doc_get(payload, "sku");
    if (missing(serial) || missing(sku)) return nb::none();
    // The SKU becomes text first because the registry look-up answers None for a value that is not
    // a str: a JSON number 42 is looked up as "42".
    nb::object spec = mod.attr("spec_by_sku")(nb::str(sku));
    if (spec.is_none()) {
        // The serial is escaped by log_text, whereas the SKU relies on %r, whose repr already
        // escapes control characters in a text.
        log_obj().attr("warning")(
            "camera serial=%s reports SKU %r which is not in the SDK device registry \xE2\x80\x94 ignoring this "
            "camera. Add the SKU to the matching HardwareSheet.skus in cameras/nyro_*.",
            log_text(serial), sku);
        return nb::none();
    }
    nb::object cal = doc_get(payload, "base_calibration");
    if (!is_json_object(cal)) {
        log_obj().attr("error")("no base_calibration block for serial=%s", log_text(serial));
        return nb::none();
    }
    nb::object calib;
    try {
        calib = mod.attr("Calibration").attr("from_dict")(cal);
    } catch (nb::python_error& e) {
        // These three types, subclasses included, mean a malformed block and cost only this
        // camera. Anything else, such as KeyboardInterrupt, goes on to the caller.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_KeyError) && !e.matches(PyExc_TypeError)) throw;
        // The exception object is passed itself: nanobind has already fetched the error, so
        // exc_info=True would find no active exception to print.
        log_obj().attr("error")("calibration deserialize failed for serial=%s", log_text(serial),
                                "exc_info"_a = e.value());
        return nb::none();
    }
    nb::object model_name = doc_get(payload, "model_name");
    // The model name is optional: null, absent or empty gives "" and the profile is still built.
    nb::object name = missing(model_name) ? nb::str("") : nb::str(model_name);
    return nb::cast(NyroDeviceProfile{std::move(os_id), nb::str(serial), nb::str(sku), name, spec, calib},
                    nb::rv_policy::move);
}

// The document for one serial, or None after a logged failure: a failed
// request, or an answer that is not a JSON object.
nb::object lookup(nb::handle serial) {
    nb::module_ mod = self_module();
    nb::object doc;
    try {
        doc = mod.attr("fetch_device_profile_json")(serial);
    } catch (nb::python_error& e) {
        // Exception leaves out KeyboardInterrupt and SystemExit, so Ctrl-C during a request ends
        // the whole discovery instead of being logged as one failed camera.
        if (!e.matches(PyExc_Exception)) throw;
        log_obj().attr("error")("device-info lookup failed for serial=%s", log_text(serial), "exc_info"_a = e.value());
        return nb::none();
    }
    if (!is_json_object(doc)) {
        // The error is built but not raised, so that a wrong answer type is logged in the same
        // form as a failed request. A JSON array gives "(got list)".
        nb::object exc = nb::handle(PyExc_TypeError)(
            "device-info answer is not a JSON object (got " +
            nb::cast<std::string>(nb::handle(Py_TYPE(doc.ptr())).attr("__name__")) + ")");
        log_obj().attr("error")("device-info lookup failed for serial=%s", log_text(serial), "exc_info"_a = exc);
        return nb::none();
    }
    return doc;
}

// Makes one request after another, in backend order, and leaves out a camera at the first step
// that fails. With three cameras and a failed request for the second, the result holds the first
// and the third. Equal serials are not merged.
nb::list list_connected() {
    nb::module_ mod = self_module();
    nb::object backend = mod.attr("current_backend")();
    nb::object devices = backend.attr("list_cameras")();
    nb::list out;
    for (nb::handle dev : devices) {
        nb::object serial = dev.attr("serial");
        // Without a serial there is nothing to ask the service for, so no request is made.
        if (missing(serial)) continue;
        nb::object doc = lookup(serial);
        if (doc.is_none()) continue;
        nb::object prof = from_dict(doc, dev.attr("os_id"));
        if (!prof.is_none()) out.append(prof);
    }
    return out;
}

}  // namespace

// The names bound here are the ones self_module reads later; removing or renaming one breaks the
// discovery calls, not the import.
NB_MODULE(device_profile, m) {
    py::init_module(m);
    m.doc() = "NyroDeviceProfile and discovery of the attached cameras.";
    m.attr("_LOGGER") = nb::module_::import_("logging").attr("getLogger")(kLoggerName);
    nb::module_ sheets = py::import("nyro_camera_sdk.cameras.hardware_sheet");
    m.attr("spec_by_sku") = sheets.attr("spec_by_sku");
    m.attr("fetch_device_profile_json") =
        py::import("nyro_camera_sdk.cameras.device_portal").attr("fetch_device_profile_json");
    m.attr("Calibration") = py::import("nyro_camera_sdk.calibration").attr("Calibration");
    m.attr("current_backend") = py::import("nyro_camera_sdk.platform").attr("current_backend");

    nb::class_<NyroDeviceProfile>(m, "NyroDeviceProfile", "The resolved identity of one attached camera.")
        .def("__init__",
             [](NyroDeviceProfile* self, nb::object os_id, nb::object serial, nb::object sku, nb::object model_name,
                nb::object spec, nb::object base_calibration) {
                 // nanobind passes uninitialised memory to __init__, so the record has to be
                 // constructed in place; assigning to its fields would act on objects that do not
                 // exist yet.
                 new (self) NyroDeviceProfile{std::move(os_id), std::move(serial), std::move(sku),
                                              std::move(model_name), std::move(spec), std::move(base_calibration)};
             },
             nb::arg("os_id").none(), nb::arg("serial").none(), nb::arg("sku").none(), nb::arg("model_name").none(),
             nb::arg("spec").none(), nb::arg("base_calibration").none())
        .def_ro("os_id", &NyroDeviceProfile::os_id)
        .def_ro("serial", &NyroDeviceProfile::serial)
        .def_ro("sku", &NyroDeviceProfile::sku)
        .def_ro("model_name", &NyroDeviceProfile::model_name)
        .def_ro("spec", &NyroDeviceProfile::spec)
        .def_ro("base_calibration", &NyroDeviceProfile::base_calibration)
        .def_static("from_dict", [](nb::handle payload, nb::object os_id) { return from_dict(payload, std::move(os_id)); },
                    nb::arg("payload"), nb::kw_only(), nb::arg("os_id").none(),
                    "A profile from a device-info document, or None when the document is rejected.")
        .def("to_dict", [](const NyroDeviceProfile& p) {
            // os_id and spec are left out: from_dict takes the first as an argument and finds the
            // second again through the SKU. base_calibration must have a to_dict method.
            nb::dict d;
            d["serial_number"] = p.serial;
            d["sku"] = p.sku;
            d["model_name"] = p.model_name;
            d["base_calibration"] = p.base_calibration.attr("to_dict")();
            return d;
        }, "The device-info document of this profile.");
    py::add_record_protocol(m.attr("NyroDeviceProfile"),
                            {"os_id", "serial", "sku", "model_name", "spec", "base_calibration"}, false);

    m.def("list_connected_nyro_cameras", &list_connected, "Profiles of the attached cameras, in enumeration order.");
    m.def("get_first_connected_nyro_camera", []() -> nb::object {
        nb::list found = list_connected();
        // The list holds resolved cameras only, so this is the first one that resolves: if the
        // first attached camera has an unknown SKU, the second is returned.
        if (nb::len(found) == 0)
            throw RuntimeError(
                "no NYRO camera connected (or no connected device's serial is registered in the device-info "
                "catalog). Plug one in, or use list_connected_nyro_cameras() to inspect what's seen.");
        return found[0];
    }, "The first attached camera's profile.");
    // Matches the serial against the attached devices before any request, so an unattached serial
    // costs no network traffic and only the matching camera is looked up. If two devices share the
    // serial, the first one wins.
    m.def("get_connected_nyro_camera_by_serial", [](nb::handle serial) -> nb::object {
        nb::module_ mod = self_module();
        nb::object devices = mod.attr("current_backend")().attr("list_cameras")();
        nb::object match;
        for (nb::handle dev : devices) {
            if (dev.attr("serial").equal(serial)) {
                // The loop variable is only a borrowed handle; the match takes its own reference
                // because os_id is read after the loop has ended.
                match = nb::borrow(dev);
                break;
            }
        }
        if (!match.is_valid()) return nb::none();
        nb::object doc = lookup(serial);
        if (doc.is_none()) return nb::none();
        return from_dict(doc, match.attr("os_id"));
    }, nb::arg("serial"), "The profile of the attached camera with this serial, or None.");
}
