/*
 * A one-shot result slot shared between a producer and its waiters. The first set_result or
 * set_error fixes the outcome and wakes every waiter; result() blocks until then and returns the
 * value or rethrows the error.
 */
#include "nyro/engines/future.hpp"

#include <chrono>

#include "nyro/common/threads.hpp"

namespace nyro {

InferenceFuture::~InferenceFuture() = default;

bool EventFuture::done() const {
    std::lock_guard lk(mu_);
    return done_;
}

bool EventFuture::wait(double timeout_s) const {
    std::unique_lock lk(mu_);
    return wait_for_seconds(cv_, lk, timeout_s, [&] { return done_; });
}

std::any EventFuture::result() const {
    wait();
    std::lock_guard lk(mu_);
    if (error_) std::rethrow_exception(error_);
    return value_;
}

std::exception_ptr EventFuture::error() const {
    std::lock_guard lk(mu_);
    return error_;
}

std::any EventFuture::peek_value() const {
    std::lock_guard lk(mu_);
    // Does not wait: the value is empty while the future is pending and after an error.
    return value_;
}

bool EventFuture::set_result(std::any value) {
    {
        std::lock_guard lk(mu_);
        // The first outcome stands; a later one is refused with false, so racing producers cannot
        // overwrite it.
        if (done_) return false;
        value_ = std::move(value);
        done_ = true;
    }
    cv_.notify_all();
    return true;
}

bool EventFuture::set_error(std::exception_ptr err) {
    {
        std::lock_guard lk(mu_);
        if (done_) return false;
        error_ = std::move(err);
        done_ = true;
    }
    cv_.notify_all();
    return true;
}

std::shared_ptr<EventFuture> EventFuture::completed(std::any value) {
    auto f = std::make_shared<EventFuture>();
    f->set_result(std::move(value));
    return f;
}

std::shared_ptr<EventFuture> EventFuture::failed(std::exception_ptr err) {
    auto f = std::make_shared<EventFuture>();
    f->set_error(std::move(err));
    return f;
}

}  // namespace nyro
