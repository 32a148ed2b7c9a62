// Immutable records: dataclass-like repr, value equality, hash and __replace__
// for a bound class whose fields are read-only properties and whose constructor
// takes every field by keyword.
#pragma once
#include <string>
#include <vector>

#include "common/common.hpp"

namespace nyro::py {

void add_record_protocol(nb::handle cls, std::vector<std::string> fields, bool hashable = true);

// Record equality of two field values: arrays compare by content (and shape
// and dtype), everything else with ==.
bool field_equal(nb::handle a, nb::handle b);

}  // namespace nyro::py
