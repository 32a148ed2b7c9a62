// The frame-source interface: what the pipeline and the recording director
// need from a source of compressed frames (a live camera, a replay of a
// recording, or an object of the host language), with the default answer for
// everything a source may leave out.
//
// Derive a source from FrameSource and override what it supports. The base
// gives:
//   - no pause, seek or step (is_pausable/is_seekable false; the calls raise
//     RuntimeError), duration 0, no time anchors;
//   - pts_to_monotonic_ns / pts_to_utc_ns from the anchors (anchor + pts*1000,
//     empty while the anchor is empty);
//   - decode_to_bgr: MJPEG (TurboJPEG) or YUYV (at the size last given with
//     set_frame_size; a source's open or the pipeline sets it), empty when the
//     payload does not decode; the output buffer is reused while nobody else
//     holds it;
//   - pump statistics (1, 0): one frame per grab, none lost;
//   - a fan-out list that a pump thread serves with dispatch_fanout.
// A source guards its own state: every member may be called from any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "nyro/common/log.hpp"
#include "nyro/media/frame_decoder.hpp"
#include "nyro/types/records.hpp"

namespace nyro {
class Calibration;
}

namespace nyro::sources {

// A fan-out callback: called for every frame a source's pump produces.
using FanoutFn = std::function<void(const RawFramePtr&)>;
using Fanout = std::shared_ptr<const FanoutFn>;

class FrameSource {
public:
    FrameSource();
    virtual ~FrameSource();
    FrameSource(const FrameSource&) = delete;
    FrameSource& operator=(const FrameSource&) = delete;

    // --- stream ---------------------------------------------------------------------
    // The stream information, or none when the source reports none.
    virtual std::optional<DeviceProfile> open();
    virtual void close();
    // The next frame, waiting at most timeout_s seconds; null when none came.
    virtual RawFramePtr grab(double timeout_s);
    // (frames delivered, frames replaced unread) since the previous call.
    virtual std::pair<int64_t, int64_t> get_pump_stats();
    // The whole frame as BGR, or empty when the payload does not decode.
    virtual std::optional<cv::Mat> decode_to_bgr(const RawFrame& raw);

    // --- fan-out --------------------------------------------------------------------
    // `key` identifies the callback for remove_fanout (the callback itself by default).
    virtual void add_fanout(Fanout cb, const void* key = nullptr);
    // Removes every callback registered under `key`; false when there was none.
    virtual bool remove_fanout(const void* key);

    // --- transport -------------------------------------------------------------------
    virtual bool is_pausable() const { return false; }
    virtual bool is_paused() const { return false; }
    virtual void pause();
    virtual void resume();
    virtual bool is_seekable() const { return false; }
    virtual int64_t duration_us() const { return 0; }
    // False when the source could not reposition (it keeps reading from where it was).
    virtual bool seek_relative_us(int64_t pts_us);
    virtual void step_one_forward();
    virtual void step_one_backward();

    // --- clocks ------------------------------------------------------------------------
    virtual std::optional<int64_t> t0_monotonic_ns() const { return std::nullopt; }
    virtual std::optional<int64_t> t0_utc_ns() const { return std::nullopt; }
    virtual std::optional<int64_t> pts_to_monotonic_ns(int64_t pts_us) const;
    virtual std::optional<int64_t> pts_to_utc_ns(int64_t pts_us) const;

    // --- identity --------------------------------------------------------------------------
    virtual std::shared_ptr<Calibration> base_calibration() const { return nullptr; }
    // The calibration in force for the frames delivered now (the base one by default).
    virtual std::shared_ptr<Calibration> active_calibration() const { return base_calibration(); }
    virtual bool is_live() const { return false; }
    virtual bool is_mono() const { return false; }
    virtual std::string fourcc() const { return "MJPG"; }
    virtual std::optional<std::string> mode_slug() const { return std::nullopt; }

    // The raw frame size that decode_to_bgr assumes for YUYV payloads.
    void set_frame_size(int64_t width, int64_t height);
    std::pair<int64_t, int64_t> frame_size() const;

protected:
    // Calls every fan-out callback with the frame; a callback that throws is
    // logged on `log` as "fanout callback raised (non-fatal)" and the others run.
    void dispatch_fanout(const RawFramePtr& raw, log::Logger& log);
    bool has_fanout() const;

private:
    mutable std::mutex decode_mu_;
    media::FrameDecoder decoder_;
    int64_t width_ = 0, height_ = 0;  // under decode_mu_

    mutable std::mutex fanout_mu_;
    std::vector<std::pair<Fanout, const void*>> fanout_;
};

using FrameSourcePtr = std::shared_ptr<FrameSource>;

}  // namespace nyro::sources
