// A small HTTP GET on libcurl, for the few places that fetch from the network
// (model files, the device-info service).
//
// Policy, the same for every caller:
// - https only, TLS verified; plain http only to a loopback host
//   (localhost, 127.0.0.0/8, ::1);
// - redirects are followed one by one and checked like the first address;
//   https never hands over to http;
// - a time limit per network step (connect, then no byte for that long) and an
//   optional limit on the whole transfer, redirects included;
// - an optional cap on the body size, checked on the announced length and on
//   the bytes as they arrive;
// - a status outside 2xx is an error.
// Every failure is an HttpError (a RuntimeError) whose message names the
// address without any user:password part.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nyro/common/errors.hpp"

namespace nyro::net {

class HttpError : public RuntimeError {
public:
    // `status` is the HTTP status for an answer outside 2xx, 0 for any other failure.
    HttpError(const std::string& msg, long status = 0) : RuntimeError(msg), status_(status) {}
    long status() const noexcept { return status_; }

private:
    long status_;
};

struct HttpOptions {
    double step_timeout_s = 10.0;    // connect, and longest stretch without a byte
    double total_timeout_s = 0.0;    // whole transfer, redirects included; 0: no limit
    uint64_t max_body_bytes = 0;     // 0: no cap
    int max_redirects = 5;           // 0: a redirect is an error
    std::vector<std::pair<std::string, std::string>> headers;  // request headers, in order
    // Polled while the transfer runs; true aborts it with an HttpError.
    std::function<bool()> cancelled;
};

struct HttpResponse {
    long status = 0;
    std::string url;           // the address that answered, after redirects
    std::string content_type;  // empty when not given
    std::string body;          // empty for a transfer to a file
};

// GET into memory.
HttpResponse http_get(const std::string& url, const HttpOptions& options = {});

// GET into `dest`: the body goes to a temporary file beside it that is renamed
// onto `dest` only once the transfer is complete (and flushed); on any failure
// the temporary file is removed and `dest` is left as it was.
HttpResponse http_get_to_file(const std::string& url, const std::filesystem::path& dest,
                              const HttpOptions& options = {});

// Checks an address against the policy above (scheme, host); `from` is the
// address that redirected to it, or empty. Throws HttpError when refused.
void check_url(const std::string& url, const std::string& from = {});

// The address with any user:password part removed, for messages.
std::string redact_url(const std::string& url);

}  // namespace nyro::net
