/*
 * Reads video packets from an FFmpeg input device on a background thread and hands them out as
 * time-stamped frames. CaptureInput wraps the demuxer and must be opened and have its video stream
 * selected before it is read. The pump loop converts packet times to microseconds since the first
 * frame, calls the registered callbacks, then puts the frame in a one-slot mailbox that grab
 * empties. Mailbox, counters and callbacks sit in a block shared by feed and thread, so a pump
 * that outlives the join in close still uses valid memory.
 */
#include "nyro/live/live_feed.hpp"

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
}

#include <cxxabi.h>

#include <chrono>
#include <climits>

#include "nyro/common/exit_hooks.hpp"
#include "nyro/common/format.hpp"

namespace nyro::live {

namespace {

std::string av_message(int rc) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(rc, buf, sizeof buf);
    return buf;
}

// floor(a / b) for 128-bit integers, b != 0.
__int128 floor_div(__int128 a, __int128 b) {
    // Integer division truncates toward zero, so a negative inexact quotient is one too high. For
    // -1500 / 1000, q starts at -1 with remainder -500, and the differing signs bring it down to
    // -2.
    __int128 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The range test comes before the cast, since narrowing first would silently yield a wrong time.
int64_t checked_i64(__int128 v, const char* what) {
    if (v > __int128(INT64_MAX) || v < __int128(INT64_MIN))
        throw OverflowError(std::string(what) + " out of the 64-bit range (corrupt packet time stamp)");
    return int64_t(v);
}

}  // namespace

// Converts a count of num/den-second ticks to nanoseconds, rounding down: 1 tick of 1/30 s gives
// 33333333. The product is formed in 128 bits because a 64-bit pts times 1000000000 can overflow
// 64 bits.
int64_t pts_to_ns(int64_t pts, int64_t num, int64_t den) {
    if (den == 0) throw ZeroDivisionError("packet time base has a zero denominator");
    __int128 p = __int128(pts) * num * 1'000'000'000;
    return checked_i64(floor_div(p, den), "packet time in nanoseconds");
}

// The difference of two 64-bit values may need 65 bits, hence the widening before the subtraction.
// A packet earlier than t0 gives a negative time, and 1 ns before it already counts as -1 us.
int64_t pts_us_since(int64_t pts_ns, int64_t t0_ns) {
    __int128 d = __int128(pts_ns) - t0_ns;
    return checked_i64(floor_div(d, 1000), "frame time in microseconds");
}

// --- CaptureInput -----------------------------------------------------------------------------

struct CaptureInput::Impl {
    std::mutex mu;  // ctx, stream, pkt
    AVFormatContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    int stream = -1;
    // Atomic and outside mu, so close can raise it while read holds mu inside a demuxer call.
    std::atomic<bool> interrupted{false};

    // FFmpeg polls this during blocking operations and gives up when it returns 1.
    static int on_interrupt(void* self) { return static_cast<Impl*>(self)->interrupted.load() ? 1 : 0; }

