/*
 * Runs bodies on detached threads and lets a holder wait for them through a shared done flag
 * instead of a native join. start_thread asks the installed factory, or the native one when none
 * is set, for a Thread whose state the running closure also holds. The closure sets the flag when
 * the body ends, which wakes the waiters. Long waits can be cut into slices so that a callback
 * runs between them.
 */
#include "nyro/common/threads.hpp"

#include <atomic>
#include <cxxabi.h>
#include <pthread.h>
#include <thread>

namespace nyro {

void ThreadState::mark_done() {
    {
        std::lock_guard lk(mu_);
        done_ = true;
    }
    cv_.notify_all();
}

bool ThreadState::done() const {
    std::lock_guard lk(mu_);
    return done_;
}

bool ThreadState::wait(double timeout_s) const {
    std::unique_lock lk(mu_);
    return wait_for_seconds(cv_, lk, timeout_s, [&] { return done_; });
}

bool wait_in_slices(const std::function<bool(double)>& slice, double timeout_s, const WaitCheck& between) {
    using clock = std::chrono::steady_clock;
    // Above 1e9 seconds the wait counts as endless, so the conversion to clock ticks cannot
    // overflow.
    const bool forever = timeout_s < 0 || timeout_s > 1e9;
    const double limit = timeout_s > 0 ? timeout_s : 0.0;  // NaN too
    const auto deadline =
        forever ? clock::time_point::max()
                : clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(limit));
    for (;;) {
        double s = kWaitSliceS;
        if (!forever) s = std::min(s, std::max(0.0, std::chrono::duration<double>(deadline - clock::now()).count()));
        // The slice runs before the deadline is checked, so a timeout of 0 still polls once.
        if (slice(s)) return true;
        if (between) between();
        if (!forever && clock::now() >= deadline) return false;
    }
}

bool Thread::join(double timeout_s, const WaitCheck& between) {
    if (!between) return join(timeout_s);
    return wait_in_slices([this](double s) { return join(s); }, timeout_s, between);
}

namespace {

class NativeFactory final : public ThreadFactory {
public:
    std::unique_ptr<Thread> start(const std::string& name, std::function<void()> body) override {
        auto st = std::make_shared<ThreadState>();
        std::thread t([st, body = std::move(body), name] {
            // Linux takes at most 15 characters plus the terminator and rejects a longer name
            // outright.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            try {
                body();
            } catch (abi::__forced_unwind&) {
                // glibc cancels a thread by this unwind, and swallowing it would abort the
                // process; waiters are released first.
                st->mark_done();
                throw;
            } catch (...) {
            }
            st->mark_done();
        });
        t.detach();
        return std::make_unique<Thread>(name, st);
    }
};

std::shared_ptr<ThreadFactory> g_factory;

}  // namespace

std::shared_ptr<ThreadFactory> native_thread_factory() {
    static auto f = std::make_shared<NativeFactory>();
    return f;
}

void set_thread_factory(std::shared_ptr<ThreadFactory> f) { std::atomic_store(&g_factory, std::move(f)); }

std::shared_ptr<ThreadFactory> thread_factory() {
    auto f = std::atomic_load(&g_factory);
    return f ? f : native_thread_factory();
}

std::unique_ptr<Thread> start_thread(const std::string& name, std::function<void()> body) {
    return thread_factory()->start(name, std::move(body));
}

}  // namespace nyro
