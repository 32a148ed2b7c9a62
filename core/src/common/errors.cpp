#include "nyro/common/errors.hpp"

#include <cstring>

namespace nyro {

Error::~Error() = default;

namespace {
std::string error_text(int err) {
    char buf[256];
    // The GNU strerror_r returns its text, which may or may not be buf.
    return ::strerror_r(err, buf, sizeof buf);
}
}  // namespace

OSError::OSError(int err, const std::string& filename)
    : Error(ErrorKind::OS, "[Errno " + std::to_string(err) + "] " + error_text(err) + ": '" + filename + "'"),
      errno_(err), strerror_(error_text(err)), filename_(filename) {}

}  // namespace nyro
