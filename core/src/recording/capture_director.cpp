/*
 * Connects a frame source to at most one running recorder. start() builds the recorder's
 * configuration from the device profile, the camera controls and the source, then starts the
 * recorder, publishes it and registers the pump callback; stop() unregisters the callback before
 * it stops the recorder. Frames come in on a pump path or a worker-rate path, and the source's
 * kind decides which of the two records. start() and stop() exclude each other through a mutex,
 * while feeding, pausing and status only load the atomic recorder pointer.
 */
#include "nyro/recording/capture_director.hpp"

#include <cxxabi.h>

#include <filesystem>

#include "nyro/common/errors.hpp"
#include "nyro/common/format.hpp"
#include "nyro/common/log.hpp"

namespace nyro::recording {

namespace {

log::Logger& logger() {
    static log::Logger lg("nyro_camera_sdk.capture_director");
    return lg;
}

std::string upper(std::string s) {
    // The cast matters because toupper is undefined for negative char values other than EOF.
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// True when `target` and `source_path` name one existing file.
bool same_file(const std::string& target, const std::string& source_path) {
    if (source_path.empty()) return false;
    std::error_code ec;
    // The comparison is by file identity, so a link or another spelling of the path is caught too.
    // A failed query, reported through ec instead of an exception, counts as a different file.
    bool same = std::filesystem::equivalent(target, source_path, ec);
    return !ec && same;
}

}  // namespace

struct CaptureDirector::Shared {
    sources::FrameSourcePtr source;
    // Callers load their own shared pointer, so a recorder stays alive through a feed even if
    // stop() clears this field meanwhile.
    std::atomic<std::shared_ptr<MkvRecorder>> recorder;

    // The one recorder that a feed path acts on, or none when it must not feed.
    std::shared_ptr<MkvRecorder> feedable(bool live_path) {
        std::shared_ptr<MkvRecorder> rec = recorder.load();
        if (!rec || !rec->is_running()) return nullptr;
        // Lets exactly one path through, so a frame offered on both is recorded once. For a live
        // source on_pump_frame() feeds and feed_worker_rate() returns here; for a replayed one it
        // is the other way round.
        if (source->is_live() != live_path) return nullptr;
        if (rec->is_paused()) return nullptr;
        return rec;
    }

