// nyro_camera_sdk.filters: the filter base class, the built-in filters and the
// default chain.
#include "common/common.hpp"
#include "common/controls_py.hpp"
#include "common/postprocess_py.hpp"
#include "nyro/postprocess/filters.hpp"

using namespace nyro;

namespace {

// The same Mat (same buffer, shape and type): a filter that left its input alone.
bool same_map(const cv::Mat& a, const cv::Mat& b) {
    // Equal data pointers are not enough: a 240x320 crop taken at the top left of a 480x640 map
    // starts at the same address but has other sizes, so it counts as a different map. Type and
    // number of dimensions are compared first, which keeps the loop's indexing valid for both.
    if (a.data != b.data || a.type() != b.type() || a.dims != b.dims) return false;
    for (int i = 0; i < a.dims; ++i)
        if (a.size[i] != b.size[i] || a.step[i] != b.step[i]) return false;
    return true;
}

// Works on the Python object rather than on a Filter reference because attach_controls needs the
// handle. The cast comes first, so an object of the wrong type raises before anything is attached.
Filter& as_filter(nb::handle self) {
    Filter* f = nb::cast<Filter*>(self);
    py::attach_controls(self);
    return *f;
}

// Extra carries the base class and the trampoline given to nb::class_; Alias resolves to that
// trampoline. T and Alias both need a default constructor.
template <class T, class... Extra>
void bind_filter_init(nb::class_<T, Extra...>& cls) {
    using Alias = typename nb::class_<T, Extra...>::Alias;
    // An exact instance of the bound class gets a plain T, which has no Python overrides to look
    // up. An instance of a Python subclass gets the trampoline, through which C++ virtual calls
    // can reach its methods. The control table is set last because it needs the constructed
    // object.
    cls.def("__init__", [](nb::pointer_and_handle<T> v) {
        if (!nb::inst_python_derived(v.h))
            new (v.p) T();
        else
            new ((void*)v.p) Alias();
        // The instance sees the full control table of its Python class.
        v.p->set_control_table(py::table_for_type(nb::handle((PyObject*)Py_TYPE(v.h.ptr()))));
    });
}

// apply and reset of class T call T's own implementation (not the virtual
// one), so that a Python subclass's super().apply(x) reaches T and is not
// dispatched back to the subclass.
template <class T, class Cls>
void bind_filter_methods(Cls& cls) {
    cls.def("apply", [](nb::handle self, nb::handle array) -> nb::object {
        T& f = *nb::cast<T*>(self);
        // Called for its side effect: the controls are attached before the filter runs, and the
        // returned reference is not needed since f already has the concrete type.
        as_filter(self);
        // A vector would pass as one column and come back as an (N, 1) map.
        if (auto ndim = py::optional_attr(array, "ndim"); ndim && py::py_int(*ndim) < 2)
            throw ValueError("a filter needs a 2-D map, got an array of " + py::py_str(*ndim) + " dimension(s)");
        // The conversion touches Python objects, so it happens before the GIL is released. Both
        // Mats live outside the inner block because they are used again after it.
        cv::Mat in = py::array_to_mat(array);
        cv::Mat out;
        {
            py::gil_scoped_release nogil;
            out = f.T::apply(in);
        }
        // The GIL is held again here, as borrowing and creating Python objects require. The test
        // compares the two Mats and then hands back the caller's own object, so `result is array`
        // holds in Python when the filter passed its input through.
        if (same_map(in, out)) return nb::borrow(array);
        return py::mat_to_array(out);
    }, nb::arg("array"), "Returns the filtered map (the input itself when nothing changes).");
    cls.def("reset", [](nb::handle self) {
        T& f = *nb::cast<T*>(self);
        as_filter(self);
        // Released after the cast and the attach, which both need the GIL; only the C++ reset runs
        // without it.
        py::gil_scoped_release nogil;
        f.T::reset();
    }, "Forgets whatever the filter carries from earlier frames.");
}

// Reads the constants from a default-constructed T, so the Python class attributes cannot drift
// from what the C++ methods return. On a derived class they shadow the values inherited from
// Filter.
template <class T>
void set_constants(nb::handle cls) {
    T probe;
    nb::setattr(cls, "SLUG", nb::str(probe.slug().c_str()));
    nb::setattr(cls, "LABEL", nb::str(probe.label().c_str()));
    nb::setattr(cls, "OPERATES_ON", nb::str(probe.operates_on().c_str()));
}

}  // namespace

