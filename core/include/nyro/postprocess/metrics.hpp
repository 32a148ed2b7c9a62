// Running figures of one pipeline: event rates, drop counts and per-stage
// latency percentiles.
//
// The pipeline worker updates a MetricsCollector on every frame; callers'
// threads read it at any time. Every operation on one RollingCounter or
// LatencyRing is indivisible with respect to the others on the same object,
// and every field of the collector is read and written as one value.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "nyro/types/records.hpp"

namespace nyro {

// A monotonic clock in seconds. The default reads CLOCK_MONOTONIC; tests
// inject their own to control time.
using MonotonicClock = std::function<double()>;
double monotonic_seconds();

// Shortest time between two window rolls of a rate counter: one third of a second.
inline constexpr double kRateWindowS = 1.0 / 3.0;

// Counts events with a bare addition and turns the count into an
// exponentially smoothed rate (events per second) only when the rate is read.
// Adds n to an event count, stopping at the int64 limits instead of wrapping.
inline void saturating_add(std::atomic<int64_t>& count, int64_t n) noexcept {
    int64_t cur = count.load(std::memory_order_relaxed);
    int64_t next;
    do {
        if (__builtin_add_overflow(cur, n, &next)) next = n > 0 ? INT64_MAX : INT64_MIN;
    } while (!count.compare_exchange_weak(cur, next, std::memory_order_relaxed));
}

class RollingCounter {
public:
    explicit RollingCounter(double alpha = 0.85, MonotonicClock clock = {});

    // Adds n events; reads no clock.
    // Adds n events; the count saturates instead of wrapping.
    void tick(int64_t n = 1) noexcept { saturating_add(count_, n); }
    // The smoothed rate; rolls the window when at least kRateWindowS has
    // passed since the last roll (one blend per roll, however long the gap).
    double rate();
    // Events since construction or the last reset, across window rolls.
    int64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }
    // Back to the initial state, measured from a fresh clock reading.
    void reset();

    double alpha() const noexcept { return alpha_; }

private:
    double now() const { return clock_ ? clock_() : monotonic_seconds(); }

    const double alpha_;
    MonotonicClock clock_;
    std::atomic<int64_t> count_{0};
    std::mutex mu_;  // guards the window fields below
    int64_t last_window_count_ = 0;
    double last_window_t_ = 0.0;
    double smoothed_rate_ = 0.0;  // exactly 0.0 means not seeded
};

// Keeps the most recent latency samples (microseconds, at least 1) and answers
// a percentile by picking one stored sample from a sorted copy that is
// rebuilt only when samples have arrived since the last rebuild. Storage grows
// with the samples, never up front, so a huge capacity costs nothing.
class LatencyRing {
public:
    // ValueError for a negative capacity.
    explicit LatencyRing(int64_t capacity = 256);

    void add(int64_t us);
    // The sample at fraction p of the sorted samples (index p * (m - 1)
    // rounded half to even, clamped to the samples); 0 for an empty ring.
    // ValueError for a NaN index, OverflowError for an infinite one.
    int64_t percentile(double p);
    void reset();

    int64_t capacity() const noexcept { return capacity_; }
    std::size_t size() const;

private:
    const int64_t capacity_;
    mutable std::mutex mu_;
    std::vector<int64_t> buf_;  // ring storage, at most capacity_ entries
    std::size_t head_ = 0;      // oldest entry once the ring is full
    bool dirty_ = true;
    std::vector<int64_t> sorted_;
};

// The pipeline-wide aggregator. While frozen (the source is paused) every
// update is ignored and metrics() returns the record captured at freezing.
class MetricsCollector {
public:
    explicit MetricsCollector(MonotonicClock clock = {});

    void on_camera_frame();
    // n camera frames at once (ValueError for n < 0).
    void on_camera_frames(int64_t n);
    void on_inference_done();
    void on_camera_drop(int64_t n = 1);
    void on_output_drop(int64_t n = 1);
    void set_inflight(int64_t n);
    // stage: "decode", "rectify", "inference", "postprocess" or "worker_loop"
    // (exact); any other name is ignored.
    void add_latency(std::string_view stage, int64_t us);

    // The frozen snapshot while frozen, else a new live record.
    std::shared_ptr<const PipelineMetrics> metrics();
    // A new record built from the current state; advances the rate counters.
    std::shared_ptr<const PipelineMetrics> live_metrics();
    void set_frozen(bool frozen);
    // Clears drops, rates and rings; keeps the in-flight count and the frozen state.
    void reset();

    bool frozen() const noexcept { return frozen_.load(); }

private:
    LatencyRing* ring_for(std::string_view stage);

    RollingCounter camera_rate_;
    RollingCounter inference_rate_;
    std::atomic<int64_t> camera_drops_{0};
    std::atomic<int64_t> output_drops_{0};
    RollingCounter camera_drops_rate_;
    RollingCounter output_drops_rate_;
    std::atomic<int64_t> inference_in_flight_{0};
    LatencyRing lat_decode_;
    LatencyRing lat_rectify_;
    LatencyRing lat_inference_;
    LatencyRing lat_postprocess_;
    LatencyRing lat_worker_loop_;
    std::atomic<bool> frozen_{false};
    // A plain mutex rather than std::atomic<std::shared_ptr>: libstdc++ 12 releases that one's
    // internal lock with relaxed order on load, which races with a concurrent store.
    mutable std::mutex snapshot_mu_;
    std::shared_ptr<const PipelineMetrics> frozen_snapshot_;
    std::shared_ptr<const PipelineMetrics> frozen_snapshot() const {
        std::lock_guard lk(snapshot_mu_);
        return frozen_snapshot_;
    }
    void set_frozen_snapshot(std::shared_ptr<const PipelineMetrics> snap) {
        std::lock_guard lk(snapshot_mu_);
        frozen_snapshot_.swap(snap);
    }
};

}  // namespace nyro
