// nyro_camera_sdk.engines.base: the engine interface and its futures.
#include <nanobind/trampoline.h>

#include "common/common.hpp"
#include "common/futures.hpp"
#include "nyro/engines/engine.hpp"
#include "nyro/inference/base.hpp"

using namespace nyro;

namespace {

// Joins the core's engine interface to Python in both directions. Calls from the core reach a
// Python subclass through PyEngine, which turns Mats into arrays and the returned object into a
// core future; calls from Python go through the bindings, which convert arguments under the GIL
// and release it around submit and shutdown. Loading the module also registers build_engine,
// through which the core gets a Python-defined runner as a plain InferenceEngine. EventFuture
// takes part in garbage collection through future_traverse, since its value or error may be a
// Python object.
struct PyEngine : InferenceEngine {
    NB_TRAMPOLINE(InferenceEngine);
    std::vector<std::vector<int64_t>> input_shapes() const override {
        py::gil_scoped_acquire g;
        // The lookup is written out because input_shapes is a property: reading the attribute
        // already gives the shapes, so nothing is called. Without a Python override the key is
        // invalid and the base class answers.
        nb::detail::ticket t(nb_trampoline, "input_shapes", nb::detail::str_hash("input_shapes"), false);
        if (!t.key.is_valid()) return InferenceEngine::input_shapes();
        nb::object r = nb_trampoline.base().attr(t.key);
        return nb::cast<std::vector<std::vector<int64_t>>>(r);
    }
    FuturePtr submit(const std::vector<cv::Mat>& blobs) override {
        py::gil_scoped_acquire g;
        nb::detail::ticket t(nb_trampoline, "submit", nb::detail::str_hash("submit"), false);
        if (!t.key.is_valid()) return InferenceEngine::submit(blobs);
        // Each blob becomes its own positional argument, so two Mats arrive in Python as submit(a,
        // b), not as one list.
        nb::list args;
        for (const auto& b : blobs) args.append(py::mat_to_array(b));
        return py::future_from_py(nb_trampoline.base().attr(t.key)(*nb::tuple(args)));
    }
    void shutdown() override {
        py::gil_scoped_acquire g;
        NB_OVERRIDE(shutdown);
    }
};

// A future's result or error can refer back to the future (an exception
// re-raised in a frame that holds the future keeps that frame in its
// traceback): the garbage collector sees what a future holds of Python. The
// future itself clears nothing (a core holder may still read it); the other
// members of such a cycle (frame, traceback, exception) break it.
int future_traverse(PyObject* self, visitproc visit, void* arg) {
    // An instance of a heap type owns a reference to its type, which the collector has to see as
    // well.
    Py_VISIT(Py_TYPE(self));
    // The collector may meet an object whose constructor has not run yet; there is no EventFuture
    // to read then.
    if (!nb::inst_ready(self)) return 0;
    auto* f = nb::inst_ptr<EventFuture>(self);
    // An exception_ptr can only be looked into by rethrowing it. The catch-all keeps C++
    // exceptions from crossing into the collector's C code.
    if (auto e = f->error()) {
        try {
            std::rethrow_exception(e);
        } catch (nb::python_error& pe) {
            Py_VISIT(pe.value().ptr());
        } catch (...) {
        }
    }
    // Copying the any copies a shared pointer, not a Python reference, so the counts the collector
    // compares stay as they were.
    std::any v = f->peek_value();
    if (auto p = std::any_cast<std::shared_ptr<py::PyRef>>(&v)) Py_VISIT((*p)->obj);
    return 0;
}

PyType_Slot future_slots[] = {{Py_tp_traverse, (void*)future_traverse}, {0, nullptr}};

// The engine of a neural inference, built at its warmup: a GraphRunner on
// ONNX Runtime or an AccelRunner on OpenVINO, whose modules load on first use.
std::shared_ptr<InferenceEngine> build_engine(const inference::EngineRequest& r) {
    py::gil_scoped_acquire gil;
    nb::object cls;
    nb::dict kw;
    // Only the exact name "openvino" selects AccelRunner; every other engine name goes to
    // GraphRunner, with the device as its ep.
    if (r.engine == "openvino") {
        cls = py::import("nyro_camera_sdk.engines.accel_runner").attr("AccelRunner");
        kw["device"] = r.device;
    } else {
        cls = py::import("nyro_camera_sdk.engines.graph_runner").attr("GraphRunner");
        kw["ep"] = r.device;
    }
    // The pair fills the last two places of a four-part shape: (518, 518) gives (1, 3, 518, 518).
    if (r.input_size) kw["input_shape"] = nb::make_tuple(1, 3, r.input_size->first, r.input_size->second);
    if (r.output_name) kw["output_name"] = *r.output_name;
    // Needs at least one entry in model_files, and passes on the first alone.
    nb::object engine = cls(py::fs_text(r.model_files.front().string()), **kw);
    // The shared pointer keeps the Python object alive after the local reference goes.
    return nb::cast<std::shared_ptr<InferenceEngine>>(engine);
}

}  // namespace

