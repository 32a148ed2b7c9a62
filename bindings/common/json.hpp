// Python values <-> ordered JSON (wire dictionaries), keeping key order and
// the int/float distinction.
#pragma once
#include <nlohmann/json.hpp>

#include "common/common.hpp"

namespace nyro::py {

using Json = nlohmann::ordered_json;

// dict (keys as json.dumps turns them into text), list and tuple, str, int
// (any size), float, bool and None; NumPy arrays and scalars through tolist(); other
// objects through __index__ or __float__. Anything else is a TypeError
// ("Object of type X is not JSON serializable").
Json json_from_py(nb::handle o);
// dict (insertion order), list, str, int (big integers too), float, bool, None.
nb::object json_to_py(const Json& j);

}  // namespace nyro::py
