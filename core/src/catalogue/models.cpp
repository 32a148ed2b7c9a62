// The catalogue's camera models as data.
#include "nyro/catalogue/models.hpp"

namespace nyro::catalogue {

namespace {

using controls::EnumEntry;
using controls::Value;

// The raw frame geometries that the arden driver lists, in table order, with
// the processing chain's verdict on each (stored data: the supported ones are
// exactly those whose eye is 16:9).
struct Geometry {
    // Size of the whole raw frame in pixels. A stereo frame holds two eyes side by side, so
    // 2560x720 gives each eye 1280x720, while a mono frame is one eye as it stands.
    int64_t width, height;
    bool stereo;
    // Follows from the eye's shape: 1280x480 stereo leaves 640x480 per eye, which is 4:3, so it is
    // false; 1280x360 leaves 640x360, so it is true.
    bool is_supported;
};

// arden_modes() walks these rows from first to last, so moving a row moves its modes in the
// resulting list.
constexpr Geometry kArdenGeometries[] = {
    {1280, 720, false, true},  {640, 480, false, false}, {640, 360, false, true},
    {1280, 712, false, false}, {640, 472, false, false}, {640, 352, false, false},
    {2560, 720, true, true},   {1280, 480, true, false}, {1280, 360, true, true},
};

constexpr double kArdenRates[] = {30, 25, 20, 15, 10, 7.5, 5};

// Uncompressed frames fit the USB link up to this many pixels per second.
constexpr double kYuyvPixelRate = 11'520'000;

// Exactly one mode of the arden list satisfies this. Comparing fps with == is sound because the
// value comes straight from the literal 30 in kArdenRates, not from arithmetic.
bool is_arden_default(const Geometry& g, double fps, const std::string& fourcc) {
    return fourcc == "MJPG" && g.width == 1280 && g.height == 360 && g.stereo && fps == 30;
}

// Builds the part that every control has. Numbers go in as integers even for the boolean control,
// which uses 0 and 1. Unit, companion and enum entries keep CameraControl's own defaults until one
// of the with_ helpers below sets them.
CameraControl row(std::string name, std::string label, std::string kind, std::string value_type, int64_t def,
                  int64_t min, int64_t max, int64_t step) {
    CameraControl c;
    c.name = std::move(name);
    c.label = std::move(label);
    c.kind = std::move(kind);
    c.value_type = std::move(value_type);
    c.default_value = Value(def);
    c.min = Value(min);
    c.max = Value(max);
    c.step = Value(step);
    return c;
}

CameraControl with_unit(CameraControl c, std::string unit) {
    c.unit = std::move(unit);
    return c;
}

// The companion is the name of another control in the same list. A control that never passes
// through here keeps CameraControl's own value for updatable_by_auto, not the default argument
// given here.
CameraControl with_companion(CameraControl c, std::string companion, bool updatable_by_auto = true) {
    c.auto_companion = std::move(companion);
    c.updatable_by_auto = updatable_by_auto;
    return c;
}

// The entries are taken by value so that their labels can be moved out; their order becomes the
// order of enum_values.
CameraControl with_enum(CameraControl c, std::vector<std::pair<int64_t, std::string>> entries) {
    for (auto& [v, label] : entries) c.enum_values.push_back(EnumEntry{Value(v), std::move(label)});
    return c;
}

// The order of both lists fixes the order of the generated SKUs, with the lens varying fastest.
const std::vector<std::string> kArdenBaselines = {"ULTRA-SHORT", "SHORT", "REGULAR", "LONG"};
const std::vector<std::string> kArdenLenses = {"NARROW",  "REGULAR",       "WIDE",    "ULTRA-WIDE",
                                               "FISHEYE", "ULTRA-FISHEYE", "PANOPTIC"};

}  // namespace

// --- arden ---------------------------------------------------------------------

std::vector<CaptureMode> arden_modes() {
    // Ordered by format, then geometry, then rate. MJPG keeps all 9 x 7 = 63 combinations and YUYV
    // keeps the 45 that fit the pixel rate, so the list has 108 modes.
    std::vector<CaptureMode> out;
    for (const char* fourcc : {"MJPG", "YUYV"}) {
        const bool raw = std::string(fourcc) == "YUYV";
        for (const Geometry& g : kArdenGeometries) {
            for (double fps : kArdenRates) {
                // A mode exactly at the limit stays: 1280x360 at 25 is 11,520,000 pixels per
                // second and is kept, while at 30 it is 13,824,000 and is skipped.
                if (raw && double(g.width * g.height) * fps > kYuyvPixelRate) continue;
                out.push_back(CaptureMode::make(g.width, g.height, fps, fourcc, g.stereo,
                                                is_arden_default(g, fps, fourcc), g.is_supported));
            }
        }
    }
    return out;
}

// The names tie rows together: each companion must match the name of another row here, and
// windows_row() looks for "exposure" and "power_line_frequency" by text. Renaming a row means
// changing those places too.
std::vector<CameraControl> arden_controls() {
    return {
        with_enum(row("auto_exposure", "Auto exposure", "enum", "int", 3, 0, 3, 1),
                  {{1, "Manual"}, {3, "Aperture Priority"}}),
        with_companion(with_unit(row("exposure", "Exposure", "number", "int", 312, 1, 80000, 1), "100us"),
                       "auto_exposure"),
        with_companion(row("gain", "Gain", "number", "int", 32, 0, 130, 1), "auto_exposure"),
        row("brightness", "Brightness", "number", "int", 0, -64, 64, 1),
        row("contrast", "Contrast", "number", "int", 34, 0, 64, 1),
        row("saturation", "Saturation", "number", "int", 62, 0, 78, 1),
        row("hue", "Hue", "number", "int", 0, -2000, 2000, 1),
        row("gamma", "Gamma", "number", "int", 150, 100, 300, 1),
        row("sharpness", "Sharpness", "number", "int", 4, 1, 7, 1),
        row("white_balance_auto", "Auto white balance", "boolean", "bool", 1, 0, 1, 1),
        with_companion(with_unit(row("white_balance", "White balance (K)", "number", "int", 4600, 2800, 6500, 1), "K"),
                       "white_balance_auto", false),
        with_enum(row("power_line_frequency", "Power-line frequency", "enum", "int", 1, 0, 2, 1),
                  {{0, "Disabled"}, {1, "50 Hz"}, {2, "60 Hz"}}),
        row("backlight_compensation", "Backlight compensation", "number", "int", 0, 0, 1, 1),
    };
}

const std::vector<std::string>& arden_lines() {
    static const std::vector<std::string> lines = {"STEREO-CAMERA", "STEREO-CAMERA-MODULE"};
    return lines;
}

// Yields one SKU for each line, baseline and lens: the two arden lines give 2 x 4 x 7 = 56, the
// first being STEREO-CAMERA-ARDEN-ULTRA-SHORT-BASELINE-NARROW-LENSES-V21.
std::vector<std::string> build_arden_skus(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines)
        for (const auto& baseline : kArdenBaselines)
            for (const auto& lens : kArdenLenses)
                out.push_back(line + "-ARDEN-" + baseline + "-BASELINE-" + lens + "-LENSES-V21");
    return out;
}

