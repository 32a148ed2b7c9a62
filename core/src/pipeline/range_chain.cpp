/*
 * Carries frames from a source through rectification, inference and postprocessing to an output
 * queue. start() opens the source, builds the geometry and launches one worker; each turn of its
 * loop runs the queued commands, grabs and rectifies a frame, submits it or lets it bypass the
 * inference, and passes finished results on in submit order. The inflight queue has no lock: it is
 * touched on the worker, or by start() before the new loop begins. Calibration pointers, thread
 * handles and the source's reopening have mutexes of their own. stop() signals the worker, waits
 * for it and releases the parts.
 */
#include "nyro/pipeline/range_chain.hpp"

#include "nyro/common/exit_hooks.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "nyro/common/errors.hpp"
#include "nyro/common/interruption.hpp"
#include "nyro/postprocess/native_views.hpp"

namespace nyro::pipeline {

namespace {

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t us_since(int64_t start_ns) { return (now_ns() - start_ns) / 1000; }

void sleep_s(double s) {
    if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(std::min(s, 3600.0)));
}

std::string in_quotes(const std::string& s) { return "'" + s + "'"; }

// Runs one release step; an ordinary failure is logged and the next step runs.
// An interruption is kept by `keeper`, which lets it pass once the last step has run.
template <class F>
void release_step(InterruptionKeeper& keeper, log::Logger& log, const char* message, F&& f) {
    keeper.run(std::forward<F>(f), [&](const std::exception_ptr& e) { log.exception(e, message); });
}

class NativeInference final : public PipelineInference {
public:
    // view_ is built from inf_, not from the parameter, which has been moved from by then. This
    // relies on inf_ being declared before view_, since members are initialised in declaration
    // order.
    NativeInference(std::shared_ptr<inference::DepthInferenceBase> inf, InferencePtr view)
        : inf_(std::move(inf)), view_(view ? std::move(view) : inference_view(inf_)) {}
    std::string label() override { return inf_->label(); }
    inference::CanvasSize input_size() override { return inf_->input_size(); }
    void warmup() override { inf_->warmup(); }
    void set_intrinsics(double fx, double fy, double cx, double cy) override { inf_->set_intrinsics(fx, fy, cx, cy); }
    FuturePtr submit(const cv::Mat& l, const std::optional<cv::Mat>& r) override { return inf_->submit(l, r); }
    void shutdown() override { inf_->shutdown(); }
    controls::Value control_set(const std::string& name, const controls::Value& value) override {
        return inf_->control_set(name, value);
    }
    InferencePtr view() override { return view_; }
private:
    std::shared_ptr<inference::DepthInferenceBase> inf_;
    InferencePtr view_;
};

}  // namespace

// --- stream gates ---------------------------------------------------------------------

const std::vector<std::string>& stream_deps(size_t stream) {
    // Each entry has to list every stream it needs, indirect ones included, because
    // apply_stream_enabled walks one level only: stream 4 names both "disparity" and "depth". at()
    // throws for an index above 4.
    static const std::array<std::vector<std::string>, 5> deps{
        std::vector<std::string>{}, std::vector<std::string>{}, std::vector<std::string>{},
        std::vector<std::string>{"disparity"}, std::vector<std::string>{"disparity", "depth"}};
    return deps.at(stream);
}

int stream_index(const std::string& name) {
    for (size_t i = 0; i < kStreamNames.size(); ++i)
        if (name == kStreamNames[i]) return int(i);
    return -1;
}

StreamGateMap::StreamGateMap(std::array<bool, 5> initial) {
    for (size_t i = 0; i < 5; ++i) on_[i].store(initial[i]);
}

bool StreamGateMap::enabled(const std::string& name) {
    int i = stream_index(name);
    if (i < 0) throw KeyError(in_quotes(name));
    return get(size_t(i));
}

// --- collaborators ----------------------------------------------------------------------

PipelineInference::~PipelineInference() = default;

PipelineInferencePtr native_inference(std::shared_ptr<inference::DepthInferenceBase> inf, InferencePtr view) {
    return std::make_shared<NativeInference>(std::move(inf), std::move(view));
}

// f must not be null, as its slug is read here. Each closure holds its own shared pointer, so the
// filter lives as long as any copy of the handle.
FilterHandle native_filter(FilterPtr f) {
    FilterHandle h;
    h.filter = f;
    h.slug = f->slug();
    h.slug_repr = in_quotes(h.slug);
    h.is_enabled = [f] { return f->enabled(); };
    h.control_set = [f](const std::string& n, const controls::Value& v) { return f->control_set(n, v); };
    h.reset = [f] { f->reset(); };
    return h;
}

// A bound of 0 or less means no limit. A time-out of 0 or less tries once, unlike take(), where a
// negative one waits without end. On false the packet is gone with the parameter, so a caller that
// wants to retry has to pass a copy.
bool PacketQueue::put(FramePacket p, double timeout_s) {
    std::unique_lock<std::mutex> lk(mu_);
    auto has_room = [&] { return bound_ <= 0 || int64_t(q_.size()) < bound_; };
    if (!has_room()) {
        if (timeout_s <= 0) return false;
        if (!not_full_.wait_for(lk, std::chrono::duration<double>(std::min(timeout_s, 1e9)), has_room)) return false;
    }
    q_.push_back(std::move(p));
    lk.unlock();
    not_empty_.notify_one();
    return true;
}

