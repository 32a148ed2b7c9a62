/*
 * Fetches one address over HTTP or HTTPS with libcurl, into memory or a file, and ends in
 * HttpError unless the last answer is a 2xx. The two public fetch functions each prepare a Sink
 * and hand it to fetch, which follows redirects itself: for each hop it passes the address through
 * check_url, sets up the easy handle afresh and lets perform run the transfer. Meanwhile on_write
 * fills the Sink, and on_header feeds the Activity that perform polls for idleness. Addresses
 * quoted in the error texts go through redact_url first.
 */
#include "nyro/net/http.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>

#include "nyro/common/format.hpp"

namespace nyro::net {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
    std::string scheme, host;
};

// Owns a libcurl URL handle for one scope. h is null when the allocation failed, so users test it
// first; the destructor frees it, so an instance must not be copied.
struct CurlUrl {
    CURLU* h = curl_url();
    ~CurlUrl() { curl_url_cleanup(h); }
    std::string part(CURLUPart what) const {
        char* s = nullptr;
        if (curl_url_get(h, what, &s, 0) != CURLUE_OK || !s) return {};
        std::string out(s);
        curl_free(s);
        return out;
    }
};

bool parse(const std::string& url, UrlParts& out) {
    CurlUrl u;
    if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    out.scheme = u.part(CURLUPART_SCHEME);
    out.host = u.part(CURLUPART_HOST);
    std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(), ::tolower);
    std::transform(out.host.begin(), out.host.end(), out.host.begin(), ::tolower);
    return !out.scheme.empty() && !out.host.empty();
}

bool is_loopback(std::string host) {
    if (host == "localhost") return true;
    // libcurl returns an IPv6 host in brackets, which inet_pton does not accept: "[::1]" becomes
    // "::1".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    in_addr a4{};
    if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
    in6_addr a6{};
    if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
    return false;
}

// What the write callback fills: memory or a file, with the size cap.
struct Sink {
    CURL* curl = nullptr;
    std::string* body = nullptr;
    std::FILE* file = nullptr;
    uint64_t cap = 0;
    // Bodies skipped on earlier hops are not counted, so they do not use up the cap.
    uint64_t received = 0;
    bool over_cap = false;
    bool write_failed = false;
};

// libcurl goes on only if the full length is returned: a skipped body therefore reports len, while
// 0 aborts the transfer. The cap is tested before storing, so a block that would cross it is
// dropped whole: with a cap of 100 and 90 received, a block of 20 sets over_cap and the count
// stays at 90. A cap of 0 means no limit.
size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    size_t len = size * n;
    long status = 0;
    curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status >= 300) return len;  // a redirect's or an error's body is not kept
    if (s->cap && s->received + len > s->cap) {
        s->over_cap = true;
        return 0;
    }
    s->received += len;
    if (s->body) {
        s->body->append(data, len);
    } else if (s->file && std::fwrite(data, 1, len, s->file) != len) {
        s->write_failed = true;
        return 0;
    }
    return len;
}

using Clock = std::chrono::steady_clock;

// The per-step limit: once connected (libcurl bounds the connection itself),
// the transfer ends when no byte has moved either way for `step` seconds.
struct Activity {
    const HttpOptions* opts = nullptr;
    CURL* curl = nullptr;
    bool connected = false;
    // No real count is -1, so the first update registers as movement.
    curl_off_t down = -1, up = -1;
    Clock::time_point last;

    void touch() { last = Clock::now(); }
    void update(curl_off_t dlnow, curl_off_t ulnow) {
        if (!connected) {
            // Ready for the request once connected (and through TLS), or once it has gone out.
            curl_off_t t = 0;
            long sent = 0;
            curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &t);
            curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &sent);
            if (t > 0 || sent > 0) {
                connected = true;
                touch();
            }
        }
        if (dlnow != down || ulnow != up) {
            down = dlnow;
            up = ulnow;
            touch();
        }
    }
    bool idle_too_long(Clock::time_point now) const {
        return connected && opts->step_timeout_s > 0 &&
               std::chrono::duration<double>(now - last).count() > opts->step_timeout_s;
    }
};

// The download count that perform reads covers the body only, so a server sending its headers
// slowly would look idle without this touch.
size_t on_header(char*, size_t size, size_t n, void* user) {
    static_cast<Activity*>(user)->touch();
    return size * n;
}

using MultiPtr = std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)>;

