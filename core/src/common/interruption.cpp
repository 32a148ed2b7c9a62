/*
 * Holds one process-wide test that tells interruptions from other exceptions; until a test is set,
 * nothing counts as an interruption.
 */
#include "nyro/common/interruption.hpp"

#include <atomic>

namespace nyro {

namespace {
std::atomic<InterruptionTest> g_test{nullptr};
}

void set_interruption_test(InterruptionTest test) noexcept { g_test.store(test); }

bool is_interruption(const std::exception_ptr& e) noexcept {
    InterruptionTest t = g_test.load();
    return e && t && t(e);
}

// Meant for inside a catch block; with no current exception it simply returns.
void rethrow_if_interruption() {
    std::exception_ptr e = std::current_exception();
    if (is_interruption(e)) std::rethrow_exception(e);
}

}  // namespace nyro
