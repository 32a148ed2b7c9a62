// What the inference binding modules share: the Python face of variant
// records, canvas sizes and raw outputs, and the trampolines through which C++
// callers (the pipeline's worker, control_set, submit) reach the hooks that a
// Python subclass overrides.
//
// Python-facing methods of every bound inference class call their own class's
// implementation (qualified, never through the vtable), as super() would; the
// vtable, and so the trampolines, serve C++ callers only.
#pragma once
#include <nanobind/stl/tuple.h>
#include <nanobind/trampoline.h>

#include <cstring>
#include <initializer_list>

#include "common/common.hpp"
#include "common/controls_py.hpp"
#include "common/futures.hpp"
#include "nyro/inference/base.hpp"
#include "nyro/inference/neural_io.hpp"
#include "nyro/inference/records.hpp"

namespace nyro::py {

using inference::CanvasSize;

// --- records ---------------------------------------------------------------------

// The Python record InferenceVariant: text fields and Python containers.
struct PyVariant {
    std::string slug;
    std::string label;
    nb::object files_to_download;
    nb::object inference_kwargs;
    nb::object configurations;
};

inline nb::dict selector_meta_to_py(const inference::SelectorMeta& m) {
    nb::dict d;
    d["task"] = m.task;
    d["speed_tier"] = m.speed_tier;
    d["accuracy_tier"] = m.accuracy_tier;
    d["min_engine_class"] = m.min_engine_class;
    d["recommended_engine_class"] = m.recommended_engine_class;
    d["size_mb"] = nb::float_(m.size_mb);
    d["params_m"] = nb::float_(m.params_m);
    nb::dict fps;
    for (const auto& [engine_class, value] : m.published_fps) fps[engine_class.c_str()] = value;
    d["published_fps"] = fps;
    d["accuracy_metric"] = m.accuracy_metric;
    d["summary"] = m.summary;
    nb::list tags;
    for (const auto& t : m.tags) tags.append(t);
    d["tags"] = tags;
    d["neural"] = nb::bool_(m.neural);
    d["wizard_visible"] = nb::bool_(m.wizard_visible);
    d["license"] = m.license;
    d["license_url"] = m.license_url;
    if (m.min_ram_mb) d["min_ram_mb"] = *m.min_ram_mb;
    return d;
}

inline nb::tuple canvas_to_py(const CanvasSize& s) { return nb::make_tuple(s.first, s.second); }

// A four-component OpenCV scalar as a tuple of floats.
inline nb::tuple scalar_to_py(const cv::Scalar& s) {
    return nb::make_tuple(nb::float_(s[0]), nb::float_(s[1]), nb::float_(s[2]), nb::float_(s[3]));
}

// A model module's _BLOB_MEAN and _BLOB_SCALE: its blob recipe's channel
// means and scales, as tuples of floats.
inline void set_blob_constants(nb::module_& m, const cv::Scalar& mean, const cv::Scalar& scale) {
    m.attr("_BLOB_MEAN") = scalar_to_py(mean);
    m.attr("_BLOB_SCALE") = scalar_to_py(scale);
}

// A new InferenceVariant (new dictionaries on every call).
inline nb::object variant_to_py(const inference::VariantInfo& v) {
    PyVariant out;
    out.slug = v.slug;
    out.label = v.label;
    nb::list files;
    for (const auto& f : v.files_to_download) files.append(nb::cast(f));
    out.files_to_download = nb::tuple(files);
    nb::dict kwargs;
    if (v.canvas_size) kwargs["canvas_size"] = canvas_to_py(*v.canvas_size);
    out.inference_kwargs = kwargs;
    nb::dict conf;
    for (const auto& [key, value] : v.extra_configurations) {
        if (auto i = std::get_if<int64_t>(&value)) conf[key.c_str()] = *i;
        else conf[key.c_str()] = std::get<std::string>(value);
    }
    conf["input_size"] = canvas_to_py(v.input_size);
    conf["selector_meta"] = selector_meta_to_py(v.selector_meta);
    out.configurations = conf;
    return nb::cast(std::move(out));
}

inline nb::tuple variants_to_py(const std::vector<inference::VariantInfo>& vs) {
    nb::list out;
    for (const auto& v : vs) out.append(variant_to_py(v));
    return nb::tuple(out);
}

// --- arguments ------------------------------------------------------------------------

// canvas_size as (height, width): a sequence of exactly two positive integers.
inline CanvasSize canvas_from_py(nb::handle arg) {
    PyObject* o = arg.ptr();
    if (!PySequence_Check(o) || PyDict_Check(o))
        throw nyro::TypeError("canvas_size must be a sequence (H, W); got " +
                              nb::cast<std::string>(nb::handle(Py_TYPE(o)).attr("__name__")));
    auto bad = [&]() -> nyro::ValueError {
        return nyro::ValueError("canvas_size must be (H, W) of positive ints; got " + py_str(arg));
    };
    Py_ssize_t n = PySequence_Size(o);
    if (n < 0) throw nb::python_error();
    if (n != 2) throw bad();
    int64_t v[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        nb::object item = nb::steal(PySequence_GetItem(o, i));
        if (!item.is_valid()) throw nb::python_error();
        if (PyBool_Check(item.ptr()) || !PyIndex_Check(item.ptr())) throw bad();
        nb::object idx = nb::steal(PyNumber_Index(item.ptr()));
        if (!idx.is_valid()) throw nb::python_error();
        int overflow = 0;
        long long x = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
        if (overflow || x <= 0 || x > INT32_MAX) throw bad();
        v[i] = x;
    }
    return {v[0], v[1]};
}

// A raw output as core data: an array (or anything NumPy takes as a numeric
// array) as a cv::Mat with its unit axes kept, or as a LowRankArray when it
// has fewer than two dimensions; a list or tuple of arrays as a vector of
// Mats; anything else as the Python object itself.
inline std::any raw_from_py(nb::handle raw) {
    auto numpy = [] { return nb::module_::import_("numpy"); };
    auto as_raw = [&](nb::handle h) -> std::optional<std::any> {
        if (h.is_none() || PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr())) return std::nullopt;
        nb::object arr = nb::borrow(h);
        if (!is_ndarray(arr)) {
            try {
                arr = numpy().attr("asarray")(h);
            } catch (nb::python_error&) {
                return std::nullopt;
            }
        }
        std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
        if (kind.size() != 1 || std::string("biuf").find(kind[0]) == std::string::npos) return std::nullopt;
        auto mat = [&](nb::handle a) -> cv::Mat {
            try {
                return array_to_mat(a, true);
            } catch (const nyro::TypeError&) {  // a numeric type OpenCV has no depth for (int64, ...)
                return array_to_mat(a.attr("astype")(numpy().attr("float64")), true);
            }
        };
        auto ndim = nb::cast<size_t>(arr.attr("ndim"));
        if (ndim >= 2) return std::any(mat(arr));
        inference::LowRankArray low;
        for (nb::handle d : arr.attr("shape")) low.shape.push_back(nb::cast<int64_t>(d));
        low.data = mat(arr.attr("reshape")(1, -1));
        return std::any(std::move(low));
    };
    if (PyList_Check(raw.ptr()) || PyTuple_Check(raw.ptr())) {
        std::vector<cv::Mat> mats;
        bool arrays = true;
        for (nb::handle item : raw) {
            if (!is_ndarray(item) || nb::cast<size_t>(item.attr("ndim")) < 2) {
                arrays = false;
                break;
            }
            auto a = as_raw(item);
            if (!a) return any_from_py(raw);
            mats.push_back(std::any_cast<cv::Mat>(*a));
        }
        if (arrays && !mats.empty()) return mats;
    }
    if (auto a = as_raw(raw)) return std::move(*a);
    return any_from_py(raw);
}

