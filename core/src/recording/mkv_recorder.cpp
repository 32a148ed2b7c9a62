/*
 * Writes frames and metadata events into one Matroska file on a thread of its own. feed() and
 * queue_event() only put items into a bounded queue, so callers do not wait for encoding or disk.
 * The writer opens the file, handles items in queue order and, when asked to stop, drains the
 * queue and closes the file. The first frame's timestamp is the origin of all times, so earlier
 * metadata is held back until it arrives. The recorder and the writer share one State, whose
 * atomics carry flags and counters across threads; a recorder can be started once.
 */
#include "nyro/recording/mkv_recorder.hpp"

#include <cxxabi.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <variant>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "nyro/common/errors.hpp"
#include "nyro/common/exit_hooks.hpp"
#include "nyro/common/json_text.hpp"
#include "nyro/common/log.hpp"
#include "nyro/common/threads.hpp"
#include "nyro/media/mkv_writer.hpp"

namespace nyro::recording {

namespace {

log::Logger& logger() {
    static log::Logger lg(kLoggerName);
    return lg;
}

// Also limits how late a stop is noticed when the end marker found no room in the queue, since the
// writer tests stop_requested after each time-out.
constexpr double kQueueWaitS = 0.5;
constexpr double kStopWaitS = 10.0;
constexpr double kSnapshotIntervalS = 1.0;
constexpr int64_t kMetadataDurationUs = 1000;
constexpr size_t kMaxEventsBeforeFirstFrame = 64;

struct EndMarker {};
using Item = std::variant<RawFramePtr, MetadataEvent, EndMarker>;

// Bounded FIFO: a put never waits, a get waits at most its time-out.
class ItemQueue {
public:
    // A bound of zero or less means no limit, because try_put() only compares sizes when bound_ is
    // not zero.
    explicit ItemQueue(int64_t bound) : bound_(bound > 0 ? size_t(bound) : 0) {}

    bool try_put(Item item) {
        {
            std::lock_guard lk(mu_);
            if (bound_ && items_.size() >= bound_) return false;
            items_.push_back(std::move(item));
        }
        // Notifying after the lock is released lets the woken writer take the mutex without
        // running into this thread.
        cv_.notify_one();
        return true;
    }

    std::optional<Item> get(double timeout_s) {
        std::unique_lock lk(mu_);
        // The predicate covers spurious wake-ups and items that were queued before the wait began.
        if (!cv_.wait_for(lk, std::chrono::duration<double>(timeout_s), [&] { return !items_.empty(); }))
            return std::nullopt;
        Item it = std::move(items_.front());
        items_.pop_front();
        return it;
    }

    std::optional<Item> get_nowait() {
        std::lock_guard lk(mu_);
        if (items_.empty()) return std::nullopt;
        Item it = std::move(items_.front());
        items_.pop_front();
        return it;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Item> items_;
    size_t bound_;
};

std::string upper(std::string s) {
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

int64_t clock_ns(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The monotonic clock keeps the snapshot interval right when the wall clock is adjusted.
double monotonic_s() { return double(clock_ns(CLOCK_MONOTONIC)) / 1e9; }

// datetime.now(timezone.utc).isoformat()
std::string utc_iso_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t{};
    gmtime_r(&ts.tv_sec, &t);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
    std::string out(buf, n);
    long us = ts.tv_nsec / 1000;
    // The fraction is left out when it is zero. 250000 ns gives 250 µs and, padded to six digits,
    // ".000250".
    if (us) {
        char frac[32];
        snprintf(frac, sizeof frac, ".%06ld", us);
        out += frac;
    }
    return out + "+00:00";
}

// f"{v:.1f}", independent of the process locale.
std::string fixed_one_decimal(double v) {
    // Large enough for any finite double in fixed notation: the largest has 309 digits before the
    // point. 29.97 comes out as "30.0".
    char buf[512];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 1);
    if (ec != std::errc()) return "nan";
    return std::string(buf, end);
}

// An empty array is not an empty document here; only null and {} are.
bool is_empty_doc(const Json& j) { return j.is_null() || (j.is_object() && j.empty()); }

}  // namespace

// Looks for a part of the slug, split at '/', that is exactly MJPG in any case. For "cam/mjpg/30"
// the part at 0 is "CAM", then start moves to 4 and "MJPG" matches; "xmjpg" would not. The fourcc
// is compared as it is, so the caller must pass it in upper case.
bool transcodes_yuyv(const std::string& fourcc_upper, const std::string& slug) {
    if (fourcc_upper != "YUYV") return false;
    std::string s = upper(slug);
    size_t start = 0;
    while (true) {
        size_t slash = s.find('/', start);
        if (s.compare(start, slash == std::string::npos ? std::string::npos : slash - start, "MJPG") == 0)
            return true;
        if (slash == std::string::npos) return false;
        start = slash + 1;
    }
}

// Owned jointly by the recorder and the writer thread's closure, so the writer can finish the file
// after the MkvRecorder object has been destroyed.
struct MkvRecorder::State {
    explicit State(RecorderConfig c) : cfg(std::move(c)), queue(cfg.max_queue) {}

