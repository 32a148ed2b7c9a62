/*
 * Passes commands from any thread to the one that executes them, and their results back. A sender
 * queues a command and can wait on an Event; the executing side takes commands in first-in,
 * first-out order and stores error, value or outcome under the command's mutex. The getters return
 * copies, so no reference escapes the lock.
 */
#include "nyro/pipeline/commands.hpp"

#include <algorithm>
#include <limits>

namespace nyro::pipeline {

void Event::set() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        set_ = true;
    }
    cv_.notify_all();
}

void Event::clear() {
    std::lock_guard<std::mutex> lk(mu_);
    set_ = false;
}

bool Event::is_set() const {
    std::lock_guard<std::mutex> lk(mu_);
    return set_;
}

// A negative time-out waits without limit, and 0 only tests the flag. The event stays set until
// clear(), so later waiters pass at once. The cap leaves room on a 64-bit nanosecond clock: 1e9 s
// is 1e18 ticks, below the limit of about 9.2e18.
bool Event::wait(double timeout_s) const {
    std::unique_lock<std::mutex> lk(mu_);
    if (timeout_s < 0) {
        cv_.wait(lk, [&] { return set_; });
        return true;
    }
    // Saturate huge time-outs instead of overflowing the clock.
    double capped = std::min(timeout_s, 1e9);
    auto until = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                        std::chrono::duration<double>(capped));
    return cv_.wait_until(lk, until, [&] { return set_; });
}

Command::~Command() = default;

std::exception_ptr Command::error() const {
    std::lock_guard<std::mutex> lk(mu_);
    return error_;
}
void Command::set_error(std::exception_ptr e) {
    std::lock_guard<std::mutex> lk(mu_);
    error_ = std::move(e);
}
std::optional<controls::Value> Command::applied_value() const {
    std::lock_guard<std::mutex> lk(mu_);
    return applied_value_;
}
void Command::set_applied_value(controls::Value v) {
    std::lock_guard<std::mutex> lk(mu_);
    applied_value_ = std::move(v);
}

SetStreamEnabledCommand::Outcome SetStreamEnabledCommand::outcome() const {
    std::lock_guard<std::mutex> lk(mu_);
    return outcome_;
}
void SetStreamEnabledCommand::set_outcome(Outcome o) {
    std::lock_guard<std::mutex> lk(mu_);
    outcome_ = std::move(o);
}

void CommandQueue::put(CommandPtr c) {
    std::lock_guard<std::mutex> lk(mu_);
    q_.push_back(std::move(c));
}

// Never blocks; null means the queue is empty.
CommandPtr CommandQueue::try_take() {
    std::lock_guard<std::mutex> lk(mu_);
    if (q_.empty()) return nullptr;
    CommandPtr c = std::move(q_.front());
    q_.pop_front();
    return c;
}

size_t CommandQueue::size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return q_.size();
}

}  // namespace nyro::pipeline
