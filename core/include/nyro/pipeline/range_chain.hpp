// The pipeline: one source, one inference, one worker thread.
//
// The worker is the only thread that changes pipeline state while it runs.
// Each turn it applies the queued commands, grabs the newest frame, decodes
// it, splits the eyes (views), remaps them onto the model canvas, crops the
// rectified views when that stream is on, and then either submits the
// canvases to the inference (which answers with a future at once) or emits a
// preview packet. Completed inferences become packets strictly in submission
// order; at most `pipeline_depth` are outstanding. Packets go to a bounded
// output queue under the "drop_oldest" or "block" policy.
//
// Other threads change state only through commands (queue + per-command
// event), the stop event and the output queue. Everything the worker and the
// warm-up thread touch is owned through shared_ptr, so a thread that outlives
// stop() (or its owner) never touches freed memory.
#pragma once
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "nyro/calibration/calibration.hpp"
#include "nyro/common/log.hpp"
#include "nyro/common/threads.hpp"
#include "nyro/controls/controls.hpp"
#include "nyro/engines/future.hpp"
#include "nyro/inference/base.hpp"
#include "nyro/pipeline/commands.hpp"
#include "nyro/postprocess/filter.hpp"
#include "nyro/postprocess/metrics.hpp"
#include "nyro/postprocess/postprocessor.hpp"
#include "nyro/sources/frame_source.hpp"
#include "nyro/types/records.hpp"

namespace nyro::pipeline {

// The stream names, in gate order, and each stream's upstream streams.
inline constexpr std::array<const char*, 5> kStreamNames{"raw", "rectified", "disparity", "depth", "cloud"};
const std::vector<std::string>& stream_deps(size_t stream);
// Index of a stream name; -1 when it is not one.
int stream_index(const std::string& name);

// The five stream gates: written by one thread at a time (the worker while it
// runs), read from any thread.
class StreamGateMap final : public StreamGates {
public:
    explicit StreamGateMap(std::array<bool, 5> initial);
    bool enabled(const std::string& name) override;  // KeyError for another name
    bool get(size_t i) const { return on_[i].load(std::memory_order_relaxed); }
    void set(size_t i, bool v) { on_[i].store(v, std::memory_order_relaxed); }
private:
    std::array<std::atomic<bool>, 5> on_;
};

// What the pipeline needs of its inference (a native one, or one of the host).
class PipelineInference {
public:
    virtual ~PipelineInference();
    virtual std::string label() = 0;
    virtual inference::CanvasSize input_size() = 0;
    virtual void warmup() = 0;
    virtual void set_intrinsics(double fx, double fy, double cx, double cy) = 0;
    virtual FuturePtr submit(const cv::Mat& canvas_l, const std::optional<cv::Mat>& canvas_r) = 0;
    virtual void shutdown() = 0;
    virtual controls::Value control_set(const std::string& name, const controls::Value& value) = 0;
    // The post-processor's view of the same object.
    virtual InferencePtr view() = 0;
};
using PipelineInferencePtr = std::shared_ptr<PipelineInference>;
// `view`: the post-processor's view of it, when not its own (one that also reads raw outputs of the host's kind).
PipelineInferencePtr native_inference(std::shared_ptr<inference::DepthInferenceBase> inf, InferencePtr view = nullptr);

// One filter of the chain, as the filter commands use it.
struct FilterHandle {
    FilterPtr filter;        // what the post-processor runs
    std::string slug;
    std::string slug_repr;   // printed form for messages
    std::function<bool()> is_enabled;
    std::function<controls::Value(const std::string&, const controls::Value&)> control_set;
    std::function<void()> reset;
};
// A handle over a core filter (its own enabled, control_set and reset).
FilterHandle native_filter(FilterPtr f);

// The recording director as the pipeline drives it. Empty functions: no
// director.
struct RecordingHooks {
    // Called by the worker for every grabbed frame.
    std::function<void(const RawFramePtr&)> feed_worker_rate;
    std::function<bool()> is_running;
    std::function<void()> stop;
    // A patched calibration (its full wire dictionary) at a time on the source's time line.
    std::function<void(const Json&, int64_t)> write_calibration_update;
};

// A new calibration from a wire dictionary (the lens-model registry).
using CalibrationFactory = std::function<std::shared_ptr<Calibration>(const Json&)>;

// Bounded FIFO of packets; a bound of zero or less means none.
class PacketQueue {
public:
    explicit PacketQueue(int64_t bound) : bound_(bound) {}
    // Put, waiting up to timeout_s for space (0: no wait); false when full.
    bool put(FramePacket p, double timeout_s);
    // Oldest packet, waiting up to timeout_s (negative: no limit); empty on time-out.
    std::optional<FramePacket> take(double timeout_s);
    size_t size() const;
private:
    int64_t bound_;
    mutable std::mutex mu_;
    std::condition_variable not_empty_, not_full_;
    std::deque<FramePacket> q_;
};

// Times that the host may shorten (the module constants of the Python face).
struct Timings {
    double eof_poll_s = 0.05;
    double inflight_drain_budget_s = 2.0;
};

struct Parts {
    sources::FrameSourcePtr source;
    PipelineInferencePtr inference;
    std::shared_ptr<Calibration> base_calibration;
    std::vector<FilterHandle> filters;
    CalibrationFactory calibration_factory;
    RecordingHooks recording;
    int64_t pipeline_depth = 2;
    int64_t max_output_queue = 4;
    std::array<bool, 5> gates{false, false, false, true, false};
    bool photo_mode = false;
    bool is_mono = false;
    bool align_passthrough = false;
};

class RangeChain : public controls::ControlOwner {
public:
    // The pipeline's own controls: photo_mode, output_drop_policy, replay_calibration_mode.
    static std::shared_ptr<const controls::Table> table();