// A time-out of 0 asks once, a negative one waits until a packet comes, and a positive one gives
// up with nullopt. The waits test the queue again on each wake-up, so a spurious one does not
// yield a packet.
std::optional<FramePacket> PacketQueue::take(double timeout_s) {
    std::unique_lock<std::mutex> lk(mu_);
    auto ready = [&] { return !q_.empty(); };
    if (!ready()) {
        if (timeout_s == 0) return std::nullopt;
        if (timeout_s < 0)
            not_empty_.wait(lk, ready);
        else if (!not_empty_.wait_for(lk, std::chrono::duration<double>(std::min(timeout_s, 1e9)), ready))
            return std::nullopt;
    }
    FramePacket p = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    not_full_.notify_one();
    return p;
}

size_t PacketQueue::size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return q_.size();
}

// --- construction and controls --------------------------------------------------------------

std::shared_ptr<const controls::Table> RangeChain::table() {
    static const auto t = std::make_shared<const controls::Table>(controls::Table{
        controls::bool_control("photo_mode", false, "Photo mode"),
        controls::str_control("output_drop_policy", "drop_oldest", "Output drop policy",
                              {{"drop_oldest", "drop_oldest"}, {"block", "block"}}),
        controls::str_control("replay_calibration_mode", "all", "Replay calibration mode",
                              {{"all", "all"}, {"exclude_controls", "exclude_controls"}, {"none", "none"}}),
    });
    return t;
}

RangeChain::RangeChain(Parts parts, const controls::Value& output_drop_policy)
    : source_(std::move(parts.source)),
      inference_(std::move(parts.inference)),
      pipeline_depth_(parts.pipeline_depth),
      align_passthrough_(parts.align_passthrough),
      is_mono_(parts.is_mono) {
    if (!source_) throw ValueError("a pipeline needs a source");
    if (!inference_) throw ValueError("a pipeline needs an inference");
    if (pipeline_depth_ < 1) throw ValueError("pipeline_depth must be >= 1");
    // The order counts: the table has to be in place before defaults are seeded from it, and the
    // defaults before the caller's policy replaces one of them.
    if (!control_table()) set_control_table(table());
    seed_control_defaults();
    control_set("output_drop_policy", output_drop_policy);
    if (!parts.base_calibration) throw ValueError("source has no calibration");
    gates_ = std::make_shared<StreamGateMap>(parts.gates);
    base_calibration_ = std::move(parts.base_calibration);
    filters_ = std::move(parts.filters);
    calibration_factory_ = std::move(parts.calibration_factory);
    recording_ = std::move(parts.recording);
    std::vector<FilterPtr> chain;
    for (const auto& h : filters_) chain.push_back(h.filter);
    // The gate map is shared with the postprocessor, so a gate changed by a later command acts
    // there too. The calibration comes through a callback because an override can take the base's
    // place while the pipeline runs.
    postprocessor_ = std::make_shared<Postprocessor>([this] { return calibration_view_for(active_calibration()); },
                                                     inference_->view(), chain, gates_);
    output_ = std::make_shared<PacketQueue>(parts.max_output_queue);
    store_control_raw("photo_mode", parts.photo_mode);
    snapshot_pending_ = false;
}

RangeChain::~RangeChain() = default;

// Leaving photo mode drops a snapshot still waiting, so that it does not fire when the mode is
// entered again.
controls::Value RangeChain::control_set(const std::string& name, const controls::Value& value) {
    controls::Value applied = ControlOwner::control_set(name, value);
    if (name == "photo_mode" && !controls::as_bool(applied)) snapshot_pending_ = false;
    return applied;
}

// Copies the value into members that the worker reads for each frame without a table lookup.
void RangeChain::on_control_stored(const std::string& name, const controls::Value& value) {
    if (name == "photo_mode") {
        photo_mode_ = controls::as_bool(value);
    } else if (name == "output_drop_policy") {
        auto s = std::get_if<std::string>(&value);
        policy_block_ = s && *s == "block";
    } else if (name == "replay_calibration_mode") {
        auto s = std::get_if<std::string>(&value);
        // 0 adopts everything, 1 leaves out the entries named by sdk_params(), 2 adopts nothing; a
        // value that is not text counts as 0.
        replay_mode_ = !s ? 0 : *s == "none" ? 2 : *s == "exclude_controls" ? 1 : 0;
    }
}

std::string RangeChain::output_drop_policy() const { return controls::as_string(control_get("output_drop_policy")); }
std::string RangeChain::replay_calibration_mode() const {
    return controls::as_string(control_get("replay_calibration_mode"));
}

void RangeChain::set_timings(Timings t) {
    std::lock_guard<std::mutex> lk(timings_mu_);
    timings_ = t;
}

// --- calibration ------------------------------------------------------------------------------

std::shared_ptr<Calibration> RangeChain::active_calibration() const {
    std::lock_guard<std::mutex> lk(cal_mu_);
    return calibration_override_ ? calibration_override_ : base_calibration_;
}

std::shared_ptr<Calibration> RangeChain::calibration_override() const {
    std::lock_guard<std::mutex> lk(cal_mu_);
    return calibration_override_;
}

// Keeps the view of the last calibration asked for, as this runs for each finished frame.
// view_target_ holds a reference, so a new calibration cannot take over the old address and the
// pointer comparison stays meaningful. An edit in place keeps both pointer and view.
CalibrationPtr RangeChain::calibration_view_for(const std::shared_ptr<Calibration>& c) {
    std::lock_guard<std::mutex> lk(cal_mu_);
    if (view_target_ != c) {
        view_ = calibration_view(c);
        view_target_ = c;
    }
    return view_;
}

