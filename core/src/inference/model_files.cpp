/*
 * Finds the model files of a variant in the cache and fetches those that are absent.
 * ensure_model_files works out the paths, skips files already on disk and downloads the rest,
 * either directly or as an archive from which one member is extracted. Extraction writes to a
 * temporary file next to its destination and renames it at the end, because a file's presence is
 * later taken as proof that it is complete. The fetch settings are shared by the whole process and
 * are copied in and out under a mutex.
 */
#include "nyro/inference/model_files.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <random>

#include "nyro/common/cache_dir.hpp"
#include "nyro/common/errors.hpp"
#include "nyro/common/format.hpp"
#include "nyro/common/log.hpp"
#include "nyro/net/http.hpp"

namespace fs = std::filesystem;

namespace nyro::inference {

namespace {

// Guards g_settings only; it is not held during downloads or extraction.
std::mutex g_mu;
ModelFetchSettings g_settings;
log::Logger g_log("nyro_camera_sdk.inference");

// Percent-encodes one path segment. A slash becomes %2F, so a slug cannot add a level to the
// address, and a space becomes %20. The buffer belongs to curl, so it is copied and then released
// with curl_free.
std::string escape_segment(const std::string& s) {
    char* e = curl_easy_escape(nullptr, s.c_str(), int(s.size()));
    if (!e) throw RuntimeError("cannot encode " + quote(s) + " for an address");
    std::string out(e);
    curl_free(e);
    return out;
}

// Stays in the destination's folder so that the final rename does not cross file systems, which
// would make it fail. For model.onnx and the tag "extract" the name is .model.onnx.extract- plus
// 16 hex digits, random so that parallel fetches do not collide. The buffer holds tags of up to 13
// characters uncut.
fs::path temp_beside(const fs::path& dest, const char* tag) {
    std::random_device rd;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%s-%08x%08x", tag, rd(), rd());
    return dest.parent_path() / ("." + dest.filename().string() + suffix);
}

void check_member_name(const std::string& member) {
    if (member.empty()) throw ValueError("archive_member must not be empty");
    fs::path p(member);
    if (p.is_absolute() || member.front() == '/')
        throw ValueError("archive_member " + quote(member) + " must be a relative path inside the archive");
    // Compares whole path components, so "a/../b" is refused while "a..b" passes.
    for (const auto& part : p)
        if (part == "..") throw ValueError("archive_member " + quote(member) + " must not contain '..'");
}

// Archives often store names with a leading "./", so "././net.onnx" is compared as "net.onnx".
// Only the archive's side is stripped; the requested member must be given without the prefix.
std::string normalised_entry(std::string name) {
    while (name.rfind("./", 0) == 0) name.erase(0, 2);
    return name;
}

}  // namespace

void set_model_fetch(const ModelFetchSettings& s) {
    // All checks run on a copy, so a rejected setting leaves the previous ones in force. Trailing
    // slashes are dropped because ensure_model_files adds its own before the slug. Without a base
    // address nothing is downloaded.
    ModelFetchSettings v = s;
    if (v.base_url) {
        try {
            net::check_url(*v.base_url);
        } catch (const net::HttpError& e) {
            throw ValueError(std::string("model address refused: ") + e.what());
        }
        while (!v.base_url->empty() && v.base_url->back() == '/') v.base_url->pop_back();
    }
    if (v.max_bytes == 0) throw ValueError("max_bytes must be positive");
    // Written as a negation so that NaN is refused as well.
    if (!(v.timeout_s > 0)) throw ValueError("timeout_s must be positive");
    std::lock_guard lk(g_mu);
    g_settings = std::move(v);
}

ModelFetchSettings model_fetch() {
    std::lock_guard lk(g_mu);
    return g_settings;
}

std::vector<fs::path> model_file_paths(const fs::path& cache_root, const std::vector<ModelFile>& files) {
    std::vector<fs::path> out;
    if (files.empty()) return out;
    for (const auto& f : files) check_model_file(f);  // records built in C++ skip the constructor's check
    // All files of a variant share the folder named after the first file's slug. With slugs "a"
    // and "b", both files land in "a", so their filenames must differ.
    fs::path dir = cache_root / files.front().slug;
    for (const auto& f : files) out.push_back(dir / f.filename);
    return out;
}

void extract_archive_member(const fs::path& archive, const std::string& member, const fs::path& dest,
                            uint64_t max_bytes) {
    check_member_name(member);
    std::unique_ptr<struct archive, int (*)(struct archive*)> a(archive_read_new(), archive_read_free);
    if (!a) throw RuntimeError("cannot read archives (libarchive)");
    archive_read_support_filter_all(a.get());
    archive_read_support_format_all(a.get());
    if (archive_read_open_filename(a.get(), archive.c_str(), 1 << 16) != ARCHIVE_OK)
        throw RuntimeError("cannot open the archive " + archive.string() + ": " + archive_error_string(a.get()));
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(a.get(), &entry);
        if (rc == ARCHIVE_EOF)
            throw RuntimeError("the archive " + archive.string() + " has no member " + quote(member));
        // Codes below ARCHIVE_WARN are real failures; after a mere warning the entry is still
        // usable and the search goes on.
        if (rc < ARCHIVE_WARN)
            throw RuntimeError("cannot read the archive " + archive.string() + ": " + archive_error_string(a.get()));
        const char* name = archive_entry_pathname(entry);
        if (name && normalised_entry(name) == member) break;
    }
    // Directories and symbolic links carry no model data of their own, so they are refused before
    // a temporary file is created.
    if (archive_entry_filetype(entry) != AE_IFREG)
        throw RuntimeError("the member " + quote(member) + " of " + archive.string() + " is not a regular file");

