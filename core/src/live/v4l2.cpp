/*
 * Finds cameras whose USB product text has the expected form, reads and writes their controls
 * through V4L2 ioctls, and builds the arguments for capturing from one with FFmpeg. Listing opens
 * each video node, checks its capabilities, then climbs sysfs to the USB product text and parses
 * it. A ControlHandle keeps one descriptor behind a shared lock, so gets and sets may overlap
 * while close waits for them. Ioctl records are handled as raw little-endian bytes.
 */
#include "nyro/live/v4l2.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "nyro/common/errors.hpp"
#include "nyro/common/format.hpp"
#include "nyro/live/text.hpp"

namespace fs = std::filesystem;

namespace nyro::live {

const std::vector<std::pair<std::string, uint32_t>>& canonical_control_ids() {
    static const std::vector<std::pair<std::string, uint32_t>> table = {
        {"brightness", 0x00980900},
        {"contrast", 0x00980901},
        {"saturation", 0x00980902},
        {"hue", 0x00980903},
        {"gain", 0x00980913},
        {"auto_exposure", 0x009A0901},
        {"exposure", 0x009A0902},
        {"gamma", 0x00980910},
        {"white_balance_auto", 0x0098090C},
        {"white_balance", 0x0098091A},
        {"power_line_frequency", 0x00980918},
        {"sharpness", 0x0098091B},
        {"backlight_compensation", 0x0098091C},
    };
    return table;
}

// An unknown name gives an empty result, which ControlHandle turns into a failed get or set
// without touching the device.
std::optional<uint32_t> control_id(std::string_view name) {
    for (const auto& [n, id] : canonical_control_ids())
        if (n == name) return id;
    return std::nullopt;
}

// --- capability ------------------------------------------------------------------------------

namespace {

uint32_t le32(const uint8_t* p) {
    // The bytes 01 00 00 04 give 0x04000001. Each byte is widened before its shift so that the top
    // one cannot overflow a signed int.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A NUL-padded ASCII field: trailing NULs removed, non-ASCII bytes as U+FFFD.
std::string ascii_field(const uint8_t* p, std::size_t n) {
    while (n > 0 && p[n - 1] == 0) --n;
    std::string out;
    // NULs inside the field are kept. Each replaced byte becomes three, so the result can be
    // longer than n.
    for (std::size_t i = 0; i < n; ++i) {
        if (p[i] < 0x80) out += char(p[i]);
        else out += "\xEF\xBF\xBD";
    }
    return out;
}

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::string strip(std::string s) {
    auto ws = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F); };
    std::size_t b = 0, e = s.size();
    while (b < e && ws(s[b])) ++b;
    while (e > b && ws(s[e - 1])) --e;
    return s.substr(b, e - b);
}

}  // namespace

// rec must hold at least 92 bytes, as the last field read starts at 88.
Capability parse_capability(const uint8_t* rec) {
    Capability c;
    c.driver = ascii_field(rec, 16);
    c.card = ascii_field(rec + 16, 32);
    uint32_t capabilities = le32(rec + 84);
    uint32_t device_caps = le32(rec + 88);
    // The device_caps field describes this node, capabilities the whole device. Preferring the
    // first keeps a camera's non-capture nodes from passing the capture test in list_cameras.
    c.caps = device_caps != 0 ? device_caps : capabilities;
    return c;
}

Capability querycap(int fd) {
    // Zeroed so that a device_caps field the driver leaves unset reads as 0 and selects the
    // fallback.
    uint8_t rec[kSizeQuerycap] = {};
    if (::ioctl(fd, kVidiocQuerycap, rec) < 0) throw_errno("VIDIOC_QUERYCAP");
    return parse_capability(rec);
}

// --- enumeration -----------------------------------------------------------------------------

std::optional<std::pair<std::string, std::string>> parse_nyro_iproduct(std::string_view product) {
    std::string text = strip(std::string(product));
    // "NYRO Cam SN:42" is split at the last " SN:" into "NYRO Cam" and "42". Without that mark the
    // serial stays empty. "NYRO SN:7" leaves just "NYRO" as the name and is refused below.
    if (text.size() < 5 || text.compare(0, 5, "NYRO ") != 0) return std::nullopt;
    std::string name = text, serial;
    auto at = text.rfind(" SN:");
    if (at != std::string::npos) {
        name = strip(text.substr(0, at));
        serial = strip(text.substr(at + 4));
    }
    if (name.size() <= 5) return std::nullopt;  // "NYRO" and nothing else
    return std::make_pair(name, serial);
}