// --- overrides ------------------------------------------------------------------------------

inline bool is_bound_function(PyObject* f) {
    return f && std::strncmp(Py_TYPE(f)->tp_name, "nanobind.nb_", 12) == 0;
}

// The value of attribute `name` of `self` when the Python class replaces the
// bound C++ property or method of that name; nullopt while the bound one is in
// place. The GIL is held.
inline std::optional<nb::object> python_override(nb::handle self, const char* name) {
    nb::str key(name);
    PyObject* raw = _PyType_Lookup(Py_TYPE(self.ptr()), key.ptr());  // borrowed
    if (!raw) return std::nullopt;
    nb::object fget;
    PyObject* f = raw;
    if (PyObject_TypeCheck(raw, &PyProperty_Type)) {
        fget = nb::handle(raw).attr("fget");
        f = fget.ptr();
    }
    if (is_bound_function(f)) return std::nullopt;
    return nb::getattr(self, key);
}

// Sets up a freshly constructed instance (inside __init__, where the instance
// cannot be cast yet): the control table of its Python class (which may
// declare more controls), every control at its default, and the catalogue
// name from the class's LABEL.
inline void init_instance(nb::handle self, inference::DepthInferenceBase& inf) {
    nb::handle type = nb::handle((PyObject*)Py_TYPE(self.ptr()));
    inf.set_control_table(table_for_type(type));
    inf.seed_control_defaults();
    if (auto label = optional_attr(type, "LABEL"); label && PyUnicode_Check(label->ptr()) &&
                                                   PyUnicode_GetLength(label->ptr()) > 0)
        inf.set_catalogue_label(nb::cast<std::string>(*label));
    else if (inf.catalogue_label().empty())
        inf.set_catalogue_label(nb::cast<std::string>(type.attr("__name__")));
}

