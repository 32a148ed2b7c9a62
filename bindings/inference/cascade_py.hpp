// What the two cascade-match modules share: the (iterations, canvas size)
// keys of their exported networks as Python tuples, and the module function
// that gives a variant's selector metadata.
#pragma once
#include <vector>

#include "inference/inference_py.hpp"
#include "nyro/inference/cascade_match.hpp"

namespace nyro::py {

// (n, (h, w)).
inline nb::tuple cascade_key_to_py(const inference::CascadeKey& k) {
    return nb::make_tuple(k.first, canvas_to_py(k.second));
}

inline nb::list cascade_keys_to_py(const std::vector<inference::CascadeKey>& keys) {
    nb::list out;
    for (const auto& k : keys) out.append(cascade_key_to_py(k));
    return out;
}

// `name`(n, h, w): the selector metadata of class T's variant (n, (h, w)).
template <class T>
inline void def_cascade_meta(nb::module_& m, const char* name) {
    m.def(name, [](int64_t n, int64_t h, int64_t w) { return selector_meta_to_py(T::meta(n, h, w)); }, nb::arg("n"),
          nb::arg("h"), nb::arg("w"), "The selector metadata of the variant (n, (h, w)).");
}

}  // namespace nyro::py
