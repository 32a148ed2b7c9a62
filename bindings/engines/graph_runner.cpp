// nyro_camera_sdk.engines.graph_runner: an ONNX model on ONNX Runtime, run on
// a small pool of worker threads.
//
// The engine is C++ behind the core's InferenceEngine; the runtime is reached
// through its Python package. The pool's threads hold the GIL only around the
// runtime's own calls (ONNX Runtime releases it while it computes); waiting for
// work or for the pool never holds it.
#include <nanobind/stl/tuple.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>

#include "engines/engine_py.hpp"
#include "nyro/common/exit_hooks.hpp"
#include "nyro/common/format.hpp"
#include "nyro/common/threads.hpp"

using namespace nyro;
namespace eng = nyro::py::engines;

namespace {

// Turns each submit into a Task on a locked queue, from which worker threads feed an ONNX Runtime
// session and complete the task's future. The constructor picks the provider, loads the model and
// settles names and shapes before it starts a thread, so workers read the names without a lock.
// Queue, flags and session live in Shared, which the workers co-own and can use after the engine
// is gone. Shutdown closes the queue, joins the workers and only then drops the session; the exit
// hook instead fails whatever is still queued.
PyObject* g_ort = nullptr;  // the onnxruntime module, or null when it cannot be imported
// Applied to each worker in turn, so three stuck workers can hold up the exit for 15 seconds.
constexpr double kExitWaitS = 5.0;  // how long the exit waits for a request in the runtime

std::string short_ep(std::string name) {
    static const std::string suffix = "ExecutionProvider";
    // The size test comes first because the subtraction would wrap for a shorter name.
    // "CUDAExecutionProvider" ends up as "cuda"; a name without the suffix is only lower-cased.
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.erase(name.size() - suffix.size());
    // The cast matters: tolower is undefined for negative char values.
    for (auto& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
    return name;
}

// Compared with shortened names, so entries must be lower case and without the suffix. The list
// affects what list_available_eps reports, not what the constructor accepts.
const char* const kHiddenEps[] = {"azure"};

bool hidden(const std::string& slug) {
    for (const char* h : kHiddenEps)
        if (slug == h) return true;
    return false;
}

// One inference waiting for a worker: the blobs as Python objects (from a
// Python caller) or as Mats (from the core).
struct Task {
    // Shared with the caller, so either side may let go of it first.
    std::shared_ptr<EventFuture> future;
    std::variant<std::shared_ptr<py::PyRef>, std::vector<cv::Mat>> blobs;
};

// What the workers share with the engine; owned by both, so an engine dropped
// without shutdown leaves its workers a valid state to finish the queue with.
struct Shared {
    // Guards the queue, both flags and the handing out or clearing of the session. The names below
    // are written before the first worker starts and stay unchanged afterwards.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Task> queue;
    // Stops new submits but lets the workers empty the queue, unlike exiting.
    bool closed = false;
    bool exiting = false;  // the interpreter exits: the workers end without the queue
    std::shared_ptr<py::PyRef> session;  // cleared by shutdown once the queue is drained
    std::vector<std::string> in_names;
    std::string out_name;
};

void run_one(Shared& s, Task& task) {
    EventFuture& f = *task.future;
    try {
        py::gil_scoped_acquire gil;
        // This inner try sits inside the GIL's scope, so a Python error is caught and stored while
        // the GIL is still held.
        try {
            nb::dict feed;
            if (auto* objs = std::get_if<std::shared_ptr<py::PyRef>>(&task.blobs)) {
                nb::handle tup((*objs)->obj);
                // Blobs pair with inputs by position: with inputs "image" and "mask", submit(a, b)
                // feeds a to "image" and b to "mask". check_count has already made the two lengths
                // equal.
                for (size_t i = 0; i < s.in_names.size(); ++i) feed[s.in_names[i].c_str()] = tup[i];
            } else {
                auto& mats = std::get<std::vector<cv::Mat>>(task.blobs);
                for (size_t i = 0; i < s.in_names.size(); ++i) feed[s.in_names[i].c_str()] = py::mat_to_array(mats[i]);
            }
            if (!s.session) throw nyro::RuntimeError("the engine is shut down");
            nb::list outs;
            // One output name is requested, so the result list has a single entry, read as res[0]
            // below.
            outs.append(nb::str(s.out_name.c_str(), s.out_name.size()));
            nb::object res = nb::handle(s.session->obj).attr("run")(outs, feed);
            nb::object arr = nb::module_::import_("numpy").attr("asarray")(res[0]);
            f.set_result(eng::result_from_array(arr));
        } catch (...) {
            eng::fail_current(f);
        }
    } catch (abi::__forced_unwind&) {
        // Covers an unwind that begins while the GIL is being taken, before the inner try is
        // entered; a waiter would otherwise never wake. The unwind must be rethrown, because the C
        // library aborts the process when one is swallowed.
        f.set_error(std::make_exception_ptr(nyro::RuntimeError("the interpreter ended the engine thread")));
        throw;
    }
}

void worker(std::shared_ptr<Shared> s) {
    for (;;) {
        // Declared inside the loop so that the blobs and the future are released before the worker
        // waits again.
        Task task;
        {
            std::unique_lock lk(s->mu);
            s->cv.wait(lk, [&] { return s->closed || s->exiting || !s->queue.empty(); });
            // The order of the tests separates the two endings: exiting returns even with tasks
            // queued, while closed returns only once the queue is empty. Closed with two tasks
            // left still runs both.
            if (s->exiting || s->queue.empty()) return;
            task = std::move(s->queue.front());
            s->queue.pop_front();
        }
        // Runs without the lock, so other workers can take tasks and callers can submit during an
        // inference.
        run_one(*s, task);
    }
}

// What InferenceSession is given for a model path. ONNX Runtime takes only UTF-8 text, so a path
// that is not reaches it through an open handle of its folder (/proc/self/fd/N/name, which
// keeps external data files next to the model reachable), or, when the file name itself is
// not UTF-8, as the model's bytes.
struct SessionSource {
    // When this is a path through dir_fd, it is usable only while that descriptor is open, so the
    // struct must outlive the session's construction. Copying is disabled so that the descriptor
    // is closed once.
    nb::object arg;
    int dir_fd = -1;
    SessionSource() = default;
    SessionSource(const SessionSource&) = delete;
    SessionSource& operator=(const SessionSource&) = delete;
    ~SessionSource() {
        if (dir_fd >= 0) ::close(dir_fd);
    }
};

nb::object utf8_text(const std::string& s) {
    PyObject* t = PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), nullptr);
    if (t) return nb::steal(t);
    // The decode error has to be cleared, or it would surface in a later, unrelated Python call.
    // The caller gets an invalid object instead.
    PyErr_Clear();
    return nb::object();
}

