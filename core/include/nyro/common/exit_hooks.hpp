// Process-wide state of the core: hooks run when the host shuts down, and
// once-only flags shared by every library that links the core.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace nyro {

// Registers a hook; returns an id for remove_exit_hook.
uint64_t add_exit_hook(std::function<void()> hook);
void remove_exit_hook(uint64_t id);
// Runs and forgets every registered hook, newest first.
void run_exit_hooks();

// True when the flag was set before; sets it. One copy per process.
bool process_flag(const std::string& name);

}  // namespace nyro