    // The caller holds mu, or is open, where no other thread has the object yet. Both FFmpeg calls
    // null the pointers they are given, so a second call does nothing.
    void free_locked() {
        if (ctx) avformat_close_input(&ctx);
        if (pkt) av_packet_free(&pkt);
        stream = -1;
    }
};

std::shared_ptr<CaptureInput> CaptureInput::open(const std::string& url, const std::string& format,
                                                 const std::vector<std::pair<std::string, std::string>>& options) {
    static std::once_flag once;
    // Device formats are found by av_find_input_format only after this registration.
    std::call_once(once, [] { avdevice_register_all(); });
    const AVInputFormat* fmt = av_find_input_format(format.c_str());
    if (!fmt) throw RuntimeError("unknown FFmpeg input format " + quote(format));

    std::shared_ptr<CaptureInput> in(new CaptureInput());
    in->impl_ = std::make_unique<Impl>();
    Impl& im = *in->impl_;
    im.ctx = avformat_alloc_context();
    im.pkt = av_packet_alloc();
    if (!im.ctx || !im.pkt) {
        im.free_locked();
        throw std::bad_alloc();
    }
    im.ctx->interrupt_callback.callback = &Impl::on_interrupt;
    // Impl is heap-allocated, so this address stays valid as long as the context does: the
    // destructor closes the context before Impl is destroyed.
    im.ctx->interrupt_callback.opaque = &im;
    // A device with no frame ready answers EAGAIN instead of blocking the pump.
    im.ctx->flags |= AVFMT_FLAG_NONBLOCK;
    AVDictionary* opts = nullptr;
    for (const auto& [k, v] : options) av_dict_set(&opts, k.c_str(), v.c_str(), 0);
    int rc = avformat_open_input(&im.ctx, url.c_str(), fmt, &opts);  // frees ctx on failure
    av_dict_free(&opts);
    if (rc < 0) {
        // The failed open has already nulled ctx, so this frees the packet alone.
        im.free_locked();
        throw RuntimeError("cannot open capture input " + quote(url) + " (" + format + "): " + av_message(rc));
    }
    return in;
}

CaptureInput::~CaptureInput() {
    // impl_ is null if its allocation in open threw.
    if (impl_) close();
}

// Selects the first video stream and stores its index. Until this has succeeded, read answers
// Closed even though the input is open.
StreamParams CaptureInput::select_video_stream() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    AVFormatContext* ctx = impl_->ctx;
    if (!ctx) throw RuntimeError("capture input is closed");
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        impl_->stream = int(i);
        StreamParams p;
        p.codec_name = avcodec_get_name(st->codecpar->codec_id);
        const char* pf = av_get_pix_fmt_name(AVPixelFormat(st->codecpar->format));
        p.pix_fmt = pf ? pf : "";
        p.width = st->codecpar->width;
        p.height = st->codecpar->height;
        p.time_base_num = st->time_base.num;
        p.time_base_den = st->time_base.den;
        return p;
    }
    throw IndexError("the capture input has no video stream");
}

CaptureInput::Read CaptureInput::read(Packet& out) {
    Impl& im = *impl_;
    std::lock_guard<std::mutex> lk(im.mu);
    if (!im.ctx || im.stream < 0) return Read::Closed;
    for (;;) {
        int rc = av_read_frame(im.ctx, im.pkt);
        if (rc == AVERROR(EAGAIN)) return Read::WouldBlock;
        // After close has raised the flag, an error is taken as the effect of the interruption and
        // reported as Closed instead of being thrown. This must precede the error tests below.
        if (im.interrupted.load() && rc < 0) return Read::Closed;
        if (rc == AVERROR_EOF) return Read::End;
        if (rc == AVERROR(EINVAL)) throw DemuxArgumentError("demuxer: " + av_message(rc));
        if (rc < 0) throw RuntimeError("demuxer: " + av_message(rc));
        // Packets of other streams are released and skipped within the same call, so the caller
        // sees the selected stream only.
        if (im.pkt->stream_index != im.stream) {
            av_packet_unref(im.pkt);
            continue;
        }
        out.pts = im.pkt->pts == AV_NOPTS_VALUE ? std::nullopt : std::optional<int64_t>(im.pkt->pts);
        out.time_base_num = im.pkt->time_base.num;
        out.time_base_den = im.pkt->time_base.den;
        // The bytes are copied because the packet's buffer is given back just below, while the
        // frame may live much longer. A negative size would become a huge unsigned length, so it
        // is taken as 0.
        out.data = std::make_shared<const std::string>(reinterpret_cast<const char*>(im.pkt->data),
                                                       std::size_t(im.pkt->size > 0 ? im.pkt->size : 0));
        av_packet_unref(im.pkt);
        return Read::Packet;
    }
}

void CaptureInput::close() {
    // The flag goes up before the lock is taken: a read blocked in FFmpeg holds mu and has to be
    // told to return first. In the other order close would wait for that read to end by itself.
    impl_->interrupted.store(true);
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->free_locked();
}

// --- LiveFeed ---------------------------------------------------------------------------------

struct LiveFeed::Shared {
    log::Logger log{kLiveFeedLogger};

    std::mutex frame_mu;  // the mailbox and its counters
    std::condition_variable frame_cv;
    // Holds at most one frame; a newer one replaces a frame nobody has taken.
    RawFramePtr latest;
    int64_t grabbed = 0, dropped = 0;
    std::exception_ptr pump_error;  // reported once by grab

    mutable std::mutex fanout_mu;
    std::vector<std::pair<sources::Fanout, const void*>> fanout;

    // Sequence and time origin belong to the feed and not to one opening. close and start_pump
    // leave them alone, so numbers and times carry on after a reopen.
    std::atomic<int64_t> sequence{0};
    std::atomic<bool> has_t0{false};
    std::atomic<int64_t> t0{0};
};