    RecorderConfig cfg;
    bool transcode = false;
    ItemQueue queue;

    std::atomic<bool> stop_requested{false};
    std::atomic<bool> running{false};
    std::atomic<bool> paused{false};
    std::atomic<bool> started_once{false};
    std::atomic<int64_t> frames_written{0};
    std::atomic<int64_t> bytes_written{0};
    std::atomic<int64_t> duration_us{0};
    std::atomic<int64_t> lost_queue_full{0};
    std::atomic<int64_t> lost_conversion{0};
    std::atomic<int64_t> lost_refused{0};
    std::atomic<int64_t> metadata_dropped{0};
    // Zero means no hook is registered. Whoever takes the id out with exchange(0) removes the
    // hook, so the writer and start() cannot both remove it.
    std::atomic<uint64_t> exit_hook{0};

    std::mutex thread_mu;
    std::shared_ptr<Thread> thread;

    // Writer thread only.
    std::unique_ptr<media::MkvWriter> file;
    std::optional<int64_t> first_pts_us;
    std::optional<int64_t> t0_monotonic_ns;
    std::optional<int64_t> t0_utc_ns;
    std::string record_started_iso;
    std::string device_profile_json;  // the attachment's text, made by start
    double last_camera_snapshot_t = 0.0;
    std::optional<Json> initial_camera_controls;
    std::deque<MetadataEvent> before_first_frame;

    // Counts lost frames only; lost metadata events have their own counter.
    int64_t dropped() const { return lost_queue_full + lost_conversion + lost_refused; }

    void request_stop() {
        // The flag is set before the marker is queued. A full queue refuses the marker, and then
        // the flag alone ends the loop.
        stop_requested = true;
        queue.try_put(EndMarker{});
    }

    // --- writer ------------------------------------------------------------------

    std::vector<std::pair<std::string, std::string>> tags() const {
        std::vector<std::pair<std::string, std::string>> t;
        t.emplace_back("RECORDING_SCHEMA_VERSION", std::to_string(kRecordingSchemaVersion));
        t.emplace_back("RECORD_STARTED_AT_ISO", record_started_iso);
        t.emplace_back("CAMERA_NAME", cfg.camera_name);
        t.emplace_back("CAMERA_SERIAL", cfg.camera_serial);
        t.emplace_back("FPS_TARGET", fixed_one_decimal(cfg.fps_target));
        t.emplace_back("CAPTURE_CLOCK_DOMAIN", cfg.clock_domain);
        if (!cfg.capture_mode_slug.empty()) t.emplace_back("CAPTURE_MODE", cfg.capture_mode_slug);
        // Both anchors are unknown until the first frame, so the tags made by setup() carry 0 here
        // and mux_one() sends the tags again.
        t.emplace_back("RECORD_T0_HOST_MONOTONIC_NS", std::to_string(t0_monotonic_ns.value_or(0)));
        t.emplace_back("RECORD_T0_UNIX_EPOCH_NS", std::to_string(t0_utc_ns.value_or(0)));
        return t;
    }

