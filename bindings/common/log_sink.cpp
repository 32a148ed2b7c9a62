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
            e.discard_as_unraisable("nyro logging");
            return false;
        }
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
            e.discard_as_unraisable("nyro logging");
        }
    }

private:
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