NB_MODULE(base, m) {
    py::init_module(m);
    m.doc() = "The inference-engine interface (InferenceEngine) and the futures its submit returns (InferenceFuture, EventFuture).";
    inference::set_engine_factory(build_engine);

    nb::class_<InferenceFuture, py::PyInferenceFuture>(m, "InferenceFuture",
                                                       "The pending result of one inference.")
        .def(nb::init<>())
        .def("done", &InferenceFuture::done, "True once a result or an error is stored; never blocks.")
        .def("result", [](const InferenceFuture& f) { return py::any_to_py(py::future_result(f)); },
             "The output, or raises the stored error object.")
        .def("wait", [](const InferenceFuture& f, std::optional<double> timeout) {
            // None becomes -1.0, which means no limit. A negative timeout is raised to 0.0 first,
            // so -3 polls once instead of waiting for good.
            return py::wait_interruptibly([&](double s) { return f.wait(s); },
                                          timeout ? std::max(0.0, *timeout) : -1.0);
        }, nb::arg("timeout").none() = nb::none(), "Blocks until done or until the timeout; True when done.");

    nb::class_<EventFuture, InferenceFuture>(m, "EventFuture",
                                             "A future that an engine completes from its own threads.",
                                             nb::type_slots(future_slots))
        .def(nb::init<>())
        .def("set_result", [](EventFuture& f, nb::handle value) { f.set_result(py::any_from_py(value)); },
             nb::arg("value"))
        .def("set_error", [](EventFuture& f, nb::handle error) { f.set_error(py::error_from_py(error)); },
             nb::arg("error"));

    nb::class_<InferenceEngine, PyEngine>(m, "InferenceEngine", "Runs one model; submit returns a future.")
        .def("__init__",
             [](nb::pointer_and_handle<InferenceEngine> v, nb::handle model_path) {
                 std::string path = py::fs_path(model_path);
                 // Only an instance of a Python subclass needs the trampoline; a plain
                 // InferenceEngine has no overrides to look up.
                 if (nb::inst_python_derived(v.h))
                     new (v.p) PyEngine(std::move(path));
                 else
                     new (v.p) InferenceEngine(std::move(path));
             },
             nb::arg("model_path"))
        .def_prop_ro("model_path", [](const InferenceEngine& e) { return py::fs_text(e.model_path()); })
        .def_prop_ro("input_shapes", [](const InferenceEngine& e) { return e.input_shapes(); },
                     nb::sig("def input_shapes(self) -> collections.abc.Sequence[collections.abc.Sequence[int]]"))
        .def("submit", [](InferenceEngine& e, nb::args blobs) {
            std::vector<cv::Mat> mats;
            // Arrays are converted here, while the GIL is still held.
            for (nb::handle b : blobs) mats.push_back(py::array_to_mat(b, true));
            FuturePtr f;
            {
                // The GIL is given up for the call alone: the engine may block or take it itself,
                // and future_to_py below needs it back.
                py::gil_scoped_release nogil;
                f = e.submit(mats);
            }
            return py::future_to_py(f);
        })
        .def("shutdown", [](InferenceEngine& e) {
            // An engine's shutdown can wait for threads that need the GIL to finish, so holding it
            // here could deadlock.
            py::gil_scoped_release nogil;
            e.shutdown();
        });
}