// The first change clones the base and later ones edit the same clone, so calibration updates
// leave the base's values alone. With a factory, the copy is whatever it builds from the
// dictionary form.
std::shared_ptr<Calibration> RangeChain::ensure_calibration_override() {
    if (auto o = calibration_override()) return o;
    Json d = base_calibration_->to_dict();
    std::shared_ptr<Calibration> clone = calibration_factory_ ? calibration_factory_(d) : base_calibration_->clone();
    if (!clone) throw RuntimeError("calibration copy failed");
    std::lock_guard<std::mutex> lk(cal_mu_);
    calibration_override_ = clone;
    return clone;
}

// Fits the active calibration to the frame size, computes the canvas maps from it and passes the
// resulting intrinsics to the inference; each step builds on the one before. It has to run again
// after every calibration change, or the maps and the inference would keep the old values.
void RangeChain::rebuild_calibration_geometry() {
    std::shared_ptr<Calibration> cal = active_calibration();
    if (auto info = device_profile()) {
        // A stereo frame holds both eyes side by side: 2560x720 gives 1280x720 per eye, while a
        // mono frame keeps its full width.
        int64_t eye_w = is_mono_ ? info->width : info->width / 2;
        cal->adapt_to_resolution(eye_w, info->height);
    }
    // input_size() gives the height first, compute_canvas_remap takes the width first.
    auto [canvas_h, canvas_w] = inference_->input_size();
    cal->compute_canvas_remap(int(canvas_w), int(canvas_h));
    const cv::Mat& P = cal->P_left_canvas();
    if (P.empty()) return;
    cv::Mat Pd;
    // at<double> does not convert, so the matrix needs this element type before its cells are
    // read.
    P.convertTo(Pd, CV_64F);
    inference_->set_intrinsics(Pd.at<double>(0, 0), Pd.at<double>(1, 1), Pd.at<double>(0, 2), Pd.at<double>(1, 2));
}

// Adopts the calibration the source reports. Calibrations are told apart by pointer, so the same
// object is applied once and not on every frame. Mode 2 returns before noting anything: after a
// switch to another mode, a calibration not adopted so far is still taken up on the next frame.
void RangeChain::sync_calibration_to_source(bool reset_filters_on_change, bool report_failure) {
    int mode = replay_mode_.load();
    if (mode == 2) return;
    std::shared_ptr<Calibration> src_cal = source_->active_calibration();
    // A recorded calibration that could not be adopted is not tried again on every frame.
    if (!src_cal || src_cal == last_source_cal_ || src_cal == failed_source_cal_) return;
    try {
        Json d = src_cal->to_dict();
        change_calibration([&](Calibration& ov) {
            if (mode == 1)
                for (const auto& name : ov.sdk_params()) d.erase(name);
            ov.apply_update(d);
        });
    } catch (abi::__forced_unwind&) {
        // A forced unwind is how glibc ends a cancelled thread. It has to be passed on, since a
        // handler that swallows it makes the runtime abort the process; this is why catch-all
        // handlers here are preceded by this one.
        throw;
    } catch (...) {
        rethrow_if_interruption();
        // Playback goes on with the geometry in force before.
        failed_source_cal_ = src_cal;
        log_.exception(std::current_exception(), "replayed calibration not adopted (non-fatal)");
        if (report_failure) throw;
        return;
    }
    if (reset_filters_on_change) reset_filters();
    last_source_cal_ = src_cal;
}

// Empties the inflight queue and discards the results, so none of these frames becomes a packet.
// All slots share one budget: with 1 s, a first result that takes 0.7 s leaves 0.3 s for the
// second, and once the time is used up the remaining slots get a wait of 0 and are dropped,
// finished or not.
void RangeChain::drain_inflight_for_rebuild() {
    if (inflight_.empty()) return;
    double budget;
    {
        std::lock_guard<std::mutex> lk(timings_mu_);
        budget = timings_.inflight_drain_budget_s;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(budget, 0.0));
    while (!inflight_.empty()) {
        InflightSlot slot = std::move(inflight_.front());
        inflight_.pop_front();
        inflight_count_ = inflight_.size();
        double remaining = std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        try {
            if (slot.future) slot.future->wait(std::max(remaining, 0.0));
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            rethrow_if_interruption();  // an ordinary error of the inference is no reason to stop
        }
    }
}

// Gives the slots in flight a private copy before cal is edited in place. One copy serves all
// slots that share cal, and none is made when no slot uses it. The comparison by pointer leaves
// alone slots that already hold an older copy.
void RangeChain::keep_inflight_calibration(const std::shared_ptr<Calibration>& cal) {
    std::shared_ptr<Calibration> copy;
    for (InflightSlot& slot : inflight_) {
        if (slot.calibration != cal) continue;
        if (!copy) {
            copy = cal->clone();
            if (!copy) throw RuntimeError("calibration copy failed");
            // A copy made through the wire format (a calibration class of the host) has no canvas yet.
            if (!copy->canvas_layout() && cal->canvas_layout()) {
                auto [canvas_h, canvas_w] = inference_->input_size();
                copy->compute_canvas_remap(int(canvas_w), int(canvas_h));
            }
        }
        slot.calibration = copy;
    }
}

// --- lifecycle ------------------------------------------------------------------------------------