// One opening's pump state, owned by the pump thread too, so a pump that
// outlives close's join still holds a valid (closed) input and its own stop.
struct LiveFeed::Opening {
    std::shared_ptr<CaptureInput> input;
    int64_t width = 0, height = 0;
    int64_t tb_num = 0, tb_den = 1;  // the stream's time base
    TrimFn trim;
    LookupTest lookup_failure;

    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;

    bool stopped() {
        std::lock_guard<std::mutex> lk(mu);
        return stop;
    }
    void request_stop() {
        {
            std::lock_guard<std::mutex> lk(mu);
            // Set under mu so that a pump between testing stop and going to sleep cannot miss the
            // notification.
            stop = true;
        }
        cv.notify_all();
    }
    // Sleeps for up to s seconds, but returns at once when a stop is or has been requested.
    void wait(double s) {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait_for(lk, std::chrono::duration<double>(s), [&] { return stop; });
    }
};

LiveFeed::LiveFeed() : sh_(std::make_shared<Shared>()) {}

LiveFeed::~LiveFeed() {
    try {
        close();
    } catch (...) {
    }
}

bool LiveFeed::is_open() const {
    std::lock_guard<std::mutex> lk(open_mu_);
    return input_ != nullptr;
}

void LiveFeed::set_input(std::shared_ptr<CaptureInput> input) {
    std::lock_guard<std::mutex> lk(open_mu_);
    input_ = std::move(input);
    // A selection belongs to one input, so start_pump and grab refuse the new one until
    // set_stream_selected is called again.
    stream_selected_ = false;
}

void LiveFeed::set_stream_selected(const StreamParams& params) {
    std::lock_guard<std::mutex> lk(open_mu_);
    stream_selected_ = input_ != nullptr;
    params_ = params;
}

std::optional<DeviceProfile> LiveFeed::open() {
    throw RuntimeError("this LiveFeed has no platform backend to open with");
}

// Copies what the thread needs into a new Opening, registers the exit hook and starts the pump.
// Throws unless an input is set and its stream selected.
void LiveFeed::start_pump(int64_t width, int64_t height, TrimFn trim, LookupTest lookup_failure) {
    std::unique_lock<std::mutex> lk(open_mu_);
    if (!input_ || !stream_selected_) throw RuntimeError("LiveFeed not open");
    auto op = std::make_shared<Opening>();
    op->input = input_;
    op->width = width;
    op->height = height;
    op->tb_num = params_.time_base_num;
    op->tb_den = params_.time_base_den;
    op->trim = std::move(trim);
    op->lookup_failure = std::move(lookup_failure);
    auto sh = sh_;
    // Published before the thread exists, so a close that runs while the lock is released below
    // finds this opening and stops it.
    opening_ = op;
    // At interpreter exit the pump stops and the device is released.
    std::weak_ptr<Opening> weak = op;
    exit_hook_ = add_exit_hook([weak] {
        if (auto o = weak.lock()) {
            o->request_stop();
            o->input->close();
        }
    });
    // The thread is started without the lock: a host's factory may wait for its own lock
    // (the GIL), which a caller of this feed may hold while it waits for this one.
    lk.unlock();
    std::unique_ptr<Thread> thread = start_thread("nyro-camera-pump", [sh, op] { pump_loop(sh, op); });
    lk.lock();
    // close moves opening_ out under this same lock. If it is still ours, close has not yet taken
    // it and will find the thread stored here to join.
    if (opening_ == op) {
        thread_ = std::move(thread);
        return;
    }
    // Closed meanwhile: this pump was already asked to stop.
    lk.unlock();
    thread->join(2.0);
}