// Constructs the C++ object of an instance inside __init__ (the trampoline for
// a Python subclass) and marks the instance ready, so the hooks that __init__
// runs next may already call back into Python methods of the instance.
template <class T, class Alias, class... Args>
inline T* construct(nb::pointer_and_handle<T> v, Args&&... args) {
    if (nb::inst_python_derived(v.h)) new ((void*)v.p) Alias(std::forward<Args>(args)...);
    else new (v.p) T(std::forward<Args>(args)...);
    nb::inst_mark_ready(v.h);
    return v.p;
}

// Applies register_inference(slug) to the class bound as `name` and binds the
// name to what the decorator returns.
inline void register_class(nb::module_& m, const char* name, const char* slug) {
    nb::object decorator = import("nyro_camera_sdk.inference.registry").attr("register_inference")(slug);
    m.attr(name) = decorator(m.attr(name));
}

// The set-up of an inference module: the modules it builds on (`needs`, in
// this order), then the inference bases and the registry.
inline void init_inference_module(nb::module_& m, std::initializer_list<const char*> needs) {
    init_module(m);
    for (const char* name : needs) import(name);
    import("nyro_camera_sdk.inference.base");
    import("nyro_camera_sdk.inference.registry");
}

// The choices of a matcher's choice control: (OpenCV constant as a float, OpenCV name) pairs.
inline nb::tuple choices_to_py(const std::vector<std::pair<double, std::string>>& choices) {
    nb::list out;
    for (const auto& [value, name] : choices) out.append(nb::make_tuple(nb::float_(value), name));
    return nb::tuple(out);
}

// --- neural instances ------------------------------------------------------------------------

// The model files and slug of a variant record (or none).
inline std::pair<std::vector<inference::ModelFile>, std::string> variant_files(nb::handle variant) {
    std::vector<inference::ModelFile> files;
    std::string slug;
    if (variant.is_none()) return {files, slug};
    if (auto s = optional_attr(variant, "slug")) slug = py_str(*s);
    if (auto f = optional_attr(variant, "files_to_download"); f && !f->is_none())
        for (nb::handle item : *f) files.push_back(nb::cast<inference::ModelFile>(item));
    return {files, slug};
}

// Class attributes of a Python neural class that fix the engine's input and output.
inline void read_engine_attributes(nb::handle self, inference::NeuralInferenceBase& inf) {
    nb::handle type = nb::handle((PyObject*)Py_TYPE(self.ptr()));
    if (auto s = optional_attr(type, "INPUT_SIZE"); s && !s->is_none()) inf.set_model_input_size(canvas_from_py(*s));
    if (auto n = optional_attr(type, "OUTPUT_NAME"); n && !n->is_none()) inf.set_output_name(py_str(*n));
}

// __init__(canvas_size, *, variant=None) of a neural class T: builds the
// instance for the variant's model files, then runs its _init_extra_state.
template <class T, class Alias>
inline void init_neural(nb::pointer_and_handle<T> v, nb::handle canvas_size, nb::handle variant) {
    auto canvas = canvas_from_py(canvas_size);
    auto [files, slug] = variant_files(variant);
    T* inf = construct<T, Alias>(v, canvas, std::move(files), std::move(slug));
    init_instance(v.h, *v.p);
    read_engine_attributes(v.h, *inf);
    py::gil_scoped_release nogil;
    inf->setup();  // the _init_extra_state hook
}

