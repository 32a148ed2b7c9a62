// nyro_camera_sdk.pipeline.metrics: rate counters, latency rings and the
// pipeline's metrics collector.
#include "common/common.hpp"
#include "common/signature.hpp"
#include "nyro/postprocess/metrics.hpp"

using namespace nyro;

namespace {

// The clock that counters and collectors built from Python read (tests
// install their own through _use_clock).
MonotonicClock g_clock;

constexpr const char* kCollectorInitDoc = "A collector with zero counts, empty latency rings, not frozen.";
constexpr const char* kCameraDropDoc =
    "Adds n frames dropped by the camera (camera_drops, camera_drops_per_s); ValueError for a negative n; ignored "
    "while frozen.";
constexpr const char* kOutputDropDoc =
    "Adds n packets dropped from the output queue (output_drops, output_drops_per_s); ValueError for a negative n; "
    "ignored while frozen.";
constexpr const char* kAddLatencyDoc =
    "Records one latency sample in microseconds for stage 'decode', 'rectify', 'inference', 'postprocess' or "
    "'worker_loop' (another stage is ignored); ignored while frozen.";
constexpr const char* kSetFrozenDoc =
    "Freezes (True) or unfreezes the metrics: while frozen, metrics() returns the snapshot taken at freezing and "
    "every count is ignored (a paused replay freezes them).";

}  // namespace

