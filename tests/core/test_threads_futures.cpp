/*
 * Checks that a timed join reports whether the thread has ended without stopping it, and that a
 * future is completed once, waking its waiter with a value or rethrowing a stored error.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "nyro/common/errors.hpp"
#include "nyro/common/threads.hpp"
#include "nyro/engines/future.hpp"

using namespace nyro;

TEST(Threads, JoinWithTimeoutLeavesThreadRunning) {
    // The thread's lambda holds its own reference to the flag, so the flag lives as long as either
    // side needs it.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto t = start_thread("t", [release] {
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    EXPECT_FALSE(t->join(0.01));
    EXPECT_TRUE(t->is_alive());
    *release = true;
    EXPECT_TRUE(t->join(5.0));
    EXPECT_FALSE(t->is_alive());
}

TEST(Futures, CompletedOnceFromAnotherThread) {
    auto f = std::make_shared<EventFuture>();
    EXPECT_FALSE(f->done());
    EXPECT_FALSE(f->wait(0.0));
    auto t = start_thread("completer", [f] { f->set_result(std::any(42)); });
    EXPECT_TRUE(f->wait(5.0));
    EXPECT_EQ(std::any_cast<int>(f->result()), 42);
    // The result is already set, so a late error is refused and reported as false.
    EXPECT_FALSE(f->set_error(std::make_exception_ptr(ValueError("late"))));
    t->join();
}

TEST(Futures, ErrorIsRethrown) {
    auto f = EventFuture::failed(std::make_exception_ptr(ValueError("bad")));
    EXPECT_TRUE(f->done());
    EXPECT_THROW(f->result(), ValueError);
}
