// nyro_camera_sdk.cameras.device_portal: the device-info web client.
//
// _DEVICE_PROFILE_URL (the service address, path and query key) and
// _REQUEST_DEADLINE_S (the limit on one whole exchange) are settings read at
// every call, so a deployment or a test can set them.
#include "common/common.hpp"
#include "common/json.hpp"
#include "nyro/common/log.hpp"
#include "nyro/live/device_portal.hpp"
#include "nyro/net/http.hpp"

using namespace nyro;
using namespace nb::literals;

namespace {

constexpr const char* kModule = "nyro_camera_sdk.cameras.device_portal";
constexpr const char* kLoggerName = "nyro_camera_sdk.cameras.device_portal";
// Placeholder address; a deployment sets _DEVICE_PROFILE_URL.
constexpr const char* kServiceAddress = "https://device-info.nyro-camera.example";

log::Logger& logger() {
    static log::Logger lg(kLoggerName);
    return lg;
}

std::string user_agent() {
    std::string comment = std::string(" (+") + kServiceAddress + ")";
    try {
        nb::object version = nb::module_::import_("importlib.metadata").attr("version")("nyro-camera-sdk");
        return "nyro-camera-sdk/" + py::py_str(version) + comment;
    } catch (nb::python_error&) {
        return "nyro-camera-sdk" + comment;
    } catch (const std::exception&) {
        return "nyro-camera-sdk" + comment;
    }
}

// A status outside 2xx is urllib's HTTPError (it carries the code); every other
// failure of the exchange (address refused, TLS, time limits, size cap) is its URLError.
[[noreturn]] void raise_http_error(const net::HttpError& e, const std::string& url) {
    nb::module_ err = nb::module_::import_("urllib.error");
    if (e.status() > 0 && (e.status() < 300 || e.status() >= 400))
        py::raise_object(err.attr("HTTPError")(net::redact_url(url), e.status(), e.what(), nb::none(), nb::none()));
    py::raise_object(err.attr("URLError")(e.what()));
}

}  // namespace

NB_MODULE(device_portal, m) {
    py::init_module(m);
    m.doc() = "Device-info web client: one camera's device-info document by serial number.";

    m.attr("_LOGGER") = nb::module_::import_("logging").attr("getLogger")(kLoggerName);
    m.attr("_DEVICE_PROFILE_URL") = std::string(kServiceAddress) + live::kDeviceProfilePath + "?serial_number=";
    m.attr("_REQUEST_DEADLINE_S") = 30.0;
    m.def("_user_agent", &user_agent);
    m.attr("_USER_AGENT") = user_agent();

    m.def("fetch_device_profile_json", [](nb::handle camera_serial, nb::handle timeout) -> nb::object {
        if (!PyUnicode_Check(camera_serial.ptr()))
            throw TypeError("camera_serial must be str, not " +
                            nb::cast<std::string>(nb::handle(Py_TYPE(camera_serial.ptr())).attr("__name__")));
        nb::module_ mod = py::import(kModule);
        std::string url = py::py_str(mod.attr("_DEVICE_PROFILE_URL")) +
                          live::percent_encode(nb::cast<std::string>(camera_serial));
        net::HttpOptions opts;
        opts.step_timeout_s = py::py_float(timeout);
        opts.total_timeout_s = py::py_float(mod.attr("_REQUEST_DEADLINE_S"));
        if (!(opts.step_timeout_s > 0) || !(opts.total_timeout_s > 0))
            throw ValueError("time-outs must be positive numbers of seconds");
        opts.max_body_bytes = live::kMaxAnswerBytes;
        opts.max_redirects = 3;
        opts.headers = {{"User-Agent", py::py_str(mod.attr("_USER_AGENT"))}, {"Accept", "application/json"}};
        logger().info("fetching device-profile from %s", url);
        live::check_service_url(url);
        // Ctrl-C during the exchange: the transfer is cancelled and the handler's exception
        // (KeyboardInterrupt) reaches the caller.
        nb::object interrupt;
        opts.cancelled = [&interrupt] {
            py::gil_scoped_acquire gil;
            if (PyErr_CheckSignals() == 0) return false;
            interrupt = nb::borrow(nb::python_error().value());
            return true;
        };
        std::string body;
        try {
            py::gil_scoped_release nogil;
            body = net::http_get(url, opts).body;
        } catch (const net::HttpError& e) {
            if (interrupt.is_valid()) py::raise_object(interrupt);
            raise_http_error(e, url);
        }
        live::Json j;
        {
            py::gil_scoped_release nogil;
            j = live::parse_answer(body);
        }
        return py::json_to_py(j);
    }, nb::arg("camera_serial"), nb::arg("timeout") = 10.0,
       "The decoded JSON answer of the device-info service for one serial.");
}
