"""Rate counters, latency rings and the metrics collector under a controlled clock."""
import pytest

from nyro_camera_sdk.pipeline import metrics as M
from nyro_camera_sdk.pipeline.types import PipelineMetrics

W = M._WINDOW_S


class Clock:
    def __init__(self):
        self.t = 100.0

    def __call__(self):
        return self.t


@pytest.fixture
def clock():
    c = Clock()
    M._use_clock(c)
    yield c
    M._use_clock(None)


def test_window_constant():
    assert W == 1.0 / 3.0 == 0.3333333333333333


def test_counter_seeds_blends_and_decays_at_the_readers_pace(clock):
    clock.t = 0.0
    c = M._RollingCounter()
    c.tick(7)
    clock.t = W - 1e-9
    assert c.rate() == 0.0            # not a window yet: nothing rolled
    clock.t = W                       # exactly one window after construction rolls
    assert c.rate() == pytest.approx(7 / W)

    c = M._RollingCounter()
    start = clock.t
    for _ in range(30):
        c.tick()
    clock.t = start + 1.0
    assert c.rate() == 30.0           # seeded, not blended
    c.tick(60)
    clock.t += 1.0
    assert c.rate() == pytest.approx(0.85 * 60 + 0.15 * 30)
    clock.t += 1.0
    assert c.rate() == pytest.approx(8.325)
    clock.t += 1.0
    assert c.rate() == pytest.approx(1.24875)
    clock.t += 0.1
    assert c.rate() == pytest.approx(1.24875)
    assert c.count == 90


def test_counter_first_events_after_empty_windows_and_a_long_gap(clock):
    c = M._RollingCounter()
    for _ in range(3):
        clock.t += 1.0
        assert c.rate() == 0.0
    c.tick(15)
    clock.t += 0.5
    assert c.rate() == 30.0           # no ramp up from zero
    c.tick(300)
    clock.t += 10.0
    assert c.rate() == pytest.approx(0.85 * 30.0 + 0.15 * 30.0)  # one blend, gap averaged


def test_counter_negative_ticks_reset_and_alpha(clock):
    c = M._RollingCounter()
    c.tick(-3)
    clock.t += 1.0
    assert c.rate() == 0.0
    c.tick(8)
    assert c.count == 5
    c.reset()
    assert c.count == 0
    c.tick(4)
    clock.t += 0.2
    assert c.rate() == 0.0            # the first window counts from the reset
    clock.t += 0.8
    assert c.rate() == pytest.approx(4.0)
    a = M._RollingCounter(0.5)
    a.tick(10)
    clock.t += 1.0
    a.rate()
    a.tick(20)
    clock.t += 1.0
    assert a.rate() == pytest.approx(15.0)


def test_ring_keeps_the_newest_and_picks_by_half_even_index():
    r = M._LatencyRing()
    for us in range(1, 301):
        r.add(us)
    assert (r.percentile(0.5), r.percentile(0.95)) == (173, 287)
    assert (r.percentile(0.0), r.percentile(1.0), r.percentile(1.5), r.percentile(-0.5)) == (45, 300, 300, 45)


@pytest.mark.parametrize(
    "samples, p, expected",
    [
        ([10, 20], 0.5, 10),          # x = 0.5 -> 0
        ([10, 20], 0.95, 20),
        ([6, 1, 5, 2, 4, 3], 0.5, 3),  # x = 2.5 -> 2
        (list(range(10, 0, -1)), 0.5, 5),  # x = 4.5 -> 4
        (list(range(1, 9)), 0.5, 5),   # x = 3.5 -> 4
        ([0, -5, 3], 0.0, 1),          # zero and negative durations are stored as 1
        ([0, -5, 3], 0.5, 1),
    ],
)
def test_ring_percentile_table(samples, p, expected):
    r = M._LatencyRing()
    for s in samples:
        r.add(s)
    assert r.percentile(p) == expected


def test_ring_empty_reset_capacity_and_errors():
    r = M._LatencyRing(4)
    assert r.percentile(0.5) == 0
    r.add(9)
    assert r.percentile(0.5) == 9
    r.add(1)
    assert r.percentile(0.0) == 1     # an add between two reads shows in the second
    r.reset()
    assert r.percentile(0.5) == 0
    for us in (5, 6, 7, 8, 9):
        r.add(us)
    assert r.percentile(0.0) == 6     # capacity 4 dropped the oldest
    with pytest.raises(ValueError):
        r.percentile(float("nan"))
    with pytest.raises(OverflowError):
        r.percentile(float("inf"))
    assert r.percentile(1e300) == 9
    zero = M._LatencyRing(0)
    zero.add(5)
    assert zero.percentile(0.5) == 0
    with pytest.raises(ValueError):
        M._LatencyRing(-1)


def test_a_huge_ring_allocates_nothing_up_front():
    r = M._LatencyRing(2**62)
    for us in (30, 10, 20):
        r.add(us)
    assert r.percentile(0.5) == 20


ZERO = PipelineMetrics()


def test_new_collector_reads_all_zero(clock):
    m = M.MetricsCollector().metrics()
    assert isinstance(m, PipelineMetrics) and m == ZERO
    assert type(m.camera_fps) is float and type(m.decode_p50_us) is int


