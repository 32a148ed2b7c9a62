// Makes the core's threads Python threads: threading.Thread(name=..., daemon=True)
// whose target runs the core body with the GIL released.
#include <cxxabi.h>

#include "common/common.hpp"
#include "nyro/common/threads.hpp"

namespace nyro::py {

namespace {

struct Job {
    std::function<void()> body;
    std::shared_ptr<ThreadState> state;
};

void job_free(PyObject* capsule) {
    delete static_cast<Job*>(PyCapsule_GetPointer(capsule, "nyro.thread_job"));
}

// A plain C entry point, not a nanobind function: when the interpreter ends a
// daemon thread at exit, the forced unwind must pass through here unhindered.
PyObject* thread_main(PyObject* self, PyObject*) {
    auto* job = static_cast<Job*>(PyCapsule_GetPointer(self, "nyro.thread_job"));
    auto body = std::move(job->body);
    auto state = job->state;
    {
        // Past the exit, the thread parks here instead of coming back to Python.
        gil_scoped_release nogil;
        try {
            body();
        } catch (abi::__forced_unwind&) {
            state->mark_done();
            nogil.abandon();
            throw;
        } catch (...) {
            // The body reports its own failures; nothing may escape a thread.
        }
        body = nullptr;  // drop what the body owns before the thread is reported done
        state->mark_done();
    }
    Py_RETURN_NONE;
}

PyMethodDef g_thread_main_def = {"_nyro_thread_main", thread_main, METH_NOARGS, nullptr};

class PyThreadFactory final : public ThreadFactory {
public:
    std::unique_ptr<Thread> start(const std::string& name, std::function<void()> body) override {
        if (!Py_IsInitialized() || _Py_IsFinalizing())
            return native_thread_factory()->start(name, std::move(body));
        auto state = std::make_shared<ThreadState>();
        py::gil_scoped_acquire gil;
        auto* job = new Job{std::move(body), state};
        nb::object capsule = nb::steal(PyCapsule_New(job, "nyro.thread_job", job_free));
        if (!capsule.is_valid()) {
            delete job;
            throw nb::python_error();
        }
        nb::object target = nb::steal(PyCFunction_New(&g_thread_main_def, capsule.ptr()));
        if (!target.is_valid()) throw nb::python_error();
        nb::object thread = nb::module_::import_("threading").attr("Thread")(
            nb::arg("name") = name, nb::arg("target") = target, nb::arg("daemon") = true);
        thread.attr("start")();
        return std::make_unique<Thread>(name, state);
    }
};

}  // namespace

void install_thread_factory() { set_thread_factory(std::make_shared<PyThreadFactory>()); }

}  // namespace nyro::py
