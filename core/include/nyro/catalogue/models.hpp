// The supported camera models. The arden stereo family's tables are the data
// of its firmware class; brisk, corvid and the two one-eye models take them
// over and differ in their SKU sets (and, for the one-eye models, in the
// stereo flag of every mode). Every sheet is built once per process.
#pragma once
#include <string>
#include <variant>
#include <vector>

#include "nyro/catalogue/hardware_sheet.hpp"

namespace nyro::catalogue {

// --- arden ---------------------------------------------------------------------
// The 108 capture modes: 63 MJPG rows, then 45 YUYV rows.
std::vector<CaptureMode> arden_modes();
// The 13-row V4L2 control table.
std::vector<CameraControl> arden_controls();
// The product-line words the arden module hands to the SKU generator.
const std::vector<std::string>& arden_lines();
// Line x baseline x lens, line outermost: "{line}-ARDEN-{baseline}-BASELINE-{lens}-LENSES-V21".
std::vector<std::string> build_arden_skus(const std::vector<std::string>& lines);

// How a V4L2 row appears in the Windows table: dropped, kept as the very row,
// or replaced by its Windows form.
struct WindowsDrop {};
struct WindowsKeep {};
using WindowsRow = std::variant<WindowsDrop, WindowsKeep, CameraControl>;
WindowsRow windows_row(const CameraControl& row);
// The Windows control table derived from a V4L2 table.
std::vector<CameraControl> build_windows_controls(const std::vector<CameraControl>& controls);

// --- derived models ------------------------------------------------------------
const std::vector<std::string>& brisk_lenses();
const std::vector<std::string>& brisk_mounts();
const std::vector<std::string>& corvid_lenses();
std::vector<std::string> build_brisk_skus();
std::vector<std::string> build_corvid_skus();
// Every mode of `modes` as a one-eye mode, all other fields kept.
std::vector<CaptureMode> one_eye_modes(const std::vector<CaptureMode>& modes);
inline const char* const kSoloSku = "CAMERA-SOLO-REGULAR";
inline const char* const kSoloLiteSku = "CAMERA-SOLO-LITE-REGULAR";

// --- the sheets ------------------------------------------------------------------
const SheetPtr& nyro_arden();
const SheetPtr& nyro_brisk();
const SheetPtr& nyro_corvid();
const SheetPtr& nyro_solo();
const SheetPtr& nyro_solo_lite();

}  // namespace nyro::catalogue
