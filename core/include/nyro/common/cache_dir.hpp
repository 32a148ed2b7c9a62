// The package's cache root (model files, compiled-model caches).
#pragma once
#include <filesystem>
#include <optional>

namespace nyro {

// The folder set with set_cache_dir, else "nyro_sdk_cache" in the current
// working directory. It may not exist yet.
std::filesystem::path get_cache_dir();
// A leading "~" is expanded; nullopt returns to the default.
void set_cache_dir(std::optional<std::filesystem::path> path);

}  // namespace nyro