bool RangeChain::is_running() const {
    std::lock_guard<std::mutex> lk(life_mu_);
    return worker_ && worker_->is_alive();
}

std::optional<DeviceProfile> RangeChain::device_profile() const {
    std::lock_guard<std::mutex> lk(life_mu_);
    return info_;
}

std::shared_ptr<const PipelineMetrics> RangeChain::metrics() {
    // Reads the atomic count because this may run on any thread, while the queue itself belongs to
    // the worker.
    metrics_->set_inflight(int64_t(inflight_count_.load()));
    return metrics_->metrics();
}

// How long the exit hook waits for the worker of a pipeline still running at exit.
constexpr double kExitStopGraceS = 2.0;

// The shared pointer is needed because the worker thread keeps a copy of it: the pipeline cannot
// be destroyed while the worker runs, and dropping the last outside reference does not end the
// worker. That takes stop().
void RangeChain::start(const std::shared_ptr<RangeChain>& self) {
    if (self.get() != this) throw ValueError("start() needs the pipeline's own pointer");
    std::shared_ptr<Thread> old_warmup;
    {
        // One start at a time: from the check to the stored worker another start
        // sees this one as running.
        std::lock_guard<std::mutex> lk(life_mu_);
        if (starting_ || (worker_ && worker_->is_alive())) throw RuntimeError("pipeline already running");
        if (detached_worker_ && detached_worker_->is_alive())
            throw RuntimeError(
                "the worker of an earlier run of this pipeline is still running; cannot start a second worker");
        detached_worker_.reset();
        old_warmup = warmup_;
        starting_ = true;
    }
    // Clears starting_ on every way out, exceptions included; otherwise one failed start would
    // block all later ones.
    struct StartingDone {
        RangeChain& rc;
        ~StartingDone() {
            std::lock_guard<std::mutex> lk(rc.life_mu_);
            rc.starting_ = false;
        }
    } starting_done{*this};
    // A start that failed while opening the source leaves its warm-up thread behind. Waiting for
    // it keeps two warm-ups from running on the same inference.
    if (old_warmup) old_warmup->join(-1.0);
    stop_.clear();
    stopped_.clear();

    // Warm-up beside the source's open and the geometry build. Both the
    // inference and the error holder live as long as the thread needs them.
    auto errors = std::make_shared<std::exception_ptr>();
    PipelineInferencePtr inf = inference_;
    // An exception must not leave the thread function, so it is parked in the holder. That needs
    // no lock, since start() reads the holder only after the join.
    std::shared_ptr<Thread> warm(start_thread("nyro-pipeline-warmup", [inf, errors] {
        try {
            inf->warmup();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            *errors = std::current_exception();
        }
    }));
    {
        std::lock_guard<std::mutex> lk(life_mu_);
        warmup_ = warm;
    }

    // A source may report no stream information: the geometry then keeps the calibration's size.
    std::optional<DeviceProfile> info = source_->open();
    {
        std::lock_guard<std::mutex> lk(life_mu_);
        // Stored before the geometry is built, which reads it through device_profile().
        info_ = info;
    }
    if (info) source_->set_frame_size(info->width, info->height);
    try {
        // Frames left in flight by an earlier run keep the geometry they were rectified with.
        keep_inflight_calibration(active_calibration());
        rebuild_calibration_geometry();
        warm->join(-1.0);
        if (*errors) std::rethrow_exception(*errors);
    } catch (...) {
        // The source was opened by this start: close it again, so a camera is
        // not left locked; the original error goes to the caller (an
        // interruption of the close takes its place).
        InterruptionKeeper keeper;
        release_step(keeper, log_, "source close failed (non-fatal)", [&] { source_->close(); });
        keeper.finish();
        throw;
    }

    // A script that ends without stop(): the worker is stopped and the parts
    // released before the interpreter goes, instead of meeting it half-way.
    std::weak_ptr<RangeChain> weak = self;
    // The hook holds only a weak pointer; a strong one would keep the pipeline alive until the
    // process exits.
    uint64_t hook = add_exit_hook([weak] {
        if (auto running = weak.lock()) running->stop(kExitStopGraceS);
    });
    uint64_t previous = 0;
    {
        std::lock_guard<std::mutex> lk(life_mu_);
        previous = std::exchange(exit_hook_, hook);
    }
    if (previous) remove_exit_hook(previous);

    // The worker's loop begins only once its handle is stored: a stop() that a
    // filter or callback calls on the first frames then always finds it.
    auto go = std::make_shared<Event>();
    std::shared_ptr<RangeChain> me = self;
    std::shared_ptr<Thread> worker;
    try {
        worker = start_thread("nyro-pipeline-worker", [me, go] {
            go->wait(-1.0);
            me->worker_loop();
        });
    } catch (...) {
        go->set();
        throw;
    }
    {
        std::lock_guard<std::mutex> lk(life_mu_);
        worker_ = worker;
    }
    go->set();
    log_.info("pipeline started (inference=%s)", inference_->label());
}