void session_source(const std::string& path, SessionSource& out) {
    out.arg = utf8_text(path);
    if (out.arg.is_valid()) return;
    size_t slash = path.rfind('/');
    // "m.onnx" gives the folder ".", "/m.onnx" gives "/", and "a/b.onnx" gives "a".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (utf8_text(name).is_valid()) {
        // With descriptor 7 and the name net.onnx the runtime is given /proc/self/fd/7/net.onnx,
        // which is valid UTF-8 whatever the folder is called. If the folder cannot be opened,
        // control falls through to reading the bytes.
        out.dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (out.dir_fd >= 0) {
            std::string via = "/proc/self/fd/" + std::to_string(out.dir_fd) + "/" + name;
            out.arg = nb::str(via.c_str(), via.size());
            return;
        }
    }
    nb::object f = nb::module_::import_("io").attr("open")(py::fs_text(path), "rb");
    out.arg = f.attr("read")();
    f.attr("close")();
}

// Everything a worker touches is in shared_, never in the engine itself. Submits, whether from the
// core or from Python, differ only in how the Task holds its blobs.
class GraphRunner final : public InferenceEngine {
public:
    GraphRunner(const std::string& model_path, std::string ep, int64_t num_threads,
                std::optional<std::vector<int64_t>> input_shape, std::optional<std::string> output_name)
        : InferenceEngine(model_path), ep_(std::move(ep)), shared_(std::make_shared<Shared>()) {
        nb::handle ort(g_ort);
        nb::list available = nb::list(ort.attr("get_available_providers")());
        nb::list slugs;
        std::string chosen;
        for (nb::handle p : available) {
            std::string full = nb::cast<std::string>(p);
            std::string slug = short_ep(full);
            slugs.append(nb::str(slug.c_str(), slug.size()));
            // The first match wins and ep_ is compared as given, so "cuda" matches but "CUDA" does
            // not.
            if (chosen.empty() && slug == ep_) chosen = full;
        }
        if (chosen.empty())
            throw RuntimeError("EP " + quote(ep_) + " not available in this onnxruntime build. Got: " +
                               py::py_repr(slugs));

        nb::object opts = ort.attr("SessionOptions")();
        opts.attr("graph_optimization_level") = ort.attr("GraphOptimizationLevel").attr("ORT_ENABLE_ALL");
        nb::list providers;
        // Only the chosen provider is requested, but ONNX Runtime can still fall back to its CPU
        // provider, which is why the session is asked below what it really uses.
        providers.append(nb::str(chosen.c_str(), chosen.size()));
        // Lives until the constructor ends, which keeps any folder descriptor open while the model
        // and its external data load.
        SessionSource source;
        session_source(model_path, source);
        nb::object session = ort.attr("InferenceSession")(source.arg, nb::arg("sess_options") = opts,
                                                          nb::arg("providers") = providers);
        // For "cpu" the fallback and the request are the same, so there is nothing to verify.
        if (ep_ != "cpu") {
            nb::list used = nb::list(session.attr("get_providers")());
            bool active = false;
            for (nb::handle u : used) active = active || nb::cast<std::string>(nb::str(u)) == chosen;
            if (!active) {
                // Lets go of the loaded model before the error is raised.
                session.reset();
                throw RuntimeError("engine " + quote(ep_) + " (" + chosen +
                                   ") failed to initialize — ONNX Runtime silently fell back to " +
                                   py::py_repr(used) +
                                   ". The provider is compiled in but its runtime libraries could not be loaded "
                                   "(check the ORT log above for the missing DLL, e.g. CUDA / cuDNN). Refusing "
                                   "to run inference on CPU under a GPU engine slug.");
            }
        }

        nb::list inputs = nb::list(session.attr("get_inputs")());
        nb::list outputs = nb::list(session.attr("get_outputs")());
        if (inputs.size() == 0 || outputs.size() == 0)
            throw RuntimeError("model must have ≥1 input and ≥1 output; got " + std::to_string(inputs.size()) +
                               " in / " + std::to_string(outputs.size()) + " out");
        nb::list out_names;
        for (nb::handle o : outputs) out_names.append(o.attr("name"));
        if (output_name) {
            bool found = false;
            for (nb::handle n : out_names) found = found || nb::cast<std::string>(n) == *output_name;
            if (!found)
                throw RuntimeError("requested output " + quote(*output_name) + " not in model outputs " +
                                   py::py_repr(out_names));
            shared_->out_name = *output_name;
        } else {
            // Without a requested name, the model's first output is the one returned.
            shared_->out_name = nb::cast<std::string>(out_names[0]);
        }
        // Names and settled shapes are filled from the same list, so index i means the same input
        // in both and in the submitted blobs.
        for (nb::handle i : inputs) shared_->in_names.push_back(nb::cast<std::string>(i.attr("name")));
        for (nb::handle i : inputs) in_shapes_.push_back(settle(i, input_shape));
        // Set after the checks that can reject the model and before the first worker starts, so a
        // worker finds it in place.
        shared_->session = std::make_shared<py::PyRef>(std::move(session));

        // Zero, negative and 1 all give one worker; 4 gives four.
        size_t workers = num_threads > 1 ? size_t(num_threads) : 1;
        // The thread captures the shared state and not this, since the engine may be destroyed
        // while the worker still drains the queue.
        for (size_t k = 0; k < workers; ++k)
            threads_.push_back(start_thread("graph-runner_" + std::to_string(k), [s = shared_] { worker(s); }));
        // At interpreter exit no worker may be inside the runtime, which takes the GIL back
        // on its own (a thread the interpreter ends there aborts the process): the workers
        // finish the request they run and end; the queued requests fail.
        std::vector<Thread> pool;
        // The hook gets its own Thread copies, so it can join without reaching into the engine.
        for (auto& t : threads_) pool.push_back(*t);
        // Weak, so a registered hook does not keep the session alive; a failed lock means that
        // engine and workers have all let go.
        std::weak_ptr<Shared> weak = shared_;
        exit_hook_ = add_exit_hook([weak, pool]() mutable {
            auto s = weak.lock();
            if (!s) return;
            std::deque<Task> left;
            {
                std::lock_guard lk(s->mu);
                // Both flags change in one locked step with the swap: no submit can slip in
                // afterwards, and no worker can take a task whose future is about to be failed.
                s->closed = s->exiting = true;
                left.swap(s->queue);
            }
            s->cv.notify_all();
            // The futures are failed outside the lock, so nothing that completing one sets off
            // runs while mu is held.
            for (Task& t : left) t.future->set_error(std::make_exception_ptr(RuntimeError("the interpreter is exiting")));
            for (Thread& t : pool) t.join(kExitWaitS);
        });
    }

