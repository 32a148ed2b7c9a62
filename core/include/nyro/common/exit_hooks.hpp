// Process-wide state of the core: hooks run when the host shuts down, and
// once-only flags shared by every library that links the core.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace nyro {

// Registers a hook; returns an id for remove_exit_hook.
uint64_t add_exit_hook(std::function<void()> hook);
void remove_exit_hook(uint64_t id);
// Runs and forgets every registered hook, newest first.
void run_exit_hooks();

// True when the flag was set before; sets it. One copy per process.
bool process_flag(const std::string& name);

// The host's exit, as threads coming back from the core see it (one per process). A thread
// about to take the host's lock again counts itself in `retaking` and then reads `exiting`; the
// thread that runs the host's exit sets `exiting` and waits (with the lock released) until
// `retaking` is zero, so that no thread is left taking the lock once the host has gone on to
// end its threads.
struct ExitGate {
    std::atomic<bool> exiting{false};
    std::atomic<int> retaking{0};
    std::atomic<std::thread::id> exiting_thread{};
};
ExitGate& exit_gate();

}  // namespace nyro
