// Forwards core log records to Python's logging, template and arguments apart.
#include <map>
#include <mutex>

#include "common/common.hpp"
#include "nyro/common/log.hpp"

namespace nyro::py {

namespace {

class PySink final : public log::Sink {
public:
    bool enabled(const std::string& logger, log::Level level) override {
        gil_if_alive gil;
        if (!gil) return false;
        try {
            return nb::cast<bool>(get(logger).attr("isEnabledFor")(int(level)));
        } catch (nb::python_error& e) {
            delivery_failed(e);
            return false;
        }
    }

    void emit(const log::Record& r) override {
        gil_if_alive gil;
        if (!gil) return;
        try {
            nb::list args;
            for (const auto& a : r.args) {
                std::visit([&](const auto& v) { args.append(nb::cast(v)); }, a);
            }
            nb::dict kw;
            if (r.error) {
                nb::object exc = exception_object(r.error);
                kw["exc_info"] = exc;
            }
            get(r.logger).attr("log")(int(r.level), r.msg, *nb::tuple(args), **kw);
        } catch (nb::python_error& e) {
            delivery_failed(e);
        }
    }

private:
    // A record cannot carry an exception back through the core's log call. Ctrl-C that came
    // during the delivery is not lost: it is raised again as a fresh Ctrl-C for the main thread,
    // where Python raises it at its next check (on the main thread, as soon as the call returns
    // to Python or reaches an interruptible wait; from another thread, the main thread is woken
    // as a Ctrl-C wakes it). Any other error is reported as unraisable.
    static void delivery_failed(nb::python_error& e) {
        if (!e.matches(PyExc_KeyboardInterrupt)) {
            e.discard_as_unraisable("nyro logging");
            return;
        }
        try {
            nb::module_ threading = nb::module_::import_("threading");
            nb::object main = threading.attr("main_thread")();
            nb::module_ sig = nb::module_::import_("signal");
            // Only with Python's own SIGINT handler in place is a signal sent; it just marks it.
            if (!main.is(threading.attr("current_thread")()) &&
                PyCallable_Check(sig.attr("getsignal")(sig.attr("SIGINT")).ptr())) {
                sig.attr("pthread_kill")(main.attr("ident"), sig.attr("SIGINT"));
            } else {
                PyErr_SetInterrupt();
            }
        } catch (nb::python_error& again) {
            again.discard_as_unraisable("nyro logging");
        }
    }

    nb::object get(const std::string& name) {
        auto it = loggers_.find(name);
        if (it != loggers_.end()) return it->second;
        nb::object lg = nb::module_::import_("logging").attr("getLogger")(name);
        loggers_.emplace(name, lg);
        return lg;
    }
    std::map<std::string, nb::object> loggers_;  // guarded by the GIL
};

}  // namespace

void install_log_sink() {
    // Leaked on purpose: the loggers it caches must not be released after the
    // interpreter is gone.
    static auto* sink = new std::shared_ptr<PySink>(std::make_shared<PySink>());
    log::set_sink(*sink);
}

}  // namespace nyro::py