NB_MODULE(filters, m) {
    py::init_module(m);
    // nanobind needs a base class to be registered before a class derived from it is bound, so the
    // module behind ControlOwner is loaded before Filter is created.
    py::import("nyro_camera_sdk._controls");
    m.doc() = "Filters of the post-processing chain and the default chain.";

    // Has to come before the three built-in filters, which name Filter as their base.
    auto filter = nb::class_<Filter, controls::ControlOwner, py::FilterTrampoline<Filter>>(
        m, "Filter",
        "Base of the post-processing filters: a control owner that works on one stage's map.\n\n"
        "Subclasses set the class constants SLUG, LABEL and OPERATES_ON (\"disparity\", \"depth\" or\n"
        "\"point_cloud\") and override apply(array) and, when they carry history, reset().\n"
        "Every filter has the bool control `enabled`; apply returns its input unchanged while it is off.");
    bind_filter_init(filter);
    set_constants<Filter>(filter);
    py::declare_controls(filter, *Filter::base_table());
    bind_filter_methods<Filter>(filter);
    // control_set from Python runs the stored-value logic directly, so a Python
    // override that calls super().control_set is not dispatched back to itself.
    filter.def("control_set", [](nb::handle self, const std::string& name, nb::handle value) {
        // The value goes from Python to C++, through the stored-value logic, and back again, so
        // the caller sees the result after coercion and clamping, which may differ from what was
        // passed.
        Filter& f = as_filter(self);
        return py::value_to_py(f.controls::ControlOwner::control_set(name, py::value_from_py(value)));
    }, nb::arg("name"), nb::arg("value"),
       "Coerces and clamps the value for the named control, stores it and returns the stored value.");

    auto speckle = nb::class_<SpeckleFilter, Filter, py::FilterTrampoline<SpeckleFilter>>(
        m, "SpeckleFilter",
        "Removes speckles from a disparity map: 4-connected regions of valid disparities (above 0.1 px)\n"
        "whose neighbours differ by at most `max_diff` px and that hold at most `max_speckle_size`\n"
        "pixels become 0.0; every other element keeps its value.");
    bind_filter_init(speckle);
    bind_filter_methods<SpeckleFilter>(speckle);
    set_constants<SpeckleFilter>(speckle);
    py::declare_controls(speckle, SpeckleFilter::own_controls());

    auto range = nb::class_<DepthRangeFilter, Filter, py::FilterTrampoline<DepthRangeFilter>>(
        m, "DepthRangeFilter",
        "Keeps depths from `min_depth_m` to `max_depth_m` (both included); every other element,\n"
        "NaN and infinities included, becomes 0.0 (no depth).");
    bind_filter_init(range);
    bind_filter_methods<DepthRangeFilter>(range);
    set_constants<DepthRangeFilter>(range);
    py::declare_controls(range, DepthRangeFilter::own_controls());

    // This filter carries history between calls, so one instance belongs to one depth stream, and
    // the order of its apply calls matters.
    auto temporal = nb::class_<TemporalFilter, Filter, py::FilterTrampoline<TemporalFilter>>(
        m, "TemporalFilter",
        "Smooths depth over time: a valid depth is blended with the previous output,\n"
        "alpha * new + (1 - alpha) * old, when both are valid and differ by at most `max_step_m`;\n"
        "a larger change or a pixel without history takes the new value; an invalid depth (0, negative,\n"
        "not finite) passes through and clears that pixel's history. reset() forgets the history,\n"
        "and so does running disabled or a map of another size.");
    bind_filter_init(temporal);
    bind_filter_methods<TemporalFilter>(temporal);
    set_constants<TemporalFilter>(temporal);
    py::declare_controls(temporal, TemporalFilter::own_controls());

    m.def("default_filter_chain", []() {
        // Each element is cast from its shared pointer, so the Python object shares ownership and
        // outlives the C++ chain. Filter is polymorphic, so nanobind looks up the dynamic type and
        // Python gets, for instance, a SpeckleFilter rather than a bare Filter.
        nb::list out;
        for (const FilterPtr& f : default_filter_chain()) out.append(nb::cast(f));
        return out;
    }, "A new list of new filter objects in chain order: speckle removal on the disparity, then the\n"
       "depth range and the temporal smoothing on the depth. All are off by default.");
}
