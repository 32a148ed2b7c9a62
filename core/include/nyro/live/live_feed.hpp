// Live capture: an FFmpeg input opened with explicit arguments (on Linux the
// v4l2 device), and the running half of a live source: the pump thread
// "nyro-camera-pump", the one-slot latest-frame mailbox, fan-out callbacks,
// grab, pump statistics and close.
//
// What an opening needs beyond the demuxer (the backend's arguments, the
// fourcc check, the control handle, the stream-information record) is done by
// the source's owner, which hands the opened input to start_pump.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nyro/common/errors.hpp"
#include "nyro/common/log.hpp"
#include "nyro/common/threads.hpp"
#include "nyro/sources/frame_source.hpp"
#include "nyro/types/records.hpp"

namespace nyro::live {

inline constexpr const char* kLiveFeedLogger = "nyro_camera_sdk.live_feed";

// An argument error reported by the demuxer (its EINVAL).
class DemuxArgumentError : public ValueError {
public:
    using ValueError::ValueError;
};

// What the selected video stream carries, from its codec parameters.
struct StreamParams {
    std::string codec_name;  // FFmpeg's codec name ("mjpeg", "rawvideo", ...)
    std::string pix_fmt;     // pixel format name, empty when not set
    int64_t width = 0;       // 0 when the stream does not report it
    int64_t height = 0;
    int time_base_num = 0;
    int time_base_den = 1;
};

// One demuxed packet; `data` is the one copy of the packet's bytes.
struct Packet {
    std::optional<int64_t> pts;
    int time_base_num = 0;  // the packet's own time base, 0/0 when absent
    int time_base_den = 0;
    Bytes data;
};

// An opened FFmpeg input. Reads and close are serialised: close waits for a
// read in progress (which it interrupts), and a read after close reports
// Closed instead of touching freed memory.
class CaptureInput {
public:
    enum class Read { Packet, WouldBlock, End, Closed };

    // Opens `url` with the named input format and options (in order), without
    // probing the stream. RuntimeError with FFmpeg's message on failure.
    static std::shared_ptr<CaptureInput> open(const std::string& url, const std::string& format,
                                              const std::vector<std::pair<std::string, std::string>>& options);
    ~CaptureInput();
    CaptureInput(const CaptureInput&) = delete;
    CaptureInput& operator=(const CaptureInput&) = delete;

    // Chooses the first video stream; IndexError when there is none.
    StreamParams select_video_stream();
    // The next packet of the selected stream. DemuxArgumentError for an
    // argument error, RuntimeError for any other failure.
    Read read(Packet& out);
    // Interrupts a read in progress and frees the demuxer; idempotent.
    void close();

private:
    CaptureInput() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Time of a packet: floor(pts * num * 1e9 / den) in exact 128-bit arithmetic.
// ZeroDivisionError for a zero denominator; OverflowError when the result
// leaves the signed 64-bit range.
int64_t pts_to_ns(int64_t pts, int64_t num, int64_t den);
// floor((pts_ns - t0_ns) / 1000); OverflowError when out of range.
int64_t pts_us_since(int64_t pts_ns, int64_t t0_ns);

// The running half of a live source.
class LiveFeed : public sources::FrameSource {
public:
    // Replaces a packet's bytes by the frame payload (the platform's trim); empty: unchanged.
    using TrimFn = std::function<Bytes(const Bytes& payload, int64_t width, int64_t height)>;
    // True for an error of the trim that is a lookup failure (a missing member
    // or index): the pump then ends as on a demuxer argument error.
    using LookupTest = std::function<bool(const std::exception_ptr&)>;

    LiveFeed();
    ~LiveFeed() override;

    // --- opening (owned by the caller; see the header comment) -------------------------
    bool is_open() const;                                   // an input is held
    void set_input(std::shared_ptr<CaptureInput> input);    // after the FFmpeg open
    void set_stream_selected(const StreamParams& params);   // after the stream was chosen
    // Starts the pump thread over the held input. Frames carry `trim` of
    // their bytes (sized by `width` x `height`).
    void start_pump(int64_t width, int64_t height, TrimFn trim, LookupTest lookup_failure = {});

    // --- FrameSource --------------------------------------------------------------------
    // The owner's open; a LiveFeed alone cannot open a device.
    std::optional<DeviceProfile> open() override;
    // Stops the pump (2 s at most), then frees the input.
    void close() override;
    // The newest frame, waiting once for at most timeout_s when there is none.
    // RuntimeError "LiveFeed not open" without an input; after the pump ended
    // on an out-of-range time stamp, that error once.
    RawFramePtr grab(double timeout_s) override;
    // The same, running `between` between slices of the wait (see WaitCheck).
    RawFramePtr grab(double timeout_s, const WaitCheck& between);
    std::pair<int64_t, int64_t> get_pump_stats() override;
    // Registrations are kept in order, duplicates allowed; remove_fanout(key)
    // removes the earliest one registered under `key`.
    void add_fanout(sources::Fanout cb, const void* key = nullptr) override;
    bool remove_fanout(const void* key) override;
    // The registrations in order (for owners that compare callbacks their own way).
    std::vector<sources::Fanout> fanout_snapshot() const;
    // Removes the earliest registration of exactly this callback.
    bool remove_fanout_entry(const sources::Fanout& cb);

    bool is_live() const override { return true; }
    bool is_seekable() const override { return false; }
    std::optional<int64_t> t0_monotonic_ns() const override;

    bool pump_alive() const;

private:
    struct Shared;
    struct Opening;
    static void pump_loop(std::shared_ptr<Shared> sh, std::shared_ptr<Opening> op);

    std::shared_ptr<Shared> sh_;
    mutable std::mutex open_mu_;        // input_, stream_selected_, opening_
    std::shared_ptr<CaptureInput> input_;
    bool stream_selected_ = false;
    StreamParams params_;
    std::shared_ptr<Opening> opening_;  // the running pump's state
    std::unique_ptr<Thread> thread_;
    uint64_t exit_hook_ = 0;
};

}  // namespace nyro::live
