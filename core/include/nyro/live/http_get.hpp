// One bounded HTTP(S) GET on libcurl: certificate verified, a time-out for each
// network step and one for the whole exchange, a cap on the body, redirects
// only to https. Written to stand on its own so it can serve any client of the
// core that fetches a small document.
#pragma once
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nyro::live {

struct HttpLimits {
    double step_timeout_s = 10.0;        // connecting, and each wait for data
    double deadline_s = 30.0;            // the whole exchange
    std::size_t max_body = 1 << 20;      // bytes of the decoded body
    long max_redirects = 3;              // followed only to https addresses
};

// Why a GET failed. `status` is set for a final answer outside 2xx.
class HttpError : public std::runtime_error {
public:
    enum class Kind { Transport, Timeout, Status, Io, TooLarge };
    HttpError(Kind kind, const std::string& msg, long status = 0)
        : std::runtime_error(msg), kind_(kind), status_(status) {}
    Kind kind() const noexcept { return kind_; }
    long status() const noexcept { return status_; }

private:
    Kind kind_;
    long status_;
};

// The body of a 2xx answer; HttpError otherwise. Blocks the calling thread.
// `allow_plain_http` lets an http:// address through (the caller decides when).
std::string http_get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
                     const HttpLimits& limits, bool allow_plain_http = false);

}  // namespace nyro::live
