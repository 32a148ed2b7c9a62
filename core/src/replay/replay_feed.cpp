/*
 * Plays a recorded Matroska file back as a camera source. Construction reads the embedded device
 * profile and base calibration; open then scans the calibration and camera-state tracks, builds
 * the optional frame index and publishes it all. In realtime mode a pump thread reads, paces, fans
 * out and leaves the newest frame in a one-slot mailbox for grab, while in every_frame mode grab
 * reads the container itself. Seeks and steps go through reposition, which raises a generation
 * number so that a packet read before the move is discarded. Where locks nest, the order is
 * open_mu_ outermost, then pos_mu_, pump_state_mu_, frame_mu_; hist_mu_, meta_mu_, pace_mu_ and
 * fanout_mu_ guard short sections of their own.
 */
#include "nyro/replay/replay_feed.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "nyro/common/errors.hpp"
#include "nyro/common/exit_hooks.hpp"
#include "nyro/common/interruption.hpp"
#include "nyro/media/mkv_reader.hpp"

namespace nyro::replay {

namespace {

constexpr const char* kCalTitle = "calibration";
constexpr const char* kStateTitle = "camera_state";
constexpr const char* kProfileName = "device_profile.json";
constexpr double kPoll = 0.05;  // every wait of the pump, and a paused frame-by-frame grab
constexpr double kMaxPaceWait = 0.5;  // longest wait of one frame for its recorded time

// Steady clock, so a change of the system time cannot stretch or shorten a pacing wait.
double monotonic_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Ids are taken with a pre-increment, so the first is 1 and 0 stays free to mean "no entry". The
// counter is shared by the whole process and is not reset by open, so the calibration cache and
// the failure sets, which are keyed by id, cannot confuse entries of two openings.
std::atomic<uint64_t> g_entry_id{0};

// Python's int(): optional sign, decimal digits, blanks around.
std::optional<int64_t> parse_int(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\n\r\f\v"), e = s.find_last_not_of(" \t\n\r\f\v");
    // Text that is empty or all blanks has no first character to test; this return also protects
    // t[0] below.
    if (b == std::string::npos) return std::nullopt;
    std::string t = s.substr(b, e - b + 1);
    std::size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
    // A lone sign is not a number.
    if (i >= t.size()) return std::nullopt;
    for (std::size_t k = i; k < t.size(); ++k)
        if (t[k] < '0' || t[k] > '9') return std::nullopt;
    // strtoll reports overflow only through errno and leaves it alone on success, so it must be
    // zeroed first. A value beyond 64 bits then reads as "no value" instead of being clamped to
    // the limit.
    errno = 0;
    long long v = std::strtoll(t.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return int64_t(v);
}

// Python's float() of text: decimal or exponent notation, inf and nan, blanks around.
std::optional<double> parse_float(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t\n\r\f\v"), e = s.find_last_not_of(" \t\n\r\f\v");
    if (b == std::string::npos) return std::nullopt;
    std::string t = s.substr(b, e - b + 1);
    for (char c : t)
        if (c == 'x' || c == 'X' || c == 'p' || c == 'P') return std::nullopt;  // no hex floats
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    // strtod stops at the first character it cannot use, so "30fps" would give 30; requiring the
    // end of the text refuses it. A magnitude too large for a double is not refused and comes back
    // as infinity.
    if (end != t.c_str() + t.size()) return std::nullopt;
    return v;
}

int64_t round_half_even(double v) {
    // nearbyint follows the current rounding mode, by default ties to even: 2.5 gives 2 and 3.5
    // gives 4.
    double r = std::nearbyint(v);
    // The bounds lie just inside the int64 range, since converting a double outside that range is
    // undefined. NaN and infinity are caught by the same test.
    if (!std::isfinite(r) || r >= 9.2e18 || r <= -9.2e18) throw OverflowError("time stamp out of range");
    return int64_t(r);
}

// Floor of (ticks * num * 1000000) / den in exact integer arithmetic.
int64_t rel_us_floor(int64_t ticks, int64_t num, int64_t den) {
    // 128 bits hold the product even where ticks times a million would overflow 64.
    __int128 n = __int128(ticks) * num * 1000000;
    __int128 q = n / den, r = n % den;
    // C++ division truncates toward zero, so a negative inexact quotient is lowered by one. With
    // ticks -1 and a time base of 1/3 the quotient is -333333 with remainder -1, and the result is
    // -333334.
    if (r != 0 && ((r < 0) != (den < 0))) --q;
    return int64_t(q);
}

// Finds the entry in force at pts_us: the last one not later than it. With entries at 0, 1000 and
// 5000, a time of 1200 selects the one at 1000; of several with equal times the last wins. Null
// means the time lies before the first entry. The result points into h, so the caller must keep
// that vector alive.
const HistoryEntry* select_entry(const std::vector<HistoryEntry>& h, int64_t pts_us) {
    const HistoryEntry* sel = nullptr;
    for (const auto& e : h) {
        // Stopping at the first later entry relies on the history being in ascending time order.
        if (e.rel_us > pts_us) break;
        sel = &e;
    }
    return sel;
}

// Text for a log line: bytes outside ASCII written as \xNN (a parser's
// message may quote the very bytes that made it fail).
std::string printable(const std::string& s) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        // Control characters are escaped as well, so a line break in the text cannot split a log
        // line.
        if (c >= 0x20 && c < 0x7f) {
            out += char(c);
        } else {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string json_text(const Json& j) {
    // This text is used while reporting a bad value, so a failure to serialize gives "?" instead
    // of replacing the report with an exception.
    try {
        return j.dump();
    } catch (...) {
        return "?";
    }
}

}  // namespace

struct Playback::Index {
    // pts_us and ticks run in parallel: position i in both describes the same frame, and i is the
    // frame index used by the step methods.
    std::vector<int64_t> pts_us;  // recording-relative microseconds, file order
    std::vector<int64_t> ticks;   // the same frames in stream ticks
    int64_t min_ticks = 0;
};

// Filled by open and then published as a pointer to const. Readers take the pointer or a copy
// under meta_mu_, and a later open swaps in a new object instead of editing this one. The defaults
// are what the accessors give before the first open.
struct Playback::Meta {
    std::string fourcc = "MJPG";
    std::string mode_slug;
    std::string clock_domain = "linux_monotonic";
    std::string camera_name, camera_serial;
    double fps_target = 30.0;
    int64_t duration_us = 0;
    int64_t t0_monotonic_ns = 0, t0_utc_ns = 0;
    std::optional<DeviceProfile> info;
};

// --- Event -------------------------------------------------------------------------------------

void Event::set() {
    {
        // The flag changes under the mutex so that a waiter cannot test it, find it unset and fall
        // asleep just after the notification has gone out.
        std::lock_guard lk(mu_);
        flag_ = true;
    }
    cv_.notify_all();
}

void Event::clear() {
    std::lock_guard lk(mu_);
    flag_ = false;
}

// Returns whether the flag is set, so false means the time ran out. A timeout of zero or less only
// tests the flag.
bool Event::wait(double timeout_s) const {
    std::unique_lock lk(mu_);
    if (flag_) return true;
    if (timeout_s <= 0) return false;
    // The cap of 1e6 seconds keeps a huge or infinite timeout from overflowing when it is
    // converted to a clock duration. The predicate sends spurious wake-ups back to sleep.
    cv_.wait_for(lk, std::chrono::duration<double>(std::min(timeout_s, 1e6)), [&] { return flag_.load(); });
    return flag_;
}

// --- construction ------------------------------------------------------------------------

const std::vector<std::string>& Playback::valid_replay_modes() {
    static const std::vector<std::string> modes{"realtime", "every_frame"};
    return modes;
}

Playback::Playback(std::string path, std::string replay_mode, bool loop, bool build_frame_index,
                       std::shared_ptr<CalibrationBuilder> builder)
    : path_(std::move(path)), mode_(std::move(replay_mode)), loop_(loop), build_index_(build_frame_index),
      builder_(std::move(builder)) {
    // The mode is checked before the file is touched, so a wrong mode is reported even when the
    // path is bad too.
    const auto& modes = valid_replay_modes();
    if (std::find(modes.begin(), modes.end(), mode_) == modes.end())
        throw ValueError("replay_mode must be one of ('realtime', 'every_frame'); got " + mode_);
    // Empty objects instead of null, so the accessors can dereference meta_ and index_ before open
    // has run.
    meta_ = std::make_shared<const Meta>();
    index_ = std::make_shared<const Index>();
    // Does not throw when the file cannot be opened: that is logged, construction succeeds, and
    // open reports the error to its caller.
    preload();
}

Playback::~Playback() {
    try {
        close();
    } catch (...) {
    }
}

void Playback::preload() {
    std::unique_ptr<media::Demuxer> d;
    try {
        d = std::make_unique<media::Demuxer>(path_);
    } catch (const std::exception&) {
        log_.exception(std::current_exception(), "ReplayFeed: cannot open %s for metadata pre-load", path_);
        return;
    }
    // The demuxer is released on every way out (unique_ptr).
    std::map<std::string, std::string> blobs;
    // Attachment bytes are copied out so the demuxer can be closed before any parsing or
    // calibration building. Of two attachments with one name the later replaces the earlier.
    for (const auto& s : d->streams())
        if (s.type == media::StreamType::Attachment && !s.attachment_name.empty() && !s.attachment_data.empty())
            blobs[s.attachment_name] = s.attachment_data;
    d.reset();

    std::optional<Json> profile;
    if (auto it = blobs.find(kProfileName); it != blobs.end()) {
        try {
            Json j = media::parse_json(it->second);
            if (j.is_object()) {
                profile = std::move(j);
            } else if (!j.is_null()) {
                log_.warning("attachment %s is not a JSON object (ignored)", std::string(kProfileName));
            }
        } catch (const std::exception& e) {
            log_.warning("attachment %s parse failed (non-fatal): %s", std::string(kProfileName), printable(e.what()));
        }
    }
    CalibrationRef base;
    if (profile) {
        auto bc = profile->find("base_calibration");
        if (bc != profile->end() && bc->is_object()) {
            // Without a builder the base calibration stays null silently; the error below is kept
            // for a profile that lacks the block.
            if (builder_) {
                try {
                    base = builder_->build(*bc);
                } catch (const abi::__forced_unwind&) {
                    throw;
                } catch (...) {
                    rethrow_if_interruption();  // Ctrl-C while the calibration was built
                    log_.exception(std::current_exception(), "base calibration failed to deserialize");
                    base.reset();
                }
            }
        } else {
            log_.error("embedded device_profile has no base_calibration block");
        }
    }
    // Everything is built before the lock is taken and published in one step. The active
    // calibration starts as the base one and stays so until a history entry applies.
    std::lock_guard lk(hist_mu_);
    embedded_device_profile_ = std::move(profile);
    base_calibration_ = base;
    active_calibration_ = base;
}

// --- open and close ------------------------------------------------------------------------

DeviceProfile Playback::open() {
    std::unique_lock open_lk(open_mu_);
    // A second open replaces the first: one pump, one container.
    close_locked();

    auto d = std::make_unique<media::Demuxer>(path_);  // errors leave open with nothing changed
    const int vs = d->first_video_stream();
    if (vs < 0) throw IndexError("no video stream in " + path_);  // d is released first
    // Copied by value, because d is moved into demux_ further down while these fields are still
    // being read.
    const media::StreamInfo video = d->streams()[std::size_t(vs)];
    if (video.time_base.num <= 0 || video.time_base.den <= 0) throw ValueError("video stream of " + path_ + " has no time base");

    auto meta = std::make_shared<Meta>();
    {
        std::string codec = video.codec_name;
        std::transform(codec.begin(), codec.end(), codec.begin(), ::tolower);
        std::string tag = video.codec_tag;
        std::transform(tag.begin(), tag.end(), tag.begin(), ::toupper);
        // Only raw video tagged YUY2 is reported as YUYV; any other combination is reported as
        // MJPG, whatever its codec.
        meta->fourcc = (codec == "rawvideo" && tag == "YUY2") ? "YUYV" : "MJPG";
    }
    // A missing tag and one that is not an integer both read as 0.
    auto int_tag = [&](const char* name) -> int64_t {
        auto t = d->tag(name);
        if (!t) return 0;
        return parse_int(*t).value_or(0);
    };
    meta->t0_monotonic_ns = int_tag("RECORD_T0_HOST_MONOTONIC_NS");
    meta->t0_utc_ns = int_tag("RECORD_T0_UNIX_EPOCH_NS");
    meta->clock_domain = d->tag("CAPTURE_CLOCK_DOMAIN").value_or("linux_monotonic");
    meta->camera_name = d->tag("CAMERA_NAME").value_or("");
    meta->camera_serial = d->tag("CAMERA_SERIAL").value_or("");
    meta->mode_slug = d->tag("CAPTURE_MODE").value_or("");
    if (auto f = d->tag("FPS_TARGET")) meta->fps_target = parse_float(*f).value_or(30.0);

    // One pass over the clusters: the metadata tracks' payloads and the video
    // blocks' time stamps, read from block headers (video payloads are skipped).
    media::ScanResult scan;
    bool any_track = false;
    for (const auto& s : d->streams())
        if (s.type == media::StreamType::Subtitle && s.title && (*s.title == kCalTitle || *s.title == kStateTitle))
            any_track = true;
    // The pass over the file is skipped when neither a metadata track nor the index needs it; scan
    // then stays empty and so do the histories.
    if (any_track || build_index_) scan = media::scan_blocks(path_, {kCalTitle, kStateTitle}, build_index_);
    std::map<int64_t, std::string> titles;  // track number -> title
    for (const auto& t : scan.tracks)
        if (t.type == 0x11 && (t.name == kCalTitle || t.name == kStateTitle)) titles[t.number] = t.name;
    // Every track of a Matroska file shares the segment's time base.
    const media::Rational tb = video.time_base;

    auto cal = std::make_shared<std::vector<HistoryEntry>>();
    auto state = std::make_shared<std::vector<HistoryEntry>>();
    for (auto& b : scan.blocks) {
        const std::string& title = titles[b.track_number];
        Json value;
        try {
            value = media::parse_json(b.data);
        } catch (const std::exception& e) {
            // One unreadable packet costs only its own entry; the entries around it still go into
            // the history.
            log_.warning("subtitle %s: bad packet at pts=%s (skipped): %s", title, std::to_string(b.ticks),
                         printable(e.what()));
            continue;
        }
        int64_t rel = 0;
        // Rounding down keeps an entry from taking effect later than its tick. For example, tick
        // 33 with a time base of 1/1000 becomes 33000 microseconds.
        if (tb.den != 0) rel = rel_us_floor(b.ticks, tb.num, tb.den);
        (title == kCalTitle ? cal : state)->push_back({rel, std::move(value), ++g_entry_id});
    }

    auto index = std::make_shared<Index>();
    if (build_index_) {
        const double tb_f = video.time_base.as_double();
        index->ticks = std::move(scan.video);
        index->pts_us.reserve(index->ticks.size());
        // The same expression, in the same order, as packet_to_raw_locked uses for a delivered
        // packet. Frames are matched to the index by exact equality of microseconds, so a
        // different rounding on either side would break the lookup. Tick 1001 at 1/30000 gives
        // 33366.67, stored as 33367.
        for (int64_t t : index->ticks) index->pts_us.push_back(round_half_even(double(t) * tb_f * 1000000.0));
        // Kept for reposition, which may ask for one tick earlier than a frame but not earlier
        // than the first one in the recording.
        if (!index->ticks.empty()) index->min_ticks = *std::min_element(index->ticks.begin(), index->ticks.end());
        log_.info("indexed %d frames in %s", int64_t(index->pts_us.size()), path_);
    }
    if (auto du = d->duration_us()) meta->duration_us = *du;

    // Stream information: the embedded document's identity before the tags.
    std::optional<Json> profile = embedded_device_profile();
    auto text_of = [&](const char* key) -> std::string {
        if (!profile) return {};
        auto it = profile->find(key);
        if (it == profile->end() || !it->is_string()) return {};
        return it->get<std::string>();
    };
    DeviceProfile info;
    info.os_id = path_;
    // The name is taken from the profile, else from the CAMERA_NAME tag, else from the last part
    // of the path, so it is not blank for an ordinary file path.
    std::string name = text_of("model_name");
    if (name.empty()) name = meta->camera_name;
    if (name.empty()) {
        auto slash = path_.find_last_of('/');
        name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    }
    info.camera_name = name;
    std::string serial;
    // The first of these keys that holds non-empty text wins; the tag is used when none does.
    for (const char* key : {"serial", "camera_serial", "serial_number"})
        if (serial.empty()) serial = text_of(key);
    info.camera_serial = serial.empty() ? meta->camera_serial : serial;
    info.width = video.width;
    info.height = video.height;
    info.fps = meta->fps_target;
    info.is_live = false;
    info.clock_domain = meta->clock_domain;
    if (std::string sku = text_of("sku"); !sku.empty()) info.sku = sku;
    meta->info = info;

    // Publish: histories, index, tags, then the container.
    {
        // The copy of the first state is made before the lock is taken, to keep the locked part
        // short.
        std::shared_ptr<const Json> first_state;
        if (!state->empty()) first_state = std::make_shared<const Json>(state->front().value);
        std::lock_guard lk(hist_mu_);
        cal_history_ = cal;
        camera_state_history_ = state;
        active_calibration_ = base_calibration_;
        // This snapshot stays at the first state of the file, whereas current_camera_state_ moves
        // along with playback.
        embedded_camera_controls_.reset();
        if (!state->empty()) {
            embedded_camera_controls_ = state->front().value;
            current_camera_state_ = first_state;
            current_camera_state_id_ = state->front().id;
        }
    }
    {
        std::lock_guard lk(pos_mu_);
        index_ = index;
        // -1 means no frame is expected, so the first one is looked up by its time.
        next_expected_idx_ = -1;
    }
    {
        std::lock_guard lk(meta_mu_);
        meta_ = meta;
    }
    {
        std::lock_guard lk(pump_state_mu_);
        demux_ = std::move(d);
        video_stream_ = vs;
        tb_num_ = video.time_base.num;
        tb_den_ = video.time_base.den;
        // A skip left pending by a step in the previous container must not drop frames of this
        // one.
        skip_active_ = false;
        skip_count_ = 0;
        open_ = true;
    }
    if (mode_ == "realtime") {
        // Must come before the new pump starts, because close_locked has just set the stop request
        // and the pump would end at once.
        pump_stop_.clear();
        {
            std::lock_guard lk(frame_mu_);
            pump_exited_ = false;
        }
        // The pump's callable owns a share of this object, which keeps it alive while the loop
        // runs. It also means open in realtime mode needs the object to be held by a shared_ptr.
        auto self = shared_from_this();
        // The number identifies this pump. Raising it is also what retires an older pump that did
        // not finish within its join time.
        const uint64_t run = ++pump_run_;
        // Started without the lock: a host's factory may wait for its own lock (the GIL),
        // which a caller of this feed may hold while it waits for this one.
        open_lk.unlock();
        std::unique_ptr<Thread> thread = start_thread("nyro-mkv-pump", [self, run] { self->pump_loop(run); });
        open_lk.lock();
        if (pump_run_ != run || !open_) {
            // Closed or opened again meanwhile: this pump has been told to end.
            open_lk.unlock();
            thread->join(2.0);
            return info;
        }
        pump_thread_ = std::move(thread);
        // A weak reference, so a registered exit hook does not keep a discarded playback alive.
        std::weak_ptr<Playback> weak = self;
        exit_hook_ = add_exit_hook([weak] {
            if (auto f = weak.lock()) {
                f->pump_stop_.set();
                if (f->pump_thread_) f->pump_thread_->join(2.0);
            }
        });
    }
    return info;
}

void Playback::close() {
    std::lock_guard open_lk(open_mu_);
    close_locked();
}

void Playback::close_locked() {
    // The stop request comes first: a pump that is pacing, paused or parked wakes from its wait,
    // and one about to read sees the request under pump_state_mu_.
    pump_stop_.set();
    {
        // An empty locked section, but a needed one: a grab that has tested its condition under
        // this mutex is asleep by the time the notification goes out and so cannot miss it.
        std::lock_guard lk(frame_mu_);
    }
    frame_cv_.notify_all();
    std::unique_ptr<media::Demuxer> old;
    {
        // A read step in progress finishes first; the pump re-checks the stop
        // request under this lock before it touches the demuxer again.
        std::lock_guard lk(pump_state_mu_);
        // The container is taken out under the lock but destroyed after it, so the lock is not
        // held while the file closes. A null demux_ makes later reads and seeks report that the
        // feed is not open.
        old = std::move(demux_);
        open_ = false;
    }
    old.reset();
    if (pump_thread_) {
        // The wait is bounded so that a slow fan-out callback cannot block close for ever.
        pump_thread_->join(2.0);
        pump_thread_.reset();
    }
    if (exit_hook_) {
        remove_exit_hook(exit_hook_);
        exit_hook_ = 0;
    }
}

bool Playback::pump_running() const {
    return pump_thread_ && pump_thread_->is_alive();
}

// --- reading -------------------------------------------------------------------------------

bool Playback::is_flush(const media::Packet& p) { return p.data.empty() || !p.pts; }

// The caller holds pump_state_mu_ and has checked demux_. An empty result is the end of the
// stream; a flush packet is handed on as it is, so each caller decides what it means; anything
// else is the next frame to deliver.
std::optional<media::Packet> Playback::read_next_locked() {
    for (;;) {
        auto p = demux_->read(video_stream_);
        // A packet that passes this test has both data and a time stamp, which is why later code
        // dereferences pts without asking again.
        if (!p || is_flush(*p)) return p;
        if (skip_active_) {
            // After a step to a frame, the container may resume at an earlier packet. Packets
            // before the target time are dropped, then skip_count_ more that carry exactly that
            // time. The first packet past both tests ends the skip.
            if (*p->pts < skip_until_ticks_) continue;
            if (*p->pts == skip_until_ticks_ && skip_count_ > 0) {
                --skip_count_;
                continue;
            }
            skip_active_ = false;
            skip_count_ = 0;
        }
        return p;
    }
}

// The caller holds pos_mu_. The payload is moved out of pkt, so a packet can be converted only
// once. Calibration and camera state advance here, before the frame is handed out, so a consumer
// that receives it finds the values that belong to its time.
RawFramePtr Playback::packet_to_raw_locked(media::Packet& pkt) {
    // The packet's own time base is preferred; a zero part means it carries none, and the stream's
    // is used.
    const bool own_tb = pkt.time_base.num != 0 && pkt.time_base.den != 0;
    const double tb_f = own_tb ? pkt.time_base.as_double() : double(tb_num_) / double(tb_den_);
    const int64_t pts_us = round_half_even(double(*pkt.pts) * tb_f * 1000000.0);
    auto payload = std::make_shared<const std::string>(std::move(pkt.data));
    const int64_t seq = ++sequence_;
    last_emitted_pts_us_ = pts_us;
    advance_calibration_to(pts_us);
    advance_camera_state_to(pts_us);

    const auto& idx_pts = index_->pts_us;
    if (!idx_pts.empty()) {
        const int64_t n = int64_t(idx_pts.size());
        // Frames sharing one time stamp: the one after the last delivered (or
        // the one a step asked for) when it carries this time.
        if (next_expected_idx_ >= 0 && next_expected_idx_ < n && idx_pts[std::size_t(next_expected_idx_)] == pts_us) {
            current_idx_ = next_expected_idx_;
        } else {
            // The binary search needs index times in ascending order. Without an exact match the
            // frame before the given time is taken: 70000 in that same list lands past the end and
            // gives index 3. A time before the first frame leaves the index unchanged.
            auto it = std::lower_bound(idx_pts.begin(), idx_pts.end(), pts_us);
            int64_t i = int64_t(it - idx_pts.begin());
            if (i < n && idx_pts[std::size_t(i)] == pts_us) current_idx_ = i;
            else if (i > 0) current_idx_ = i - 1;
        }
        // This may equal n after the last frame; the range test above then falls back to the
        // search.
        next_expected_idx_ = current_idx_ >= 0 ? current_idx_ + 1 : -1;
    }
    const int64_t cur = current_idx_;
    auto raw = std::make_shared<RawFrame>();
    raw->payload = std::move(payload);
    raw->pts_us = pts_us;
    raw->sequence = seq;
    // Without a frame index the source index is left unset instead of being reported as a number.
    if (cur >= 0) raw->source_frame_idx = cur;
    return raw;
}

// The timeout and the between check apply to realtime mode only. In every_frame mode the call
// takes as long as reading one frame does.
RawFramePtr Playback::grab(double timeout_s, const WaitCheck& between) {
    if (!open_) throw RuntimeError("ReplayFeed not open");
    if (mode_ == "realtime") return grab_from_pump(timeout_s, between);
    return grab_synchronous();
}

RawFramePtr Playback::grab_from_pump(double timeout_s, const WaitCheck& between) {
    std::unique_lock lk(frame_mu_);
    // A timeout of zero or less just polls the mailbox. The pump's end is part of the condition,
    // so a grab does not wait out its timeout for a frame that cannot come.
    if (!latest_frame_ && !pump_exited_ && timeout_s > 0)
        wait_once(frame_cv_, lk, timeout_s, [&] { return latest_frame_ || pump_exited_; }, between);
    // Taking the frame empties the slot, so a frame is grabbed at most once. Null means nothing
    // arrived in time or the pump has ended.
    return std::exchange(latest_frame_, nullptr);
}

RawFramePtr Playback::grab_synchronous() {
    // The short sleep keeps a caller that grabs in a loop from spinning while paused. A pending
    // seek or step lets one frame through despite the pause.
    if (paused_ && !emit_one_after_seek_) {
        std::this_thread::sleep_for(std::chrono::duration<double>(kPoll));
        return nullptr;
    }
    emit_one_after_seek_ = false;
    bool saw_flush = false;
    bool rewound = false;
    for (;;) {
        std::optional<media::Packet> p;
        {
            std::lock_guard lk(pump_state_mu_);
            if (!demux_) throw RuntimeError("ReplayFeed not open");
            p = read_next_locked();
        }
        bool eof = !p;
        // One flush packet is passed over; a second within the same grab counts as the end of the
        // stream.
        if (p && is_flush(*p)) {
            if (!saw_flush) {
                saw_flush = true;
                continue;
            }
            eof = true;
        }
        if (eof) {
            // One rewind per grab: a recording without a deliverable frame ends
            // the grab instead of rewinding for ever.
            if (!loop_ || rewound) return nullptr;
            rewound = true;
            if (!rewind()) return nullptr;
            // The rewind has just granted a one-frame bypass, but this grab delivers that frame
            // itself. Left set, the flag would let an extra frame through a later pause.
            emit_one_after_seek_ = false;
            continue;
        }
        // Taken only after pump_state_mu_ has been released: reposition takes these two in the
        // opposite nesting, and holding both here could deadlock.
        std::lock_guard lk(pos_mu_);
        return packet_to_raw_locked(*p);
    }
}

void Playback::dispatch_fanout(const RawFramePtr& raw) {
    // Callbacks run on a copy with the lock released, so one may add or remove entries itself. A
    // callback removed during the dispatch can still receive this frame.
    std::vector<FanoutEntry> callbacks;
    {
        std::lock_guard lk(fanout_mu_);
        callbacks = fanout_;
    }
    for (const auto& cb : callbacks) {
        try {
            if (cb.fn && *cb.fn) (*cb.fn)(raw);
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (...) {
            log_.exception(std::current_exception(), "fanout callback raised (non-fatal)");
        }
    }
}

// Drops the anchor, so the next paced frame sets a new one and goes out at once. The raised epoch
// ends a wait that is still measured against the old anchor.
void Playback::reset_pacing() {
    std::lock_guard lk(pace_mu_);
    pace_t0_wall_.reset();
    pace_t0_pts_us_.reset();
    ++pace_epoch_;
}

// Holds a frame until as much time has passed since the anchor as the recording shows between the
// two. It returns early on a stop, a seek or a new anchor without saying which, so the caller must
// test for these afterwards.
void Playback::maybe_pace(int64_t pts_us, int64_t local_generation) {
    const double now = monotonic_s();
    double t0_wall;
    int64_t t0_pts;
    uint64_t epoch;
    {
        std::lock_guard lk(pace_mu_);
        if (!pace_t0_wall_) {
            pace_t0_wall_ = now;
            pace_t0_pts_us_ = pts_us;
            return;
        }
        t0_wall = *pace_t0_wall_;
        t0_pts = pace_t0_pts_us_.value_or(0);
        epoch = pace_epoch_;
    }
    // With the anchor at 10.00 s and pts 0, a frame at 100000 microseconds reached at 10.03 s
    // waits 0.07 s. A late frame has a negative delay and goes out at once, which lets playback
    // catch up.
    const double delay = double(pts_us - t0_pts) / 1e6 - (now - t0_wall);
    if (delay <= 0.001) return;
    // At most kMaxPaceWait per frame: a long gap in the recorded times (a recorder's pause) plays as
    // a series of such waits, not as one long one. Short slices notice a stop, a seek or a new anchor.
    const double due = now + std::min(delay, kMaxPaceWait);
    for (;;) {
        if (pump_stop_.is_set() || demux_generation_ != local_generation || pace_epoch_ != epoch) return;
        const double left = due - monotonic_s();
        if (left <= 0.001) return;
        pump_stop_.wait(std::min(left, kPoll));
    }
}

// Each pass handles one packet: read it, wait for its time, hold it while paused, convert it, fan
// it out and store it. local_generation records which position the packet was read from and is
// compared again after each wait, since a seek may happen during any of them.
void Playback::pump_loop(uint64_t run) {
    // A pump that outlived close's bounded join must not go on once a new open
    // has cleared the stop request: it ends when its run is no longer current.
    auto stopped = [&] { return pump_stop_.is_set() || pump_run_ != run; };
    int64_t local_generation = -1;
    bool have_iter = false;
    bool saw_flush = false;
    // Starts true so that the first end of the recording rewinds without a delay.
    bool delivered_since_rewind = true;
    auto mark_exited = [&] {
        {
            std::lock_guard lk(frame_mu_);
            if (pump_run_ == run) pump_exited_ = true;  // a stale pump leaves the current one's flag alone
        }
        frame_cv_.notify_all();
    };
    try {
        while (!stopped()) {
            // Tested before reading, so a paused pump does not consume packets from the container.
            if (paused_ && !emit_one_after_seek_) {
                pump_stop_.wait(kPoll);
                continue;
            }
            std::optional<media::Packet> pkt;
            {
                std::lock_guard lk(pump_state_mu_);
                // Tested again under the lock, because close_locked takes the demuxer away under
                // this same lock.
                if (stopped() || !demux_) break;
                // The generation is noted under the lock that covers both the seek and the read,
                // so it truly belongs to the packet read next.
                if (!have_iter || local_generation != demux_generation_) {
                    have_iter = true;
                    local_generation = demux_generation_;
                    saw_flush = false;
                }
                pkt = read_next_locked();
            }
            bool eof = !pkt;
            if (pkt && is_flush(*pkt)) {
                if (!saw_flush) {
                    saw_flush = true;
                    continue;
                }
                eof = true;
            }
            if (eof) {
                if (loop_) {
                    // A recording that delivered nothing since the last rewind
                    // waits before the next one instead of spinning.
                    if (!delivered_since_rewind && pump_stop_.wait(kPoll)) break;
                    if (stopped()) break;
                    delivered_since_rewind = false;
                    // A successful rewind raises the generation, and the next pass therefore
                    // clears its flush state as it does after any seek.
                    rewind();
                } else {
                    // At the end of a recording that does not loop, the feed reports itself as
                    // paused. Calling resume alone does not leave the wait below; it takes a seek
                    // or a step, which then lets one frame through while the pause remains.
                    paused_ = true;
                    // Parked until a seek or step moves the generation past the
                    // one this pass read with (a seek that came before the park
                    // started counts too), or until close.
                    while (!stopped() && demux_generation_ == local_generation) pump_stop_.wait(kPoll);
                    have_iter = false;
                }
                continue;
            }
            saw_flush = false;
            const bool own_tb = pkt->time_base.num != 0 && pkt->time_base.den != 0;
            const double tb_f = own_tb ? pkt->time_base.as_double() : double(tb_num_) / double(tb_den_);
            // Worked out ahead of packet_to_raw_locked because pacing must come before the
            // conversion, which moves the position, calibration and camera state on.
            const int64_t pts_us = round_half_even(double(*pkt->pts) * tb_f * 1000000.0);
            maybe_pace(pts_us, local_generation);
            if (stopped()) break;
            if (demux_generation_ != local_generation) continue;
            // Catches a pause that began during the pacing wait; the packet is kept in hand
            // instead of being lost.
            while (paused_ && !emit_one_after_seek_ && !stopped() && demux_generation_ == local_generation)
                pump_stop_.wait(kPoll);
            if (stopped()) break;
            if (demux_generation_ != local_generation) continue;

            RawFramePtr raw;
            {
                // reposition holds pos_mu_ from start to end, so under it a seek has either
                // finished, and shows in the generation, or has not begun. The position cannot be
                // half updated by both.
                std::lock_guard lk(pos_mu_);
                if (stopped() || demux_generation_ != local_generation) continue;  // read before a seek: never delivered
                raw = packet_to_raw_locked(*pkt);
            }
            // Runs without any of the locks held, so a callback may pause or seek. It comes before
            // the mailbox, so callbacks also see frames that no grab collects, or that a seek
            // discards before they are stored.
            dispatch_fanout(raw);
            // A pause that came after the hold above has already emptied the
            // mailbox: the frame in hand waits for the resume (or a bypass)
            // rather than slipping in behind it. pause() sets the flag before it
            // takes frame_mu_, so the test under that lock cannot miss it.
            bool stored = false;
            for (;;) {
                {
                    std::lock_guard pos(pos_mu_);
                    std::lock_guard lk(frame_mu_);
                    if (stopped() || demux_generation_ != local_generation) break;
                    if (!paused_ || emit_one_after_seek_) {
                        ++frames_grabbed_;
                        // A frame still in the slot was not collected in time. It is counted as
                        // dropped and replaced, so a slow consumer gets the newest frame instead
                        // of a growing queue.
                        if (latest_frame_) ++frames_dropped_;
                        latest_frame_ = raw;
                        // The bypass is used up only once its frame is in the mailbox.
                        emit_one_after_seek_ = false;
                        stored = true;
                        break;
                    }
                }
                pump_stop_.wait(kPoll);
            }
            if (!stored) continue;
            frame_cv_.notify_one();
            delivered_since_rewind = true;
        }
    } catch (const abi::__forced_unwind&) {
        mark_exited();
        throw;
    } catch (...) {
        // The error ends the pump but not the process; marking the exit afterwards lets waiting
        // grabs return.
        log_.exception(std::current_exception(), "ReplayFeed pump thread crashed");
    }
    mark_exited();
}

// In realtime mode these are the counts since the previous call, because reading them sets them to
// zero. The every_frame mode has no pump and reports a constant pair.
std::pair<int64_t, int64_t> Playback::get_pump_stats() {
    if (mode_ != "realtime") return {1, 0};
    std::lock_guard lk(frame_mu_);
    return {std::exchange(frames_grabbed_, 0), std::exchange(frames_dropped_, 0)};
}

void Playback::add_fanout(FanoutEntry entry) {
    std::lock_guard lk(fanout_mu_);
    fanout_.push_back(std::move(entry));
}

// Removes the first match only, so an entry added twice needs two calls. The test runs while the
// list is locked and must not change the list itself.
bool Playback::remove_fanout(const std::function<bool(const FanoutEntry&)>& same) {
    FanoutEntry removed;  // released after the lock: it may hold a host object
    std::lock_guard lk(fanout_mu_);
    for (auto it = fanout_.begin(); it != fanout_.end(); ++it)
        if (same(*it)) {
            removed = std::move(*it);
            fanout_.erase(it);
            return true;
        }
    return false;
}

bool Playback::visit_fanout_hosts(const std::function<void(const std::shared_ptr<void>&)>& visit) {
    // Does not block: if the list is in use, false tells the caller that no host was visited.
    std::unique_lock lk(fanout_mu_, std::try_to_lock);
    if (!lk.owns_lock()) return false;
    for (const auto& e : fanout_)
        if (e.host) visit(e.host);
    return true;
}

// Empties the list in one step and hands the entries over, so they are released by the caller and
// not under the lock.
std::vector<FanoutEntry> Playback::take_fanout() {
    std::lock_guard lk(fanout_mu_);
    return std::exchange(fanout_, {});
}

// --- transport --------------------------------------------------------------------------------

void Playback::pause() {
    paused_ = true;
    // Declared before the lock guard and hence destroyed after it, so the frame is freed with
    // frame_mu_ released. Discarding the waiting frame means a grab after pause does not return an
    // old picture.
    RawFramePtr dropped;
    std::lock_guard lk(frame_mu_);
    dropped = std::exchange(latest_frame_, nullptr);
}

void Playback::resume() {
    paused_ = false;
    // Without a new anchor the paused time would count as lateness: after a pause of 10 s, frames
    // would rush out unpaced until they had caught up.
    reset_pacing();
}

// Moves to a time, or to an exact frame when frame_idx is given, in which case pts_us is ignored.
// The frame index is not range-checked here; the step methods do that first. The result is false,
// with position and histories untouched, when the feed is closed, the target is not finite or the
// container refuses the seek.
bool Playback::reposition(double pts_us, std::optional<int64_t> frame_idx, bool log_failure) {
    std::lock_guard pos(pos_mu_);
    int64_t target_pts = 0;
    RawFramePtr dropped;
    try {
        std::lock_guard lk(pump_state_mu_);
        if (!demux_) throw RuntimeError("ReplayFeed not open");
        const double tb_f = double(tb_num_) / double(tb_den_);
        if (!(tb_f > 0) || !std::isfinite(tb_f)) throw ValueError("video stream has no time base");
        int64_t seek_ticks;
        if (frame_idx) {
            const Index& ix = *index_;
            const std::size_t i = std::size_t(*frame_idx);
            const int64_t ticks = ix.ticks[i];
            // Frames before this one that share its time stamp: a key-frame seek
            // lands on the first of them, the read step passes over the rest.
            int64_t same_before = 0;
            for (std::size_t k = i; k > 0 && ix.ticks[k - 1] == ticks; --k) ++same_before;
            // With ticks 0, 40, 40, 80 and index 2, one earlier frame shares tick 40. The seek
            // then asks for 39, which makes the container resume before the pair; tick 0 is
            // dropped, the first 40 is skipped and the second is delivered. At the lowest tick
            // there is nothing earlier to ask for.
            const bool shared = same_before > 0 || (i + 1 < ix.ticks.size() && ix.ticks[i + 1] == ticks);
            seek_ticks = (shared && ticks > ix.min_ticks) ? ticks - 1 : ticks;
            target_pts = ix.pts_us[i];
            demux_->seek(video_stream_, seek_ticks);
            skip_active_ = true;
            skip_until_ticks_ = ticks;
            skip_count_ = same_before;
        } else {
            if (!std::isfinite(pts_us)) throw ValueError("seek target is not a finite number");
            // From microseconds to stream ticks: 1500000 at a time base of 1/1000 becomes tick
            // 1500.
            seek_ticks = round_half_even(pts_us / 1000000.0 / tb_f);
            demux_->seek(video_stream_, seek_ticks);
            skip_active_ = false;
            skip_count_ = 0;
        }
        // Raised only after the seek succeeded and before the mailbox is emptied. The pump tests
        // it under frame_mu_ when storing, so an older frame cannot reach the slot once it has
        // been cleared.
        ++demux_generation_;
        std::lock_guard fk(frame_mu_);
        dropped = std::exchange(latest_frame_, nullptr);
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
        if (log_failure) {
            if (frame_idx) log_.exception(std::current_exception(), "frame-idx seek failed (idx=%d)", *frame_idx);
            else log_.exception(std::current_exception(), "seek failed");
        }
        return false;
    }
    reset_pacing();
    if (frame_idx) {
        last_emitted_pts_us_ = target_pts;
    } else {
        double t = std::trunc(pts_us);
        // Negative targets count as the start and huge ones are limited, so the conversion stays
        // defined. For example, -5 gives 0 and 1234.9 gives 1234.
        target_pts = t <= 0 ? 0 : (t >= 9.2e18 ? int64_t(9.2e18) : int64_t(t));
        last_emitted_pts_us_ = target_pts;
    }
    // Done at once, so calibration and camera state already match the target before the first
    // frame from there has been read.
    advance_calibration_to(target_pts);
    advance_camera_state_to(target_pts);
    if (frame_idx) {
        current_idx_ = *frame_idx;
        // Expecting the requested index itself makes the delivered frame keep that number even
        // when others share its time. A seek by time has no such number and leaves the lookup to
        // search.
        next_expected_idx_ = *frame_idx;
    } else {
        next_expected_idx_ = -1;
    }
    // Lets one frame through a pause, so that a seek or step while paused shows its picture.
    emit_one_after_seek_ = true;
    return true;
}

bool Playback::rewind() {
    // A rewind that keeps failing is logged once, until one succeeds again.
    const bool ok = reposition(0, std::nullopt, !rewind_failure_logged_.load());
    rewind_failure_logged_ = !ok;
    return ok;
}

bool Playback::seek_relative_us(double pts_us) {
    if (!open_) throw RuntimeError("ReplayFeed not open");
    return reposition(pts_us, std::nullopt, true);
}

void Playback::seek_to_frame_idx(int64_t idx) {
    reposition(0, idx, true);
}

void Playback::step_one_forward() {
    if (!open_) throw RuntimeError("ReplayFeed not open");
    int64_t n;
    {
        std::lock_guard lk(pos_mu_);
        n = int64_t(index_->pts_us.size());
    }
    if (n == 0) throw RuntimeError("step_one_forward requires build_frame_index=True at open()");
    // Before any frame has been delivered the position is negative: from -1 this steps to frame 0.
    const int64_t target = current_idx_ + 1;
    if (target >= n) {
        log_.debug("step_one_forward: already at last frame");
        return;
    }
    seek_to_frame_idx(target);
}

void Playback::step_one_backward() {
    if (!open_) throw RuntimeError("ReplayFeed not open");
    int64_t n;
    {
        std::lock_guard lk(pos_mu_);
        n = int64_t(index_->pts_us.size());
    }
    if (n == 0) throw RuntimeError("step_one_backward requires build_frame_index=True at open()");
    const int64_t cur = current_idx_;
    if (cur <= 0) {
        log_.debug("step_one_backward: already at first frame");
        return;
    }
    // The minimum covers a position beyond the end of the present index: at position 50 with 20
    // frames, the step goes to 19.
    seek_to_frame_idx(std::min(cur, n) - 1);
}

// --- history -------------------------------------------------------------------------------------

void Playback::advance_calibration_to(int64_t pts_us) {
    // Holding the shared history keeps sel valid even if open publishes a new one meanwhile.
    History h;
    {
        std::lock_guard lk(hist_mu_);
        h = cal_history_;
    }
    const HistoryEntry* sel = select_entry(*h, pts_us);
    CalibrationRef old;  // released after the lock: it may hold a host object
    // Before the first entry the base calibration applies, also after seeking back to such a time.
    if (!sel) {
        std::lock_guard lk(hist_mu_);
        old = std::exchange(active_calibration_, base_calibration_);
        return;
    }
    {
        std::lock_guard lk(hist_mu_);
        if (auto it = patch_calibration_cache_.find(sel->id); it != patch_calibration_cache_.end()) {
            old = std::exchange(active_calibration_, it->second);
            return;
        }
        // An entry that could not be built stays unbuilt; it is not retried per frame.
        if (failed_calibration_entries_.count(sel->id)) return;
    }
    CalibrationRef built;
    // The build runs without hist_mu_, since it may be slow or call into the host. The accessors
    // stay usable meanwhile.
    try {
        if (!builder_) throw RuntimeError("no calibration builder");
        built = builder_->build(sel->value);
        if (!built) throw RuntimeError("calibration builder returned nothing");
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
        rethrow_if_interruption();  // not a failed entry: it is built again next time
        log_.exception(std::current_exception(), "_advance_calibration_to: from_dict failed");
        std::lock_guard lk(hist_mu_);
        failed_calibration_entries_.insert(sel->id);
        return;
    }
    // Declared before the guard, so the old calibrations are released after the lock. The cache is
    // emptied as a whole once it holds 17 entries, then starts again with the new one.
    std::map<uint64_t, CalibrationRef> evicted;
    std::lock_guard lk(hist_mu_);
    if (patch_calibration_cache_.size() > 16) evicted.swap(patch_calibration_cache_);
    // If another thread built the same entry in the meantime, its object is kept and this one is
    // discarded, so one entry keeps one calibration object while it is cached.
    auto [it, inserted] = patch_calibration_cache_.emplace(sel->id, built);
    old = std::exchange(active_calibration_, it->second);
    if (!inserted) built.reset();
}

void Playback::advance_camera_state_to(int64_t pts_us) {
    History h;
    {
        std::lock_guard lk(hist_mu_);
        h = camera_state_history_;
    }
    const HistoryEntry* sel = select_entry(*h, pts_us);
    // The entry's dictionary is shared, not copied (the history keeps it alive).
    std::shared_ptr<const Json> state =
        sel ? std::shared_ptr<const Json>(h, &sel->value) : std::make_shared<const Json>(Json::object());
    std::lock_guard lk(hist_mu_);
    current_camera_state_ = std::move(state);
    // Id 0 goes with the empty state used before the first entry.
    current_camera_state_id_ = sel ? sel->id : 0;
}

std::vector<catalogue::CameraControl> Playback::list_camera_controls() {
    std::vector<catalogue::CameraControl> out;
    auto m = [&] {
        std::lock_guard lk(meta_mu_);
        return meta_;
    }();
    // Without a model code, or with one the catalogue does not know, the list is empty; this is
    // not an error.
    if (!m->info || !m->info->sku || m->info->sku->empty()) return out;
    auto spec = catalogue::spec_by_sku(*m->info->sku);
    if (!spec) return out;
    std::shared_ptr<const Json> state;
    uint64_t state_id;
    {
        std::lock_guard lk(hist_mu_);
        state = current_camera_state_;
        state_id = current_camera_state_id_;
    }
    for (const auto& c : spec->platform_controls()) {
        // Left without a value when the state lacks the control, holds null or holds something
        // that cannot be read as a number. The control is still listed.
        controls::Value v;
        if (state && state->is_object()) {
            auto it = state->find(c.name);
            if (it != state->end() && !it->is_null()) {
                std::optional<double> d;
                // Booleans become 1 or 0, and text is parsed, so "12.5" counts as a number.
                if (it->is_number()) d = it->get<double>();
                else if (it->is_boolean()) d = it->get<bool>() ? 1.0 : 0.0;
                else if (it->is_string()) d = parse_float(it->get<std::string>());
                if (d) {
                    v = *d;
                } else {
                    bool first;
                    {
                        std::lock_guard lk(hist_mu_);
                        // The pair of state id and control name is inserted only the first time,
                        // so a bad value is logged once per state and not at each call. The lock
                        // is released before logging.
                        first = bad_value_logged_.emplace(state_id, c.name).second;
                    }
                    if (first)
                        log_.warning("camera state %s holds %s, not a number; read as None (non-fatal)", c.name,
                                     json_text(*it));
                }
            }
        }
        out.push_back(c.with_value(v));
    }
    return out;
}

// --- properties ------------------------------------------------------------------------------

#define NYRO_META(field) \
    std::lock_guard lk(meta_mu_); \
    return meta_->field;

// In these accessors the result is copied before the guard is released, so a concurrent open
// cannot change it halfway.
std::string Playback::fourcc() const { NYRO_META(fourcc) }
int64_t Playback::duration_us() const { NYRO_META(duration_us) }
int64_t Playback::t0_monotonic_ns() const { NYRO_META(t0_monotonic_ns) }
int64_t Playback::t0_utc_ns() const { NYRO_META(t0_utc_ns) }
std::string Playback::clock_domain() const { NYRO_META(clock_domain) }
double Playback::fps_target() const { NYRO_META(fps_target) }
std::string Playback::camera_name() const { NYRO_META(camera_name) }
std::string Playback::camera_serial() const { NYRO_META(camera_serial) }
std::optional<DeviceProfile> Playback::info() const { NYRO_META(info) }
#undef NYRO_META

std::optional<std::string> Playback::mode_slug() const {
    std::lock_guard lk(meta_mu_);
    // An empty mode tag and a missing one are reported alike.
    if (meta_->mode_slug.empty()) return std::nullopt;
    return meta_->mode_slug;
}

CalibrationRef Playback::base_calibration() const {
    std::lock_guard lk(hist_mu_);
    return base_calibration_;
}

CalibrationRef Playback::active_calibration() const {
    std::lock_guard lk(hist_mu_);
    return active_calibration_;
}

std::optional<Json> Playback::embedded_device_profile() const {
    // Read at construction, so it is available before open.
    std::lock_guard lk(hist_mu_);
    return embedded_device_profile_;
}

std::optional<Json> Playback::camera_controls_snapshot() const {
    // The first camera state of the recording, or nothing if it has none; it does not follow
    // playback.
    std::lock_guard lk(hist_mu_);
    return embedded_camera_controls_;
}

std::vector<int64_t> Playback::frame_pts() const {
    // The cast is needed only to lock the mutex from a const method. The result is a copy, and it
    // is empty when no index was built.
    auto* self = const_cast<Playback*>(this);
    std::lock_guard lk(self->pos_mu_);
    return index_->pts_us;
}

// --- the frame source ---------------------------------------------------------------------------

ReplayFeed::ReplayFeed(std::string path, std::string replay_mode, bool loop, bool build_frame_index,
                       std::shared_ptr<CalibrationBuilder> builder)
    : p_(std::make_shared<Playback>(std::move(path), std::move(replay_mode), loop, build_frame_index,
                                    std::move(builder))) {}

// The running pump holds its own share of the playback, so dropping p_ would not end it; closing
// explicitly does. Exceptions are swallowed because one leaving a destructor would terminate the
// process.
ReplayFeed::~ReplayFeed() {
    try {
        p_->close();
    } catch (...) {
    }
}

std::optional<DeviceProfile> ReplayFeed::open() {
    DeviceProfile info = p_->open();
    // Reached only when open succeeded; an exception leaves the earlier frame size in place.
    set_frame_size(info.width, info.height);
    return info;
}

void ReplayFeed::close() { p_->close(); }
RawFramePtr ReplayFeed::grab(double timeout_s) { return p_->grab(timeout_s); }
std::pair<int64_t, int64_t> ReplayFeed::get_pump_stats() { return p_->get_pump_stats(); }

void ReplayFeed::add_fanout(sources::Fanout cb, const void* key) {
    // The identity is taken before cb is moved away, after which get would return null. Without a
    // key the callback's own address serves, and remove_fanout must be given that same pointer.
    const void* k = key ? key : cb.get();
    p_->add_fanout({std::move(cb), k, nullptr});
}

bool ReplayFeed::remove_fanout(const void* key) {
    return p_->remove_fanout([key](const FanoutEntry& e) { return e.key == key; });
}

bool ReplayFeed::is_paused() const { return p_->is_paused(); }
void ReplayFeed::pause() { p_->pause(); }
void ReplayFeed::resume() { p_->resume(); }
int64_t ReplayFeed::duration_us() const { return p_->duration_us(); }
bool ReplayFeed::seek_relative_us(int64_t pts_us) { return p_->seek_relative_us(double(pts_us)); }
void ReplayFeed::step_one_forward() { p_->step_one_forward(); }
void ReplayFeed::step_one_backward() { p_->step_one_backward(); }
// A recording without the time tag gives 0 here, not an empty result.
std::optional<int64_t> ReplayFeed::t0_monotonic_ns() const { return p_->t0_monotonic_ns(); }
std::optional<int64_t> ReplayFeed::t0_utc_ns() const { return p_->t0_utc_ns(); }

std::shared_ptr<Calibration> ReplayFeed::base_calibration() const {
    auto r = p_->base_calibration();
    // Null both when there is no calibration and when the reference carries no native object.
    return r ? r->native : nullptr;
}

std::shared_ptr<Calibration> ReplayFeed::active_calibration() const {
    auto r = p_->active_calibration();
    return r ? r->native : nullptr;
}

std::string ReplayFeed::fourcc() const { return p_->fourcc(); }
std::optional<std::string> ReplayFeed::mode_slug() const { return p_->mode_slug(); }

}  // namespace nyro::replay
