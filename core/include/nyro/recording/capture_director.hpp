// CaptureDirector: the recording lifecycle of one pipeline. It builds a fresh
// MkvRecorder per recording from the pipeline's stream information and the
// source's capture mode, fourcc and clock anchor, routes the source's frames
// into it and forwards pause, resume, status and calibration updates.
//
// Each frame reaches a recording by exactly one path: a live source's frames
// through the fan-out callback the director registers on the source (pump
// thread), every other source's frames through feed_worker_rate (pipeline
// worker). The feed paths take no lock; start and stop are serialised.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "nyro/recording/mkv_recorder.hpp"
#include "nyro/sources/frame_source.hpp"
#include "nyro/types/records.hpp"

namespace nyro::recording {

class CaptureDirector {
public:
    // info_provider: the pipeline's stream information, none before its first start.
    // camera_controls_provider: one camera-control snapshot (an object).
    // Of the source it uses mode_slug, fourcc, t0_monotonic_ns, is_live and the fan-out.
    CaptureDirector(sources::FrameSourcePtr source,
                    std::function<std::optional<DeviceProfile>()> info_provider,
                    std::function<Json()> camera_controls_provider);
    ~CaptureDirector();
    CaptureDirector(const CaptureDirector&) = delete;
    CaptureDirector& operator=(const CaptureDirector&) = delete;

    bool is_running() const;
    bool is_paused() const;
    void pause();
    void resume();
    std::optional<RecordingStatus> status() const;

    // camera_controls: the first camera-state snapshot; none or empty takes one
    // from the provider now. The payload is asked for when the recorder starts,
    // before its file exists.
    void start(const std::string& path, const std::optional<Json>& camera_controls,
               const std::function<Json()>& device_profile_payload);
    void start(const std::string& path, const std::optional<Json>& camera_controls, const Json& device_profile_payload);
    RecordingResult stop();

    // Worker path (sources that are not live). `frame` is asked for only when
    // the frame is fed; its errors are logged like those of the feed.
    void feed_worker_rate(const std::function<RawFramePtr()>& frame);
    void feed_worker_rate(const RawFramePtr& raw);
    // Pump path (live sources); what the fan-out callback calls.
    void on_pump_frame(const std::function<RawFramePtr()>& frame);
    void on_pump_frame(const RawFramePtr& raw);
    // Hands an update to a running recorder; `write` runs only then, and its
    // errors are logged and swallowed.
    void write_calibration_update(const std::function<void(MkvRecorder&)>& write);
    void write_calibration_update(const Json& calibration, int64_t pts_us);

    // The callback registered on the source (one per director, under its own address).
    const sources::Fanout& pump_callback() const;
    std::shared_ptr<MkvRecorder> recorder() const;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::function<std::optional<DeviceProfile>()> info_provider_;
    std::function<Json()> camera_controls_provider_;
    sources::Fanout pump_cb_;
    std::mutex lifecycle_mu_;
};

}  // namespace nyro::recording
