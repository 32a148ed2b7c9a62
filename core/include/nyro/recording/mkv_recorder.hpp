// MkvRecorder: writes one recording (a Matroska file) from a stream of camera
// frames while the camera and the pipeline keep running. Producers hand items
// to one bounded queue and never wait; the writer thread "nyro-mkv-writer"
// owns the file and does all muxing.
//
// The file: one video stream (camera JPEGs copied, YUYV re-encoded to JPEG or
// stored raw as 'YUY2'), the SubRip tracks "calibration" and "camera_state"
// holding one compact JSON object per packet, the attachment
// "device_profile.json" and container tags with the camera identity and the
// clock anchors of the first frame. Every time in the file is relative to the
// first frame the writer handled.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "nyro/common/threads.hpp"
#include "nyro/types/records.hpp"

namespace nyro::recording {

using Json = nlohmann::ordered_json;

inline constexpr int64_t kTimeBase = 1000000;  // microseconds
inline constexpr int kRecordingSchemaVersion = 3;
inline constexpr const char* kCalTrackTitle = "calibration";
inline constexpr const char* kStateTrackTitle = "camera_state";
inline constexpr const char* kWriterThreadName = "nyro-mkv-writer";
inline constexpr const char* kLoggerName = "nyro_camera_sdk.recorder";

// A queued metadata event: source-clock time, the JSON bytes, the target track
// ("calibration" selects the calibration track, anything else camera_state).
struct MetadataEvent {
    int64_t pts_us = 0;
    std::string payload;
    std::string track;
};

struct RecorderConfig {
    std::string path;
    int64_t width = 0;
    int64_t height = 0;
    std::string clock_domain;
    Json device_profile_payload = Json::object();   // the attachment
    // When set, start asks it for the attachment document instead (on the
    // caller's thread, before the file exists): the document is taken as it
    // is when the recording starts, and one that cannot be written is refused
    // there with the provider's error, nothing changed.
    std::function<Json()> device_profile_provider;
    // The source's monotonic anchor in ns, or none while it has none; asked
    // once, on the writer thread, at the first frame.
    std::function<std::optional<int64_t>()> t0_monotonic_ns_provider;
    // Current camera-control values (object, or null for none); asked on the
    // writer thread at most once per second.
    std::function<Json()> camera_controls_provider;
    std::string capture_mode_slug;
    Json camera_controls = Json::object();          // seed of the camera-state track
    std::string camera_name;
    std::string camera_serial;
    double fps_target = 30.0;
    int64_t max_queue = 64;                         // 0 or less: no bound
    std::string source_fourcc = "MJPG";
    int jpeg_quality = 90;
};

// True when `slug`, upper-cased and split at "/", has a piece "MJPG" and the
// source delivers YUYV: such frames are stored as a real MJPEG stream.
bool transcodes_yuyv(const std::string& source_fourcc_upper, const std::string& slug);

class MkvRecorder {
public:
    explicit MkvRecorder(RecorderConfig cfg);
    // A recorder dropped while running is told to finish; its writer closes the file.
    ~MkvRecorder();
    MkvRecorder(const MkvRecorder&) = delete;
    MkvRecorder& operator=(const MkvRecorder&) = delete;

    bool is_running() const;
    bool is_paused() const;
    void pause();
    void resume();

    // Serialises the attachment document, creates the missing parent folders
    // and starts the writer thread.
    void start();
    // Queues one frame without waiting; a full queue drops it (counted).
    void feed(RawFramePtr raw);
    // Encodes the calibration on this thread and queues it without waiting.
    void write_calibration_update(const Json& calibration, int64_t pts_us);
    // Queues an event without waiting; false (and counted) when the queue is full.
    bool queue_event(MetadataEvent evt);
    // End marker, wait of at most 10 s for the writer, final figures. `between` runs between
    // slices of the wait (see WaitCheck); when it throws, the recorder is still running and a
    // later stop waits again.
    RecordingResult stop(const WaitCheck& between = {});
    RecordingStatus status() const;

    const std::string& path() const;
    const std::string& source_fourcc() const;
    bool transcode_yuyv_to_mjpeg() const;
    int64_t metadata_dropped() const;
    // Waits until the writer thread has ended (for tests and the exit path);
    // true when it has.
    bool wait_writer(double timeout_s) const;

    struct State;

private:
    std::shared_ptr<State> st_;
};

}  // namespace nyro::recording