    // Light: opens nothing, starts nothing. `output_drop_policy` goes through
    // control_set (ValueError for a value the control refuses).
    RangeChain(Parts parts, const controls::Value& output_drop_policy);
    ~RangeChain() override;

    controls::Value control_set(const std::string& name, const controls::Value& value) override;

    // --- lifecycle --------------------------------------------------------------------
    // `self` owns this object; the threads keep it alive while they run.
    void start(const std::shared_ptr<RangeChain>& self);
    void stop(double grace_s);
    bool is_running() const;
    std::optional<DeviceProfile> device_profile() const;
    std::shared_ptr<const PipelineMetrics> metrics();
    void set_timings(Timings t);

    // --- output -------------------------------------------------------------------------
    std::optional<FramePacket> get(double timeout_s) { return output_->take(timeout_s); }
    size_t output_size() const { return output_->size(); }

    // --- commands -------------------------------------------------------------------------
    void enqueue(CommandPtr c) { commands_->put(std::move(c)); }
    size_t queued_commands() const { return commands_->size(); }
    const std::shared_ptr<CommandQueue>& command_queue() const { return commands_; }
    // The gate change, on whichever thread applies it.
    void apply_stream_enabled(SetStreamEnabledCommand& cmd);
    // Closes and reopens a live source in place (true), or does nothing (false)
    // when the stream information does not say live or no worker runs. The
    // worker waits meanwhile.
    bool reset_live_feed();
    // A host that dispatches commands itself (a subclass that replaces
    // handlers): called for every command first; false leaves it to the
    // built-in handler.
    void set_host_dispatch(std::function<bool(const CommandPtr&)> f) { host_dispatch_ = std::move(f); }
    // The built-in handler of a command. The worker alone changes the pipeline's
    // state: on any other thread this raises RuntimeError and touches nothing.
    void run_builtin_handler(Command& cmd);
    // trigger_snapshot while no worker runs.
    void arm_snapshot_if_photo_mode();

