// What Python tools show of the frame-source members: typed signatures and one or two lines each,
// shared by FrameSource and the sources that bind their own versions of its members.
#pragma once

namespace nyro::py::source_doc {

// These are macros because adjacent string literals are joined at compile time, which constexpr
// pointers cannot do. They are undefined again at the end of the header, so the names do not leak
// into the files that include it.
#define NYRO_RAW "nyro_camera_sdk.sources.types.RawFrame"
#define NYRO_CAL "nyro_camera_sdk.calibration.base.Calibration"
// Nests the first macro: the joined text reads
// collections.abc.Callable[[nyro_camera_sdk.sources.types.RawFrame], object].
#define NYRO_FANOUT "collections.abc.Callable[[" NYRO_RAW "], object]"

// For sources whose open() returns a profile whenever it succeeds, as ReplayFeed does; the general
// text below also allows None. Being inline, each constant is one object shared by all the binding
// modules' source files that are linked together.
inline constexpr const char* open_profile_sig = "def open(self) -> nyro_camera_sdk.sources.types.DeviceProfile";
inline constexpr const char* open =
    "Opens the source and starts what it needs to deliver frames; returns the stream's DeviceProfile, or None "
    "when the source reports none. NotImplementedError on the base.";
inline constexpr const char* close = "Releases the source; a source that is not open may be closed.";
// The default shown here is text only. A binding that uses it must give the same value in its
// nb::arg, as ReplayFeed does with 1.0.
inline constexpr const char* grab_sig = "def grab(self, timeout: float = 1.0) -> " NYRO_RAW " | None";
inline constexpr const char* grab =
    "The next frame, waiting at most timeout seconds; None when none came. NotImplementedError on the base.";
inline constexpr const char* get_pump_stats_sig = "def get_pump_stats(self) -> tuple[int, int]";
// The fixed (1, 0) lets a caller work out a drop rate without first asking whether the source has
// a pump: one frame delivered, none replaced.
inline constexpr const char* get_pump_stats =
    "(frames delivered, frames replaced unread) since the previous call; (1, 0) for a source without a pump.";
inline constexpr const char* decode_to_bgr_sig =
    "def decode_to_bgr(self, raw: " NYRO_RAW ") -> numpy.typing.NDArray[numpy.uint8] | None";
// The parameter is named callback here, while ReplayFeed binds it as cb and writes its own
// signature. A binding can share this text only if its nb::arg has the same name, or tools would
// show a keyword that the call rejects.
inline constexpr const char* add_fanout_sig = "def add_fanout(self, callback: " NYRO_FANOUT ") -> None";
inline constexpr const char* add_fanout =
    "Registers a callback that receives every frame the source delivers, on the delivering thread; an exception "
    "of the callback is logged and ignored. TypeError when it is not callable.";
inline constexpr const char* remove_fanout_sig = "def remove_fanout(self, callback: " NYRO_FANOUT ") -> None";
inline constexpr const char* remove_fanout = "Removes a registration of the callback; nothing when it is not registered.";
// Code that takes any source should ask this before calling pause() or resume(), since both raise
// on a source that keeps the base behaviour.
inline constexpr const char* is_pausable = "Whether pause() and resume() work (False on the base).";
inline constexpr const char* is_paused = "Whether delivery is paused (False on the base).";
inline constexpr const char* pause = "Pauses delivery; RuntimeError 'source is not pausable' on the base.";
inline constexpr const char* resume = "Resumes delivery; RuntimeError 'source is not pausable' on the base.";
// Covers seek_relative_us and both single-frame steps, which raise on the base. ReplayFeed returns
// True here, yet its steps still need an open recording with a frame index.
inline constexpr const char* is_seekable = "Whether seeking and single-frame steps work (False on the base).";
inline constexpr const char* duration_us = "Length of the stream in microseconds; 0 when unknown or live.";
inline constexpr const char* seek_relative_us =
    "Moves delivery to pts_us microseconds after the start; returns whether it succeeded. RuntimeError 'source is "
    "not seekable' on the base.";
inline constexpr const char* step_one_forward =
    "Moves a paused source one frame forward; RuntimeError 'source is not seekable' on the base.";
inline constexpr const char* step_one_backward =
    "Moves a paused source one frame backward; RuntimeError 'source is not seekable' on the base.";
inline constexpr const char* t0_monotonic_ns_sig = "def t0_monotonic_ns(self) -> int | None";
// ReplayFeed does not share this text: it reports 0 rather than None when the recording has no
// such time, so a test for None is not enough there.
inline constexpr const char* t0_monotonic_ns =
    "The host-monotonic time in nanoseconds that pts_us 0 stands for, or None when the source has none.";
inline constexpr const char* t0_utc_ns_sig = "def t0_utc_ns(self) -> int | None";
inline constexpr const char* t0_utc_ns =
    "The UTC time in nanoseconds that pts_us 0 stands for, or None when the source has none.";
inline constexpr const char* pts_to_monotonic_ns_sig = "def pts_to_monotonic_ns(self, pts_us: int) -> int | None";
// A microsecond is 1000 nanoseconds. With t0_monotonic_ns = 5000000000 and pts_us = 40000 the
// result is 5000000000 + 40000000 = 5040000000.
inline constexpr const char* pts_to_monotonic_ns =
    "t0_monotonic_ns + pts_us * 1000 (nanoseconds), or None without the anchor.";
inline constexpr const char* pts_to_utc_ns_sig = "def pts_to_utc_ns(self, pts_us: int) -> int | None";
inline constexpr const char* pts_to_utc_ns = "t0_utc_ns + pts_us * 1000 (nanoseconds), or None without the anchor.";
inline constexpr const char* base_calibration_sig = "def base_calibration(self) -> " NYRO_CAL " | None";
inline constexpr const char* base_calibration = "The calibration that came with the source, or None.";
inline constexpr const char* active_calibration_sig = "def active_calibration(self) -> " NYRO_CAL " | None";
// For a source that does not replay changes this equals base_calibration, so code that works frame
// by frame can read this one for both kinds.
inline constexpr const char* active_calibration =
    "The calibration in force at the current frame (base_calibration unless the source replays changes).";
inline constexpr const char* is_live = "True for a live camera.";
inline constexpr const char* is_mono = "True for a one-eye source, whose frame is a single eye.";
inline constexpr const char* fourcc = "The payload format of the frames: 'MJPG' or 'YUYV'.";
inline constexpr const char* mode_slug_sig = "def mode_slug(self) -> str | None";
// ReplayFeed takes the signature above but words its own description, because its slug comes from
// the recording.
inline constexpr const char* mode_slug = "The capture-mode slug, such as '1280x720@30/MJPG/stereo', or None when unknown.";
inline constexpr const char* camera_controls_sig =
    "def camera_controls(self) -> nyro_camera_sdk.platform.base.CameraControls | None";
inline constexpr const char* camera_controls = "The handle that reads and writes camera controls, or None.";
inline constexpr const char* device_profile_sig =
    "def device_profile(self) -> nyro_camera_sdk.cameras.device_profile.NyroDeviceProfile | None";
inline constexpr const char* device_profile = "The identity of the camera behind the source, or None.";
inline constexpr const char* list_camera_controls_sig =
    "def list_camera_controls(self) -> list[nyro_camera_sdk.cameras.hardware_sheet.CameraControl]";
// "Empty here" describes the base class. A source that has controls, such as ReplayFeed, reuses
// the signature and supplies its own text.
inline constexpr const char* list_camera_controls = "The source's camera controls with their current values (empty here).";

#undef NYRO_RAW
#undef NYRO_CAL
#undef NYRO_FANOUT

}  // namespace nyro::py::source_doc
