// Threads of the core. Every thread the core starts comes from the installed
// factory, so a host (the Python package) can make them threads of its own with
// the names the system gives them. The default factory makes std::threads.
//
// A body must own (through shared_ptr) everything it touches: a join that times
// out leaves the thread running, and its owner may be gone by the time it ends.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace nyro {

// Waits on `cv` (with `lk` held) until `ready()` or until `timeout_s` seconds have passed.
// A negative timeout, an infinite one or one too long for the clock waits without limit;
// NaN does not wait. True when ready.
template <class Lock, class Pred>
bool wait_for_seconds(std::condition_variable& cv, Lock& lk, double timeout_s, Pred ready) {
    // About 31 years: anything longer is "forever" and would overflow the clock's time points.
    constexpr double kLongest = 1e9;
    if (timeout_s < 0 || timeout_s > kLongest) {
        cv.wait(lk, ready);
        return true;
    }
    if (!(timeout_s > 0)) return ready();
    auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout_s));
    return cv.wait_for(lk, span, ready);
}

// Run by a long wait of the core between its slices (of at most kWaitSliceS seconds), with no
// lock of the core held: a host checks for its interrupts there (Ctrl-C), and an exception it
// throws ends the wait. Empty: the wait is one piece.
using WaitCheck = std::function<void()>;
inline constexpr double kWaitSliceS = 0.05;

// Calls `slice(s)`, a wait of at most s seconds (s <= kWaitSliceS) that returns true once what it
// waits for came, until it does (true) or timeout_s has passed (false); negative or longer than
// 1e9 s: no limit; zero or NaN: one slice of no time. `between`, when set, runs after each slice
// that did not end the wait, before the deadline is checked: an exception it throws ends the wait.
bool wait_in_slices(const std::function<bool(double)>& slice, double timeout_s, const WaitCheck& between);

// Waits once on `cv` (with `lk` held) for at most timeout_s seconds, as one wait_for does: a
// wake-up ends it, as does the time-out (zero or less, or NaN: no wait; longer than a year: a
// year). With `between` set the wait is cut into slices; after each, `ready()` ends it, and
// otherwise `between` runs with `lk` released.
template <class Lock, class Pred>
void wait_once(std::condition_variable& cv, Lock& lk, double timeout_s, Pred ready, const WaitCheck& between) {
    using clock = std::chrono::steady_clock;
    const double t = timeout_s > 0 ? std::min(timeout_s, 3.2e7) : 0.0;
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(t));
    for (;;) {
        auto left = deadline - clock::now();
        if (between) left = std::min<clock::duration>(left, std::chrono::duration_cast<clock::duration>(
                                                                 std::chrono::duration<double>(kWaitSliceS)));
        if (cv.wait_for(lk, std::max<clock::duration>(left, clock::duration::zero())) == std::cv_status::no_timeout)
            return;
        if (!between || clock::now() >= deadline) return;
        lk.unlock();
        try {
            between();
        } catch (...) {
            lk.lock();
            throw;
        }
        lk.lock();
        if (ready()) return;
    }
}

// Completion state shared by a thread handle and the thread's body.
class ThreadState {
public:
    void mark_done();
    bool done() const;
    // Waits until the body has finished (see wait_for_seconds for the timeout).
    bool wait(double timeout_s) const;
private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool done_ = false;
};

class Thread {
public:
    Thread(std::string name, std::shared_ptr<ThreadState> st) : name_(std::move(name)), st_(std::move(st)) {}
    virtual ~Thread() = default;
    const std::string& name() const { return name_; }
    bool is_alive() const { return !st_->done(); }
    // True when the thread has ended; a negative timeout waits without limit.
    bool join(double timeout_s = -1.0) { return st_->wait(timeout_s); }
    // The same, running `between` between slices of the wait (see WaitCheck).
    bool join(double timeout_s, const WaitCheck& between);
private:
    std::string name_;
    std::shared_ptr<ThreadState> st_;
};

class ThreadFactory {
public:
    virtual ~ThreadFactory() = default;
    // Starts `body` on a new daemon thread called `name`. The factory wraps the
    // body so that the state is marked done however the body ends.
    virtual std::unique_ptr<Thread> start(const std::string& name, std::function<void()> body) = 0;
};

void set_thread_factory(std::shared_ptr<ThreadFactory> f);
std::shared_ptr<ThreadFactory> thread_factory();

// Starts a thread through the installed factory.
std::unique_ptr<Thread> start_thread(const std::string& name, std::function<void()> body);

// The std::thread factory, used when no host factory is installed.
std::shared_ptr<ThreadFactory> native_thread_factory();

}  // namespace nyro