NB_MODULE(metrics, m) {
    py::init_module(m);
    m.doc() = "The pipeline's metrics: MetricsCollector with its rate counters and latency rings.";
    nb::module_ types = py::import("nyro_camera_sdk.pipeline.types");
    // Offered again under this module's name so that callers can import the collector and the type
    // it returns from one place. Importing the types module also registers that type for
    // conversion.
    m.attr("PipelineMetrics") = types.attr("PipelineMetrics");
    // Taken from the core constant, so Python code and tests see the same window length that the
    // C++ code uses.
    m.attr("_WINDOW_S") = kRateWindowS;

    // Replaces the shared clock variable, which the constructors below read at the moment an
    // object is built. Objects that exist already were given their clock earlier and are not
    // switched over, so a test must call this before it creates its collector.
    m.def("_use_clock", [](nb::handle clock) {
        if (clock.is_none()) {
            // An empty clock stands for the default; constructors receive it like any other.
            g_clock = {};
            return;
        }
        // The reference sits behind a shared pointer so that copies of the clock function share
        // it. Copying or moving the function in C++ then leaves the Python reference count alone,
        // which could not be changed without the GIL.
        auto ref = std::make_shared<py::PyRef>(nb::borrow(clock));
        g_clock = [ref]() {
            // Needed because methods that read the clock, such as rate(), are bound with the GIL
            // released. The callable is run and its result turned into a C++ number before the
            // guard ends.
            py::gil_scoped_acquire g;
            return py::py_float(nb::handle(ref->obj)());
        };
    }, nb::arg("clock").none(),
       "Makes counters and collectors built afterwards read `clock()` (seconds) instead of the\n"
       "monotonic clock; None restores the monotonic clock. For tests that control time.");

    // The clock is passed in at construction. rate() and reset() release the GIL before they enter
    // the core, and a Python clock takes it back for the length of its call; tick() reads no clock
    // and simply keeps it.
    nb::class_<RollingCounter>(m, "_RollingCounter", "Event counter with an exponentially smoothed rate.")
        .def("__init__", [](RollingCounter* c, double alpha) { new (c) RollingCounter(alpha, g_clock); },
             nb::arg("alpha") = 0.85)
        .def("tick", &RollingCounter::tick, nb::arg("n") = 1, "Adds n events; reads no clock.")
        .def("rate", &RollingCounter::rate, nb::call_guard<py::gil_scoped_release>(),
             "The smoothed rate in events per second; rolls the window when one is due.")
        .def_prop_ro("count", &RollingCounter::count, "Events since construction or the last reset.")
        .def("reset", &RollingCounter::reset, nb::call_guard<py::gil_scoped_release>());

    // The argument p is a fraction and not a percentage: the median is asked for with 0.5, not 50.
    // The size n is fixed when the ring is made, 256 samples by default.
    nb::class_<LatencyRing>(m, "_LatencyRing", "The most recent latency samples, in microseconds.")
        .def(nb::init<int64_t>(), nb::arg("n") = 256)
        .def("add", &LatencyRing::add, nb::arg("us"), nb::call_guard<py::gil_scoped_release>())
        .def("percentile", &LatencyRing::percentile, nb::arg("p"), nb::call_guard<py::gil_scoped_release>(),
             "The stored sample at fraction p of the sorted samples; 0 for an empty ring.")
        .def("reset", &LatencyRing::reset, nb::call_guard<py::gil_scoped_release>());

    // The methods enter the core with the GIL released, so Python threads can go on while a worker
    // reports its counts. Their arguments are C++ values by then, so no Python object is touched
    // without the GIL. A ValueError from the core is still raised correctly, because the guard has
    // ended when nanobind translates the exception. _live_metrics calls live_metrics directly,
    // while metrics() takes the frozen state into account.
    nb::class_<MetricsCollector>(m, "MetricsCollector",
                                 "Frame rates, drops, per-stage latency percentiles and in-flight count of a "
                                 "pipeline.")
        .def("__init__", [](MetricsCollector* c) { new (c) MetricsCollector(g_clock); }, kCollectorInitDoc)
        .def("on_camera_frame", &MetricsCollector::on_camera_frame, nb::call_guard<py::gil_scoped_release>(),
             "Counts one frame delivered by the camera (camera_fps); ignored while frozen.")
        .def("on_inference_done", &MetricsCollector::on_inference_done, nb::call_guard<py::gil_scoped_release>(),
             "Counts one completed inference (inference_fps); ignored while frozen.")
        .def("on_camera_drop", &MetricsCollector::on_camera_drop, nb::arg("n") = 1,
             nb::call_guard<py::gil_scoped_release>(), kCameraDropDoc)
        .def("on_output_drop", &MetricsCollector::on_output_drop, nb::arg("n") = 1,
             nb::call_guard<py::gil_scoped_release>(), kOutputDropDoc)
        .def("set_inflight", &MetricsCollector::set_inflight, nb::arg("n"), nb::call_guard<py::gil_scoped_release>(),
             "Sets the number of inferences in flight; ValueError for a negative n; ignored while frozen.")
        .def("add_latency", [](MetricsCollector& c, const std::string& stage, int64_t us) {
            // By now stage is a C++ string owned by the call, so it can be read without the GIL.
            py::gil_scoped_release nogil;
            c.add_latency(stage, us);
        }, nb::arg("stage"), nb::arg("us"), kAddLatencyDoc)
        .def("metrics", &MetricsCollector::metrics, nb::call_guard<py::gil_scoped_release>(),
             "The snapshot taken at freezing while frozen (the same object throughout), else a new live "
             "PipelineMetrics.")
        .def("_live_metrics", &MetricsCollector::live_metrics, nb::call_guard<py::gil_scoped_release>())
        .def("set_frozen", [](MetricsCollector& c, nb::handle frozen) {
            // Converting a Python object needs the GIL, so this must come before the release. The
            // argument is a plain handle so that py_bool decides what counts as true, not
            // nanobind's own bool conversion, which accepts nothing but real bools.
            bool f = py::py_bool(frozen);
            py::gil_scoped_release nogil;
            c.set_frozen(f);
        }, nb::arg("frozen"), nb::sig("def set_frozen(self, frozen: bool) -> None"), kSetFrozenDoc)
        .def("reset", &MetricsCollector::reset, nb::call_guard<py::gil_scoped_release>(),
             "Clears drops, rates and latency rings; keeps the in-flight count and the frozen state.");
    // Called once the class is complete, since it works on the finished __init__.
    py::add_init_signature(m.attr("MetricsCollector"));
}
