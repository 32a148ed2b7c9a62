/*
 * Supplies the default behaviour that concrete frame sources inherit: opening and grabbing throw
 * until overridden, while decoding, callback fan-out and time stamp conversion work as they stand.
 * Two mutexes split the shared state: decode_mu_ covers the decoder and frame size, fanout_mu_ the
 * callback list. Neither is taken while the other is held, and callbacks run with fanout_mu_
 * released.
 */
#include "nyro/sources/frame_source.hpp"

#include <algorithm>
#include <cxxabi.h>
#include <limits>

#include "nyro/common/errors.hpp"

namespace nyro::sources {

namespace {
// Adds microseconds to a nanosecond anchor: 5,000,000,000 and 40,000 give 5,040,000,000. The sum
// is formed in 128 bits because pts_us * 1000 alone can overflow int64_t; a missing anchor stays
// missing.
std::optional<int64_t> shifted(std::optional<int64_t> anchor, int64_t pts_us) {
    if (!anchor) return std::nullopt;
    __int128 v = static_cast<__int128>(*anchor) + static_cast<__int128>(pts_us) * 1000;
    if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min())
        throw OverflowError("time stamp out of range");
    return static_cast<int64_t>(v);
}
}  // namespace

FrameSource::FrameSource() = default;
FrameSource::~FrameSource() = default;

std::optional<DeviceProfile> FrameSource::open() { throw NotImplementedError("this source does not implement open()"); }
void FrameSource::close() {}
RawFramePtr FrameSource::grab(double) { throw NotImplementedError("this source does not implement grab()"); }
std::pair<int64_t, int64_t> FrameSource::get_pump_stats() { return {1, 0}; }

std::optional<cv::Mat> FrameSource::decode_to_bgr(const RawFrame& raw) {
    if (!raw.payload) return std::nullopt;
    // Held for the whole decode, so calls take turns on the one decoder and the size cannot change
    // midway.
    std::lock_guard<std::mutex> lk(decode_mu_);
    return decoder_.decode(raw.payload->data(), raw.payload->size(), width_, height_);
}

void FrameSource::set_frame_size(int64_t width, int64_t height) {
    std::lock_guard<std::mutex> lk(decode_mu_);
    width_ = width;
    height_ = height;
}

std::pair<int64_t, int64_t> FrameSource::frame_size() const {
    std::lock_guard<std::mutex> lk(decode_mu_);
    return {width_, height_};
}

void FrameSource::add_fanout(Fanout cb, const void* key) {
    if (!cb) throw ValueError("fan-out callback is empty");
    std::lock_guard<std::mutex> lk(fanout_mu_);
    // The key must be read before cb is moved from. Without a caller's key the callback's own
    // address serves, so a null key never matches in remove_fanout().
    const void* k = key ? key : cb.get();
    fanout_.emplace_back(std::move(cb), k);
}

bool FrameSource::remove_fanout(const void* key) {
    std::vector<Fanout> removed;  // released outside the lock
    std::lock_guard<std::mutex> lk(fanout_mu_);
    auto it = std::remove_if(fanout_.begin(), fanout_.end(), [&](auto& e) {
        if (e.second != key) return false;
        removed.push_back(e.first);
        return true;
    });
    bool any = it != fanout_.end();
    fanout_.erase(it, fanout_.end());
    return any;
}

bool FrameSource::has_fanout() const {
    std::lock_guard<std::mutex> lk(fanout_mu_);
    return !fanout_.empty();
}

void FrameSource::dispatch_fanout(const RawFramePtr& raw, log::Logger& log) {
    // Copying the pointers lets a callback add or remove entries without deadlock; one removed
    // meanwhile may still be called for this frame.
    std::vector<Fanout> snapshot;
    {
        std::lock_guard<std::mutex> lk(fanout_mu_);
        snapshot.reserve(fanout_.size());
        for (auto& e : fanout_) snapshot.push_back(e.first);
    }
    for (auto& cb : snapshot) {
        try {
            (*cb)(raw);
        } catch (abi::__forced_unwind&) {
            // glibc cancels threads by this unwind, and swallowing it in the catch-all would abort
            // the process.
            throw;
        } catch (...) {
            log.exception(std::current_exception(), "fanout callback raised (non-fatal)");
        }
    }
}

void FrameSource::pause() { throw RuntimeError("source is not pausable"); }
void FrameSource::resume() { throw RuntimeError("source is not pausable"); }
bool FrameSource::seek_relative_us(int64_t) { throw RuntimeError("source is not seekable"); }
void FrameSource::step_one_forward() { throw RuntimeError("source is not seekable"); }
void FrameSource::step_one_backward() { throw RuntimeError("source is not seekable"); }

std::optional<int64_t> FrameSource::pts_to_monotonic_ns(int64_t pts_us) const {
    return shifted(t0_monotonic_ns(), pts_us);
}
std::optional<int64_t> FrameSource::pts_to_utc_ns(int64_t pts_us) const { return shifted(t0_utc_ns(), pts_us); }

}  // namespace nyro::sources