// A second call finds no worker and returns. Otherwise the signal comes first, then the wait of up
// to grace_s, then the release, so that a worker ending in time has finished with the inference
// and the source before they are shut down.
void RangeChain::stop(double grace_s) {
    std::shared_ptr<Thread> w;
    {
        std::lock_guard<std::mutex> lk(life_mu_);
        w = worker_;
    }
    // Nothing ran since the last stop. A worker that ended by itself (a crash)
    // still gets its inference, source and recording released.
    if (!w) return;
    uint64_t hook = 0;
    {
        std::lock_guard<std::mutex> lk(life_mu_);
        hook = std::exchange(exit_hook_, 0);
    }
    if (hook) remove_exit_hook(hook);
    stop_.set();
    // Called by the worker itself (from a filter, a callback): it ends at its
    // next stop check, and waiting for it here would wait for ourselves.
    const bool from_worker = std::this_thread::get_id() == worker_tid_.load();
    const bool ended = from_worker || w->join(std::max(grace_s, 0.0));
    if (!ended) log_.warning("worker did not exit in %.1fs \u2014 forcing", grace_s);
    {
        std::lock_guard<std::mutex> lk(life_mu_);
        worker_.reset();
        // A worker that may still be running is remembered here, and start() refuses to launch
        // another until it has ended. is_running() turns false right away all the same.
        if (!ended || from_worker) detached_worker_ = w;
    }
    release_after_stop();
}

// Closes and reopens a live device while the worker keeps running; the worker waits at its next
// grab until this is done. Returns false without touching the source if there is no profile, the
// source is not live or the pipeline is stopped.
bool RangeChain::reset_live_feed() {
    auto info = device_profile();
    if (!info || !info->is_live) return false;
    // A stopped pipeline closes nothing again: a device reopened now would stay open.
    if (!is_running()) return false;
    std::lock_guard<std::mutex> lk(source_mu_);
    InterruptionKeeper keeper;
    release_step(keeper, log_, "source close during reset failed (non-fatal)", [&] { source_->close(); });
    keeper.finish();  // an interrupted reset does not reopen the device
    std::optional<DeviceProfile> reopened = source_->open();
    {
        std::lock_guard<std::mutex> l2(life_mu_);
        info_ = reopened;
    }
    if (reopened) source_->set_frame_size(reopened->width, reopened->height);
    log_.info("live feed reset (reopened device)");
    return true;
}

void RangeChain::release_after_stop() {
    // Every step runs; an interruption of one passes once the last has run.
    InterruptionKeeper keeper;
    release_step(keeper, log_, "model shutdown failed (non-fatal)", [&] { inference_->shutdown(); });
    release_step(keeper, log_, "source close failed (non-fatal)", [&] { source_->close(); });
    release_step(keeper, log_, "recorder stop on pipeline.stop() failed (non-fatal)", [&] {
        if (recording_.is_running && recording_.is_running()) recording_.stop();
    });
    keeper.finish();
}

// --- commands --------------------------------------------------------------------------------------

void RangeChain::apply_stream_enabled(SetStreamEnabledCommand& cmd) {
    int i = cmd.name_is_text() ? stream_index(cmd.name) : -1;
    if (i < 0) throw ValueError("unknown stream: " + in_quotes(controls::as_string(cmd.name_value)));
    SetStreamEnabledCommand::Outcome out = cmd.outcome();
    if (cmd.enabled) {
        // What the stream depends on is switched on first, so that it is not on for a moment
        // without its inputs.
        for (const auto& dep : stream_deps(size_t(i))) gates_->set(size_t(stream_index(dep)), true);
        gates_->set(size_t(i), true);
        out.applied = true;
        cmd.set_outcome(std::move(out));
        return;
    }
    // Only streams that are on count as dependants. With stream 3 on, switching "disparity" off
    // without cascade changes nothing and gives a reason naming stream 3; with cascade, stream 3
    // goes off first, then "disparity", and the name of stream 3 is reported in cascaded_names.
    std::vector<size_t> dependants;
    for (size_t j = 0; j < kStreamNames.size(); ++j) {
        const auto& deps = stream_deps(j);
        if (std::find(deps.begin(), deps.end(), cmd.name) != deps.end() && gates_->get(j)) dependants.push_back(j);
    }
    if (!dependants.empty() && !cmd.cascade) {
        std::string reason = "depended on by: ";
        for (size_t k = 0; k < dependants.size(); ++k) reason += (k ? ", " : "") + std::string(kStreamNames[dependants[k]]);
        out.applied = false;
        out.reason = reason;
        cmd.set_outcome(std::move(out));
        return;
    }
    std::vector<std::string> cascaded;
    for (size_t j : dependants)
        if (gates_->get(j)) {
            gates_->set(j, false);
            cascaded.emplace_back(kStreamNames[j]);
        }
    gates_->set(size_t(i), false);
    out.applied = true;
    out.cascaded_names = std::move(cascaded);
    cmd.set_outcome(std::move(out));
}

std::array<bool, 5> RangeChain::streams_enabled() const {
    std::array<bool, 5> out{};
    for (size_t i = 0; i < 5; ++i) out[i] = gates_->get(i);
    return out;
}

void RangeChain::arm_snapshot_if_photo_mode() {
    if (photo_mode_) snapshot_pending_ = true;
}

// The request is a flag and not a counter: several triggers before the next frame give one
// snapshot. Outside photo mode a trigger is ignored without an error.
void RangeChain::handle_trigger_snapshot() {
    if (photo_mode_ && !snapshot_pending_) snapshot_pending_ = true;
}

