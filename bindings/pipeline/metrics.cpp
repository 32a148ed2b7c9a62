// nyro_camera_sdk.pipeline.metrics: rate counters, latency rings and the
// pipeline's metrics collector.
#include "common/common.hpp"
#include "nyro/postprocess/metrics.hpp"

using namespace nyro;

namespace {

// The clock that counters and collectors built from Python read (tests
// install their own through _use_clock).
MonotonicClock g_clock;

}  // namespace

NB_MODULE(metrics, m) {
    py::init_module(m);
    nb::module_ types = py::import("nyro_camera_sdk.pipeline.types");
    m.attr("PipelineMetrics") = types.attr("PipelineMetrics");
    m.attr("_WINDOW_S") = kRateWindowS;

    m.def("_use_clock", [](nb::handle clock) {
        if (clock.is_none()) {
            g_clock = {};
            return;
        }
        auto ref = std::make_shared<py::PyRef>(nb::borrow(clock));
        g_clock = [ref]() {
            py::gil_scoped_acquire g;
            return py::py_float(nb::handle(ref->obj)());
        };
    }, nb::arg("clock").none(),
       "Makes counters and collectors built afterwards read `clock()` (seconds) instead of the\n"
       "monotonic clock; None restores the monotonic clock. For tests that control time.");

    nb::class_<RollingCounter>(m, "_RollingCounter", "Event counter with an exponentially smoothed rate.")
        .def("__init__", [](RollingCounter* c, double alpha) { new (c) RollingCounter(alpha, g_clock); },
             nb::arg("alpha") = 0.85)
        .def("tick", &RollingCounter::tick, nb::arg("n") = 1, "Adds n events; reads no clock.")
        .def("rate", &RollingCounter::rate, nb::call_guard<py::gil_scoped_release>(),
             "The smoothed rate in events per second; rolls the window when one is due.")
        .def_prop_ro("count", &RollingCounter::count, "Events since construction or the last reset.")
        .def("reset", &RollingCounter::reset, nb::call_guard<py::gil_scoped_release>());

    nb::class_<LatencyRing>(m, "_LatencyRing", "The most recent latency samples, in microseconds.")
        .def(nb::init<int64_t>(), nb::arg("n") = 256)
        .def("add", &LatencyRing::add, nb::arg("us"), nb::call_guard<py::gil_scoped_release>())
        .def("percentile", &LatencyRing::percentile, nb::arg("p"), nb::call_guard<py::gil_scoped_release>(),
             "The stored sample at fraction p of the sorted samples; 0 for an empty ring.")
        .def("reset", &LatencyRing::reset, nb::call_guard<py::gil_scoped_release>());

    nb::class_<MetricsCollector>(m, "MetricsCollector",
                                 "Frame rates, drops, per-stage latency percentiles and in-flight count of a "
                                 "pipeline.")
        .def("__init__", [](MetricsCollector* c) { new (c) MetricsCollector(g_clock); })
        .def("on_camera_frame", &MetricsCollector::on_camera_frame, nb::call_guard<py::gil_scoped_release>())
        .def("on_inference_done", &MetricsCollector::on_inference_done, nb::call_guard<py::gil_scoped_release>())
        .def("on_camera_drop", &MetricsCollector::on_camera_drop, nb::arg("n") = 1,
             nb::call_guard<py::gil_scoped_release>())
        .def("on_output_drop", &MetricsCollector::on_output_drop, nb::arg("n") = 1,
             nb::call_guard<py::gil_scoped_release>())
        .def("set_inflight", &MetricsCollector::set_inflight, nb::arg("n"), nb::call_guard<py::gil_scoped_release>())
        .def("add_latency", [](MetricsCollector& c, const std::string& stage, int64_t us) {
            py::gil_scoped_release nogil;
            c.add_latency(stage, us);
        }, nb::arg("stage"), nb::arg("us"))
        .def("metrics", &MetricsCollector::metrics, nb::call_guard<py::gil_scoped_release>(),
             "The snapshot taken at freezing while frozen (the same object throughout), else a new live "
             "PipelineMetrics.")
        .def("_live_metrics", &MetricsCollector::live_metrics, nb::call_guard<py::gil_scoped_release>())
        .def("set_frozen", [](MetricsCollector& c, nb::handle frozen) {
            bool f = py::py_bool(frozen);
            py::gil_scoped_release nogil;
            c.set_frozen(f);
        }, nb::arg("frozen"))
        .def("reset", &MetricsCollector::reset, nb::call_guard<py::gil_scoped_release>(),
             "Clears drops, rates and latency rings; keeps the in-flight count and the frozen state.");
}