// submit and postprocess as Python calls them on class T: T's own C++ version
// (a Python override has already been chosen by Python), GIL released.
template <class T, class Cls>
inline void bind_submit(Cls& cls) {
    cls.def("submit",
            [](T& s, nb::handle l, nb::handle r) {
                cv::Mat ml = array_to_mat(l);
                std::optional<cv::Mat> mr;
                if (!r.is_none()) mr = array_to_mat(r);
                FuturePtr f;
                {
                    py::gil_scoped_release nogil;
                    f = s.T::submit(ml, mr);
                }
                return future_to_py(f);
            },
            nb::arg("canvas_l"), nb::arg("canvas_r").none() = nb::none());
}

template <class T, class Cls>
inline void bind_postprocess(Cls& cls) {
    cls.def("postprocess",
            [](T& s, nb::handle raw, const CanvasLayout& layout) {
                std::any a = raw_from_py(raw);
                cv::Mat out;
                {
                    py::gil_scoped_release nogil;
                    out = s.T::postprocess(a, layout);
                }
                return mat_to_array(out);
            },
            nb::arg("raw_output"), nb::arg("canvas_layout"));
}

// Binds what a neural class T defines of its own: __init__(canvas_size, *,
// variant=None), _init_extra_state, preprocess and postprocess, each calling
// T's implementation with the GIL released. A mono model never reads the
// right canvas, so its preprocess takes any object there.
template <class T, class Alias, class Cls>
inline void bind_neural_hooks(Cls& cls, bool mono) {
    cls.def("__init__",
            [](nb::pointer_and_handle<T> v, nb::handle canvas_size, nb::handle variant) {
                init_neural<T, Alias>(v, canvas_size, variant);
            },
            nb::arg("canvas_size"), nb::kw_only(), nb::arg("variant").none() = nb::none())
        .def("_init_extra_state",
             [](T& s) {
                 py::gil_scoped_release nogil;
                 s.T::init_extra_state();
             })
        .def("preprocess",
             [mono](T& s, nb::handle l, nb::handle r) {
                 cv::Mat ml = array_to_mat(l);
                 std::optional<cv::Mat> mr;
                 if (!mono && !r.is_none()) mr = array_to_mat(r);
                 std::vector<cv::Mat> blobs;
                 {
                     py::gil_scoped_release nogil;
                     blobs = s.T::preprocess(ml, mr);
                 }
                 nb::list out;
                 for (const auto& b : blobs) out.append(mat_to_array(b));
                 return nb::tuple(out);
             },
             nb::arg("canvas_l"), nb::arg("canvas_r").none());
    bind_postprocess<T>(cls);
}

// --- trampolines -----------------------------------------------------------------------------

#define NYRO_TICKET(name)                                                                   \
    nb::detail::ticket t(this->nb_trampoline, name, nb::detail::str_hash(name), false);     \
    nb::handle self = this->nb_trampoline.base()

// Calls the Python override of the argument-less hook `name` that the
// instance behind trampoline `tr` has; false when its class has none.
template <class Trampoline>
inline bool call_hook(const Trampoline& tr, const char* name) {
    nb::detail::ticket t(tr.nb_trampoline, name, nb::detail::str_hash(name), false);
    if (!t.key.is_valid()) return false;
    tr.nb_trampoline.base().attr(t.key)();
    return true;
}

template <class Base>
struct DepthTrampoline : OwnerTrampoline<Base> {
    using OwnerTrampoline<Base>::OwnerTrampoline;

    std::string label() const override {
        {
            py::gil_scoped_acquire g;
            if (auto o = python_override(this->nb_trampoline.base(), "label")) return py_str(*o);
        }
        return Base::label();
    }
    CanvasSize input_size() const override {
        {
            py::gil_scoped_acquire g;
            if (auto o = python_override(this->nb_trampoline.base(), "input_size")) return canvas_from_py(*o);
        }
        return Base::input_size();
    }
    bool outputs_depth() const override {
        py::gil_scoped_acquire g;
        return py_bool(this->nb_trampoline.base().attr("OUTPUTS_DEPTH"));
    }
    void warmup() override {
        if (!call_hook(*this, "warmup")) Base::warmup();
    }
    void set_intrinsics(double fx, double fy, double cx, double cy) override {
        NYRO_TICKET("set_intrinsics");
        if (t.key.is_valid()) {
            self.attr(t.key)(nb::arg("fx") = fx, nb::arg("fy") = fy, nb::arg("cx") = cx, nb::arg("cy") = cy);
            return;
        }
        Base::set_intrinsics(fx, fy, cx, cy);
    }
    FuturePtr submit(const cv::Mat& canvas_l, const std::optional<cv::Mat>& canvas_r) override {
        NYRO_TICKET("submit");
        if (t.key.is_valid()) {
            nb::object r = canvas_r ? mat_to_array(*canvas_r) : nb::none();
            return future_from_py(self.attr(t.key)(mat_to_array(canvas_l), r));
        }
        return Base::submit(canvas_l, canvas_r);
    }
    cv::Mat postprocess(const std::any& raw_output, const CanvasLayout& layout) override {
        NYRO_TICKET("postprocess");
        if (t.key.is_valid()) return array_to_mat(self.attr(t.key)(any_to_py(raw_output), nb::cast(layout)), true);
        return Base::postprocess(raw_output, layout);
    }
    void shutdown() override {
        if (!call_hook(*this, "shutdown")) Base::shutdown();
    }
};