void RangeChain::handle_set_filter(SetFilterCommand& cmd) {
    const FilterHandle* found = nullptr;
    for (const auto& h : filters_)
        if (h.slug == cmd.filter_slug && cmd.filter_slug_repr == h.slug_repr) found = &h;
    if (!found) {
        std::string avail = "[";
        for (size_t k = 0; k < filters_.size(); ++k) avail += (k ? ", " : "") + filters_[k].slug_repr;
        avail += "]";
        throw KeyError("unknown filter " + cmd.filter_slug_repr + "; available: " + avail);
    }
    // Read before the change, so that only a switch from off to on resets the filter; enabling one
    // that is already on keeps its state.
    bool was_enabled = found->is_enabled();
    cmd.set_applied_value(found->control_set(cmd.name, cmd.value));
    if (cmd.name == "enabled" && !was_enabled && found->is_enabled()) found->reset();
}

void RangeChain::reset_filters() {
    for (auto& f : filters_) f.reset();
}

// Updates from commands and from the source both go through here. Frames in flight get their copy
// before the override is edited, and the geometry is rebuilt after it. On failure the caller
// receives the original error, even when going back fails with an ordinary error too.
void RangeChain::change_calibration(const std::function<void(Calibration&)>& change) {
    std::shared_ptr<Calibration> ov = ensure_calibration_override();
    keep_inflight_calibration(ov);
    // The state to go back to when the change or the rebuild fails: without it
    // the override could be left without canvas maps, and the next frame would
    // end the worker.
    // An override made just now has no maps yet: it is restored all the same.
    const Json before = ov->to_dict();
    try {
        change(*ov);
        rebuild_calibration_geometry();
    } catch (...) {
        if (!ov->canvas_layout()) {
            try {
                ov->apply_update(before);
                rebuild_calibration_geometry();
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                rethrow_if_interruption();
            }
        }
        throw;
    }
}

// The drain comes first, so results of the old geometry are discarded and not delivered after the
// change. The filters are reset only once the change has succeeded.
void RangeChain::handle_set_calibration_control(SetCalibrationControlCommand& cmd) {
    drain_inflight_for_rebuild();
    change_calibration([&](Calibration& c) {
        // A name that is not text is no control's name: refused as the control layer refuses one.
        if (!cmd.name_is_text()) throw KeyError("unknown control " + controls::value_repr(cmd.name_value));
        cmd.set_applied_value(c.control_set(cmd.name, cmd.value));
    });
    reset_filters();
}

void RangeChain::handle_update_calibration(UpdateCalibrationCommand& cmd) {
    drain_inflight_for_rebuild();
    change_calibration([&](Calibration& c) { c.apply_update(cmd.patch); });
    reset_filters();
    // The recording gets the whole override and not just the patch, stamped with the last known
    // position. The override exists by now, since change_calibration creates it if needed.
    if (recording_.write_calibration_update)
        recording_.write_calibration_update(calibration_override()->to_dict(), last_pts_us_.load());
}

// Discards what is in flight and in the output, resets the filters and only then moves the source.
// If the source refuses, those frames are gone already, but the frame counter keeps its value.
// After a successful seek numbering starts again at 0, so frame numbers are not unique within a
// run.
void RangeChain::handle_seek(SeekCommand& cmd) {
    // Nothing of the old position may come out after the seek.
    drain_inflight_for_rebuild();
    while (output_->take(0)) {
    }
    reset_filters();
    if (!source_->seek_relative_us(cmd.target_us)) throw RuntimeError("seek failed");
    frame_number_ = 0;
    last_pts_us_ = cmd.target_us;
    // The filters were reset above: a seek resets them once, calibration change or not.
    // A recorded calibration at the target that cannot be adopted is reported to the caller.
    sync_calibration_to_source(false, true);
}

void RangeChain::handle_step_replay(StepReplayCommand& cmd) {
    drain_inflight_for_rebuild();
    if (cmd.direction == "forward")
        source_->step_one_forward();
    else
        source_->step_one_backward();
}

// The handlers use worker state such as the inflight queue without a lock, hence the thread check.
// worker_tid_ holds an empty id once the loop has ended, so the call is refused then as well.
void RangeChain::run_builtin_handler(Command& cmd) {
    if (std::this_thread::get_id() != worker_tid_.load())
        throw RuntimeError("command handlers run on the pipeline worker only; queue the command instead");
    exec_builtin(cmd);
}

// The host's dispatcher is asked first and claims the command by returning true; otherwise the
// built-in handler runs.
void RangeChain::exec_command(const CommandPtr& cmd) {
    if (cmd->foreign_type()) throw ValueError("unknown command type: " + *cmd->foreign_type());
    if (host_dispatch_ && host_dispatch_(cmd)) return;
    exec_builtin(*cmd);
}

// kind() selects the static_cast, so a command has to report the kind of its own class; a mismatch
// would be undefined behaviour. The throw after the switch catches values outside the enumeration.
void RangeChain::exec_builtin(Command& cmd) {
    switch (cmd.kind()) {
        case CommandKind::SetFilter:
            return handle_set_filter(static_cast<SetFilterCommand&>(cmd));
        case CommandKind::SetInferenceControl: {
            auto& c = static_cast<SetInferenceControlCommand&>(cmd);
            c.set_applied_value(inference_->control_set(c.name, c.value));
            return;
        }
        case CommandKind::SetStreamEnabled:
            return apply_stream_enabled(static_cast<SetStreamEnabledCommand&>(cmd));
        case CommandKind::SetPipelineControl: {
            auto& c = static_cast<SetPipelineControlCommand&>(cmd);
            c.set_applied_value(control_set(c.name, c.value));
            return;
        }
        case CommandKind::TriggerSnapshot:
            return handle_trigger_snapshot();
        case CommandKind::SetCalibrationControl:
            return handle_set_calibration_control(static_cast<SetCalibrationControlCommand&>(cmd));
        case CommandKind::UpdateCalibration:
            return handle_update_calibration(static_cast<UpdateCalibrationCommand&>(cmd));
        case CommandKind::StepReplay:
            return handle_step_replay(static_cast<StepReplayCommand&>(cmd));
        case CommandKind::Seek:
            return handle_seek(static_cast<SeekCommand&>(cmd));
    }
    throw ValueError("unknown command type");
}