// The inner loop drains packets until the device has none ready, then leaves for a 5 ms pause, and
// the outer loop starts again. An idle device is thus polled about 200 times a second at most, and
// a stop request cuts the pause short.
void LiveFeed::pump_loop(std::shared_ptr<Shared> sh, std::shared_ptr<Opening> op) {
    Packet pkt;
    while (!op->stopped()) {
        try {
            for (;;) {
                if (op->stopped()) return;
                CaptureInput::Read r = op->input->read(pkt);
                if (r == CaptureInput::Read::Closed) return;
                if (r == CaptureInput::Read::End) {
                    if (!op->stopped()) sh->log.warning("camera pump: demux ended (EOF)");
                    return;
                }
                if (r == CaptureInput::Read::WouldBlock) {
                    op->wait(0.005);
                    break;  // a new pass
                }
                // Packets without a time or without bytes are dropped before a number is assigned,
                // so they leave no gap in the sequence.
                if (!pkt.pts || !pkt.data || pkt.data->empty()) continue;
                int64_t num = pkt.time_base_num, den = pkt.time_base_den;
                if (num == 0 || den == 0) {  // absent: the stream's
                    num = op->tb_num;
                    den = op->tb_den;
                }
                int64_t pts_ns = pts_to_ns(*pkt.pts, num, den);
                if (!sh->has_t0.load(std::memory_order_acquire)) {
                    // The value is stored before the flag is released, so a thread that acquires
                    // has_t0 as true also sees t0. The first frame becomes the origin and gets
                    // time 0.
                    sh->t0.store(pts_ns, std::memory_order_relaxed);
                    sh->has_t0.store(true, std::memory_order_release);
                }
                int64_t pts_us = pts_us_since(pts_ns, sh->t0.load(std::memory_order_relaxed));
                Bytes payload = op->trim ? op->trim(pkt.data, op->width, op->height) : pkt.data;
                pkt.data.reset();
                auto frame = std::make_shared<RawFrame>();
                frame->payload = std::move(payload);
                frame->pts_us = pts_us;
                // fetch_add returns the previous value, so the first frame is number 1.
                frame->sequence = sh->sequence.fetch_add(1) + 1;
                RawFramePtr raw = std::move(frame);

                // The list is copied so that callbacks run without fanout_mu and may add or remove
                // entries themselves. A callback removed after the copy can still receive this
                // frame.
                std::vector<sources::Fanout> callbacks;
                {
                    std::lock_guard<std::mutex> lk(sh->fanout_mu);
                    callbacks.reserve(sh->fanout.size());
                    for (auto& e : sh->fanout) callbacks.push_back(e.first);
                }
                for (auto& cb : callbacks) {
                    try {
                        (*cb)(raw);
                    } catch (abi::__forced_unwind&) {
                        // glibc unwinds a cancelled or exiting thread with this exception and ends
                        // the process if it is swallowed, so it must pass before the catch-all.
                        throw;
                    } catch (...) {
                        sh->log.exception(std::current_exception(), "fanout callback raised (non-fatal)");
                    }
                }
                {
                    std::lock_guard<std::mutex> lk(sh->frame_mu);
                    ++sh->grabbed;
                    // The slot still being full means grab never took the previous frame. Five
                    // frames with no grab between them count as 5 grabbed and 4 dropped.
                    if (sh->latest) ++sh->dropped;
                    sh->latest = std::move(raw);
                }
                sh->frame_cv.notify_one();
            }
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (const DemuxArgumentError&) {
            // Closing the input can itself provoke an argument error, so it is logged only when no
            // stop was requested.
            if (!op->stopped())
                sh->log.exception(std::current_exception(), "camera pump thread: unexpected demux error");
            return;
        } catch (const OverflowError&) {
            sh->log.exception(std::current_exception(), "camera pump thread crashed");
            {
                std::lock_guard<std::mutex> lk(sh->frame_mu);
                // An out-of-range time is the one failure handed on to grab; the other handlers
                // here only log. It is stored under frame_mu so that a waiting grab sees it when
                // woken.
                sh->pump_error = std::current_exception();
            }
            sh->frame_cv.notify_all();
            return;
        } catch (...) {
            std::exception_ptr e = std::current_exception();
            // The caller's test can class further exceptions as demux errors, which are then kept
            // quiet during a stop like the argument error above.
            if (op->lookup_failure && op->lookup_failure(e)) {
                if (!op->stopped()) sh->log.exception(e, "camera pump thread: unexpected demux error");
                return;
            }
            sh->log.exception(e, "camera pump thread crashed");
            return;
        }
    }
}

// Stops the pump, wakes waiting grabs, joins the thread, then frees the device. open_mu_ is
// released for the slow middle part, so other calls on the feed are not held up by the join.
void LiveFeed::close() {
    std::shared_ptr<Opening> op;
    std::shared_ptr<CaptureInput> input;
    std::unique_ptr<Thread> thread;
    {
        std::lock_guard<std::mutex> lk(open_mu_);
        // Moving these out under the lock means a second close finds them empty and does not join
        // the same thread again.
        op = std::move(opening_);
        thread = std::move(thread_);
        input = input_;
        if (exit_hook_) remove_exit_hook(std::exchange(exit_hook_, 0));
    }
    if (op) op->request_stop();
    {
        // The empty critical section waits out a grab that has tested its condition but is not yet
        // asleep; the notification below would otherwise fall into that gap.
        std::lock_guard<std::mutex> lk(sh_->frame_mu);
    }
    sh_->frame_cv.notify_all();
    if (thread) thread->join(2.0);
    // Frees the demuxer under its own lock: a pump still running (its join
    // timed out) finds it closed at its next read.
    if (input) {
        try {
            input->close();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
        }
    }
    std::lock_guard<std::mutex> lk(open_mu_);
    // Another input may have been set while the lock was free, and it must not be cleared here.
    if (input_ == input) {
        input_.reset();
        stream_selected_ = false;
    }
}

RawFramePtr LiveFeed::grab(double timeout_s) { return grab(timeout_s, {}); }

// Returns a waiting frame at once, otherwise waits up to timeout_s and returns null if none came.
// A stored pump error is thrown ahead of any frame and cleared, so the next call does not repeat
// it.
RawFramePtr LiveFeed::grab(double timeout_s, const WaitCheck& between) {
    {
        std::lock_guard<std::mutex> lk(open_mu_);
        if (!input_ || !stream_selected_) throw RuntimeError("LiveFeed not open");
    }
    std::unique_lock<std::mutex> lk(sh_->frame_mu);
    if (sh_->pump_error) std::rethrow_exception(std::exchange(sh_->pump_error, nullptr));
    if (!sh_->latest) {
        wait_once(sh_->frame_cv, lk, timeout_s, [&] { return sh_->latest || sh_->pump_error; }, between);
        if (sh_->pump_error) std::rethrow_exception(std::exchange(sh_->pump_error, nullptr));
    }
    // Emptying the slot keeps the next grab from returning the same frame and the pump from
    // counting it as dropped.
    return std::exchange(sh_->latest, nullptr);
}

// Reads and zeroes both counters under one lock, so the pair is consistent and covers the time
// since the previous call.
std::pair<int64_t, int64_t> LiveFeed::get_pump_stats() {
    std::lock_guard<std::mutex> lk(sh_->frame_mu);
    return {std::exchange(sh_->grabbed, 0), std::exchange(sh_->dropped, 0)};
}

void LiveFeed::add_fanout(sources::Fanout cb, const void* key) {
    if (!cb) throw ValueError("fan-out callback is empty");
    std::lock_guard<std::mutex> lk(sh_->fanout_mu);
    // Without a key, the callback's own address serves as the key for remove_fanout.
    const void* k = key ? key : cb.get();
    sh_->fanout.emplace_back(std::move(cb), k);
}

bool LiveFeed::remove_fanout(const void* key) {
    sources::Fanout removed;  // released outside the lock
    std::lock_guard<std::mutex> lk(sh_->fanout_mu);
    for (auto it = sh_->fanout.begin(); it != sh_->fanout.end(); ++it) {
        if (it->second == key) {
            removed = std::move(it->first);
            sh_->fanout.erase(it);
            return true;
        }
    }
    return false;
}

std::vector<sources::Fanout> LiveFeed::fanout_snapshot() const {
    std::lock_guard<std::mutex> lk(sh_->fanout_mu);
    std::vector<sources::Fanout> out;
    for (auto& e : sh_->fanout) out.push_back(e.first);
    return out;
}

bool LiveFeed::remove_fanout_entry(const sources::Fanout& cb) {
    // Declared before the guard and so destroyed after it: a destructor run by the last reference
    // may then use the fan-out list itself. One matching entry is removed per call, even if the
    // callback was added twice.
    sources::Fanout removed;
    std::lock_guard<std::mutex> lk(sh_->fanout_mu);
    for (auto it = sh_->fanout.begin(); it != sh_->fanout.end(); ++it) {
        if (it->first == cb) {
            removed = std::move(it->first);
            sh_->fanout.erase(it);
            return true;
        }
    }
    return false;
}

std::optional<int64_t> LiveFeed::t0_monotonic_ns() const {
    // Empty until the first frame is timed. The acquire pairs with the release in pump_loop and
    // makes the relaxed read below valid.
    if (!sh_->has_t0.load(std::memory_order_acquire)) return std::nullopt;
    return sh_->t0.load(std::memory_order_relaxed);
}

bool LiveFeed::pump_alive() const {
    std::lock_guard<std::mutex> lk(open_mu_);
    // Also false in the short span in which start_pump has launched the thread but not yet stored
    // it.
    return thread_ && thread_->is_alive();
}

}  // namespace nyro::live