std::optional<std::string> read_usb_iproduct(const std::string& dev_path, const std::string& sys_root) {
    std::error_code ec;
    std::string name = fs::path(dev_path).filename().string();
    fs::path base = fs::path(sys_root) / "class" / "video4linux" / name / "device";
    if (!fs::exists(base, ec) || ec) return std::nullopt;
    fs::path real = base;
    if (fs::is_symlink(base, ec)) {
        // Resolved first because parent_path works on the text alone: climbing from the link would
        // lead through the class directory and not up the device tree.
        real = fs::canonical(base, ec);
        if (ec) return std::nullopt;
    }
    // The video interface lies below its USB device, so the search climbs at most eight levels to
    // the first directory with an idVendor file. If that one has no product file the search ends,
    // since going on could reach a hub and return its name.
    for (int i = 0; i < 8; ++i) {
        if (fs::is_regular_file(real / "idVendor", ec)) {
            fs::path product = real / "product";
            if (!fs::is_regular_file(product, ec)) return std::nullopt;
            std::ifstream in(product, std::ios::binary);
            if (!in) return std::nullopt;
            std::ostringstream ss;
            ss << in.rdbuf();
            if (in.bad()) return std::nullopt;
            std::string text = ss.str();
            // A product text that is not UTF-8 is a foreign device: skipped like an unreadable one.
            if (!valid_utf8(text)) return std::nullopt;
            return strip(std::move(text));
        }
        fs::path parent = real.parent_path();
        if (parent == real) return std::nullopt;
        real = parent;
    }
    return std::nullopt;
}

std::vector<VideoDevice> list_cameras(const std::string& dev_root, const std::string& sys_root) {
    std::vector<std::string> paths;
    std::error_code ec;
    for (fs::directory_iterator it(dev_root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.rfind("video", 0) == 0) paths.push_back((fs::path(dev_root) / name).string());
    }
    // Directory order is unspecified, so sorting makes the result stable. The order is by text:
    // video10 comes before video2.
    std::sort(paths.begin(), paths.end());

    std::vector<VideoDevice> out;
    for (const auto& path : paths) {
        int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        // A node that cannot be opened or queried is skipped, so one busy or forbidden device does
        // not spoil the list.
        if (fd < 0) continue;
        Capability cap;
        try {
            cap = querycap(fd);
        } catch (const std::system_error&) {
            ::close(fd);
            continue;
        }
        ::close(fd);
        if ((cap.caps & kCapVideoCapture) == 0) continue;
        auto product = read_usb_iproduct(path, sys_root);
        if (!product) continue;
        auto parsed = parse_nyro_iproduct(*product);
        if (!parsed) continue;
        out.push_back(VideoDevice{path, parsed->first, parsed->second});
    }
    return out;
}

// --- controls --------------------------------------------------------------------------------

int32_t control_value(double v) {
    // NaN compares false with everything and would slip through the range test below into an
    // undefined cast.
    if (std::isnan(v)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(v)) throw OverflowError("cannot convert float infinity to integer");
    // Fractions are cut toward zero before the range test: -3.7 becomes -3, and 2147483647.9 is
    // still accepted while 2147483648 is not.
    double t = std::trunc(v);
    if (t < double(INT32_MIN) || t > double(INT32_MAX))
        throw OverflowError("control value " + repr_float(v) + " does not fit a signed 32-bit integer");
    return int32_t(t);
}

ControlHandle::ControlHandle(std::string os_id) : os_id_(std::move(os_id)) {
    fd_ = ::open(os_id_.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), os_id_);
}

ControlHandle::~ControlHandle() { close(); }

int ControlHandle::fd() const {
    std::shared_lock lk(mu_);
    // The lock covers this read only; the number returned is good until close runs.
    return fd_;
}

// The caller must hold mu_. A closed handle throws here, whereas a request refused by the driver
// is only a failed result in get and set.
int ControlHandle::checked_fd() const {
    if (fd_ < 0) throw ValueError("file descriptor cannot be a negative integer (" + std::to_string(fd_) + ")");
    return fd_;
}

