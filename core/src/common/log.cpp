#include "nyro/common/log.hpp"

#include <atomic>

namespace nyro::log {

namespace {
std::shared_ptr<Sink> g_sink;  // read and written through the atomic free functions
}

void set_sink(std::shared_ptr<Sink> s) { std::atomic_store(&g_sink, std::move(s)); }
std::shared_ptr<Sink> sink() { return std::atomic_load(&g_sink); }

}  // namespace nyro::log
