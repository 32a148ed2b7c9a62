// V4L2 on Linux: the capability query, camera enumeration over /dev and sysfs,
// the camera-control handle and the capture arguments of FFmpeg's v4l2 input.
//
// The device roots are arguments, so a caller (the Python backend reads them
// from settings at every call) can point the enumeration at another tree.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nyro::live {

// --- request numbers ------------------------------------------------------------------
inline constexpr uint32_t kIocNone = 0;
inline constexpr uint32_t kIocWrite = 1;
inline constexpr uint32_t kIocRead = 2;
inline constexpr uint32_t kSizeQuerycap = 104;
inline constexpr uint32_t kSizeControl = 8;
inline constexpr uint32_t kCapVideoCapture = 0x00000001;

// The kernel's _IOC(): nothing is masked.
constexpr uint64_t ioc(uint64_t direction, char type, uint64_t nr, uint64_t size) {
    return (direction << 30) | (size << 16) | (uint64_t(uint8_t(type)) << 8) | nr;
}
inline constexpr uint64_t kVidiocQuerycap = ioc(kIocRead, 'V', 0, kSizeQuerycap);
inline constexpr uint64_t kVidiocGCtrl = ioc(kIocRead | kIocWrite, 'V', 27, kSizeControl);
inline constexpr uint64_t kVidiocSCtrl = ioc(kIocRead | kIocWrite, 'V', 28, kSizeControl);
static_assert(kVidiocQuerycap == 0x80685600 && kVidiocGCtrl == 0xC008561B && kVidiocSCtrl == 0xC008561C);

// Canonical control name -> V4L2 control id, in table order.
const std::vector<std::pair<std::string, uint32_t>>& canonical_control_ids();
std::optional<uint32_t> control_id(std::string_view name);

// --- capability query -------------------------------------------------------------------
struct Capability {
    std::string driver;
    std::string card;
    uint32_t caps = 0;  // the node's own capabilities when reported, else the device's
};
// Decodes a filled 104-byte capability record.
Capability parse_capability(const uint8_t* rec);
// VIDIOC_QUERYCAP on an open descriptor; std::system_error on failure.
Capability querycap(int fd);

// --- enumeration ----------------------------------------------------------------------------
struct VideoDevice {
    std::string os_id;
    std::string name;
    std::string serial;
};

// (product name, serial) for a supported camera's USB product string, else none.
// A supported camera names itself "NYRO <model>", optionally followed by
// " SN:<serial>"; without that field the serial is empty.
std::optional<std::pair<std::string, std::string>> parse_nyro_iproduct(std::string_view product);

// The USB product string of the device behind a video node, or none (no USB
// device within eight directories, no readable product file, text that is not
// UTF-8).
std::optional<std::string> read_usb_iproduct(const std::string& dev_path, const std::string& sys_root = "/sys");

// The supported cameras among <dev_root>/video*, in plain text order of path.
std::vector<VideoDevice> list_cameras(const std::string& dev_root = "/dev", const std::string& sys_root = "/sys");

// --- camera controls ------------------------------------------------------------------------
// A control value as the device takes it: truncated toward zero; a value that is
// not finite or leaves the signed 32-bit range is refused (ValueError for NaN,
// OverflowError otherwise), so nothing undefined reaches the ioctl.
int32_t control_value(double v);

// A second handle on a video node for reading and writing controls by canonical
// name. The descriptor is guarded: close waits for calls in progress, and calls
// after close fail with the closed-descriptor error instead of reaching a
// number the process may have reused.
class ControlHandle {
public:
    // Opens read-write, blocking, close-on-exec, no controlling terminal;
    // std::system_error when the node cannot be opened.
    explicit ControlHandle(std::string os_id);
    ~ControlHandle();
    ControlHandle(const ControlHandle&) = delete;
    ControlHandle& operator=(const ControlHandle&) = delete;

    const std::string& os_id() const { return os_id_; }
    int fd() const;
    // None for a name outside the table or a failed device call.
    // ValueError on a closed handle (for a name in the table).
    std::optional<double> get(std::string_view name);
    // False for a name outside the table (checked first) or a refused call.
    bool set(std::string_view name, int32_t value);
    void close();

private:
    int checked_fd() const;  // under the lock
    std::string os_id_;
    mutable std::shared_mutex mu_;
    int fd_ = -1;
};

// --- capture arguments -------------------------------------------------------------------------
// Upper-case fourcc -> FFmpeg v4l2 input_format, keys ascending.
const std::vector<std::pair<std::string, std::string>>& fourcc_to_ffmpeg();
std::optional<std::string> ffmpeg_input_format(std::string_view fourcc);

struct CaptureArgs {
    std::string url;
    std::string format;                                         // "v4l2"
    std::vector<std::pair<std::string, std::string>> options;  // input_format, video_size, framerate
};
// `fps_text` is the rate in its shortest form ("30", "7.5"); see rate_text.
CaptureArgs capture_args(const std::string& os_id, const std::string& fourcc, int64_t width, int64_t height,
                         const std::string& fps_text);
// The fourcc of what an opened stream delivers, from FFmpeg's codec and pixel
// format names; the requested one when the stream names neither table entry.
std::string delivered_fourcc(const std::string& requested, const std::string& codec_name, const std::string& pix_fmt);
// A frame rate in its shortest form: whole rates without a decimal point.
std::string rate_text(double fps);

}  // namespace nyro::live
