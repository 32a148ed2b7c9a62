/*
 * Keeps one process-wide cache directory behind a mutex: a stored path is made absolute when set,
 * and without one the getter derives a folder from the current directory on each call.
 */
#include "nyro/common/cache_dir.hpp"

#include <cstdlib>
#include <mutex>

namespace nyro {

namespace {
std::mutex g_mu;
std::optional<std::filesystem::path> g_dir;

std::filesystem::path expand_user(const std::filesystem::path& p) {
    std::string s = p.string();
    if (s.empty() || s[0] != '~') return p;
    if (s.size() > 1 && s[1] != '/') return p;  // ~user is left as it is
    const char* home = std::getenv("HOME");
    if (!home) return p;
    // Drops "~/" or a lone "~". A slash left in front would make the right side absolute, and
    // operator/ would then discard home.
    return std::filesystem::path(home) / s.substr(s.size() > 1 ? 2 : 1);
}
}  // namespace

std::filesystem::path get_cache_dir() {
    std::lock_guard lk(g_mu);
    if (g_dir) return *g_dir;
    return std::filesystem::current_path() / "nyro_sdk_cache";
}

void set_cache_dir(std::optional<std::filesystem::path> path) {
    std::lock_guard lk(g_mu);
    if (path && !path->empty()) g_dir = std::filesystem::absolute(expand_user(*path));
    else g_dir.reset();
}

}  // namespace nyro
