/*
 * Keeps callbacks under rising ids and runs them newest first, emptying the registry as it does
 * so. It also provides one shared ExitGate and remembers named flags for the process.
 */
#include "nyro/common/exit_hooks.hpp"

#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace nyro {

namespace {
std::mutex g_mu;
uint64_t g_next = 1;
std::map<uint64_t, std::function<void()>>& hooks() {
    static std::map<uint64_t, std::function<void()>> h;
    return h;
}
}  // namespace

uint64_t add_exit_hook(std::function<void()> hook) {
    std::lock_guard lk(g_mu);
    uint64_t id = g_next++;
    hooks().emplace(id, std::move(hook));
    return id;
}

void remove_exit_hook(uint64_t id) {
    std::lock_guard lk(g_mu);
    hooks().erase(id);
}

void run_exit_hooks() {
    std::map<uint64_t, std::function<void()>> h;
    {
        // Hooks run after the lock is released, so one may add or remove hooks without deadlock;
        // such changes do not affect this run.
        std::lock_guard lk(g_mu);
        h.swap(hooks());
    }
    for (auto it = h.rbegin(); it != h.rend(); ++it) {
        try {
            it->second();
        } catch (const std::exception&) {
        }
    }
}

ExitGate& exit_gate() {
    static ExitGate gate;
    return gate;
}

bool process_flag(const std::string& name) {
    static std::mutex mu;
    static std::set<std::string> flags;
    std::lock_guard lk(mu);
    // The first call for a name returns false, later ones true.
    return !flags.insert(name).second;
}

}  // namespace nyro
