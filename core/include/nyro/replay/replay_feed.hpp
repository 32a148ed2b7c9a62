// ReplayFeed: the frame source that plays an SDK recording back, in real time
// (a paced pump thread, "nyro-mkv-pump", with a latest-frame mailbox and fan-out)
// or frame by frame on the caller's thread, with pause, seek, exact single-frame
// steps and the recorded calibration and camera-control history.
//
// Locks, in the order they nest: pos_mu_ (delivery side effects against
// repositioning), pump_state_mu_ (the demuxer), frame_mu_ (mailbox, counters,
// pump exit). fanout_mu_ and hist_mu_ never nest with another lock, and no lock
// is held while a host callback (fan-out, calibration build) could need a lock
// the host holds.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "nyro/catalogue/hardware_sheet.hpp"
#include "nyro/common/log.hpp"
#include "nyro/common/threads.hpp"
#include "nyro/sources/frame_source.hpp"
#include "nyro/types/records.hpp"

namespace nyro {
class Calibration;
namespace media { class Demuxer; struct Packet; }
}  // namespace nyro

namespace nyro::replay {

using Json = nlohmann::ordered_json;

// A calibration built from a wire dictionary: the core object and, when the host
// built it, the host's own object (whose identity the host's callers see).
struct BuiltCalibration {
    std::shared_ptr<Calibration> native;
    std::shared_ptr<void> host;
};
using CalibrationRef = std::shared_ptr<const BuiltCalibration>;

// Builds calibrations through the host's lens-model registry; throws on a
// dictionary it cannot use.
class CalibrationBuilder {
public:
    virtual ~CalibrationBuilder() = default;
    virtual CalibrationRef build(const Json& wire) = 0;
};

// One fan-out registration: the callback, the key it was registered under and
// what the host keeps with it (its own callable, for equality tests).
struct FanoutEntry {
    sources::Fanout fn;
    const void* key = nullptr;
    std::shared_ptr<void> host;
};

// One entry of a recorded history; `id` is unique in the process, so a cache
// keyed by it never confuses entries of two histories.
struct HistoryEntry {
    int64_t rel_us = 0;
    Json value;
    uint64_t id = 0;
};
using History = std::shared_ptr<const std::vector<HistoryEntry>>;

// A set-once flag with timed waits.
class Event {
public:
    void set();
    void clear();
    bool is_set() const { return flag_.load(); }
    // True when set, within at most timeout_s.
    bool wait(double timeout_s) const;
private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::atomic<bool> flag_{false};
};

// Owned through shared_ptr: the pump thread holds a reference, so a pump that
// outlives close's bounded join never touches freed memory.
class Playback : public std::enable_shared_from_this<Playback> {
public:
    static const std::vector<std::string>& valid_replay_modes();  // "realtime", "every_frame"
    static const char* logger_name() { return "nyro_camera_sdk.replay_feed"; }

    // ValueError for a replay_mode outside valid_replay_modes(). Reads the
    // device-profile attachment at once (base and active calibration usable
    // before open); starts no thread.
    Playback(std::string path, std::string replay_mode = "realtime", bool loop = false,
               bool build_frame_index = true, std::shared_ptr<CalibrationBuilder> builder = nullptr);
    ~Playback();
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;

    // --- lifecycle ------------------------------------------------------------------------
    DeviceProfile open();  // an open feed is closed first
    void close();          // safe at any time

    // --- delivery ---------------------------------------------------------------------------
    // Null when there is no frame; `between` runs between slices of the wait (see WaitCheck).
    RawFramePtr grab(double timeout_s = 1.0, const WaitCheck& between = {});
    std::pair<int64_t, int64_t> get_pump_stats();
    void add_fanout(FanoutEntry entry);
    // Removes the first registration for which `same` is true; false when none matched.
    bool remove_fanout(const std::function<bool(const FanoutEntry&)>& same);
    // What the host keeps with each registration, for its garbage collector. It
    // never waits for the list: false, with nothing visited, while it is busy.
    bool visit_fanout_hosts(const std::function<void(const std::shared_ptr<void>&)>& visit);
    // Takes every registration out; the caller releases them where it may.
    std::vector<FanoutEntry> take_fanout();

    // --- transport --------------------------------------------------------------------------
    void pause();
    void resume();
    bool is_paused() const { return paused_.load(); }
    // False when the repositioning failed (logged "seek failed").
    bool seek_relative_us(double pts_us);
    void step_one_forward();
    void step_one_backward();

    // --- properties -------------------------------------------------------------------------
    const std::string& path() const { return path_; }
    const std::string& replay_mode() const { return mode_; }
    bool loop() const { return loop_; }
    bool build_frame_index() const { return build_index_; }
    bool is_open() const { return open_.load(); }
    std::string fourcc() const;
    std::optional<std::string> mode_slug() const;
    int64_t duration_us() const;
    int64_t t0_monotonic_ns() const;
    int64_t t0_utc_ns() const;
    std::string clock_domain() const;
    double fps_target() const;
    std::string camera_name() const;
    std::string camera_serial() const;
    std::optional<DeviceProfile> info() const;

    CalibrationRef base_calibration() const;
    CalibrationRef active_calibration() const;
    std::optional<Json> embedded_device_profile() const;
    std::optional<Json> camera_controls_snapshot() const;
    std::vector<catalogue::CameraControl> list_camera_controls();

    std::vector<int64_t> frame_pts() const;
    int64_t current_idx() const { return current_idx_.load(); }
    int64_t sequence() const { return sequence_.load(); }
    int64_t last_emitted_pts_us() const { return last_emitted_pts_us_.load(); }
    int64_t demux_generation() const { return demux_generation_.load(); }
    bool pump_running() const;

private:
    struct Index;
    struct Meta;