    void setup() {
        media::MkvWriterSetup s;
        // The format is settled before the file exists, so a refused fourcc leaves nothing behind.
        const std::string& fourcc = cfg.source_fourcc;
        if (fourcc == "MJPG") s.video = media::VideoStorage::Mjpeg422;
        else if (transcode) s.video = media::VideoStorage::Mjpeg420;
        else if (fourcc == "YUYV") s.video = media::VideoStorage::RawYuy2;
        else
            throw ValueError("unsupported source_fourcc '" + fourcc + "'; supported: 'MJPG', 'YUYV'");
        // The muxer takes no header without a frame size: every frame would be refused.
        if (cfg.width <= 0 || cfg.height <= 0 || cfg.width > INT32_MAX || cfg.height > INT32_MAX)
            throw ValueError("frame size " + std::to_string(cfg.width) + "x" + std::to_string(cfg.height) +
                             " is not recordable; width and height must be positive");
        s.path = cfg.path;
        s.width = cfg.width;
        s.height = cfg.height;
        // The order fixes the track indices used when writing: 0 for calibration, 1 for camera
        // state.
        s.text_tracks = {kCalTrackTitle, kStateTrackTitle};
        s.attachments.push_back({"device_profile.json", "application/json", device_profile_json});
        s.options = {{"cluster_size_limit", "2097152"}, {"cluster_time_limit", "1000"}, {"cues_to_front", "1"}};
        file = std::make_unique<media::MkvWriter>(s);
        record_started_iso = utc_iso_now();
        file->set_tags(tags());
        // Zero normally lies more than one interval back on the monotonic clock, so the first
        // frame already triggers a snapshot.
        last_camera_snapshot_t = 0.0;
        initial_camera_controls = is_empty_doc(cfg.camera_controls) ? Json::object() : cfg.camera_controls;
    }

    void finish_file() {
        // Makes a second call harmless, and covers a setup() that failed before the file was
        // opened; writer_loop() relies on both after an error.
        if (!file) return;
        // Events still waiting here never got a time origin because no frame came, so they are
        // counted as dropped.
        for (size_t i = 0; i < before_first_frame.size(); ++i) {
            logger().warning("metadata event before first frame; dropped (no PTS anchor)");
            ++metadata_dropped;
        }
        before_first_frame.clear();
        try {
            file->close();
        } catch (const std::exception&) {
            logger().exception(std::current_exception(), "container.close failed");
        }
        file.reset();
        int64_t lost = dropped();
        if (lost > 0)
            logger().warning("recording %s lost %d frames (%d to a full queue, %d failed to convert, %d refused by the muxer)",
                             cfg.path, lost, int64_t(lost_queue_full), int64_t(lost_conversion),
                             int64_t(lost_refused));
    }

    void mux_metadata_blob(size_t track, int64_t rel_us, const std::string& payload) {
        try {
            // Matroska cannot carry a negative block time (it reads back untimed).
            file->write_text(track, payload, std::max<int64_t>(rel_us, 0), kMetadataDurationUs);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // A failed metadata write is logged and the recording goes on.
            logger().exception(std::current_exception(), "metadata mux failed (non-fatal)");
        }
    }

    void mux_metadata_event(const MetadataEvent& evt) {
        if (!first_pts_us) {
            // Kept until the first frame gives the time origin; of a long run of
            // them the newest ones, which hold the state at the start.
            if (before_first_frame.size() >= kMaxEventsBeforeFirstFrame) {
                // With the limit of 64, the 65th waiting event pushes out the oldest.
                before_first_frame.erase(before_first_frame.begin());
                logger().warning("metadata event before first frame; dropped (no PTS anchor)");
                ++metadata_dropped;
            }
            before_first_frame.push_back(evt);
            return;
        }
        // Any title other than the calibration one goes to the camera state track.
        size_t track = evt.track == kCalTrackTitle ? 0 : 1;
        // An event stamped 900 with a first frame at 1000 gives -100, which mux_metadata_blob()
        // raises to 0.
        mux_metadata_blob(track, evt.pts_us - *first_pts_us, evt.payload);
    }

