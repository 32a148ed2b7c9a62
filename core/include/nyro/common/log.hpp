// Logging of the core. Records go to one process-wide sink; the Python package
// installs a sink that forwards each record to the named Python logger with the
// %-template and its arguments kept apart. Without a sink, records are dropped.
#pragma once
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace nyro::log {

enum class Level : int { Debug = 10, Info = 20, Warning = 30, Error = 40 };

using Arg = std::variant<int64_t, double, std::string>;

struct Record {
    std::string logger;
    Level level;
    std::string msg;            // %-template, the system's own text
    std::vector<Arg> args;
    std::exception_ptr error;   // set for "exception" records (logged with the trace)
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual bool enabled(const std::string& logger, Level level) = 0;
    virtual void emit(const Record& rec) = 0;
};

void set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> sink();

class Logger {
public:
    explicit Logger(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    template <class... A> void debug(const std::string& m, A&&... a) { log(Level::Debug, nullptr, m, std::forward<A>(a)...); }
    template <class... A> void info(const std::string& m, A&&... a) { log(Level::Info, nullptr, m, std::forward<A>(a)...); }
    template <class... A> void warning(const std::string& m, A&&... a) { log(Level::Warning, nullptr, m, std::forward<A>(a)...); }
    template <class... A> void error(const std::string& m, A&&... a) { log(Level::Error, nullptr, m, std::forward<A>(a)...); }
    // An error record that carries the exception being handled (Python's logger.exception).
    template <class... A> void exception(std::exception_ptr e, const std::string& m, A&&... a) {
        log(Level::Error, std::move(e), m, std::forward<A>(a)...);
    }

    template <class... A>
    void log(Level lvl, std::exception_ptr e, const std::string& m, A&&... a) {
        auto s = sink();
        if (!s || !s->enabled(name_, lvl)) return;
        Record r{name_, lvl, m, {}, std::move(e)};
        (r.args.push_back(to_arg(std::forward<A>(a))), ...);
        s->emit(r);
    }

private:
    template <class T> static Arg to_arg(T&& v) {
        using D = std::decay_t<T>;
        if constexpr (std::is_same_v<D, bool>) return Arg(int64_t(v));
        else if constexpr (std::is_integral_v<D>) return Arg(int64_t(v));
        else if constexpr (std::is_floating_point_v<D>) return Arg(double(v));
        else return Arg(std::string(std::forward<T>(v)));
    }
    std::string name_;
};

}  // namespace nyro::log
