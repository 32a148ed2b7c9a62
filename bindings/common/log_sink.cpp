// Forwards core log records to Python's logging, template and arguments apart.
#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <mutex>

#include "common/common.hpp"
#include "nyro/common/log.hpp"

namespace nyro::py {

namespace {

class PySink final : public log::Sink {
public:
    // Answered from a cache without the GIL; a miss asks the logger (with the GIL)
    // and remembers its answer until logging's own cache of these answers is
    // cleared (setLevel, logging.disable), which bumps the generation.
    bool enabled(const std::string& logger, log::Level level) override {
        const int slot = std::clamp(int(level) / 10, 0, 4);
        const uint64_t gen = generation_.load(std::memory_order_acquire);
        if (caching_.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> lk(cache_mu_);
            if (cache_gen_ != gen) {
                cache_.clear();
                cache_gen_ = gen;
            }
            auto it = cache_.find(logger);
            if (it != cache_.end() && it->second[slot] >= 0) return it->second[slot] == 1;
        }
        bool on = false;
        {
            gil_if_alive gil;
            if (!gil) return false;
            try {
                on = nb::cast<bool>(get(logger).attr("isEnabledFor")(int(level)));
            } catch (nb::python_error& e) {
                delivery_failed(e);
                return false;
            }
        }
        std::lock_guard<std::mutex> lk(cache_mu_);
        if (cache_gen_ == gen && generation_.load(std::memory_order_acquire) == gen) {
            auto& slots = cache_.try_emplace(logger, std::array<int8_t, 5>{-1, -1, -1, -1, -1}).first->second;
            slots[slot] = on ? 1 : 0;
        }
        return on;
    }

    // Called with the GIL held, once: wraps logging's cache clearing so that the
    // answers kept here are dropped with logging's own.
    void follow_level_changes() {
        nb::object manager = nb::module_::import_("logging").attr("Logger").attr("manager");
        if (!nb::hasattr(manager, "_clear_cache")) return;  // no such hook: always ask the logger
        nb::object clear = manager.attr("_clear_cache");
        manager.attr("_clear_cache") = nb::cpp_function([clear, this]() {
            // After logging's own: an answer read from logging's old cache meanwhile is dropped too.
            struct Bump {
                std::atomic<uint64_t>& g;
                ~Bump() { g.fetch_add(1, std::memory_order_acq_rel); }
            } bump{generation_};
            clear();
        });
        caching_.store(true, std::memory_order_release);
    }

    void emit(const log::Record& r) override {
        gil_if_alive gil;
        if (!gil) return;
        try {
            nb::list args;
            for (const auto& a : r.args) {
                std::visit([&](const auto& v) {
                    // Text arguments (often a path) keep bytes that are not UTF-8 as surrogate escapes.
                    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
                        args.append(text(v));
                    else
                        args.append(nb::cast(v));
                }, a);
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
    std::atomic<uint64_t> generation_{0};
    std::atomic<bool> caching_{false};
    std::mutex cache_mu_;
    uint64_t cache_gen_ = 0;                                              // guarded by cache_mu_
    std::map<std::string, std::array<int8_t, 5>, std::less<>> cache_;     // per level / 10: -1 unknown
};

}  // namespace

void install_log_sink() {
    // Leaked on purpose: the loggers it caches must not be released after the
    // interpreter is gone.
    static auto* sink = new std::shared_ptr<PySink>(std::make_shared<PySink>());
    (*sink)->follow_level_changes();
    log::set_sink(*sink);
}

}  // namespace nyro::py
