// The platform layer's Python face shared by its modules (platform.base,
// platform.linux) and by the live source: the base classes that Python
// backends and handles derive from, and the opaque codec context that a
// backend's detect_fourcc receives.
#pragma once
#include <cerrno>
#include <string>
#include <system_error>

#include "common/common.hpp"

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

}  // namespace nyro::py::platform