    GraphRunner(const GraphRunner&) = delete;
    GraphRunner& operator=(const GraphRunner&) = delete;
    ~GraphRunner() override {
        // Closes without joining here: the workers own Shared too and finish the queued tasks on
        // their own.
        close();
        remove_exit_hook(exit_hook_);
    }

    std::vector<std::vector<int64_t>> input_shapes() const override { return in_shapes_; }

    FuturePtr submit(const std::vector<cv::Mat>& blobs) override {
        // A wrong number of blobs throws straight from submit and does not go through a future.
        check_count(blobs.size());
        auto f = std::make_shared<EventFuture>();
        // Copying a Mat shares its pixels, so the caller must leave them unchanged until the
        // future is done.
        enqueue(Task{f, blobs});
        return f;
    }

    // From Python: the blobs go to the runtime as the caller's objects.
    FuturePtr submit_py(nb::args blobs) {
        check_count(blobs.size());
        auto f = std::make_shared<EventFuture>();
        // Holds the argument tuple itself; no array is copied or converted, so a change made
        // before the worker runs is seen by the model.
        enqueue(Task{f, std::make_shared<py::PyRef>(nb::borrow(blobs))});
        return f;
    }

    void shutdown() override {
        close();
        // The session must outlast the queued requests, hence join before drop. The caller must
        // not hold the GIL, which the workers need to finish.
        for (auto& t : threads_) t->join();
        drop_session();
    }