    std::optional<std::string> encode_yuyv_to_jpeg(const std::string& yuyv) const {
        // YUYV takes two bytes per pixel, so 640x480 needs 614400 bytes. A shorter buffer is
        // refused, since the matrix below would read past its end; extra bytes are ignored.
        size_t expected = size_t(cfg.width) * size_t(cfg.height) * 2;
        if (cfg.width <= 0 || cfg.height <= 0 || yuyv.size() < expected) return std::nullopt;
        // Wraps the caller's bytes without copying them. The const_cast is only there for the
        // constructor, as the matrix is used purely as input.
        cv::Mat packed(int(cfg.height), int(cfg.width), CV_8UC2, const_cast<char*>(yuyv.data()));
        cv::Mat bgr;
        cv::cvtColor(packed, bgr, cv::COLOR_YUV2BGR_YUYV);
        std::vector<uchar> jpg;
        if (!cv::imencode(".jpg", bgr, jpg, {cv::IMWRITE_JPEG_QUALITY, cfg.jpeg_quality})) return std::nullopt;
        return std::string(reinterpret_cast<const char*>(jpg.data()), jpg.size());
    }

    void mux_one(const RawFrame& raw) {
        // The first frame sets the origin even if it is dropped further down. With an origin of
        // 5000000, a frame at 5033333 is written at 33333.
        if (!first_pts_us) {
            first_pts_us = raw.pts_us;
            std::optional<int64_t> t0 = cfg.t0_monotonic_ns_provider ? cfg.t0_monotonic_ns_provider() : std::nullopt;
            // This exception is not caught in dispatch(); it reaches writer_loop(), which ends the
            // recording and closes the file.
            if (!t0)
                throw RuntimeError(
                    "t0_monotonic_ns_provider returned None at first-frame time \xe2\x80\x94 source's monotonic "
                    "anchor is not yet established");
            t0_monotonic_ns = *t0;
            t0_utc_ns = clock_ns(CLOCK_REALTIME);
            file->set_tags(tags());
        }
        int64_t rel_us = raw.pts_us - *first_pts_us;
        Bytes payload = raw.payload;
        if (transcode) {
            std::optional<std::string> jpg;
            try {
                // A null payload becomes an empty string, which fails the size check and so counts
                // as a conversion loss.
                jpg = encode_yuyv_to_jpeg(payload ? *payload : std::string());
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                logger().exception(std::current_exception(), "YUYV\xe2\x86\x92JPEG encode failed; dropping frame");
                ++lost_conversion;
                return;
            }
            if (!jpg) {
                logger().warning("YUYV\xe2\x86\x92JPEG encode failed; dropping frame");
                ++lost_conversion;
                return;
            }
            payload = std::make_shared<const std::string>(std::move(*jpg));
        }
        try {
            file->write_video(payload, rel_us);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            logger().exception(std::current_exception(), "mux failed");
            ++lost_refused;
            return;
        }
        // The counters move only after the muxer has accepted the frame. The bytes are those of
        // the stored payload, so the JPEG size when transcoding.
        ++frames_written;
        bytes_written += payload ? int64_t(payload->size()) : 0;
        // Keeps the largest time seen, so a frame with an earlier timestamp does not shorten the
        // duration.
        if (rel_us > duration_us) duration_us = rel_us;
    }

    void maybe_emit_initial_camera_state() {
        if (!initial_camera_controls) return;
        Json seed = std::move(*initial_camera_controls);
        // Clearing the optional makes this a one-time write, done at time 0 after the first frame
        // was handled.
        initial_camera_controls.reset();
        if (is_empty_doc(seed)) return;
        mux_metadata_blob(1, 0, json_dumps_compact(seed));
    }

    void maybe_snapshot_camera_state(const RawFrame& raw) {
        double now = monotonic_s();
        if (now - last_camera_snapshot_t < kSnapshotIntervalS) return;
        // Updated before the provider is asked, so one that throws or returns nothing is also
        // asked at most once per interval.
        last_camera_snapshot_t = now;
        Json snap;
        std::string text;
        try {
            if (cfg.camera_controls_provider) snap = cfg.camera_controls_provider();
            if (is_empty_doc(snap)) return;
            text = json_dumps_compact(snap);
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            logger().exception(std::current_exception(), "camera_controls_provider raised");
            return;
        }
        // Reading the origin needs no test here because dispatch() calls mux_one() first, which
        // sets it.
        mux_metadata_blob(1, raw.pts_us - *first_pts_us, text);
    }