// Runs commands in queue order until none is left; a failed one keeps its error and the next still
// runs. The event is set last, after the error or result is stored, so that a caller it wakes
// finds them. It is set on a forced unwind too, or the caller could wait for ever.
void RangeChain::drain_commands() {
    while (CommandPtr cmd = commands_->try_take()) {
        try {
            exec_command(cmd);
        } catch (abi::__forced_unwind&) {
            cmd->event()->set();
            throw;
        } catch (...) {
            cmd->set_error(std::current_exception());
        }
        cmd->event()->set();
    }
}

// --- worker --------------------------------------------------------------------------------------------

void RangeChain::worker_loop() {
    const std::thread::id me = std::this_thread::get_id();
    worker_tid_ = me;
    // Once the loop has ended this thread is no longer the worker.
    struct Leave {
        std::atomic<std::thread::id>& tid;
        std::thread::id me;
        // Clears the id only while it is still this thread's own, so that the id of another worker
        // is not wiped.
        ~Leave() { tid.compare_exchange_strong(me, std::thread::id()); }
    } leave{worker_tid_, me};
    try {
        worker_loop_inner();
    } catch (abi::__forced_unwind&) {
        stopped_.set();
        throw;
    } catch (...) {
        try {
            log_.exception(std::current_exception(), "pipeline worker crashed");
        } catch (abi::__forced_unwind&) {
            stopped_.set();
            throw;
        } catch (...) {
        }
    }
    stopped_.set();
}

// One turn handles at most one frame. Commands run before the grab, so they are served while the
// source is paused or has no frame. The grab and the waits for results are limited to 0.1 s each,
// so that the stop flag is read again soon.
void RangeChain::worker_loop_inner() {
    bool was_paused = source_->is_paused();
    for (;;) {
        if (stop_.is_set()) return;
        bool paused = source_->is_paused();
        // Resuming starts the figures anew, so that the time spent paused does not distort them.
        if (was_paused && !paused) metrics_->reset();
        metrics_->set_frozen(paused);
        was_paused = paused;
        drain_commands();

        const int64_t loop_start = now_ns();
        RawFramePtr raw;
        {
            // A live reset closes and reopens the source under this lock.
            std::lock_guard<std::mutex> lk(source_mu_);
            raw = source_->grab(0.1);
        }
        if (!raw) {
            // Results in flight are delivered even when no new frame comes, as at the end of a
            // recording.
            drain_completed();
            double poll;
            {
                std::lock_guard<std::mutex> lk(timings_mu_);
                poll = timings_.eof_poll_s;
            }
            sleep_s(poll);
            continue;
        }
        last_pts_us_ = raw->pts_us;
        sync_calibration_to_source();
        std::pair<int64_t, int64_t> stats;
        {
            std::lock_guard<std::mutex> lk(source_mu_);
            stats = source_->get_pump_stats();
        }
        auto [grabbed, dropped] = stats;
        // Counts since the previous call: a negative one is not a count, and the
        // worker ends on it as on any other broken answer of the source.
        if (grabbed < 0 || dropped < 0)
            throw ValueError("get_pump_stats() must return counts >= 0; got (" + std::to_string(grabbed) + ", " +
                             std::to_string(dropped) + ")");
        metrics_->on_camera_frames(grabbed);
        if (dropped > 0) metrics_->on_camera_drop(dropped);
        // Every grabbed frame, decoded or not: the director alone decides what it records.
        if (recording_.feed_worker_rate) recording_.feed_worker_rate(raw);

        const int64_t decode_start = now_ns();
        std::optional<cv::Mat> image = source_->decode_to_bgr(*raw);
        if (!image || image->empty()) {
            log_.warning("decode failed (frame %d)", raw->sequence);
            continue;
        }
        metrics_->add_latency("decode", us_since(decode_start));

        // The eyes are views into the decoded frame.
        const cv::Mat& img = *image;
        cv::Mat left;
        std::optional<cv::Mat> right;
        if (is_mono_) {
            left = img;
        } else {
            // The right eye takes the odd column, if there is one: 641 columns split into 320 and
            // 321.
            int half = img.cols / 2;
            left = img(cv::Rect(0, 0, half, img.rows));
            right = img(cv::Rect(half, 0, img.cols - half, img.rows));
        }

        std::shared_ptr<Calibration> cal = active_calibration();
        const int64_t rect_start = now_ns();
        auto [canvas_l, canvas_r] = cal->canvas_remap(left, right);
        metrics_->add_latency("rectify", us_since(rect_start));

        // The canvases are overwritten by the next remap: what outlives the turn is copied.
        const bool raw_on = gates_->get(0);
        std::optional<cv::Mat> rect_l, rect_r;
        // With a layout only the valid area inside the padding is kept; without one the whole
        // canvas is.
        if (gates_->get(1)) {
            auto layout = cal->canvas_layout();
            if (!layout) {
                rect_l = canvas_l.clone();
                if (canvas_r) rect_r = canvas_r->clone();
            } else {
                cv::Rect roi(int(layout->pad_x), int(layout->pad_y), int(layout->valid_w), int(layout->valid_h));
                rect_l = canvas_l(roi).clone();
                if (canvas_r) rect_r = (*canvas_r)(roi).clone();
            }
        }

        // Read once, so that the test below and the slot's is_snapshot agree even if the mode
        // changes in between. In photo mode one frame per request goes to the inference and the
        // others bypass it; with align_passthrough_ every frame does.
        const bool photo = photo_mode_;
        if (!align_passthrough_ && (!photo || snapshot_pending_)) {
            if (photo) snapshot_pending_ = false;
            const int64_t submit_ts = now_ns();
            FuturePtr future = inference_->submit(canvas_l, canvas_r);
            InflightSlot slot;
            slot.future = std::move(future);
            slot.frame_number = frame_number_;
            if (raw_on) slot.left = left.clone();
            if (raw_on && right) slot.right = right->clone();
            slot.rect_l = std::move(rect_l);
            slot.rect_r = std::move(rect_r);
            slot.capture_pts_us = raw->pts_us;
            slot.submit_ts_ns = submit_ts;
            slot.source_frame_idx = raw->source_frame_idx;
            slot.is_snapshot = photo;
            slot.calibration = cal;
            inflight_.push_back(std::move(slot));
            inflight_count_ = inflight_.size();
            metrics_->set_inflight(int64_t(inflight_.size()));
        } else {
            emit_bypass_packet(raw_on ? std::optional<cv::Mat>(left) : std::nullopt,
                               raw_on ? right : std::nullopt, std::move(rect_l), std::move(rect_r), raw->pts_us,
                               raw->source_frame_idx);
        }
        ++frame_number_;
        drain_completed();

        // Holds the worker back once pipeline_depth_ frames are in flight. With a depth of 1 each
        // frame waits for its own result; with 2, the second submit waits for the first to finish,
        // which leaves one running while the next frame is grabbed.
        while (int64_t(inflight_.size()) >= pipeline_depth_ && !stop_.is_set()) {
            FuturePtr oldest = inflight_.front().future;
            if (oldest) oldest->wait(0.1);
            drain_completed();
        }
        metrics_->add_latency("worker_loop", us_since(loop_start));
    }
}