    // shutdown() for a Python caller: the wait checks for signals.
    void shutdown_py() {
        close();
        // -1.0 waits without limit. If an exception leaves the wait, the queue stays closed and
        // the session stays in place, and another call can carry on from there.
        for (auto& t : threads_) py::wait_interruptibly([&](double s) { return t->join(s); }, -1.0);
        drop_session();
    }

    const std::string& ep() const { return ep_; }
    nb::object session() const {
        std::lock_guard lk(shared_->mu);
        // None once shutdown has dropped the session.
        return shared_->session ? nb::borrow(shared_->session->obj) : nb::none();
    }
    const std::vector<std::string>& in_names() const { return shared_->in_names; }
    const std::string& out_name() const { return shared_->out_name; }
    size_t pool_size() const { return threads_.size(); }

private:
    std::vector<int64_t> settle(nb::handle input, const std::optional<std::vector<int64_t>>& override_shape) const {
        nb::object reported = input.attr("shape");
        // A missing shape counts as having no dimensions, which passes as fully fixed and returns
        // an empty shape.
        nb::list dims = reported.is_none() ? nb::list() : nb::list(reported);
        std::vector<int64_t> out;
        bool all_fixed = true;
        // Python's bool is a kind of int, so it has to be excluded by name. Symbolic sizes arrive
        // as text or None and fail the integer test.
        for (nb::handle d : dims) all_fixed = all_fixed && PyLong_Check(d.ptr()) && !PyBool_Check(d.ptr());
        if (all_fixed) {
            for (nb::handle d : dims) out.push_back(nb::cast<int64_t>(d));
            return out;
        }
        // The override is used only if some dimension is dynamic and the ranks agree, and then as
        // a whole: a reported ["n", 3, 224, 224] with override (1, 3, 518, 518) gives the latter,
        // replacing even the fixed 224s.
        if (override_shape && override_shape->size() == dims.size()) return *override_shape;
        for (size_t i = 0; i < dims.size(); ++i) {
            nb::handle d = dims[i];
            if (PyLong_Check(d.ptr()) && !PyBool_Check(d.ptr())) {
                out.push_back(nb::cast<int64_t>(d));
            } else if (dims.size() == 4) {
                // Fills only the unknown places: [2, 3, "h", 640] becomes (2, 3, 518, 640), and
                // ["n", 3, "h", "w"] becomes (1, 3, 518, 518).
                out.push_back(i == 0 ? 1 : i == 1 ? 3 : 518);
            } else {
                throw RuntimeError("model input " + quote(nb::cast<std::string>(input.attr("name"))) +
                                   " has unresolved dynamic dim at position " + std::to_string(i) + " of shape " +
                                   py::py_repr(dims) + "; only 4-D NCHW blobs get a fallback (1, 3, 518, 518)");
            }
        }
        return out;
    }

    void check_count(size_t n) const {
        // run_one indexes the blobs by input number without a bounds check and relies on this
        // test.
        if (n == shared_->in_names.size()) return;
        std::string names = "[";
        for (size_t i = 0; i < shared_->in_names.size(); ++i) names += (i ? ", " : "") + quote(shared_->in_names[i]);
        names += "]";
        throw ValueError("submit expected " + std::to_string(shared_->in_names.size()) +
                         " blobs (model has inputs " + names + "); got " + std::to_string(n));
    }