    void dispatch(Item& item) {
        if (auto* evt = std::get_if<MetadataEvent>(&item)) {
            mux_metadata_event(*evt);
            return;
        }
        const RawFramePtr& raw = std::get<RawFramePtr>(item);
        // Has to be read before mux_one(), which sets first_pts_us.
        bool first = !first_pts_us;
        mux_one(*raw);
        if (first) {
            // With the origin now set, mux_metadata_event() writes each event and no longer
            // appends it. Running this loop before mux_one() would grow the deque while it is
            // being iterated.
            for (const auto& evt : before_first_frame) mux_metadata_event(evt);
            before_first_frame.clear();
        }
        maybe_emit_initial_camera_state();
        maybe_snapshot_camera_state(*raw);
    }

    void drain() {
        while (auto item = queue.get_nowait()) {
            // Frames and events queued before the stop are still written; only markers are
            // skipped, since they carry no data.
            if (!std::holds_alternative<EndMarker>(*item)) dispatch(*item);
        }
    }

    void writer_loop_inner() {
        setup();
        while (!stop_requested) {
            std::optional<Item> item = queue.get(kQueueWaitS);
            if (!item) continue;
            if (std::holds_alternative<EndMarker>(*item)) break;
            dispatch(*item);
        }
        drain();
        finish_file();
    }

