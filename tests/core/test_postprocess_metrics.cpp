#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "nyro/common/errors.hpp"
#include "nyro/postprocess/metrics.hpp"

using namespace nyro;

namespace {

struct ManualClock {
    std::shared_ptr<std::atomic<double>> t = std::make_shared<std::atomic<double>>(0.0);
    MonotonicClock fn() const {
        auto p = t;
        return [p] { return p->load(); };
    }
    void advance(double s) { t->store(t->load() + s); }
};

}  // namespace

TEST(RollingCounter, SeedBlendDecay) {
    ManualClock clk;
    RollingCounter c(0.85, clk.fn());
    c.tick(30);
    clk.advance(1.0);
    EXPECT_EQ(c.rate(), 30.0);
    c.tick(60);
    clk.advance(1.0);
    EXPECT_DOUBLE_EQ(c.rate(), 0.85 * 60 + (1.0 - 0.85) * 30);
    clk.advance(1.0);
    EXPECT_NEAR(c.rate(), 8.325, 1e-9);
    EXPECT_EQ(c.count(), 90);
}

TEST(LatencyRing, HalfEvenIndexAndClamps) {
    LatencyRing r;
    for (int us = 1; us <= 300; ++us) r.add(us);
    EXPECT_EQ(r.size(), 256u);
    EXPECT_EQ(r.percentile(0.5), 173);
    EXPECT_EQ(r.percentile(0.95), 287);
    EXPECT_EQ(r.percentile(-3.0), 45);
    EXPECT_EQ(r.percentile(1e300), 300);
    EXPECT_THROW(r.percentile(1e308), OverflowError);  // 1e308 * 255 is infinite
    LatencyRing big(int64_t(1) << 62);  // grows with its samples
    big.add(5);
    EXPECT_EQ(big.size(), 1u);
    EXPECT_EQ(big.percentile(0.5), 5);
}

// The worker updates while another thread reads snapshots: no tick or sample
// is lost, and every record read is a consistent value of its own.
TEST(MetricsCollector, WorkerUpdatesWhileAnotherThreadReads) {
    ManualClock clk;
    MetricsCollector m(clk.fn());
    constexpr int kFrames = 200000;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        for (int i = 0; i < kFrames; ++i) {
            m.on_camera_frame();
            m.on_camera_drop(2);
            m.add_latency("decode", 100 + i % 7);
            m.add_latency("worker_loop", 50);
            m.set_inflight(i % 3);
        }
        done = true;
    });
    int64_t last_drops = 0;
    int reads = 0;
    while (!done || reads < 10) {
        clk.advance(0.5);
        auto rec = m.metrics();
        EXPECT_GE(rec->camera_drops, last_drops);
        EXPECT_EQ(rec->camera_drops % 2, 0);
        if (rec->decode_p50_us) {
            EXPECT_GE(rec->decode_p50_us, 100);
            EXPECT_LE(rec->decode_p50_us, 106);
            // read after decode: its first sample may still be on its way
            EXPECT_TRUE(rec->worker_loop_p95_us == 50 || rec->worker_loop_p95_us == 0);
        }
        last_drops = rec->camera_drops;
        ++reads;
    }
    worker.join();
    auto rec = m.metrics();
    EXPECT_EQ(rec->camera_drops, 2 * kFrames);
}

TEST(MetricsCollector, FreezeRacesNeverGiveAnEmptyRecord) {
    MetricsCollector m;
    std::atomic<bool> stop{false};
    std::thread toggler([&] {
        for (int i = 0; i < 20000; ++i) m.set_frozen(i % 2 == 0);
        stop = true;
    });
    while (!stop) {
        auto rec = m.metrics();
        ASSERT_TRUE(rec != nullptr);
    }
    toggler.join();
}

TEST(RollingCounter, ConcurrentReadsLoseNoEvents) {
    ManualClock clk;
    RollingCounter c(1.0, clk.fn());  // alpha 1: the rate is the last window's count
    constexpr int kTicks = 300000;
    std::atomic<bool> done{false};
    std::thread ticker([&] {
        for (int i = 0; i < kTicks; ++i) c.tick();
        done = true;
    });
    double seen = 0.0;  // events accounted for by the rolled windows
    while (!done) {
        clk.advance(1.0);
        seen += c.rate() * 1.0;
    }
    ticker.join();
    clk.advance(1.0);
    seen += c.rate();
    EXPECT_EQ(c.count(), kTicks);
    EXPECT_DOUBLE_EQ(seen, double(kTicks));
}

TEST(MetricsCollector, ManyCameraFramesAtOnce) {
    // A source may report any count since its last call: it is added in one step (a count of
    // 10^15 added frame by frame would take days) and saturates instead of wrapping.
    ManualClock clk;
    MetricsCollector m(clk.fn());
    m.metrics();
    m.on_camera_frames(1'000'000'000'000'000);
    m.on_camera_frames(0);
    clk.advance(2.0);
    EXPECT_DOUBLE_EQ(m.metrics()->camera_fps, 5e14);
    EXPECT_THROW(m.on_camera_frames(-1), ValueError);
    m.on_camera_frames(INT64_MAX);  // saturates: a wrapped count would read as no frames at all
    clk.advance(2.0);
    EXPECT_GT(m.metrics()->camera_fps, 1e17);
}