    void enqueue(Task t) {
        {
            std::lock_guard lk(shared_->mu);
            // Tested under the same lock as the push, so a task is either refused or already
            // queued when the queue closes, where a worker or the exit hook will deal with it.
            if (shared_->closed) throw RuntimeError("cannot schedule new futures after shutdown");
            shared_->queue.push_back(std::move(t));
        }
        shared_->cv.notify_one();
    }

    void close() {
        {
            std::lock_guard lk(shared_->mu);
            shared_->closed = true;
        }
        // Every idle worker has to wake to see the flag; waking one would leave the rest asleep
        // and the joins waiting.
        shared_->cv.notify_all();
    }

    void drop_session() {
        // Declared outside the locked block so the reference is released after mu. Releasing a
        // Python object can need the GIL, which a caller of session() holds while waiting for mu.
        std::shared_ptr<py::PyRef> s;
        {
            std::lock_guard lk(shared_->mu);
            s = std::move(shared_->session);
        }
    }

    std::string ep_;
    std::shared_ptr<Shared> shared_;
    std::vector<std::vector<int64_t>> in_shapes_;
    std::vector<std::unique_ptr<Thread>> threads_;
    uint64_t exit_hook_ = 0;
};

}  // namespace

NB_MODULE(graph_runner, m) {
    py::init_module(m);
    // Registers InferenceEngine and the future types, which the class binding below needs as its
    // base and for its results.
    py::import("nyro_camera_sdk.engines.base");
    py::import("numpy");
    // A null module still lets this one load: list_available_eps then returns an empty list, and
    // constructing a GraphRunner raises.
    g_ort = eng::optional_import("onnxruntime");
    m.doc() = "GraphRunner: an ONNX model on ONNX Runtime with a chosen execution provider.";

    nb::frozenset hidden_eps;
    {
        nb::set s;
        for (const char* h : kHiddenEps) s.add(nb::str(h));
        hidden_eps = nb::frozenset(s);
    }
    m.attr("_HIDDEN_EPS") = hidden_eps;

    m.def("_short_ep", &short_ep, nb::arg("provider_name"),
          "The short slug of a provider name: without a trailing 'ExecutionProvider', lower-cased.");
    m.def(
        "list_available_eps",
        []() {
            nb::list out;
            if (!g_ort) return out;
            for (nb::handle p : nb::handle(g_ort).attr("get_available_providers")()) {
                std::string slug = short_ep(nb::cast<std::string>(p));
                // Offered CUDA, Azure and CPU providers come back as ["cuda", "cpu"], in the
                // runtime's order.
                if (!hidden(slug)) out.append(nb::str(slug.c_str(), slug.size()));
            }
            return out;
        },
        "Short slugs of the execution providers this ONNX Runtime offers.");

    nb::class_<GraphRunner, InferenceEngine>(m, "GraphRunner",
                                             "Runs one ONNX model with ONNX Runtime on a pool of worker threads.")
        .def("__init__",
             [](GraphRunner* self, nb::handle model_path, std::string ep, int64_t num_threads,
                std::optional<std::vector<int64_t>> input_shape, std::optional<std::string> output_name) {
                 // Checked before the constructor runs, because that uses g_ort without a test of
                 // its own.
                 if (!g_ort) throw RuntimeError("onnxruntime package not installed");
                 std::string path = eng::model_path(model_path);
                 new (self) GraphRunner(path, std::move(ep), num_threads, std::move(input_shape),
                                        std::move(output_name));
             },
             nb::arg("model_path"), nb::arg("ep") = "cpu", nb::arg("num_threads") = 1,
             nb::arg("input_shape").none() = nb::none(), nb::arg("output_name").none() = nb::none())
        .def_prop_ro("input_shapes", [](const GraphRunner& g) { return eng::shapes_to_py(g.input_shapes()); },
                     nb::sig("def input_shapes(self) -> tuple[tuple[int, ...], ...]"),
                     "One settled shape per model input, in input order.")
        .def("submit", &GraphRunner::submit_py, "One blob per model input, in input order; returns a future.")
        .def("shutdown", &GraphRunner::shutdown_py,
             "Lets every submitted inference finish, then releases the model. Safe to call again.")
        .def_prop_ro("_ep", &GraphRunner::ep)
        .def_prop_ro("_session", &GraphRunner::session)
        .def_prop_ro("_out_name", &GraphRunner::out_name)
        .def_prop_ro("_in_names", [](const GraphRunner& g) { return g.in_names(); })
        .def_prop_ro("_in_shapes", [](const GraphRunner& g) { return eng::shapes_to_py(g.input_shapes()); })
        .def_prop_ro("_pool_size", &GraphRunner::pool_size);
}
