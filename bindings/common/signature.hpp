// inspect.signature for bound classes: Python's inspect cannot read the signature of a nanobind
// constructor, so a class gets a `__signature__` built from its `__init__`'s nanobind signature.
#pragma once
#include "common/common.hpp"

namespace nyro::py {

// Gives `cls` (and subclasses that keep its __init__) a `__signature__`, built on first use.
void add_init_signature(nb::handle cls);

}  // namespace nyro::py
