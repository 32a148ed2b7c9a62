#include "nyro/common/errors.hpp"

namespace nyro {

Error::~Error() = default;

}  // namespace nyro
