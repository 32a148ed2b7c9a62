/*
 * Gathers event rates, drop totals and stage latencies and reports them as one PipelineMetrics.
 * The event methods feed rolling counters and latency rings, and record nothing while the
 * collector is frozen. Reading then either computes fresh values or returns the snapshot stored at
 * freezing. Each counter and ring has its own lock, so a live report is a series of separate
 * readings, not one instant.
 */
#include "nyro/postprocess/metrics.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "nyro/common/errors.hpp"

namespace nyro {

// Unaffected by changes to the wall clock, so intervals do not jump when the system time is set.
double monotonic_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// --- RollingCounter ------------------------------------------------------------

RollingCounter::RollingCounter(double alpha, MonotonicClock clock)
    : alpha_(alpha), clock_(std::move(clock)) {
    last_window_t_ = now();
}

// Reading is what advances the rate: a call that comes at least one window after the last roll
// folds in the events since then, and an earlier call returns the previous value.
double RollingCounter::rate() {
    // The clock is read before the lock: a reader that loses the race to a
    // later reading sees a negative gap and simply does not roll.
    const double t = now();
    std::lock_guard lk(mu_);
    const double dt = t - last_window_t_;
    if (dt >= kRateWindowS) {
        const int64_t count = count_.load(std::memory_order_relaxed);
        // Divides by the real gap, not the nominal window, so a late reader still gets a true
        // average: 60 events over 2 s give 30 per second.
        double inst_rate = double(count - last_window_count_) / dt;
        if (!(inst_rate > 0.0)) inst_rate = 0.0;  // also NaN
        // From zero the first reading is taken whole instead of ramping up. Later ones blend: with
        // alpha 0.85, 30 after 20 gives 25.5 + 3 = 28.5.
        if (smoothed_rate_ == 0.0)
            smoothed_rate_ = inst_rate;
        else
            smoothed_rate_ = alpha_ * inst_rate + (1.0 - alpha_) * smoothed_rate_;
        last_window_count_ = count;
        last_window_t_ = t;
    }
    return smoothed_rate_;
}

void RollingCounter::reset() {
    const double t = now();
    std::lock_guard lk(mu_);
    count_.store(0, std::memory_order_relaxed);
    // Cleared along with the count; an old baseline would make the next difference negative.
    last_window_count_ = 0;
    last_window_t_ = t;
    smoothed_rate_ = 0.0;
}

// --- LatencyRing ---------------------------------------------------------------

LatencyRing::LatencyRing(int64_t capacity) : capacity_(capacity) {
    if (capacity < 0) throw ValueError("maxlen must be non-negative");
}

void LatencyRing::add(int64_t us) {
    // Raised to at least 1, so a percentile of 0 can only mean an empty ring.
    const int64_t v = us > 1 ? us : 1;
    std::lock_guard lk(mu_);
    if (capacity_ > 0) {
        // Until the ring is full, head_ stays at 0, the oldest slot. With capacity 3 and 5, 6, 7
        // stored, adding 8 gives 8, 6, 7 and moves head_ to 1.
        if (buf_.size() < static_cast<std::size_t>(capacity_)) {
            buf_.push_back(v);
        } else {
            buf_[head_] = v;  // drops the oldest sample
            head_ = (head_ + 1) % buf_.size();
        }
    }
    dirty_ = true;
}

int64_t LatencyRing::percentile(double p) {
    std::lock_guard lk(mu_);
    if (buf_.empty()) return 0;
    // Sorting waits for a read, so add stays cheap and reading p50 and then p95 with no add
    // between them sorts once.
    if (dirty_) {
        sorted_ = buf_;  // a list of its own; arrival order does not matter once sorted
        std::sort(sorted_.begin(), sorted_.end());
        dirty_ = false;
    }
    const std::size_t m = sorted_.size();
    // Picks the nearest index from 0 to m - 1: for 20 samples, p = 0.95 gives 18.05 and so index
    // 18.
    const double x = p * double(m - 1);
    if (std::isnan(x)) throw ValueError("cannot convert float NaN to integer");
    if (std::isinf(x)) throw OverflowError("cannot convert float infinity to integer");
    double k = std::nearbyint(x);  // ties to even under the default rounding mode
    // Clamped while still a double, since converting a negative or too large value to size_t is
    // undefined. A p outside 0 to 1 yields the smallest or largest sample.
    k = std::min(double(m - 1), k);
    k = std::max(0.0, k);
    return sorted_[static_cast<std::size_t>(k)];
}

void LatencyRing::reset() {
    std::lock_guard lk(mu_);
    buf_.clear();
    head_ = 0;
    sorted_ = {};
    dirty_ = true;
}

std::size_t LatencyRing::size() const {
    std::lock_guard lk(mu_);
    return buf_.size();
}

// --- MetricsCollector ----------------------------------------------------------

MetricsCollector::MetricsCollector(MonotonicClock clock)
    : camera_rate_(0.85, clock),
      inference_rate_(0.85, clock),
      camera_drops_rate_(0.85, clock),
      output_drops_rate_(0.85, clock) {}

void MetricsCollector::on_camera_frame() {
    if (frozen_.load()) return;
    camera_rate_.tick();
}

void MetricsCollector::on_inference_done() {
    if (frozen_.load()) return;
    inference_rate_.tick();
}

namespace {

// Counts only grow: a negative one is a caller's error, refused before anything changes.
void check_count(int64_t n, const char* what) {
    if (n < 0) throw ValueError(std::string(what) + " must be >= 0, got " + std::to_string(n));
}

}  // namespace

void MetricsCollector::on_camera_drop(int64_t n) {
    // Checked before the frozen flag, so a negative count throws even while frozen.
    check_count(n, "n");
    if (frozen_.load()) return;
    saturating_add(camera_drops_, n);
    camera_drops_rate_.tick(n);
}

void MetricsCollector::on_camera_frames(int64_t n) {
    check_count(n, "n");
    if (frozen_.load()) return;
    camera_rate_.tick(n);
}

void MetricsCollector::on_output_drop(int64_t n) {
    check_count(n, "n");
    if (frozen_.load()) return;
    saturating_add(output_drops_, n);
    output_drops_rate_.tick(n);
}

void MetricsCollector::set_inflight(int64_t n) {
    check_count(n, "n");
    if (frozen_.load()) return;
    inference_in_flight_.store(n);
}

LatencyRing* MetricsCollector::ring_for(std::string_view stage) {
    if (stage == "decode") return &lat_decode_;
    if (stage == "rectify") return &lat_rectify_;
    if (stage == "inference") return &lat_inference_;
    if (stage == "postprocess") return &lat_postprocess_;
    if (stage == "worker_loop") return &lat_worker_loop_;
    return nullptr;
}

void MetricsCollector::add_latency(std::string_view stage, int64_t us) {
    if (frozen_.load()) return;
    // A sample for an unknown stage name is dropped without an error.
    if (LatencyRing* ring = ring_for(stage)) ring->add(us);
}

std::shared_ptr<const PipelineMetrics> MetricsCollector::live_metrics() {
    // Read in field order, each exactly once.
    auto m = std::make_shared<PipelineMetrics>();
    m->camera_fps = camera_rate_.rate();
    m->inference_fps = inference_rate_.rate();
    m->camera_drops = camera_drops_.load();
    m->output_drops = output_drops_.load();
    m->camera_drops_per_s = camera_drops_rate_.rate();
    m->output_drops_per_s = output_drops_rate_.rate();
    m->decode_p50_us = lat_decode_.percentile(0.5);
    m->rectify_p50_us = lat_rectify_.percentile(0.5);
    m->inference_p50_us = lat_inference_.percentile(0.5);
    m->inference_p95_us = lat_inference_.percentile(0.95);
    m->postprocess_p50_us = lat_postprocess_.percentile(0.5);
    m->worker_loop_p50_us = lat_worker_loop_.percentile(0.5);
    m->worker_loop_p95_us = lat_worker_loop_.percentile(0.95);
    m->inference_in_flight = inference_in_flight_.load();
    return m;
}

std::shared_ptr<const PipelineMetrics> MetricsCollector::metrics() {
    if (frozen_.load()) {
        // The flag and the snapshot are read separately, so a thaw in between can leave no
        // snapshot; the live values are used then.
        if (auto snap = frozen_snapshot()) return snap;
    }
    return live_metrics();
}

void MetricsCollector::set_frozen(bool frozen) {
    // Freezing twice keeps the first snapshot.
    if (frozen == frozen_.load()) return;
    if (frozen) {
        // Stored before the flag is raised, so a reader that sees the flag finds a snapshot.
        set_frozen_snapshot(live_metrics());  // a failure here leaves the collector live
    } else {
        set_frozen_snapshot(nullptr);
    }
    frozen_.store(frozen);  // the flag goes last
}

// Leaves the in-flight count, the frozen flag and the snapshot alone, so a frozen collector still
// reports its old values afterwards.
void MetricsCollector::reset() {
    camera_drops_.store(0);
    output_drops_.store(0);
    camera_rate_.reset();
    inference_rate_.reset();
    camera_drops_rate_.reset();
    output_drops_rate_.reset();
    lat_decode_.reset();
    lat_rectify_.reset();
    lat_inference_.reset();
    lat_postprocess_.reset();
    lat_worker_loop_.reset();
}

}  // namespace nyro