// curl_easy_perform with the per-step limit kept to a few milliseconds: the
// transfer runs on a multi handle (whose connections the hops of one fetch
// share), polled in short slices; progress and cancellation are read there.
CURLcode perform(CURLM* multi, CURL* c, Activity& activity, bool& idle) {
    if (curl_multi_add_handle(multi, c) != CURLM_OK) throw HttpError("cannot start an HTTP transfer (libcurl)");
    // Detaches the handle on every way out, exceptions included, before fetch resets or frees it.
    struct Detach {
        CURLM* m;
        CURL* c;
        ~Detach() { curl_multi_remove_handle(m, c); }
    } detach{multi, c};
    activity.touch();
    for (;;) {
        int running = 0;
        CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) throw HttpError(std::string("HTTP transfer failed: ") + curl_multi_strerror(mc));
        if (running == 0) break;
        curl_off_t dl = 0, ul = 0;
        curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &dl);
        curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &ul);
        activity.update(dl, ul);
        if (activity.opts->cancelled && activity.opts->cancelled()) return CURLE_ABORTED_BY_CALLBACK;
        if (activity.idle_too_long(Clock::now())) {
            idle = true;
            return CURLE_OPERATION_TIMEDOUT;
        }
        // The wait shrinks as the limit nears, so that the idle check runs just after it: with
        // 20.4 ms left, rounding up gives 21, plus 1 makes 22 ms. The 50 ms ceiling also bounds
        // how long a cancel request goes unread.
        int wait_ms = 50;
        if (activity.connected && activity.opts->step_timeout_s > 0) {
            double left = activity.opts->step_timeout_s -
                          std::chrono::duration<double>(Clock::now() - activity.last).count();
            const double ms = std::ceil(left * 1000) + 1;  // a huge limit must not overflow the int
            wait_ms = ms >= 50 ? 50 : ms <= 1 ? 1 : int(ms);
        }
        mc = curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
        if (mc != CURLM_OK) throw HttpError(std::string("HTTP transfer failed: ") + curl_multi_strerror(mc));
    }
    int left = 0;
    // The result of the transfer itself arrives as a message; curl_multi_perform reports only
    // errors of the multi handle.
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) return msg->data.result;
    return CURLE_OK;
}

HttpResponse fetch(const std::string& first_url, const HttpOptions& opts, Sink& sink) {
    global_init();
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    const bool limited = opts.total_timeout_s > 0;
    const auto deadline = start + std::chrono::duration_cast<clock::duration>(
                                      std::chrono::duration<double>(limited ? opts.total_timeout_s : 0.0));
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw HttpError("cannot start an HTTP transfer (libcurl)");
    MultiPtr multi(curl_multi_init(), curl_multi_cleanup);
    if (!multi) throw HttpError("cannot start an HTTP transfer (libcurl)");
    std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
    for (const auto& [k, v] : opts.headers) {
        std::string line = k + ": " + v;
        curl_slist* l = curl_slist_append(headers.get(), line.c_str());
        if (!l) throw HttpError("cannot build the request headers");
        // The append returns the head of the same list, so the old pointer is released without
        // being freed; a plain reset would free the list still in use.
        headers.release();
        headers.reset(l);
    }
    sink.curl = curl.get();
    sink.cap = opts.max_body_bytes;

    std::string url = first_url, from;
    for (int hop = 0;; ++hop) {
        // Every hop is checked, not just the first address, which is why libcurl's own redirect
        // following is switched off below.
        check_url(url, from);
        CURL* c = curl.get();
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_easy_reset(c);
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
        Activity activity;
        activity.opts = &opts;
        activity.curl = c;
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &activity);
        if (opts.step_timeout_s > 0)
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                             long(std::clamp(std::ceil(opts.step_timeout_s * 1000), 1.0, 1e12)));
        // Refuses a body by its announced length; on_write's count covers one that announces none.
        if (opts.max_body_bytes) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(opts.max_body_bytes));
        if (limited) {
            // The limit spans all hops, so each gets what is left: of 10 s with 4 s used, the next
            // hop gets 6000 ms. Zero has to throw here, since libcurl takes a time-out of 0 as no
            // limit.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            if (left <= 0)
                throw HttpError("GET " + redact_url(first_url) + " exceeded its time limit of " +
                                format_g(opts.total_timeout_s) + " s");
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(left));
        }

        bool idle = false;
        CURLcode rc = perform(multi.get(), c, activity, idle);
        std::string where = "GET " + redact_url(url);
        // The specific causes are tested before the plain result code: an idle stop also carries
        // CURLE_OPERATION_TIMEDOUT, and a stop by on_write looks like a mere write error.
        if (idle)
            throw HttpError(where + ": no data for " + format_g(opts.step_timeout_s) + " s (the time limit of a step)");
        if (sink.over_cap || rc == CURLE_FILESIZE_EXCEEDED)
            throw HttpError(where + ": the body exceeds the size limit of " + std::to_string(opts.max_body_bytes) +
                            " bytes");
        if (sink.write_failed) throw HttpError(where + ": writing the body failed");
        if (rc == CURLE_ABORTED_BY_CALLBACK) throw HttpError(where + ": cancelled");
        // libcurl's own clock may fire a little before ours.
        if (rc == CURLE_OPERATION_TIMEDOUT && limited && clock::now() + std::chrono::milliseconds(100) >= deadline)
            throw HttpError(where + " exceeded its time limit of " + format_g(opts.total_timeout_s) + " s");
        if (rc != CURLE_OK)
            throw HttpError(where + " failed: " + (errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc)));

        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 300 && status < 400) {
            char* next = nullptr;
            curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
            if (!next) throw HttpError(where + ": redirect " + std::to_string(status) + " without a location", status);
            // hop counts from 0: with max_redirects at 2, hops 0 and 1 may redirect and a redirect
            // at hop 2 throws, after three requests.
            if (hop >= opts.max_redirects)
                throw HttpError(where + ": more than " + std::to_string(opts.max_redirects) + " redirects", status);
            from = url;
            url = next;
            continue;
        }
        if (status < 200 || status >= 300)
            throw HttpError(where + " answered HTTP " + std::to_string(status), status);
        HttpResponse r;
        r.status = status;
        r.url = url;
        char* ct = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) r.content_type = ct;
        return r;
    }
}

}  // namespace

