/*
 * Models a camera product as a sheet of capture modes, controls and SKUs, and finds the sheet for
 * a given SKU. The lists are built once by the make_ helpers and then held through shared pointers
 * to const, and the sheet's constructor replaces a missing list by an empty one so that later code
 * can dereference them freely. Look-up starts in spec_by_sku, which walks the fixed registry and
 * asks each sheet whether it claims the SKU. From a sheet, callers pick a mode by default flag or
 * slug, and controls by platform.
 */
#include "nyro/catalogue/hardware_sheet.hpp"

#include <charconv>
#include <cmath>

#include "nyro/catalogue/models.hpp"
#include "nyro/common/errors.hpp"
#include "nyro/common/format.hpp"

namespace nyro::catalogue {

// --- CaptureMode -------------------------------------------------------------------

namespace {

// The rate in the general format with six significant digits ("30", "7.5",
// "1e+06"), independent of the process locale.
std::string rate_text(double fps) {
    // NaN is answered early because to_chars may write it with a sign.
    if (std::isnan(fps)) return "nan";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, fps, std::chars_format::general, 6);
    // to_chars adds no terminating zero, so the text is taken from the range it reports. Six
    // digits turn 59.94006 into "59.9401", so rates that differ only beyond that share a text.
    return std::string(buf, end);
}

}  // namespace

CaptureMode CaptureMode::make(int64_t width, int64_t height, double fps, std::string fourcc, bool stereo,
                              bool is_default, bool is_supported) {
    CaptureMode m;
    m.width = width;
    m.height = height;
    m.fps = fps;
    // Infinity equals its own floor, so the finite test is what keeps it from counting as whole.
    // 30.0 gives true and 29.97 gives false.
    m.whole_fps = std::isfinite(fps) && fps == std::floor(fps);
    m.fourcc = std::move(fourcc);
    m.stereo = stereo;
    m.is_default = is_default;
    m.is_supported = is_supported;
    return m;
}

// A stereo frame holds both eyes side by side, so a width of 2560 gives 1280 per eye; a mono frame
// is used whole.
int64_t CaptureMode::eye_w() const {
    if (!stereo) return width;
    // Floor division, as for a negative width too.
    int64_t q = width / 2;
    // C++ division rounds towards zero, so an odd negative width needs one more step down: -3 / 2
    // is -1, corrected to -2.
    if (width % 2 != 0 && width < 0) --q;
    return q;
}

// The width is per eye, so a stereo mode 2560 wide starts with "1280x". The suffix keeps it apart
// from a mono mode of that size. mode_index compares against this exact text.
std::string CaptureMode::slug() const {
    std::string s = std::to_string(eye_w()) + "x" + std::to_string(eye_h()) + "@" + rate_text(fps) + "/" + fourcc;
    if (stereo) s += "/stereo";
    return s;
}

// whole_fps is left out because make derives it from fps. A mode whose fps is NaN is not equal
// even to itself.
bool CaptureMode::operator==(const CaptureMode& o) const {
    return width == o.width && height == o.height && fps == o.fps && fourcc == o.fourcc && stereo == o.stereo &&
           is_default == o.is_default && is_supported == o.is_supported;
}

// --- CameraControl ---------------------------------------------------------------------

CameraControl::~CameraControl() = default;

bool CameraControl::operator==(const CameraControl& o) const {
    return controls::Spec::operator==(o) && controls::values_equal(current_value, o.current_value) &&
           auto_companion == o.auto_companion && updatable_by_auto == o.updatable_by_auto && writable == o.writable;
}

// Returns a changed copy and leaves this control as it was. The value is stored without a check
// against the control's spec.
CameraControl CameraControl::with_value(controls::Value v) const {
    CameraControl c = *this;
    c.current_value = std::move(v);
    return c;
}

// --- HardwareSheet -------------------------------------------------------------------------

ModeList make_modes(std::vector<CaptureMode> v) { return std::make_shared<const std::vector<CaptureMode>>(std::move(v)); }
ControlList make_controls(std::vector<CameraControl> v) {
    return std::make_shared<const std::vector<CameraControl>>(std::move(v));
}
SkuList make_skus(std::vector<std::string> v) { return std::make_shared<const std::vector<std::string>>(std::move(v)); }