namespace {
struct ControlRecord {
    uint8_t bytes[kSizeControl];
};
// Puts the id in bytes 0 to 3 and the value in bytes 4 to 7, low byte first. The value -2 is
// stored as FE FF FF FF, and get's cast back to int32_t restores the sign.
ControlRecord control_record(uint32_t id, int32_t value) {
    ControlRecord r{};
    uint32_t v = uint32_t(value);
    for (int i = 0; i < 4; ++i) {
        r.bytes[i] = uint8_t(id >> (8 * i));
        r.bytes[4 + i] = uint8_t(v >> (8 * i));
    }
    return r;
}
}  // namespace

std::optional<double> ControlHandle::get(std::string_view name) {
    auto id = control_id(name);
    if (!id) return std::nullopt;
    ControlRecord r = control_record(*id, 0);
    // Held through the ioctl so that close cannot free the descriptor number, which the system
    // might then give to another file, in mid-call.
    std::shared_lock lk(mu_);
    if (::ioctl(checked_fd(), kVidiocGCtrl, r.bytes) < 0) return std::nullopt;
    return double(int32_t(le32(r.bytes + 4)));
}

bool ControlHandle::set(std::string_view name, int32_t value) {
    auto id = control_id(name);
    if (!id) return false;
    ControlRecord r = control_record(*id, value);
    std::shared_lock lk(mu_);
    return ::ioctl(checked_fd(), kVidiocSCtrl, r.bytes) == 0;
}

void ControlHandle::close() {
    std::unique_lock lk(mu_);
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the handle closed, so a second close, such as the destructor's, does nothing.
        fd_ = -1;
    }
}

// --- capture arguments -------------------------------------------------------------------------

const std::vector<std::pair<std::string, std::string>>& fourcc_to_ffmpeg() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"MJPG", "mjpeg"},
        {"YUYV", "yuyv422"},
    };
    return table;
}

std::optional<std::string> ffmpeg_input_format(std::string_view fourcc) {
    std::string up(fourcc);
    // Makes the lookup ignore case, so "mjpg" finds "mjpeg". The cast matters because toupper is
    // undefined for negative char values.
    for (auto& c : up) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (const auto& [k, v] : fourcc_to_ffmpeg())
        if (k == up) return v;
    return std::nullopt;
}

// Derives the format from what the opened stream reports, as a device may deliver something other
// than was asked for. Raw video in yuyv422 gives YUYV; a codec or pixel format not known here
// falls back to the request.
std::string delivered_fourcc(const std::string& requested, const std::string& codec_name, const std::string& pix_fmt) {
    if (codec_name == "mjpeg") return "MJPG";
    if (codec_name == "rawvideo") {
        for (const auto& [k, v] : fourcc_to_ffmpeg())
            if (v == pix_fmt) return k;
    }
    return requested;
}

std::string rate_text(double fps) {
    // The bound is 2 to the power 53, below which whole doubles are exact and fit int64_t. 30.0 is
    // written as "30", while 29.97 goes to repr_float.
    if (std::isfinite(fps) && fps == std::trunc(fps) && std::fabs(fps) < 9.007199254740992e15)
        return std::to_string(int64_t(fps));
    return repr_float(fps);
}

CaptureArgs capture_args(const std::string& os_id, const std::string& fourcc, int64_t width, int64_t height,
                         const std::string& fps_text) {
    auto fmt = ffmpeg_input_format(fourcc);
    if (!fmt) {
        std::string keys = "[";
        const auto& table = fourcc_to_ffmpeg();
        for (std::size_t i = 0; i < table.size(); ++i) keys += (i ? ", " : "") + quote(table[i].first);
        keys += "]";
        throw ValueError("unsupported fourcc " + quote(fourcc) + "; supported: " + keys);
    }
    CaptureArgs a;
    a.url = os_id;
    a.format = "v4l2";
    // A width of 640 and a height of 480 become "640x480", the form FFmpeg expects for video_size.
    a.options = {{"input_format", *fmt},
                 {"video_size", std::to_string(width) + "x" + std::to_string(height)},
                 {"framerate", fps_text}};
    return a;
}

}  // namespace nyro::live