// Gives one of three answers for a V4L2 row: leave it out, use the returned replacement, or keep
// the row unchanged.
WindowsRow windows_row(const CameraControl& row) {
    // DirectShow has no power-line-frequency property: offer no dead control.
    if (row.name == "power_line_frequency") return WindowsDrop{};
    // DirectShow counts exposure in log2 seconds: 2^-5 s is the V4L2 default of 312 x 100 us.
    if (row.name == "exposure") {
        // Starting from a copy keeps the name, label and auto_exposure companion; only the range,
        // step, default and unit are restated.
        CameraControl c = row;
        // The bounds follow the V4L2 range of 1 to 80000 x 100 us: 2^-13 s is about 122 us, the
        // nearest whole power to 100 us, and 2^3 s is exactly 8 s.
        c.min = Value(int64_t(-13));
        c.max = Value(int64_t(3));
        c.step = Value(int64_t(1));
        c.default_value = Value(int64_t(-5));
        c.unit = "log2(s)";
        return c;
    }
    return WindowsKeep{};
}

// Keeps the input order. A WindowsDrop matches neither branch and so adds nothing, which turns the
// 13 arden controls into 12.
std::vector<CameraControl> build_windows_controls(const std::vector<CameraControl>& controls) {
    std::vector<CameraControl> out;
    for (const auto& c : controls) {
        WindowsRow r = windows_row(c);
        if (std::holds_alternative<WindowsKeep>(r)) out.push_back(c);
        else if (auto* w = std::get_if<CameraControl>(&r)) out.push_back(std::move(*w));
    }
    return out;
}