// Chosen at compile time; every target other than Windows and Apple reports "linux". The Windows
// name must match the one tested in uses_windows_controls.
std::string_view host_platform() {
#if defined(_WIN32)
    return "win32";
#elif defined(__APPLE__)
    return "darwin";
#else
    return "linux";
#endif
}

HardwareSheet::HardwareSheet(ModeList m, ControlList c, ControlList w, SkuList s)
    : modes(m ? std::move(m) : make_modes({})),
      controls(c ? std::move(c) : make_controls({})),
      windows_controls(w ? std::move(w) : make_controls({})),
      skus(s ? std::move(s) : make_skus({})) {}

bool HardwareSheet::uses_windows_controls(std::string_view platform) const {
    return platform == "win32" && !windows_controls->empty();
}

// A sheet without Windows controls falls back to the common list, even on Windows. The reference
// points into the sheet's list and is valid only while that list lives.
const std::vector<CameraControl>& HardwareSheet::platform_controls(std::string_view platform) const {
    return uses_windows_controls(platform) ? *windows_controls : *controls;
}

std::string HardwareSheet::first_skus_text() const {
    if (skus->empty()) return "()";
    return tuple_text({skus->front()});
}

// Scans the whole list instead of stopping at the first default, so that two or more are caught
// and the error can give the count. None at all is an error too.
std::size_t HardwareSheet::default_mode_index() const {
    std::size_t count = 0, found = 0;
    for (std::size_t i = 0; i < modes->size(); ++i) {
        if ((*modes)[i].is_default) {
            if (count == 0) found = i;
            ++count;
        }
    }
    if (count != 1)
        throw RuntimeError("HardwareSheet must have exactly one default mode; found " + std::to_string(count) +
                           " (skus=" + first_skus_text() + "\u2026)");
    return found;
}

// The first match wins if slugs repeat. Slugs already tried are kept so that a failed look-up can
// list every available one.
std::size_t HardwareSheet::mode_index(std::string_view slug) const {
    std::vector<std::string> slugs;
    slugs.reserve(modes->size());
    for (std::size_t i = 0; i < modes->size(); ++i) {
        std::string s = (*modes)[i].slug();
        if (s == slug) return i;
        slugs.push_back(std::move(s));
    }
    std::string listed = "[";
    for (std::size_t i = 0; i < slugs.size(); ++i) {
        if (i) listed += ", ";
        listed += quote(slugs[i]);
    }
    listed += "]";
    throw KeyError("no mode " + quote(slug) + " in spec " + first_skus_text() + "; available slugs: " + listed);
}

bool HardwareSheet::claims(std::string_view sku) const {
    for (const auto& s : *skus)
        if (s == sku) return true;
    return false;
}

// --- look-up -----------------------------------------------------------------------------------

std::optional<std::size_t> find_sheet(std::string_view sku, const std::vector<const HardwareSheet*>& registry) {
    // An empty SKU never matches, even if a sheet lists an empty string.
    if (sku.empty()) return std::nullopt;
    for (std::size_t i = 0; i < registry.size(); ++i)
        if (registry[i] && registry[i]->claims(sku)) return i;
    return std::nullopt;
}

// Built on the first call and kept for the life of the program. Order matters: if two sheets
// claimed the same SKU, find_sheet would return the earlier one.
const std::vector<SheetPtr>& registry() {
    static const std::vector<SheetPtr> sheets = {nyro_arden(), nyro_brisk(), nyro_corvid(), nyro_solo(),
                                                 nyro_solo_lite()};
    return sheets;
}

// The raw pointers are in registry order, so the index from find_sheet can be used on reg
// directly. An unknown SKU gives a null pointer, not an exception, so callers must test the
// result.
SheetPtr spec_by_sku(std::string_view sku) {
    const auto& reg = registry();
    std::vector<const HardwareSheet*> ptrs;
    ptrs.reserve(reg.size());
    for (const auto& s : reg) ptrs.push_back(s.get());
    auto i = find_sheet(sku, ptrs);
    return i ? reg[*i] : nullptr;
}

}  // namespace nyro::catalogue
