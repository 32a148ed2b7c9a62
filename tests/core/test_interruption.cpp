#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "nyro/common/interruption.hpp"

using namespace nyro;

namespace {

struct Interrupt {  // stands in for the host's interrupt
    int id = 0;
};

bool interrupt_test(const std::exception_ptr& e) noexcept {
    try {
        std::rethrow_exception(e);
    } catch (const Interrupt&) {
        return true;
    } catch (...) {
        return false;
    }
}

struct WithTest {
    WithTest() { set_interruption_test(interrupt_test); }
    ~WithTest() { set_interruption_test(nullptr); }
};

}  // namespace

TEST(Interruption, NothingIsOneWithoutAHostTest) {
    EXPECT_FALSE(is_interruption(std::make_exception_ptr(Interrupt{})));
    EXPECT_FALSE(is_interruption(nullptr));
}

TEST(Interruption, ReleaseStepsAllRunThenTheFirstInterruptionPasses) {
    WithTest with;
    std::vector<std::string> ran, logged;
    InterruptionKeeper keeper;
    auto log = [&](const std::exception_ptr& e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& x) {
            logged.push_back(x.what());
        }
    };
    keeper.run([&] { ran.push_back("a"); throw std::runtime_error("a failed"); }, log);
    keeper.run([&] { ran.push_back("b"); throw Interrupt{1}; }, log);
    keeper.run([&] { ran.push_back("c"); throw std::runtime_error("c failed"); }, log);
    keeper.run([&] { ran.push_back("d"); throw Interrupt{2}; }, log);  // does not replace the first
    EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(logged, (std::vector<std::string>{"a failed", "c failed"}));
    try {
        keeper.finish();
        ADD_FAILURE() << "no interruption passed";
    } catch (const Interrupt& i) {
        EXPECT_EQ(i.id, 1);
    }
    EXPECT_NO_THROW(keeper.finish());  // handed over once
}

TEST(Interruption, RethrowIfInterruptionInsideACatch) {
    WithTest with;
    auto through = [](auto thrower) {
        try {
            thrower();
        } catch (...) {
            rethrow_if_interruption();
            return false;
        }
        return false;
    };
    EXPECT_FALSE(through([] { throw std::runtime_error("ordinary"); }));
    EXPECT_THROW(through([] { throw Interrupt{}; }), Interrupt);
}