// --- derived models ------------------------------------------------------------

const std::vector<std::string>& brisk_lenses() {
    static const std::vector<std::string> v = {"REGULAR", "WIDE", "ULTRA-WIDE", "FISHEYE"};
    return v;
}

const std::vector<std::string>& brisk_mounts() {
    static const std::vector<std::string> v = {"NO-MOUNT", "SIDE-MOUNTS"};
    return v;
}

const std::vector<std::string>& corvid_lenses() {
    static const std::vector<std::string> v = {"REGULAR", "WIDE", "ULTRA-WIDE", "FISHEYE", "ULTRA-FISHEYE"};
    return v;
}

// Only the module comes with a choice of mount, so the list is 4 camera SKUs followed by 4 x 2 = 8
// module SKUs.
std::vector<std::string> build_brisk_skus() {
    std::vector<std::string> out;
    for (const auto& lens : brisk_lenses()) out.push_back("STEREO-CAMERA-BRISK-" + lens + "-LENSES-V21");
    for (const auto& lens : brisk_lenses())
        for (const auto& mount : brisk_mounts())
            out.push_back("STEREO-CAMERA-MODULE-BRISK-" + lens + "-LENSES-" + mount + "-V21");
    return out;
}

std::vector<std::string> build_corvid_skus() {
    std::vector<std::string> out;
    for (const auto& lens : corvid_lenses()) out.push_back("STEREO-CAMERA-CORVID-" + lens + "-LENSES-V21");
    for (const auto& lens : corvid_lenses()) out.push_back("STEREO-CAMERA-MODULE-CORVID-" + lens + "-LENSES-V21");
    return out;
}

// Clears the stereo flag on a copy and leaves everything else as it was, including the frame size,
// the default mark and the support verdict.
std::vector<CaptureMode> one_eye_modes(const std::vector<CaptureMode>& modes) {
    std::vector<CaptureMode> out = modes;
    for (auto& m : out) m.stereo = false;
    return out;
}

// --- the sheets ------------------------------------------------------------------

const SheetPtr& nyro_arden() {
    // The lambda runs once, on the first call, and the language makes concurrent first calls wait
    // for it. The control list is made first because the Windows list is derived from it.
    static const SheetPtr sheet = [] {
        ControlList controls = make_controls(arden_controls());
        return std::make_shared<const HardwareSheet>(make_modes(arden_modes()), controls,
                                                     make_controls(build_windows_controls(*controls)),
                                                     make_skus(build_arden_skus(arden_lines())));
    }();
    return sheet;
}

// Only the SKUs are brisk's own; modes and controls come from the arden sheet, so a change to the
// arden tables reaches this model as well.
const SheetPtr& nyro_brisk() {
    static const SheetPtr sheet = std::make_shared<const HardwareSheet>(
        nyro_arden()->modes, nyro_arden()->controls, nyro_arden()->windows_controls, make_skus(build_brisk_skus()));
    return sheet;
}

const SheetPtr& nyro_corvid() {
    static const SheetPtr sheet = std::make_shared<const HardwareSheet>(
        nyro_arden()->modes, nyro_arden()->controls, nyro_arden()->windows_controls, make_skus(build_corvid_skus()));
    return sheet;
}

const SheetPtr& nyro_solo() {
    static const SheetPtr sheet = std::make_shared<const HardwareSheet>(
        make_modes(one_eye_modes(*nyro_arden()->modes)), nyro_arden()->controls, nyro_arden()->windows_controls,
        make_skus({kSoloSku}));
    return sheet;
}

// Builds on nyro_solo(), which builds on nyro_arden(). These first-call dependencies must stay
// free of cycles, since a static whose initializer re-enters itself is undefined behaviour.
const SheetPtr& nyro_solo_lite() {
    static const SheetPtr sheet = std::make_shared<const HardwareSheet>(
        nyro_solo()->modes, nyro_solo()->controls, nyro_solo()->windows_controls, make_skus({kSoloLiteSku}));
    return sheet;
}

}  // namespace nyro::catalogue
