// Model files of the neural variants in the model cache, and fetching the
// missing ones.
//
// All files of a variant live in one folder, <cache root>/<slug of its first
// ModelFile>/, each under its `filename`, so a network's external-data file
// lies beside the network. A missing file is fetched only when a model address
// is set: <address>/<file slug> over https (plain http to a loopback host
// only), into a temporary file of that folder renamed once complete, within a
// size cap and a total time limit. A file with an `archive_member` is fetched
// as an archive of which only that member is extracted.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "nyro/inference/records.hpp"

namespace nyro::inference {

struct ModelFetchSettings {
    std::optional<std::string> base_url;           // none: missing files are not fetched
    uint64_t max_bytes = uint64_t(4) << 30;        // per download, and per extracted member
    double timeout_s = 1800.0;                     // whole download of one file
};

// Sets where missing model files come from; the address is checked (https, or
// http to a loopback host) and a trailing "/" dropped. ValueError when refused
// or when a limit is not positive.
void set_model_fetch(const ModelFetchSettings& settings);
ModelFetchSettings model_fetch();

// <cache root>/<first file's slug>/<filename> for each file, in order.
std::vector<std::filesystem::path> model_file_paths(const std::filesystem::path& cache_root,
                                                    const std::vector<ModelFile>& files);

// Makes sure every file of a variant is in place, fetching what is missing.
// Returns the paths. RuntimeError naming the expected path (and how to provide
// it) when a file is missing and no address is set.
std::vector<std::filesystem::path> ensure_model_files(const std::vector<ModelFile>& files,
                                                      const std::string& variant_slug);

// Extracts the regular-file member `member` of the archive at `archive` into
// `dest` (through a temporary file beside it). Refuses an empty or absolute
// member name and one with a ".." part; RuntimeError when the member is
// missing or larger than `max_bytes`.
void extract_archive_member(const std::filesystem::path& archive, const std::string& member,
                            const std::filesystem::path& dest, uint64_t max_bytes);

}  // namespace nyro::inference