    void writer_loop() {
        try {
            writer_loop_inner();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            logger().exception(std::current_exception(), "recorder writer crashed");
            // From here on feed() ignores frames, which nobody would take out of the queue. After
            // a requested stop it is stop() that clears the flag.
            running = false;
            // What was recorded stays playable: the file still gets its trailer.
            try {
                finish_file();
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
            }
        }
        if (uint64_t id = exit_hook.exchange(0)) remove_exit_hook(id);
    }
};

MkvRecorder::MkvRecorder(RecorderConfig cfg) {
    // Must come before transcodes_yuyv() and setup(), which both compare against upper-case codes.
    cfg.source_fourcc = upper(cfg.source_fourcc);
    bool transcode = transcodes_yuyv(cfg.source_fourcc, cfg.capture_mode_slug);
    if (!cfg.device_profile_payload.is_object())
        throw TypeError(std::string("MkvRecorder.device_profile_payload must be a dict; got ") +
                        cfg.device_profile_payload.type_name());
    st_ = std::make_shared<State>(std::move(cfg));
    st_->transcode = transcode;
}

MkvRecorder::~MkvRecorder() {
    // Only asks for the end and does not wait: the writer drains the queue and closes the file on
    // its own share of the State.
    if (st_->running) st_->request_stop();
}

bool MkvRecorder::is_running() const { return st_->running; }
bool MkvRecorder::is_paused() const { return st_->paused; }
// Merely sets the flag. feed() does not look at it; CaptureDirector tests is_paused() before it
// feeds a frame.
void MkvRecorder::pause() { st_->paused = true; }
void MkvRecorder::resume() { st_->paused = false; }

void MkvRecorder::start() {
    State& s = *st_;
    if (s.running) throw RuntimeError("recorder already running");
    // Stays true after a stop or a failed thread start. Errors thrown earlier in start(), such as
    // a directory that cannot be created, leave the recorder startable.
    if (s.started_once) throw RuntimeError("recorder already used; a recorder records once");
    // The document is written as it stands now; one that cannot be written never reaches the writer.
    if (s.cfg.device_profile_provider) s.cfg.device_profile_payload = s.cfg.device_profile_provider();
    s.device_profile_json = json_dumps_indented(s.cfg.device_profile_payload, 2);
    s.cfg.device_profile_provider = nullptr;  // asked once; what it refers to is the caller's
    std::filesystem::path parent = std::filesystem::path(s.cfg.path).parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        // The call also returns false when the directory already exists, so only a set error code
        // is a failure.
        if (!std::filesystem::create_directories(parent, ec) && ec) throw OSError(ec.value(), parent.string());
    }
    s.stop_requested = false;
    // Set before the thread exists, because a writer that fails at once clears it; setting it
    // afterwards could undo that.
    s.running = true;
    s.started_once = true;
    std::shared_ptr<Thread> thread;
    try {
        std::shared_ptr<State> keep = st_;
        thread = start_thread(kWriterThreadName, [keep] { keep->writer_loop(); });
    } catch (...) {
        s.running = false;
        throw;
    }
    {
        std::lock_guard lk(s.thread_mu);
        s.thread = thread;
    }
    // A recording still running when the host shuts down gets its trailer, within the wait of
    // stop: a writer that cannot finish (an output nobody reads, a provider that blocks) does
    // not keep the process from ending.
    std::weak_ptr<State> weak = st_;
    uint64_t id = add_exit_hook([weak, thread] {
        // The weak pointer keeps the registered hook from holding the State, and with it the
        // queued frames, in memory.
        if (auto st = weak.lock()) st->request_stop();
        thread->join(kStopWaitS);
    });
    s.exit_hook = id;
    // A zero time-out only polls. A writer that finished before the id was stored found 0 there
    // and removed nothing, so the hook has to be removed here.
    if (thread->join(0.0)) {
        // The writer ended before the hook was known.
        if (uint64_t left = s.exit_hook.exchange(0)) remove_exit_hook(left);
    }
}

void MkvRecorder::feed(RawFramePtr raw) {
    State& s = *st_;
    if (!s.running || !raw) return;
    // A full queue costs the new frame, not the ones already waiting.
    if (!s.queue.try_put(std::move(raw))) ++s.lost_queue_full;
}

bool MkvRecorder::queue_event(MetadataEvent evt) {
    // Events share the frames' queue, so they reach the writer in the order they were put in among
    // the frames.
    if (st_->queue.try_put(std::move(evt))) return true;
    ++st_->metadata_dropped;
    return false;
}

void MkvRecorder::write_calibration_update(const Json& calibration, int64_t pts_us) {
    if (!st_->running) return;
    queue_event(MetadataEvent{pts_us, json_dumps_compact(calibration), kCalTrackTitle});
}

RecordingResult MkvRecorder::stop(const WaitCheck& between) {
    State& s = *st_;
    if (!s.running) throw RuntimeError("recorder not running");
    s.request_stop();
    std::shared_ptr<Thread> thread;
    {
        std::lock_guard lk(s.thread_mu);
        thread = s.thread;
    }
    // Waits at most kStopWaitS. The result below holds the counters as they stand when the wait
    // ends.
    if (thread) thread->join(kStopWaitS, between);
    s.running = false;
    return RecordingResult{s.cfg.path, s.frames_written, s.bytes_written,
                           double(s.duration_us) / double(kTimeBase), s.dropped()};
}

RecordingStatus MkvRecorder::status() const {
    const State& s = *st_;
    return RecordingStatus{s.running, s.cfg.path, s.frames_written, s.bytes_written, s.dropped(),
                           double(s.duration_us) / double(kTimeBase), s.paused};
}

const std::string& MkvRecorder::path() const { return st_->cfg.path; }
const std::string& MkvRecorder::source_fourcc() const { return st_->cfg.source_fourcc; }
bool MkvRecorder::transcode_yuyv_to_mjpeg() const { return st_->transcode; }
int64_t MkvRecorder::metadata_dropped() const { return st_->metadata_dropped; }

bool MkvRecorder::wait_writer(double timeout_s) const {
    std::shared_ptr<Thread> thread;
    {
        // The lock covers only the copy of the pointer, so a long wait here does not block start()
        // or stop().
        std::lock_guard lk(st_->thread_mu);
        thread = st_->thread;
    }
    // A recorder that has no thread yet counts as finished.
    return !thread || thread->join(timeout_s);
}

}  // namespace nyro::recording