std::string redact_url(const std::string& url) {
    CurlUrl u;
    if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        // Not parseable: drop anything that could be a user:password part.
        auto at = url.find('@');
        auto scheme = url.find("://");
        if (at != std::string::npos && scheme != std::string::npos && at > scheme)
            return url.substr(0, scheme + 3) + url.substr(at + 1);
        return url;
    }
    curl_url_set(u.h, CURLUPART_USER, nullptr, 0);
    curl_url_set(u.h, CURLUPART_PASSWORD, nullptr, 0);
    std::string out = u.part(CURLUPART_URL);
    return out.empty() ? url : out;
}

// from is empty for the first address and holds the previous hop for a redirect. The downgrade
// test comes before the loopback test, so an https address cannot redirect to plain http even on a
// loopback host, while one plain loopback address may redirect to another.
void check_url(const std::string& url, const std::string& from) {
    UrlParts p;
    if (!parse(url, p)) throw HttpError("not a valid address: " + redact_url(url));
    if (p.scheme == "https") return;
    if (p.scheme != "http")
        throw HttpError("only https addresses are fetched; got " + redact_url(url));
    if (!from.empty()) {
        UrlParts f;
        if (parse(from, f) && f.scheme == "https")
            throw HttpError("refusing the redirect from " + redact_url(from) + " to plain http " + redact_url(url));
    }
    if (!is_loopback(p.host))
        throw HttpError("plain http is allowed only to a loopback host; use https for " + redact_url(url));
}

HttpResponse http_get(const std::string& url, const HttpOptions& options) {
    std::string body;
    Sink sink;
    sink.body = &body;
    HttpResponse r = fetch(url, options, sink);
    r.body = std::move(body);
    return r;
}

// dest changes only through the final rename of a complete file; a failure before that leaves an
// existing dest as it was. The response comes back without a body.
HttpResponse http_get_to_file(const std::string& url, const std::filesystem::path& dest,
                              const HttpOptions& options) {
    namespace fs = std::filesystem;
    // The temporary file goes into dest's own directory because a rename works only within one
    // file system.
    fs::path dir = dest.parent_path().empty() ? fs::path(".") : dest.parent_path();
    std::random_device rd;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".part-%08x%08x", rd(), rd());
    fs::path tmp = dir / ("." + dest.filename().string() + suffix);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw HttpError("cannot create " + tmp.string() + " for the download of " + redact_url(url));
    std::FILE* f = ::fdopen(fd, "wb");
    if (!f) {
        ::close(fd);
        std::error_code ec;
        fs::remove(tmp, ec);
        throw HttpError("cannot write " + tmp.string());
    }
    auto discard = [&] {
        if (f) std::fclose(f);
        f = nullptr;
        std::error_code ec;
        fs::remove(tmp, ec);
    };
    try {
        Sink sink;
        sink.file = f;
        HttpResponse r = fetch(url, options, sink);
        // fsync puts the data on disk before the rename shows it under dest. fclose runs even if
        // the flush failed, and f is cleared afterwards because discard must not close the stream
        // a second time.
        bool ok = std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0;
        ok = std::fclose(f) == 0 && ok;
        f = nullptr;
        if (!ok) throw HttpError("writing " + tmp.string() + " failed");
        std::error_code ec;
        fs::rename(tmp, dest, ec);
        if (ec) throw HttpError("cannot move the download to " + dest.string() + ": " + ec.message());
        return r;
    } catch (...) {
        discard();
        throw;
    }
}

}  // namespace nyro::net
