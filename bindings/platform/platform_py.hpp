// The platform layer's Python face shared by its modules (platform.base,
// platform.linux) and by the live source: the base classes that Python
// backends and handles derive from, and the opaque codec context that a
// backend's detect_fourcc receives.
#pragma once
#include <cerrno>
#include <string>
#include <system_error>

#include "common/common.hpp"
#include "nyro/live/v4l2.hpp"

namespace nyro::py::platform {

inline constexpr const char* kBaseModule = "nyro_camera_sdk.platform.base";
inline constexpr const char* kLinuxModule = "nyro_camera_sdk.platform.linux";

// Base of every platform backend; it holds no state.
struct PlatformBackend {
    virtual ~PlatformBackend() = default;
};

// Base of every camera-control handle.
struct CameraControls {
    virtual ~CameraControls() = default;
};

// What an opened video stream delivers, as FFmpeg names it.
struct CodecContext {
    std::string codec_name;   // "mjpeg", "rawvideo", ...
    std::string pix_fmt;      // "yuyv422", "yuvj422p", ... or empty
    int64_t width = 0;
    int64_t height = 0;
};

// Raises the OSError (errno subclass, with the file name) of a system error.
[[noreturn]] inline void raise_os_error(const std::system_error& e, const std::string& filename) {
    errno = e.code().value();
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, filename.empty() ? nullptr : filename.c_str());
    throw nb::python_error();
}

// The Linux backend's capture arguments for a device and a capture mode (any
// object with fourcc, width, height and fps).
inline live::CaptureArgs native_av_open_args(const std::string& os_id, nb::handle mode) {
    std::string fourcc = nb::cast<std::string>(mode.attr("fourcc"));
    int64_t w = nb::cast<int64_t>(mode.attr("width"));
    int64_t h = nb::cast<int64_t>(mode.attr("height"));
    nb::object fps = mode.attr("fps");
    std::string rate = PyLong_Check(fps.ptr()) ? py_str(fps) : live::rate_text(py_float(fps));
    return live::capture_args(os_id, fourcc, w, h, rate);
}

}  // namespace nyro::py::platform
