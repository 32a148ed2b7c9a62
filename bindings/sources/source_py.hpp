// Frame sources of Python seen from the core: a Python subclass of FrameSource
// (through the trampoline bound in sources.base) or any object with the source
// methods (DuckSource). Both answer each call with the Python object's own
// member when it has one and with the FrameSource default otherwise, taking
// the GIL only for the Python call.
//
// Not a module: sources.base binds the trampoline; range_chain and other
// modules that take a source use source_from_py.
#pragma once
#include <nanobind/stl/pair.h>

#include <mutex>
#include <unordered_map>

#include "common/common.hpp"
#include "inference/inference_py.hpp"
#include "nyro/calibration/calibration.hpp"
#include "nyro/sources/frame_source.hpp"

namespace nyro::py {

using sources::FrameSource;
using sources::FrameSourcePtr;

// --- conversions of what a Python source returns --------------------------------------

inline std::optional<int64_t> optional_int(nb::handle o) {
    if (o.is_none()) return std::nullopt;
    return py_int(o);
}

inline std::optional<std::string> optional_str(nb::handle o) {
    if (o.is_none()) return std::nullopt;
    return py_str(o);
}

// A DeviceProfile, or any object with its fields (missing ones take the record's defaults).
inline DeviceProfile profile_from_py(nb::handle o) {
    DeviceProfile p;
    if (nb::try_cast(o, p)) return p;
    if (o.is_none()) throw nyro::TypeError("source open() returned None instead of a DeviceProfile");
    if (auto v = optional_attr(o, "os_id")) p.os_id = py_str(*v);
    if (auto v = optional_attr(o, "camera_name")) p.camera_name = py_str(*v);
    if (auto v = optional_attr(o, "camera_serial")) p.camera_serial = optional_str(*v);
    if (auto v = optional_attr(o, "width")) p.width = py_int(*v);
    if (auto v = optional_attr(o, "height")) p.height = py_int(*v);
    if (auto v = optional_attr(o, "fps")) p.fps = py_float(*v);
    if (auto v = optional_attr(o, "is_live")) p.is_live = py_bool(*v);
    if (auto v = optional_attr(o, "clock_domain")) p.clock_domain = py_str(*v);
    if (auto v = optional_attr(o, "sku")) p.sku = optional_str(*v);
    return p;
}

// A payload: bytes, bytearray, memoryview or any object exposing a buffer.
inline Bytes bytes_from_py(nb::handle o) {
    if (PyBytes_Check(o.ptr()))
        return std::make_shared<const std::string>(PyBytes_AS_STRING(o.ptr()), (size_t)PyBytes_GET_SIZE(o.ptr()));
    Py_buffer view;
    if (PyObject_GetBuffer(o.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) throw nb::python_error();
    auto out = std::make_shared<const std::string>(static_cast<const char*>(view.buf), (size_t)view.len);
    PyBuffer_Release(&view);
    return out;
}

// A RawFrame, None, or any object with payload, pts_us, sequence and (optionally) source_frame_idx.
inline RawFramePtr frame_from_py(nb::handle o) {
    if (o.is_none()) return nullptr;
    RawFrame* bound = nullptr;
    if (nb::try_cast(o, bound) && bound) return std::make_shared<const RawFrame>(*bound);
    RawFrame f;
    f.payload = bytes_from_py(o.attr("payload"));
    f.pts_us = py_int(o.attr("pts_us"));
    if (auto v = optional_attr(o, "sequence")) f.sequence = py_int(*v);
    if (auto v = optional_attr(o, "source_frame_idx")) f.source_frame_idx = optional_int(*v);
    return std::make_shared<const RawFrame>(std::move(f));
}

// The frame as the one Python object of that frame: while Python holds the
// object made for it, every hand-over (fan-out callbacks, grab) returns it.
inline nb::object frame_to_py(const RawFramePtr& raw) {
    if (!raw) return nb::none();
    return nb::cast(raw);
}

inline std::pair<int64_t, int64_t> stats_from_py(nb::handle o) {
    if (!PySequence_Check(o.ptr()) || PySequence_Size(o.ptr()) != 2) {
        PyErr_Clear();
        throw nyro::TypeError("get_pump_stats() must return a pair (delivered, replaced); got " + py_repr(o));
    }
    return {py_int(nb::steal(PySequence_GetItem(o.ptr(), 0))), py_int(nb::steal(PySequence_GetItem(o.ptr(), 1)))};
}

inline std::shared_ptr<Calibration> calibration_from_py(nb::handle o) {
    if (o.is_none()) return nullptr;
    std::shared_ptr<Calibration> c;
    if (!nb::try_cast(o, c) || !c)
        throw nyro::TypeError("a source's calibration must be a Calibration; got " +
                              nb::cast<std::string>(nb::handle((PyObject*)Py_TYPE(o.ptr())).attr("__name__")));
    return c;
}

inline std::optional<cv::Mat> image_from_py(nb::handle o) {
    if (o.is_none()) return std::nullopt;
    return array_to_mat(o);
}

// --- the calls, shared by the trampoline and the adapter ---------------------------------

// `Derived::lookup(name)` (GIL held) gives the Python member that replaces the
// default, or nullopt. `Derived::direct()` is true when the call comes from the
// Python face of FrameSource itself (super()), which must get the default.
template <class Derived>
struct SourceCalls : FrameSource {
    std::optional<nb::object> find(const char* name) const {
        if (static_cast<const Derived*>(this)->direct()) return std::nullopt;
        return static_cast<const Derived*>(this)->lookup(name);
    }

#define NYRO_SOURCE_CALL(name, on_python)                                  \
    {                                                                      \
        py::gil_scoped_acquire gil;                                        \
        if (auto f = find(name)) { on_python; }                            \
    }

    std::optional<DeviceProfile> open() override {
        NYRO_SOURCE_CALL("open", {
            nb::object r = (*f)();
            if (r.is_none()) return std::nullopt;  // no stream information
            DeviceProfile p = profile_from_py(r);
            set_frame_size(p.width, p.height);
            return p;
        });
        return FrameSource::open();
    }
    void close() override {
        NYRO_SOURCE_CALL("close", { (*f)(); return; });
        FrameSource::close();
    }
    RawFramePtr grab(double timeout_s) override {
        NYRO_SOURCE_CALL("grab", { return frame_from_py((*f)(timeout_s)); });
        return FrameSource::grab(timeout_s);
    }
    std::pair<int64_t, int64_t> get_pump_stats() override {
        NYRO_SOURCE_CALL("get_pump_stats", { return stats_from_py((*f)()); });
        return FrameSource::get_pump_stats();
    }
    std::optional<cv::Mat> decode_to_bgr(const RawFrame& raw) override {
        NYRO_SOURCE_CALL("decode_to_bgr", { return image_from_py((*f)(nb::cast(RawFrame(raw)))); });
        return FrameSource::decode_to_bgr(raw);
    }
    void add_fanout(sources::Fanout cb, const void* key) override {
        NYRO_SOURCE_CALL("add_fanout", {
            const void* k = key ? key : cb.get();
            nb::object fn = nb::cpp_function([cb](nb::handle raw) {
                RawFramePtr r = frame_from_py(raw);
                py::gil_scoped_release nogil;
                (*cb)(r);
            });
            {
                std::lock_guard<std::mutex> lk(py_fanout_mu_);
                py_fanout_[k] = std::make_shared<PyRef>(fn);
            }
            (*f)(fn);
            return;
        });
        FrameSource::add_fanout(std::move(cb), key);
    }
    bool remove_fanout(const void* key) override {
        NYRO_SOURCE_CALL("remove_fanout", {
            std::shared_ptr<PyRef> fn;
            {
                std::lock_guard<std::mutex> lk(py_fanout_mu_);
                auto it = py_fanout_.find(key);
                if (it == py_fanout_.end()) return false;
                fn = it->second;
                py_fanout_.erase(it);
            }
            (*f)(nb::handle(fn->obj));
            return true;
        });
        return FrameSource::remove_fanout(key);
    }
    bool is_pausable() const override {
        NYRO_SOURCE_CALL("is_pausable", { return py_bool(*f); });
        return FrameSource::is_pausable();
    }
    bool is_paused() const override {
        NYRO_SOURCE_CALL("is_paused", { return py_bool(*f); });
        return FrameSource::is_paused();
    }
    void pause() override {
        NYRO_SOURCE_CALL("pause", { (*f)(); return; });
        FrameSource::pause();
    }
    void resume() override {
        NYRO_SOURCE_CALL("resume", { (*f)(); return; });
        FrameSource::resume();
    }
    bool is_seekable() const override {
        NYRO_SOURCE_CALL("is_seekable", { return py_bool(*f); });
        return FrameSource::is_seekable();
    }
    int64_t duration_us() const override {
        NYRO_SOURCE_CALL("duration_us", { return py_int(*f); });
        return FrameSource::duration_us();
    }
    bool seek_relative_us(int64_t pts_us) override {
        // A source that returns nothing from its seek is taken to have succeeded.
        NYRO_SOURCE_CALL("seek_relative_us", {
            nb::object r = (*f)(pts_us);
            return r.is_none() || py_bool(r);
        });
        return FrameSource::seek_relative_us(pts_us);
    }
    void step_one_forward() override {
        NYRO_SOURCE_CALL("step_one_forward", { (*f)(); return; });
        FrameSource::step_one_forward();
    }
    void step_one_backward() override {
        NYRO_SOURCE_CALL("step_one_backward", { (*f)(); return; });
        FrameSource::step_one_backward();
    }
    std::optional<int64_t> t0_monotonic_ns() const override {
        NYRO_SOURCE_CALL("t0_monotonic_ns", { return optional_int(*f); });
        return FrameSource::t0_monotonic_ns();
    }
    std::optional<int64_t> t0_utc_ns() const override {
        NYRO_SOURCE_CALL("t0_utc_ns", { return optional_int(*f); });
        return FrameSource::t0_utc_ns();
    }
    std::optional<int64_t> pts_to_monotonic_ns(int64_t pts_us) const override {
        NYRO_SOURCE_CALL("pts_to_monotonic_ns", { return optional_int((*f)(pts_us)); });
        return FrameSource::pts_to_monotonic_ns(pts_us);
    }
    std::optional<int64_t> pts_to_utc_ns(int64_t pts_us) const override {
        NYRO_SOURCE_CALL("pts_to_utc_ns", { return optional_int((*f)(pts_us)); });
        return FrameSource::pts_to_utc_ns(pts_us);
    }
    std::shared_ptr<Calibration> base_calibration() const override {
        NYRO_SOURCE_CALL("base_calibration", { return calibration_from_py(*f); });
        return FrameSource::base_calibration();
    }
    std::shared_ptr<Calibration> active_calibration() const override {
        NYRO_SOURCE_CALL("active_calibration", { return calibration_from_py(*f); });
        return FrameSource::active_calibration();
    }
    bool is_live() const override {
        NYRO_SOURCE_CALL("is_live", { return py_bool(*f); });
        return FrameSource::is_live();
    }
    bool is_mono() const override {
        NYRO_SOURCE_CALL("is_mono", { return py_bool(*f); });
        return FrameSource::is_mono();
    }
    std::string fourcc() const override {
        NYRO_SOURCE_CALL("fourcc", { return py_str(*f); });
        return FrameSource::fourcc();
    }
    std::optional<std::string> mode_slug() const override {
        NYRO_SOURCE_CALL("mode_slug", { return optional_str(*f); });
        return FrameSource::mode_slug();
    }
#undef NYRO_SOURCE_CALL

private:
    // Python callables made for fan-out callbacks that the core registered
    // through a Python add_fanout, by key, so remove_fanout passes the same one.
    std::mutex py_fanout_mu_;
    std::unordered_map<const void*, std::shared_ptr<PyRef>> py_fanout_;
};

// Any Python object with (some of) the source members.
class DuckSource final : public SourceCalls<DuckSource> {
public:
    explicit DuckSource(nb::handle o) : ref_(std::make_shared<PyRef>(nb::borrow(o))) {}
    explicit DuckSource(std::shared_ptr<PyRef> ref) : ref_(std::move(ref)) {}
    std::optional<nb::object> lookup(const char* name) const { return optional_attr(ref_->obj, name); }
    bool direct() const { return false; }
    nb::handle obj() const { return ref_->obj; }
private:
    std::shared_ptr<PyRef> ref_;
};

// The core source behind a Python object: a bound FrameSource (a native source
// or a Python subclass, kept alive by the pointer) as it is, any other object
// through DuckSource. GIL held.
inline FrameSourcePtr source_from_py(nb::handle obj) {
    FrameSourcePtr p;
    if (nb::try_cast(obj, p) && p) return p;
    return std::make_shared<DuckSource>(obj);
}

// The same, the Python object owned through a reference that `held` hands out (the owner's
// type shows it to the cycle collector).
inline FrameSourcePtr source_from_py(nb::handle obj, HeldRefs& held) {
    FrameSource* p = nullptr;
    if (nb::try_cast(obj, p) && p) return held.share(p, obj);
    return std::make_shared<DuckSource>(held.hold(obj));
}

}  // namespace nyro::py