    void feed(bool live_path, const std::function<RawFramePtr()>& frame) {
        std::shared_ptr<MkvRecorder> rec = feedable(live_path);
        if (!rec) return;
        try {
            // The frame is only produced at this point, so a caller's callable costs nothing while
            // no recorder accepts frames.
            rec->feed(frame());
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            logger().exception(std::current_exception(),
                               live_path ? "recorder feed raised (non-fatal)" : "recorder feed failed (non-fatal)");
        }
    }
};

CaptureDirector::CaptureDirector(sources::FrameSourcePtr source,
                                 std::function<std::optional<DeviceProfile>()> info_provider,
                                 std::function<Json()> camera_controls_provider)
    : shared_(std::make_shared<Shared>()),
      info_provider_(std::move(info_provider)),
      camera_controls_provider_(std::move(camera_controls_provider)) {
    shared_->source = std::move(source);
    // The source can still hold the callback after the director is gone; it then finds nothing to
    // lock and does nothing. A strong pointer would also close a cycle from Shared through the
    // source and the callback back to Shared.
    std::weak_ptr<Shared> weak = shared_;
    pump_cb_ = std::make_shared<const sources::FanoutFn>([weak](const RawFramePtr& raw) {
        if (auto sh = weak.lock()) sh->feed(true, [&] { return raw; });
    });
}

CaptureDirector::~CaptureDirector() = default;

bool CaptureDirector::is_running() const {
    auto rec = shared_->recorder.load();
    return rec && rec->is_running();
}

bool CaptureDirector::is_paused() const {
    auto rec = shared_->recorder.load();
    return rec && rec->is_paused();
}

void CaptureDirector::pause() {
    if (auto rec = shared_->recorder.load()) rec->pause();
}

void CaptureDirector::resume() {
    if (auto rec = shared_->recorder.load()) rec->resume();
}

std::optional<RecordingStatus> CaptureDirector::status() const {
    auto rec = shared_->recorder.load();
    if (!rec) return std::nullopt;
    return rec->status();
}

void CaptureDirector::start(const std::string& path, const std::optional<Json>& camera_controls,
                            const std::function<Json()>& device_profile_payload) {
    // Held from the check to the registration, so two concurrent calls cannot both find no
    // recording in progress.
    std::lock_guard lk(lifecycle_mu_);
    // A recorder whose writer failed reports itself as not running, so a new recording may replace
    // it without a stop() in between.
    if (is_running()) throw RuntimeError("recording already in progress");
    std::optional<DeviceProfile> info = info_provider_ ? info_provider_() : std::nullopt;
    if (!info) throw RuntimeError("pipeline.start() must be called first");
    // Opening the output truncates it: never onto the recording being played.
    if (same_file(path, info->os_id))
        throw ValueError("cannot record onto " + quote(path) + ": it is the file the source is replaying");

    RecorderConfig cfg;
    cfg.path = path;
    cfg.width = info->width;
    cfg.height = info->height;
    cfg.clock_domain = info->clock_domain;
    // Null and empty controls count as not given: passing {} leads to a snapshot from the
    // provider, just like passing nothing.
    const bool given = camera_controls && !(camera_controls->is_null() || camera_controls->empty());
    if (given) {
        cfg.camera_controls = *camera_controls;
    } else {
        Json snap = camera_controls_provider_ ? camera_controls_provider_() : Json::object();
        cfg.camera_controls = snap.is_null() ? Json::object() : std::move(snap);
    }
    cfg.camera_name = info->camera_name;
    cfg.camera_serial = info->camera_serial.value_or("");
    cfg.camera_controls_provider = camera_controls_provider_;
    const sources::FrameSourcePtr& source = shared_->source;
    cfg.capture_mode_slug = source->mode_slug().value_or("");
    cfg.source_fourcc = upper(source->fourcc());
    // The recorder's configuration must not keep the source alive. Once the source is gone the
    // provider returns nothing, which the recorder treats as an error at its first frame.
    std::weak_ptr<sources::FrameSource> weak_source = source;
    cfg.t0_monotonic_ns_provider = [weak_source]() -> std::optional<int64_t> {
        auto src = weak_source.lock();
        return src ? src->t0_monotonic_ns() : std::nullopt;
    };
    cfg.device_profile_provider = device_profile_payload;

    auto rec = std::make_shared<MkvRecorder>(std::move(cfg));
    // If this throws, nothing has been published or registered and the director stays as it was.
    // The store comes before the registration so that the first pumped frame already finds the
    // recorder.
    rec->start();
    shared_->recorder.store(rec);
    // One registration per director, whatever an earlier recording left behind.
    source->remove_fanout(pump_cb_.get());
    source->add_fanout(pump_cb_, pump_cb_.get());
}

void CaptureDirector::start(const std::string& path, const std::optional<Json>& camera_controls,
                            const Json& device_profile_payload) {
    // The payload is captured by value, so the callable does not depend on the caller's reference.
    start(path, camera_controls, [payload = device_profile_payload] { return payload; });
}

RecordingResult CaptureDirector::stop() {
    std::lock_guard lk(lifecycle_mu_);
    std::shared_ptr<MkvRecorder> rec = shared_->recorder.load();
    if (!rec || !rec->is_running()) throw RuntimeError("not recording");
    // The pump is detached first so that it brings no new frames while the recorder drains its
    // queue. The pointer is cleared only after the recorder's stop() has returned, so status()
    // works during the wait.
    shared_->source->remove_fanout(pump_cb_.get());
    RecordingResult result = rec->stop();
    shared_->recorder.store(nullptr);
    return result;
}

void CaptureDirector::feed_worker_rate(const std::function<RawFramePtr()>& frame) { shared_->feed(false, frame); }
// Capturing by reference is enough because feed() calls the lambda before it returns and does not
// store it.
void CaptureDirector::feed_worker_rate(const RawFramePtr& raw) { shared_->feed(false, [&] { return raw; }); }
void CaptureDirector::on_pump_frame(const std::function<RawFramePtr()>& frame) { shared_->feed(true, frame); }
void CaptureDirector::on_pump_frame(const RawFramePtr& raw) { shared_->feed(true, [&] { return raw; }); }

void CaptureDirector::write_calibration_update(const std::function<void(MkvRecorder&)>& write) {
    std::shared_ptr<MkvRecorder> rec = shared_->recorder.load();
    // Neither the pause state nor the kind of source is tested, so calibration changes are also
    // recorded while frames are paused.
    if (!rec || !rec->is_running()) return;
    try {
        write(*rec);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        logger().exception(std::current_exception(), "calibration history write failed (non-fatal)");
    }
}

void CaptureDirector::write_calibration_update(const Json& calibration, int64_t pts_us) {
    write_calibration_update([&](MkvRecorder& rec) { rec.write_calibration_update(calibration, pts_us); });
}

const sources::Fanout& CaptureDirector::pump_callback() const { return pump_cb_; }
std::shared_ptr<MkvRecorder> CaptureDirector::recorder() const { return shared_->recorder.load(); }

}  // namespace nyro::recording