// Looks only at the front, so results leave in submit order: a finished second slot waits until
// the first is done. A failed inference costs its own frame and nothing more.
void RangeChain::drain_completed() {
    while (!inflight_.empty() && inflight_.front().future && inflight_.front().future->done()) {
        InflightSlot slot = std::move(inflight_.front());
        inflight_.pop_front();
        inflight_count_ = inflight_.size();
        // Measured from the submit to this point, so it includes the time a finished result waited
        // for the worker.
        metrics_->add_latency("inference", (now_ns() - slot.submit_ts_ns) / 1000);
        const int64_t pp_start = now_ns();
        std::any output;
        try {
            output = slot.future->result();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // Only an ordinary error is a failed inference: an interruption ends the worker.
            rethrow_if_interruption();
            log_.exception(std::current_exception(), "inference failed");
            continue;
        }
        // The depth of a frame comes from the calibration it was rectified with.
        CalibrationPtr cal = calibration_view_for(slot.calibration ? slot.calibration : active_calibration());
        std::optional<FramePacket> packet =
            postprocessor_->process(output, std::move(slot.left), std::move(slot.right), std::move(slot.rect_l),
                                    std::move(slot.rect_r), slot.capture_pts_us, slot.frame_number,
                                    slot.source_frame_idx, slot.is_snapshot, std::move(cal));
        metrics_->on_inference_done();
        metrics_->add_latency("postprocess", us_since(pp_start));
        if (!packet) continue;
        push_packet(std::move(*packet), true);
    }
}

// This packet goes out at once and can overtake frames still in flight, so frame numbers in the
// output may step backwards. If it finds the queue full, the drop is not counted.
void RangeChain::emit_bypass_packet(std::optional<cv::Mat> left_raw, std::optional<cv::Mat> right_raw,
                                    std::optional<cv::Mat> rect_l, std::optional<cv::Mat> rect_r,
                                    int64_t capture_pts_us, std::optional<int64_t> source_frame_idx) {
    FramePacket p;
    p.frame_number = frame_number_;
    p.pts_us = capture_pts_us;
    p.source_frame_idx = source_frame_idx;
    p.left = std::move(left_raw);
    p.right = std::move(right_raw);
    p.rectified_left = std::move(rect_l);
    p.rectified_right = std::move(rect_r);
    push_packet(std::move(p), false);
}

// Under "block" the worker retries every 0.1 s until there is room; a stop ends the wait and the
// packet is lost. Otherwise the oldest makes way: with a bound of 2 and frames 5 and 6 queued,
// frame 7 pushes out 5 and leaves 6 and 7. Every put() but the last gets a copy, because a failed
// one consumes its argument.
void RangeChain::push_packet(FramePacket packet, bool count_drop_metric) {
    if (policy_block_) {
        for (;;) {
            if (stop_.is_set()) return;
            if (output_->put(packet, 0.1)) return;
        }
    }
    if (output_->put(packet, 0)) return;
    if (count_drop_metric) metrics_->on_output_drop();
    (void)output_->take(0);
    (void)output_->put(std::move(packet), 0);
}

}  // namespace nyro::pipeline
