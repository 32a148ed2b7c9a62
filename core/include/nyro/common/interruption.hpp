// Errors that ask the program to stop instead of reporting a failure: the host
// language's interrupt (Ctrl-C) and exit requests. Code of the core that catches
// errors to log them and go on catches ordinary errors only and lets these pass,
// after finishing what it must finish (a release step still releases).
//
// The core cannot tell them apart itself: the host installs the test, once per
// process. Without one, no error is an interruption.
#pragma once
#include <cxxabi.h>

#include <exception>
#include <utility>

namespace nyro {

using InterruptionTest = bool (*)(const std::exception_ptr&) noexcept;
void set_interruption_test(InterruptionTest test) noexcept;

bool is_interruption(const std::exception_ptr& e) noexcept;

// Inside a catch block: rethrows the exception being handled when it is an interruption.
void rethrow_if_interruption();

// Runs steps that must all run (release steps): each ordinary error goes to
// `on_error` and the next step runs; the first interruption is kept and thrown
// once the last step has run.
class InterruptionKeeper {
public:
    template <class F, class OnError>
    void run(F&& step, OnError&& on_error) {
        try {
            step();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            std::exception_ptr e = std::current_exception();
            if (is_interruption(e)) {
                if (!pending_) pending_ = e;
            } else {
                on_error(e);
            }
        }
    }
    // Throws the interruption kept, if any.
    void finish() {
        if (std::exception_ptr e = std::exchange(pending_, nullptr)) std::rethrow_exception(e);
    }

private:
    std::exception_ptr pending_;
};

}  // namespace nyro
