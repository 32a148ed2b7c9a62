// Python objects behind the post-processing interfaces of the core: filters
// (a Python subclass of Filter, or any object with OPERATES_ON, apply and
// reset), the calibration provider, the inference and the stream-gate
// mapping. Adapters take the GIL for the duration of each call only, and a
// Python exception raised there travels through the core unchanged.
#pragma once
#include <nanobind/trampoline.h>

#include "common/common.hpp"
#include "common/controls_py.hpp"
#include "nyro/postprocess/filter.hpp"
#include "nyro/postprocess/postprocessor.hpp"

namespace nyro::py {

// A class constant of a filter as text: a str as it is, None as "", any other
// value as its str() (so that it equals no stage name).
std::string filter_constant(nb::handle self, const char* name);

// The stage of a filter object: its OPERATES_ON when that is a str, else "".
std::string filter_stage(nb::handle self);

// Trampoline for Filter and the built-in filters: a Python subclass's apply,
// reset and control_set are what the core reaches, and its class constants
// (SLUG, LABEL, OPERATES_ON) are what the core reads.
template <class Base>
struct FilterTrampoline : Base {
    NB_TRAMPOLINE(Base);

    controls::Value control_set(const std::string& name, const controls::Value& value) override {
        py::gil_scoped_acquire gil;
        constexpr uint64_t hash = nb::detail::str_hash("control_set");
        nb::detail::ticket t(nb_trampoline, "control_set", hash, false);
        if (t.key.is_valid())
            return value_from_py(nb_trampoline.base().attr(t.key)(name, value_to_py(value)));
        return Base::control_set(name, value);
    }

    std::string slug() const override {
        py::gil_scoped_acquire gil;
        return filter_constant(nb_trampoline.base(), "SLUG");
    }
    std::string label() const override {
        py::gil_scoped_acquire gil;
        return filter_constant(nb_trampoline.base(), "LABEL");
    }
    std::string operates_on() const override {
        py::gil_scoped_acquire gil;
        return filter_stage(nb_trampoline.base());
    }

    void reset() override {
        constexpr uint64_t hash = nb::detail::str_hash("reset");
        nb::detail::ticket t(nb_trampoline, "reset", hash, false);
        if (!t.key.is_valid()) return Base::reset();  // native: no GIL needed
        py::gil_scoped_acquire gil;
        nb_trampoline.base().attr(t.key)();
    }

    cv::Mat apply(const cv::Mat& x) override {
        constexpr uint64_t hash = nb::detail::str_hash("apply");
        nb::detail::ticket t(nb_trampoline, "apply", hash, false);
        if (!t.key.is_valid()) return Base::apply(x);  // native: no GIL needed
        py::gil_scoped_acquire gil;
        nb::object r = nb_trampoline.base().attr(t.key)(mat_to_array(x));
        return array_to_mat(r);
    }
};

// The core filter behind a Python object: a bound Filter itself (its Python
// object kept alive by the returned pointer), or an adapter over any other
// object that has OPERATES_ON, apply(array) and reset().
FilterPtr filter_from_py(nb::handle obj);
// The same, owning `obj` through `keep` (a reference to it handed out by the owner's HeldRefs).
FilterPtr filter_from_py(nb::handle obj, std::shared_ptr<PyRef> keep);

// A provider that calls the Python callable with no arguments at each use and
// sees the object it returns through canvas_layout, disparity_to_depth(map)
// and depth_to_point_cloud(map).
CalibrationProvider calibration_provider_from_py(nb::handle provider);

// The inference behind a Python object: OUTPUTS_DEPTH (truth value) and
// postprocess(raw_output, canvas_layout).
InferencePtr inference_from_py(nb::handle inference);
// The same, a Python inference owned through `keep` (a reference to it from the owner's HeldRefs).
InferencePtr inference_from_py(nb::handle inference, std::shared_ptr<PyRef> keep);

// Gates looked up in a Python mapping at each use (mapping[name], truth value).
StreamGatesPtr gates_from_py(nb::handle mapping);

}  // namespace nyro::py