    // --- state ------------------------------------------------------------------------------
    std::shared_ptr<Calibration> active_calibration() const;
    std::shared_ptr<Calibration> base_calibration() const { return base_calibration_; }
    std::shared_ptr<Calibration> calibration_override() const;
    std::array<bool, 5> streams_enabled() const;
    bool snapshot_pending() const { return snapshot_pending_.load(); }
    int64_t frame_number() const { return frame_number_.load(); }
    int64_t last_pts_us() const { return last_pts_us_.load(); }
    size_t inflight_count() const { return inflight_count_.load(); }
    const sources::FrameSourcePtr& source() const { return source_; }
    const PipelineInferencePtr& inference() const { return inference_; }
    const std::vector<FilterHandle>& filters() const { return filters_; }
    const RecordingHooks& recording() const { return recording_; }
    bool photo_mode() const { return photo_mode_.load(); }
    std::string output_drop_policy() const;
    std::string replay_calibration_mode() const;

protected:
    void on_control_stored(const std::string& name, const controls::Value& value) override;

private:
    // Worker steps.
    void worker_loop();
    void worker_loop_inner();
    void drain_commands();
    void exec_command(const CommandPtr& cmd);
    void exec_builtin(Command& cmd);
    void drain_completed();
    void emit_bypass_packet(std::optional<cv::Mat> left_raw, std::optional<cv::Mat> right_raw,
                            std::optional<cv::Mat> rect_l, std::optional<cv::Mat> rect_r, int64_t capture_pts_us,
                            std::optional<int64_t> source_frame_idx);
    void push_packet(FramePacket packet, bool count_drop_metric);
    // Adopts the source's calibration when it changed; resets the filters unless the
    // caller has just done so.
    void sync_calibration_to_source(bool reset_filters_on_change = true, bool report_failure = false);
    void drain_inflight_for_rebuild();
    // Before `cal` is changed in place: the frames in flight that were rectified
    // with it keep a copy of it as it is now.
    void keep_inflight_calibration(const std::shared_ptr<Calibration>& cal);

    // Geometry.
    std::shared_ptr<Calibration> ensure_calibration_override();
    void rebuild_calibration_geometry();

    // Handlers.
    void handle_set_filter(SetFilterCommand& cmd);
    void handle_set_calibration_control(SetCalibrationControlCommand& cmd);
    void handle_update_calibration(UpdateCalibrationCommand& cmd);
    void handle_seek(SeekCommand& cmd);
    void handle_step_replay(StepReplayCommand& cmd);
    // Runs `change` on the override and rebuilds the geometry; when either
    // fails, puts the override back as it was so frames keep a usable canvas.
    void change_calibration(const std::function<void(Calibration&)>& change);
    void reset_filters();
    void handle_trigger_snapshot();

    CalibrationPtr calibration_view_for(const std::shared_ptr<Calibration>& c);
    void release_after_stop();

    log::Logger log_{"nyro_camera_sdk.pipeline"};

    sources::FrameSourcePtr source_;
    PipelineInferencePtr inference_;
    int64_t pipeline_depth_;
    std::shared_ptr<StreamGateMap> gates_;
    std::shared_ptr<Calibration> base_calibration_;
    mutable std::mutex cal_mu_;  // guards the override pointer and the cached views
    std::shared_ptr<Calibration> calibration_override_;
    std::shared_ptr<Calibration> view_target_;
    CalibrationPtr view_;
    std::vector<FilterHandle> filters_;
    CalibrationFactory calibration_factory_;
    std::function<bool(const CommandPtr&)> host_dispatch_;
    RecordingHooks recording_;
    std::shared_ptr<Postprocessor> postprocessor_;
    std::shared_ptr<CommandQueue> commands_ = std::make_shared<CommandQueue>();
    std::shared_ptr<PacketQueue> output_;
    std::shared_ptr<MetricsCollector> metrics_ = std::make_shared<MetricsCollector>();

    mutable std::mutex life_mu_;  // guards the thread handles and info_
    uint64_t exit_hook_ = 0;      // stops the worker at interpreter exit; under life_mu_
    std::mutex source_mu_;        // the worker's frame taking against a live reset
    std::shared_ptr<Thread> worker_;
    std::shared_ptr<Thread> detached_worker_;  // a worker that outlived its stop grace
    std::shared_ptr<Thread> warmup_;
    bool starting_ = false;  // a start() is between its check and its worker
    std::optional<DeviceProfile> info_;
    Event stop_, stopped_;

    std::atomic<std::thread::id> worker_tid_{};
    std::atomic<int64_t> frame_number_{0};
    std::atomic<int64_t> last_pts_us_{0};
    std::shared_ptr<Calibration> last_source_cal_;
    std::shared_ptr<Calibration> failed_source_cal_;  // a replayed calibration that could not be adopted
    std::atomic<bool> snapshot_pending_{false};
    bool align_passthrough_;
    bool is_mono_;
    std::deque<InflightSlot> inflight_;  // worker only
    std::atomic<size_t> inflight_count_{0};

    // Typed copies of the control values, written on every store.
    std::atomic<bool> photo_mode_{false};
    std::atomic<bool> policy_block_{false};
    std::atomic<int> replay_mode_{0};  // 0 all, 1 exclude_controls, 2 none

    mutable std::mutex timings_mu_;
    Timings timings_;
};

}  // namespace nyro::pipeline