    fs::path tmp = temp_beside(dest, "extract");
    // O_EXCL makes creation fail if the name already exists, so another process's file is never
    // overwritten.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw RuntimeError("cannot create " + tmp.string());
    // Closes and deletes the temporary file, then throws. It never returns, so the loops below
    // need no exit after calling it.
    auto fail = [&](const std::string& msg) {
        ::close(fd);
        std::error_code ec;
        fs::remove(tmp, ec);
        throw RuntimeError(msg);
    };
    uint64_t written = 0;
    char buf[1 << 16];
    for (;;) {
        la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) fail("cannot extract " + quote(member) + " from " + archive.string() + ": " + archive_error_string(a.get()));
        // Counts unpacked bytes, which can far exceed the archive's own size. The check precedes
        // the write, so the temporary file never grows past max_bytes; a member of exactly that
        // size is accepted.
        written += uint64_t(n);
        if (written > max_bytes)
            fail("the member " + quote(member) + " of " + archive.string() + " exceeds the size limit of " +
                 std::to_string(max_bytes) + " bytes");
        // write may take only part of the chunk, so the loop continues from the offset reached.
        for (la_ssize_t off = 0; off < n;) {
            ssize_t w = ::write(fd, buf + off, size_t(n - off));
            if (w <= 0) fail("writing " + tmp.string() + " failed");
            off += w;
        }
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an incomplete file.
    if (::fsync(fd) != 0) fail("writing " + tmp.string() + " failed");
    // Does not go through fail, which would close the same descriptor a second time.
    if (::close(fd) != 0) {
        std::error_code ec;
        fs::remove(tmp, ec);
        throw RuntimeError("writing " + tmp.string() + " failed");
    }
    std::error_code ec;
    fs::rename(tmp, dest, ec);
    if (ec) {
        fs::remove(tmp, ec);
        throw RuntimeError("cannot move the extracted model to " + dest.string());
    }
}

std::vector<fs::path> ensure_model_files(const std::vector<ModelFile>& files, const std::string& variant_slug) {
    auto paths = model_file_paths(get_cache_dir(), files);
    // One copy serves the whole call, so a change made meanwhile does not mix two addresses or
    // limits.
    ModelFetchSettings settings = model_fetch();
    for (size_t i = 0; i < paths.size(); ++i) {
        std::error_code ec;
        // Presence is the only test; the content is not checked. A lookup error counts as absent.
        // Files fetched before a later one fails stay in place, so the next call fetches only what
        // is still absent.
        if (fs::is_regular_file(paths[i], ec)) continue;
        const ModelFile& f = files[i];
        if (!settings.base_url)
            throw RuntimeError("model file not found: " + paths[i].string() + " (file '" + f.slug + "' of variant '" +
                               variant_slug + "'); put it there, set an https model address with "
                               "nyro_camera_sdk.set_model_url() to fetch it, or set the cache root with "
                               "nyro_camera_sdk.set_cache_dir()");
        // Checked before the download, so a bad name does not cost a transfer.
        if (f.archive_member) check_member_name(*f.archive_member);
        fs::create_directories(paths[i].parent_path(), ec);
        if (ec) throw RuntimeError("cannot create the model folder " + paths[i].parent_path().string() + ": " + ec.message());
        std::string url = *settings.base_url + "/" + escape_segment(f.slug);
        g_log.info("fetching model file %s from %s", paths[i].string(), net::redact_url(url));
        net::HttpOptions opts;
        opts.step_timeout_s = 30.0;
        opts.total_timeout_s = settings.timeout_s;
        opts.max_body_bytes = settings.max_bytes;
        if (!f.archive_member) {
            net::http_get_to_file(url, paths[i], opts);
            continue;
        }
        fs::path archive = temp_beside(paths[i], "archive");
        // The archive is removed on success and on failure alike. The removal reports through ec
        // instead of throwing, so the original error is the one passed on.
        try {
            net::http_get_to_file(url, archive, opts);
            extract_archive_member(archive, *f.archive_member, paths[i], settings.max_bytes);
        } catch (...) {
            fs::remove(archive, ec);
            throw;
        }
        fs::remove(archive, ec);
    }
    return paths;
}

}  // namespace nyro::inference
