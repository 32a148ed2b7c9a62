/*
 * Performs one blocking HTTP GET with libcurl and returns the body of a 2xx answer. Body bytes
 * flow from curl_easy_perform through a write callback into a capped buffer. Every failed transfer
 * or other status becomes an HttpError whose kind separates size, time, input/output, transport
 * and status. Apart from the one-time library setup, no state outlives a call, so each request
 * gets a new handle.
 */
#include "nyro/live/http_get.hpp"

#include <curl/curl.h>

#include <cmath>
#include <memory>
#include <mutex>

namespace nyro::live {

namespace {

// Must run before the first easy handle is made. Concurrent first callers wait in call_once until
// the setup has finished.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
    std::string data;
    std::size_t cap = 0;
    bool too_large = false;
};

// A return value other than n makes libcurl abort, and too_large records that the cap was the
// reason. With a cap of 10 and 8 bytes held, a chunk of 2 is stored, but a chunk of 3 is refused
// whole.
size_t on_data(char* ptr, size_t size, size_t nmemb, void* user) {
    auto* b = static_cast<Body*>(user);
    size_t n = size * nmemb;
    if (b->data.size() + n > b->cap) {
        b->too_large = true;
        return 0;  // aborts the transfer
    }
    b->data.append(ptr, n);
    return n;
}

long millis(double s) {
    // Written as a negation so that NaN lands here too. The result is at least 1 because libcurl
    // reads a timeout of 0 as its default or as no limit; 0.0004 s rounds up to 1 ms.
    if (!(s > 0)) return 1;
    if (s > 1e6) return 1000L * 1000000L;
    return std::max(1L, long(std::ceil(s * 1000.0)));
}

}  // namespace

std::string http_get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                     const HttpLimits& limits, bool allow_plain_http) {
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    if (!h) throw HttpError(HttpError::Kind::Transport, "cannot start an HTTP request");
    struct SlistFree {
        void operator()(curl_slist* s) const { curl_slist_free_all(s); }
    };
    std::unique_ptr<curl_slist, SlistFree> hdrs;
    for (const auto& [k, v] : headers) {
        curl_slist* next = curl_slist_append(hdrs.get(), (k + ": " + v).c_str());
        // On failure the old list is untouched and still owned by hdrs, so it is freed during
        // unwinding.
        if (!next) throw HttpError(HttpError::Kind::Transport, "out of memory building headers");
        // For a non-empty list, next is the same head pointer; reset without this release would
        // free the list just extended.
        hdrs.release();
        hdrs.reset(next);
    }
    Body body;
    body.cap = limits.max_body;
    char err[CURL_ERROR_SIZE] = {};
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, allow_plain_http ? "http,https" : "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, limits.max_redirects);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, millis(limits.step_timeout_s));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, millis(limits.deadline_s));
    // A wait for data longer than one step without a byte ends the exchange.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, long(std::ceil(limits.step_timeout_s))));
    // Refuses early when the server announces a length over the cap; on_data covers answers that
    // announce none.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(limits.max_body));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);

    CURLcode rc = curl_easy_perform(c);
    auto text = [&](CURLcode code) { return std::string(err[0] ? err : curl_easy_strerror(code)); };
    // Tested first because an abort from on_data arrives as a write error, which would otherwise
    // be reported as Transport.
    if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        throw HttpError(HttpError::Kind::TooLarge,
                        "answer body exceeds " + std::to_string(limits.max_body) + " bytes");
    if (rc == CURLE_OPERATION_TIMEDOUT) throw HttpError(HttpError::Kind::Timeout, text(rc));
    if (rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE || rc == CURLE_GOT_NOTHING || rc == CURLE_READ_ERROR ||
        rc == CURLE_BAD_CONTENT_ENCODING)
        throw HttpError(HttpError::Kind::Io, text(rc));
    if (rc != CURLE_OK) throw HttpError(HttpError::Kind::Transport, text(rc));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        throw HttpError(HttpError::Kind::Status, "HTTP Error " + std::to_string(status), status);
    return std::move(body.data);
}

}  // namespace nyro::live
