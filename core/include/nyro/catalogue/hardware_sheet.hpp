// The camera catalogue's records: capture modes, camera controls and the
// hardware sheet of one camera model, with the look-ups that callers use
// (default mode, mode by slug, the control table of the host platform, the
// sheet of a SKU). Everything here is immutable data and pure functions.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nyro/controls/controls.hpp"

namespace nyro::catalogue {

// One capture configuration: the raw frame the driver delivers (for a stereo
// mode both eyes side by side), its rate and pixel format.
struct CaptureMode {
    int64_t width = 0;
    int64_t height = 0;
    double fps = 0.0;
    // The rate was given as a whole number and is shown as one (30, not 30.0).
    bool whole_fps = false;
    std::string fourcc;
    bool stereo = false;
    bool is_default = false;
    bool is_supported = true;

    // A mode whose whole rates are kept whole: the form the tables use.
    static CaptureMode make(int64_t width, int64_t height, double fps, std::string fourcc, bool stereo,
                            bool is_default = false, bool is_supported = true);

    bool mono() const { return !stereo; }
    int64_t eye_w() const;
    int64_t eye_h() const { return height; }
    // "<eye_w>x<eye_h>@<fps as %g>/<fourcc>" plus "/stereo" for a stereo mode.
    std::string slug() const;

    // Field equality; a rate compares by value (30 equals 30.0).
    bool operator==(const CaptureMode& o) const;
};

// One camera control: the descriptor fields of a control plus what a camera
// adds. A table row has no current value; a runtime snapshot is a copy of the
// row with only current_value set.
struct CameraControl : controls::Spec {
    CameraControl() = default;
    CameraControl(const CameraControl&) = default;
    CameraControl& operator=(const CameraControl&) = default;
    ~CameraControl() override;

    controls::Value current_value;               // none in a table row
    std::optional<std::string> auto_companion;   // the automatic control that governs this one
    bool updatable_by_auto = true;
    bool writable = true;

    bool operator==(const CameraControl& o) const;
    // The same row with only current_value replaced.
    CameraControl with_value(controls::Value v) const;
};

using ModeList = std::shared_ptr<const std::vector<CaptureMode>>;
using ControlList = std::shared_ptr<const std::vector<CameraControl>>;
using SkuList = std::shared_ptr<const std::vector<std::string>>;

ModeList make_modes(std::vector<CaptureMode> v);
ControlList make_controls(std::vector<CameraControl> v);
SkuList make_skus(std::vector<std::string> v);

// The host platform identifier in the form Python's sys.platform gives it.
std::string_view host_platform();

// One camera model. The tables are shared, immutable sequences: models of one
// firmware class hold the very same tables.
struct HardwareSheet {
    ModeList modes;
    ControlList controls;
    ControlList windows_controls;  // empty where Windows needs no table of its own
    SkuList skus;

    HardwareSheet(ModeList modes, ControlList controls, ControlList windows_controls = nullptr,
                  SkuList skus = nullptr);

    // Whether `platform` (a sys.platform identifier) reads windows_controls.
    bool uses_windows_controls(std::string_view platform) const;
    const std::vector<CameraControl>& platform_controls(std::string_view platform = host_platform()) const;

    // Index of the one default mode; RuntimeError when there is not exactly one.
    std::size_t default_mode_index() const;
    const CaptureMode& default_mode() const { return (*modes)[default_mode_index()]; }
    // Index of the first mode with this slug; KeyError listing every slug otherwise.
    std::size_t mode_index(std::string_view slug) const;
    const CaptureMode& get_mode(std::string_view slug) const { return (*modes)[mode_index(slug)]; }

    // Whether `sku` is one of the sheet's SKUs (whole, case-sensitive text).
    bool claims(std::string_view sku) const;
    // The sheet's first SKU as a one-element tuple text ("('A-1',)"), "()" without SKUs.
    std::string first_skus_text() const;
};

using SheetPtr = std::shared_ptr<const HardwareSheet>;

// The first sheet of `registry` that claims `sku`; none for an empty SKU or
// one that no sheet claims. Linear, in registry order.
std::optional<std::size_t> find_sheet(std::string_view sku, const std::vector<const HardwareSheet*>& registry);

// The five supported models in look-up order: arden, brisk, corvid, solo, solo lite.
const std::vector<SheetPtr>& registry();
// The registry's sheet for `sku`, or null.
SheetPtr spec_by_sku(std::string_view sku);

}  // namespace nyro::catalogue
