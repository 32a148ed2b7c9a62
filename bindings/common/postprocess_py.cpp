/*
 * Puts Python objects behind the interfaces the core calls: filters, calibrations, inferences and
 * stream gates. Each converter at the end first tries to cast the object to the core's own type
 * and uses that directly. Failing that, it wraps the object in an adapter that finds attributes by
 * name at call time. Both routes hold the Python object through a shared PyRef, so it lives as
 * long as the core keeps the pointer. Gates have no native form and are adapted in every case.
 * Images cross as arrays, converted on the way in and again on the way out.
 */
#include "common/postprocess_py.hpp"

#include "nyro/postprocess/native_views.hpp"

#include "inference/inference_py.hpp"
#include "nyro/calibration/canvas_layout.hpp"

namespace nyro::py {

// The attribute is looked up on each call, so a changed constant is seen at once. A SLUG of 3
// gives "3"; a missing attribute raises.
std::string filter_constant(nb::handle self, const char* name) {
    nb::object v = self.attr(name);
    if (v.is_none()) return "";
    if (PyUnicode_Check(v.ptr())) return nb::cast<std::string>(v);
    return py_str(v);
}

// Stricter than filter_constant: an OPERATES_ON of 5 gives "" here, not "5". A missing attribute
// still raises.
std::string filter_stage(nb::handle self) {
    nb::object v = self.attr("OPERATES_ON");
    if (PyUnicode_Check(v.ptr())) return nb::cast<std::string>(v);
    return "";  // not a stage name: never applied
}

namespace {

// Any Python object that quacks like a filter.
class ForeignFilter final : public Filter {
public:
    explicit ForeignFilter(std::shared_ptr<PyRef> ref) : ref_(std::move(ref)) {}
    std::string slug() const override {
        py::gil_scoped_acquire g;
        return filter_constant(self(), "SLUG");
    }
    std::string label() const override {
        py::gil_scoped_acquire g;
        return filter_constant(self(), "LABEL");
    }
    std::string operates_on() const override {
        py::gil_scoped_acquire g;
        return filter_stage(self());
    }
    void reset() override {
        py::gil_scoped_acquire g;
        self().attr("reset")();
    }
    cv::Mat apply(const cv::Mat& x) override {
        py::gil_scoped_acquire g;
        // The GIL stays held until the returned array has become a Mat, since both conversions
        // touch Python objects.
        return array_to_mat(self().attr("apply")(mat_to_array(x)));
    }

private:
    // A borrowed handle, valid while ref_ lives; callers take the GIL before using it.
    nb::handle self() const { return ref_->obj; }
    std::shared_ptr<PyRef> ref_;
};

class PyCalibration final : public CalibrationView {
public:
    explicit PyCalibration(nb::object obj) : ref_(std::make_shared<PyRef>(std::move(obj))) {}
    std::optional<CanvasLayoutRef> canvas_layout() override {
        py::gil_scoped_acquire g;
        nb::object l = self().attr("canvas_layout");
        if (l.is_none()) return std::nullopt;
        CanvasLayoutRef r;
        CanvasLayout* values = nullptr;
        // A cast to a pointer can succeed with null, so the pointer is tested as well. The layout
        // is copied, so r.layout does not depend on the Python object.
        if (nb::try_cast<CanvasLayout*>(l, values) && values) r.layout = *values;
        // Kept for native layouts too: PyInference::postprocess prefers host over the core's
        // layout when it calls Python.
        r.host = any_from_py(l);
        return r;
    }
    cv::Mat disparity_to_depth(const cv::Mat& disparity) override {
        py::gil_scoped_acquire g;
        return array_to_mat(self().attr("disparity_to_depth")(mat_to_array(disparity)));
    }
    cv::Mat depth_to_point_cloud(const cv::Mat& depth) override {
        py::gil_scoped_acquire g;
        return array_to_mat(self().attr("depth_to_point_cloud")(mat_to_array(depth)));
    }

private:
    nb::handle self() const { return ref_->obj; }
    std::shared_ptr<PyRef> ref_;
};

class PyInference final : public InferenceView {
public:
    explicit PyInference(std::shared_ptr<PyRef> ref) : ref_(std::move(ref)) {}
    bool outputs_depth() override {
        py::gil_scoped_acquire g;
        return py_bool(self().attr("OUTPUTS_DEPTH"));
    }
    cv::Mat postprocess(const std::any& raw_output, const CanvasLayoutRef& layout) override {
        py::gil_scoped_acquire g;
        // A layout that came through PyCalibration carries its Python object in host and is passed
        // on by it; one without a host is cast from the core's layout.
        nb::object l = layout.host.has_value() ? any_to_py(layout.host) : nb::cast(layout.get());
        return array_to_mat(self().attr("postprocess")(any_to_py(raw_output), l));
    }

private:
    nb::handle self() const { return ref_->obj; }
    std::shared_ptr<PyRef> ref_;
};

// One of the core's own inferences (or a Python subclass of one). The raw
// output arrives as the Python object the caller passed: a Python override of
// postprocess receives that very object; the core's own postprocess receives
// it as core data (arrays as Mats, a list or tuple of arrays as a vector),
// as when it is called from Python directly.
class NativeInference final : public InferenceView {
public:
    // `obj` is the inference's Python object; the GIL is held.
    NativeInference(std::shared_ptr<inference::DepthInferenceBase> native, nb::handle obj)
        : core_(inference_view(std::move(native))), python_postprocess_(python_override(obj, "postprocess").has_value()) {}
    bool outputs_depth() override { return core_->outputs_depth(); }
    cv::Mat postprocess(const std::any& raw_output, const CanvasLayoutRef& layout) override {
        // The pointer form of any_cast gives null for another type instead of throwing. Null means
        // the output is core data already and needs no conversion.
        auto held = std::any_cast<std::shared_ptr<PyRef>>(&raw_output);
        if (!held || python_postprocess_) return core_->postprocess(raw_output, layout);
        // Declared outside the block so that the converted data outlives it. The block ends this
        // function's hold on the GIL before the core starts computing.
        std::any raw;
        {
            py::gil_scoped_acquire g;
            raw = raw_from_py((*held)->obj);
        }
        return core_->postprocess(raw, layout);
    }

private:
    InferencePtr core_;
    // Settled once in the constructor: a postprocess replaced on the class later does not change
    // which form of the output is passed.
    bool python_postprocess_;  // a Python class that replaces postprocess
};

class PyGates final : public StreamGates {
public:
    explicit PyGates(nb::handle mapping) : ref_(std::make_shared<PyRef>(nb::borrow(mapping))) {}
    bool enabled(const std::string& name) override {
        py::gil_scoped_acquire g;
        // Built with an explicit length, so a name with an embedded NUL is looked up whole.
        nb::object key = nb::str(name.c_str(), name.size());
        PyObject* v = PyObject_GetItem(ref_->obj, key.ptr());
        // A name absent from a dict raises KeyError here; it does not count as a disabled gate.
        if (!v) throw nb::python_error();
        return py_bool(nb::steal(v));
    }

private:
    std::shared_ptr<PyRef> ref_;
};

}  // namespace

FilterPtr filter_from_py(nb::handle obj) { return filter_from_py(obj, std::make_shared<PyRef>(nb::borrow(obj))); }

// `keep` must refer to `obj` itself: the returned pointer shares ownership of the PyRef but points
// at the Filter inside the Python object, which would dangle if something else were kept alive.
FilterPtr filter_from_py(nb::handle obj, std::shared_ptr<PyRef> keep) {
    Filter* f = nullptr;
    if (nb::try_cast<Filter*>(obj, f) && f) {
        attach_controls(obj);  // the table of its Python class
        return FilterPtr(std::move(keep), f);
    }
    return std::make_shared<ForeignFilter>(std::move(keep));
}

CalibrationProvider calibration_provider_from_py(nb::handle provider) {
    auto ref = std::make_shared<PyRef>(nb::borrow(provider));
    // Copies of this callable share one PyRef, so copying it touches no Python reference count and
    // needs no GIL.
    return [ref]() -> CalibrationPtr {
        py::gil_scoped_acquire g;
        nb::object cal = nb::handle(ref->obj)();
        // The core's own calibrations (and Python subclasses of them) are used
        // directly; any other object through its Python methods.
        std::shared_ptr<Calibration> native;
        if (nb::try_cast(cal, native) && native) return calibration_view(std::move(native));
        return std::make_shared<PyCalibration>(cal);
    };
}

InferencePtr inference_from_py(nb::handle inference) {
    return inference_from_py(inference, std::make_shared<PyRef>(nb::borrow(inference)));
}

// Call with the GIL held: the cast and the search for a Python postprocess both use the
// interpreter. In the native case the pointer shares ownership with `keep`, as in filter_from_py.
InferencePtr inference_from_py(nb::handle inference, std::shared_ptr<PyRef> keep) {
    inference::DepthInferenceBase* native = nullptr;
    if (nb::try_cast(inference, native) && native)
        return std::make_shared<NativeInference>(std::shared_ptr<inference::DepthInferenceBase>(keep, native),
                                                 inference);
    return std::make_shared<PyInference>(std::move(keep));
}

// The mapping is not checked here; an object without item lookup raises at the first enabled()
// call.
StreamGatesPtr gates_from_py(nb::handle mapping) { return std::make_shared<PyGates>(mapping); }

}  // namespace nyro::py