template <class Base>
struct ClassicTrampoline : DepthTrampoline<Base> {
    using DepthTrampoline<Base>::DepthTrampoline;

    void rebuild_matcher() override {
        if (!call_hook(*this, "_rebuild_matcher")) Base::rebuild_matcher();
    }
};

template <class Base>
struct NeuralTrampoline : DepthTrampoline<Base> {
    using DepthTrampoline<Base>::DepthTrampoline;

    void init_extra_state() override {
        if (!call_hook(*this, "_init_extra_state")) Base::init_extra_state();
    }
    std::vector<cv::Mat> preprocess(const cv::Mat& canvas_l, const std::optional<cv::Mat>& canvas_r) override {
        NYRO_TICKET("preprocess");
        if (t.key.is_valid()) {
            nb::object r = canvas_r ? mat_to_array(*canvas_r) : nb::none();
            nb::object blobs = self.attr(t.key)(mat_to_array(canvas_l), r);
            std::vector<cv::Mat> out;
            for (nb::handle b : blobs) out.push_back(array_to_mat(b, true));
            return out;
        }
        return Base::preprocess(canvas_l, canvas_r);
    }
};

#undef NYRO_TICKET

// --- classes -------------------------------------------------------------------------------

// Binds the neural class T, on the bound base `Base`, as `name`: LABEL, the
// class attributes `attrs` (in order), variants (documented `variants_doc`)
// and the hooks T defines. The caller adds what else T has, and registers it.
template <class T, class Base>
inline auto bind_neural_class(nb::module_& m, const char* name, const char* doc, const char* variants_doc, bool mono,
                              std::initializer_list<std::pair<const char*, nb::object>> attrs = {}) {
    using Alias = NeuralTrampoline<T>;
    auto cls = nb::class_<T, Base, Alias>(m, name, doc);
    cls.attr("LABEL") = T::kLabel;
    for (const auto& [key, value] : attrs) cls.attr(key) = value;
    cls.def_static("variants", []() { return variants_to_py(T::variants()); }, variants_doc);
    bind_neural_hooks<T, Alias>(cls, mono);
    return cls;
}

// Binds the classical matcher class T as `name` and registers it under
// T::kSlug: LABEL, NEURAL, its controls, variants, label, _rebuild_matcher,
// and __init__(canvas_size), which builds the matcher once the instance
// holds the controls of its own class (a Python subclass may change their
// defaults), through a subclass's own _rebuild_matcher where it has one.
template <class T>
inline void bind_classic_matcher(nb::module_& m, const char* name, const char* doc) {
    using Alias = ClassicTrampoline<T>;
    auto cls = nb::class_<T, inference::ClassicStereoInferenceBase, Alias>(m, name, doc);
    cls.attr("LABEL") = T::kLabel;
    cls.attr("NEURAL") = false;
    declare_controls(cls, T::controls_table());
    cls.def_static("variants", []() { return variants_to_py(T::variants()); },
                   "The three canvas sizes the matcher is offered in.")
        .def("__init__",
             [](nb::pointer_and_handle<T> v, nb::handle canvas_size) {
                 auto* s = construct<T, Alias>(v, canvas_from_py(canvas_size), inference::DeferMatcher{});
                 init_instance(v.h, *v.p);
                 py::gil_scoped_release nogil;
                 s->rebuild_matcher();
             },
             nb::arg("canvas_size"))
        .def_prop_ro("label", [](const T& s) { return s.T::label(); })
        .def("_rebuild_matcher", [](T& s) {
            py::gil_scoped_release nogil;
            s.T::rebuild_matcher();
        });
    register_class(m, name, T::kSlug);
}

}  // namespace nyro::py