    void preload();
    void close_locked();
    void pump_loop(uint64_t run);
    RawFramePtr grab_from_pump(double timeout_s, const WaitCheck& between);
    RawFramePtr grab_synchronous();
    std::optional<media::Packet> read_next_locked();
    RawFramePtr packet_to_raw_locked(media::Packet& pkt);
    void dispatch_fanout(const RawFramePtr& raw);
    void maybe_pace(int64_t pts_us, int64_t local_generation);
    void reset_pacing();
    bool reposition(double pts_us, std::optional<int64_t> frame_idx, bool log_failure);
    void seek_to_frame_idx(int64_t idx);
    bool rewind();  // the loop's return to the start
    void advance_calibration_to(int64_t pts_us);
    void advance_camera_state_to(int64_t pts_us);
    static bool is_flush(const media::Packet& p);

    // configuration
    const std::string path_;
    const std::string mode_;
    const bool loop_;
    const bool build_index_;
    const std::shared_ptr<CalibrationBuilder> builder_;
    log::Logger log_{logger_name()};

    std::mutex open_mu_;  // serialises open and close

    // demuxer (pump_state_mu_)
    std::mutex pump_state_mu_;
    std::unique_ptr<media::Demuxer> demux_;
    int video_stream_ = -1;
    int64_t tb_num_ = 0, tb_den_ = 1;
    int64_t skip_until_ticks_ = 0;  // after a frame seek: pass over earlier packets ...
    bool skip_active_ = false;
    int64_t skip_count_ = 0;        // ... and this many packets sharing the target time
    std::atomic<bool> open_{false};

    // tags and stream information (meta_mu_)
    mutable std::mutex meta_mu_;
    std::shared_ptr<const Meta> meta_;

    // frame index and delivery position (pos_mu_)
    std::mutex pos_mu_;
    std::shared_ptr<const Index> index_;
    std::atomic<int64_t> sequence_{0};
    std::atomic<int64_t> last_emitted_pts_us_{0};
    std::atomic<int64_t> current_idx_{-1};
    int64_t next_expected_idx_ = -1;

    // pacing anchor (pace_mu_)
    std::mutex pace_mu_;
    std::optional<double> pace_t0_wall_;
    std::optional<int64_t> pace_t0_pts_us_;
    std::atomic<uint64_t> pace_epoch_{0};

    // pump and mailbox (frame_mu_)
    std::unique_ptr<Thread> pump_thread_;
    Event pump_stop_;
    std::mutex frame_mu_;
    std::condition_variable frame_cv_;
    RawFramePtr latest_frame_;
    int64_t frames_grabbed_ = 0;
    int64_t frames_dropped_ = 0;
    bool pump_exited_ = false;
    std::atomic<int64_t> demux_generation_{0};
    std::atomic<uint64_t> pump_run_{0};  // a pump whose run is not the current one ends
    uint64_t exit_hook_ = 0;

    std::mutex fanout_mu_;
    std::vector<FanoutEntry> fanout_;

    std::atomic<bool> paused_{false};
    std::atomic<bool> emit_one_after_seek_{false};
    std::atomic<bool> rewind_failure_logged_{false};

    // history (hist_mu_)
    mutable std::mutex hist_mu_;
    History cal_history_ = std::make_shared<const std::vector<HistoryEntry>>();
    History camera_state_history_ = std::make_shared<const std::vector<HistoryEntry>>();
    CalibrationRef base_calibration_;
    CalibrationRef active_calibration_;
    std::map<uint64_t, CalibrationRef> patch_calibration_cache_;
    std::set<uint64_t> failed_calibration_entries_;
    std::shared_ptr<const Json> current_camera_state_ = std::make_shared<const Json>(Json::object());
    uint64_t current_camera_state_id_ = 0;
    std::optional<Json> embedded_device_profile_;
    std::optional<Json> embedded_camera_controls_;
    std::set<std::pair<uint64_t, std::string>> bad_value_logged_;

};

// The frame source over a Playback: what the pipeline and the recording
// director see. Every call goes to the playback, which the pump thread shares.
class ReplayFeed : public sources::FrameSource {
public:
    ReplayFeed(std::string path, std::string replay_mode = "realtime", bool loop = false,
               bool build_frame_index = true, std::shared_ptr<CalibrationBuilder> builder = nullptr);
    ~ReplayFeed() override;

    Playback& playback() const { return *p_; }

    std::optional<DeviceProfile> open() override;
    void close() override;
    RawFramePtr grab(double timeout_s) override;
    std::pair<int64_t, int64_t> get_pump_stats() override;
    void add_fanout(sources::Fanout cb, const void* key = nullptr) override;
    bool remove_fanout(const void* key) override;

    bool is_pausable() const override { return true; }
    bool is_paused() const override;
    void pause() override;
    void resume() override;
    bool is_seekable() const override { return true; }
    int64_t duration_us() const override;
    bool seek_relative_us(int64_t pts_us) override;
    void step_one_forward() override;
    void step_one_backward() override;

    std::optional<int64_t> t0_monotonic_ns() const override;
    std::optional<int64_t> t0_utc_ns() const override;
    std::shared_ptr<Calibration> base_calibration() const override;
    std::shared_ptr<Calibration> active_calibration() const override;
    bool is_live() const override { return false; }
    std::string fourcc() const override;
    std::optional<std::string> mode_slug() const override;

private:
    std::shared_ptr<Playback> p_;
};

}  // namespace nyro::replay