def test_collector_updates_and_stage_names(clock):
    c = M.MetricsCollector()
    for _ in range(30):
        c.on_camera_frame()
    for _ in range(12):
        c.on_inference_done()
    c.on_camera_drop(5)
    c.on_output_drop()
    c.set_inflight(2)
    c.add_latency("decode", 500)
    for stage in ("Decode", "DECODE", "decoder", "", "post-process"):
        c.add_latency(stage, 9999)    # ignored without error
    for us in range(1, 21):
        c.add_latency("inference", us * 10)
        c.add_latency("worker_loop", us)
    c.add_latency("rectify", 7)
    c.add_latency("postprocess", 3)
    clock.t += 1.0
    m = c.metrics()
    assert (m.camera_fps, m.inference_fps) == (30.0, 12.0)
    assert (m.camera_drops, m.output_drops) == (5, 1)
    assert (m.camera_drops_per_s, m.output_drops_per_s) == (5.0, 1.0)  # ticked by 5, not by 1
    assert (m.decode_p50_us, m.rectify_p50_us, m.postprocess_p50_us) == (500, 7, 3)
    assert (m.inference_p50_us, m.inference_p95_us) == (110, 190)   # x = 9.5 -> entry 10, 18.05 -> entry 18
    assert (m.worker_loop_p50_us, m.worker_loop_p95_us) == (11, 19)
    assert m.inference_in_flight == 2


def test_freezing_returns_the_same_snapshot_and_ignores_updates(clock):
    c = M.MetricsCollector()
    c.on_camera_drop(3)
    c.add_latency("decode", 40)
    c.set_inflight(1)
    c.set_frozen(False)               # live -> live: nothing
    c.set_frozen(True)
    snap = c.metrics()
    c.set_frozen(True)                # the first snapshot stays
    for _ in range(5):
        c.on_camera_frame()
        c.on_inference_done()
    c.on_camera_drop(7)
    c.on_output_drop(2)
    c.set_inflight(9)
    c.add_latency("decode", 1000)
    assert c.metrics() is snap
    c.reset()                         # acts while frozen; the snapshot still shows
    assert c.metrics() is snap and snap.camera_drops == 3
    c.set_frozen(False)
    m = c.metrics()
    assert (m.camera_drops, m.decode_p50_us, m.inference_in_flight) == (0, 0, 1)


def test_unfreezing_without_reset_keeps_the_counts_and_rolls_one_long_window(clock):
    c = M.MetricsCollector()
    for _ in range(30):
        c.on_camera_frame()
        c.on_inference_done()
    c.on_camera_drop(2)
    c.on_output_drop(4)
    c.set_inflight(1)
    for stage in ("decode", "rectify", "inference", "postprocess", "worker_loop"):
        c.add_latency(stage, 80)
    clock.t += 1.0
    assert (c.metrics().camera_fps, c.metrics().inference_fps) == (30.0, 30.0)
    c.set_frozen(True)
    clock.t += 59.0
    # Every update of the frozen period is ignored.
    c.on_camera_frame()
    c.on_inference_done()
    c.on_camera_drop(5)
    c.on_output_drop()
    c.set_inflight(7)
    for stage in ("decode", "rectify", "inference", "postprocess", "worker_loop"):
        for _ in range(3):
            c.add_latency(stage, 9000)
    c.set_frozen(False)
    m = c.metrics()
    assert (m.camera_drops, m.output_drops, m.inference_in_flight) == (2, 4, 1)
    assert (m.decode_p50_us, m.rectify_p50_us, m.inference_p95_us, m.postprocess_p50_us,
            m.worker_loop_p95_us) == (80, 80, 80, 80, 80)
    # The 59 s without counted events roll as one window.
    assert m.camera_fps == m.inference_fps == pytest.approx(0.15 * 30.0)
    assert m.camera_drops_per_s == pytest.approx(0.15 * 2.0)


def test_reset_then_unfreeze_reads_zero_until_the_first_window_after_the_reset(clock):
    c = M.MetricsCollector()
    for _ in range(30):
        c.on_camera_frame()
    c.on_camera_drop(3)
    c.set_inflight(2)
    c.add_latency("worker_loop", 50)
    clock.t += 1.0
    assert c.metrics().camera_fps == 30.0
    c.set_frozen(True)
    clock.t += 5.0
    c.reset()
    c.set_frozen(False)
    for _ in range(6):
        c.on_camera_frame()
    clock.t += 0.2                    # within the first window after the reset
    m = c.metrics()
    assert (m.camera_fps, m.camera_drops, m.camera_drops_per_s, m.worker_loop_p50_us) == (0.0, 0, 0.0, 0)
    assert m.inference_in_flight == 2
    clock.t += 0.8                    # a window after the reset: seeded afresh
    assert c.metrics().camera_fps == pytest.approx(6.0)


def test_live_records_are_new_objects_and_reads_advance_rates(clock):
    c = M.MetricsCollector()
    a, b = c.metrics(), c._live_metrics()
    assert a is not b and a == b
    c.set_frozen(True)
    assert c._live_metrics() is not c.metrics()
