// NumPy <-> cv::Mat without copies. A Mat that wraps an array holds a strong
// reference to it through a UMatData whose allocator drops that reference (with
// the GIL) when the last Mat goes; an array made from a Mat keeps a Mat copy
// alive in a capsule.
#include "common/common.hpp"

namespace nyro::py {

namespace {

class ArrayHoldAllocator final : public cv::MatAllocator {
public:
    cv::UMatData* allocate(int, const int*, int, void*, size_t*, cv::AccessFlag, cv::UMatUsageFlags) const override {
        return nullptr;  // never used to allocate: Mats keep the default allocator
    }
    bool allocate(cv::UMatData*, cv::AccessFlag, cv::UMatUsageFlags) const override { return false; }
    void deallocate(cv::UMatData* u) const override {
        if (!u) return;
        auto* obj = static_cast<PyObject*>(u->userdata);
        if (obj) {
            gil_if_alive gil;
            if (gil) Py_DECREF(obj);
        }
        delete u;
    }
};

ArrayHoldAllocator g_hold;

// Every extension module links its own copy of this file, so a Mat made by
// one module reaches another with an allocator the other does not know by
// address. The mark on the UMatData tells any module that it wraps an array.
constexpr int kArrayHoldMark = 0x4e59524f;  // "NYRO"

bool wraps_array(const cv::Mat& m) {
    return m.u && m.u->userdata && (m.u->currAllocator == &g_hold || m.u->allocatorFlags_ == kArrayHoldMark);
}

int depth_of(const nb::dlpack::dtype& dt) {
    using nb::dlpack::dtype_code;
    auto code = static_cast<dtype_code>(dt.code);
    if (dt.lanes != 1) return -1;
    if (code == dtype_code::UInt && dt.bits == 8) return CV_8U;
    if (code == dtype_code::Bool && dt.bits == 8) return CV_8U;
    if (code == dtype_code::Int && dt.bits == 8) return CV_8S;
    if (code == dtype_code::UInt && dt.bits == 16) return CV_16U;
    if (code == dtype_code::Int && dt.bits == 16) return CV_16S;
    if (code == dtype_code::Int && dt.bits == 32) return CV_32S;
    if (code == dtype_code::Float && dt.bits == 32) return CV_32F;
    if (code == dtype_code::Float && dt.bits == 64) return CV_64F;
    if (code == dtype_code::Float && dt.bits == 16) return CV_16F;
    return -1;
}

nb::dlpack::dtype dtype_of(int depth) {
    switch (depth) {
        case CV_8U: return nb::dtype<uint8_t>();
        case CV_8S: return nb::dtype<int8_t>();
        case CV_16U: return nb::dtype<uint16_t>();
        case CV_16S: return nb::dtype<int16_t>();
        case CV_32S: return nb::dtype<int32_t>();
        case CV_32F: return nb::dtype<float>();
        case CV_64F: return nb::dtype<double>();
        case CV_16F: {
            nb::dlpack::dtype d;
            d.code = uint8_t(nb::dlpack::dtype_code::Float);
            d.bits = 16;
            d.lanes = 1;
            return d;
        }
    }
    throw nyro::TypeError("unsupported Mat depth");
}

cv::Mat wrap(nb::handle owner, void* data, int ndims, const int* sizes, int type, const size_t* steps,
             size_t nbytes) {
    cv::Mat m = ndims <= 2 ? cv::Mat(sizes[0], ndims == 2 ? sizes[1] : 1, type, data, steps ? steps[0] : size_t(cv::Mat::AUTO_STEP))
                           : cv::Mat(ndims, sizes, type, data, steps);
    auto* u = new cv::UMatData(&g_hold);
    u->data = u->origdata = static_cast<uchar*>(data);
    u->size = nbytes;
    u->userdata = owner.inc_ref().ptr();
    u->refcount = 1;
    u->flags = cv::UMatData::USER_ALLOCATED;
    u->allocatorFlags_ = kArrayHoldMark;
    m.u = u;
    return m;
}

}  // namespace

namespace {

using ArrayView = nb::ndarray<nb::ro, nb::device::cpu>;

// The array behind `obj` (any object exposing a CPU buffer, read-only ones included), converted
// with numpy.asarray when it is not one already; `owner` receives the object that owns it.
bool view_of(nb::handle obj, nb::object& owner, ArrayView& a) {
    owner = nb::borrow(obj);
    if (nb::try_cast(owner, a)) return true;
    owner = nb::module_::import_("numpy").attr("asarray")(obj);
    return nb::try_cast(owner, a);
}

// A packed, aligned copy of `owner` (C order), for views that OpenCV cannot describe exactly
// (ascontiguousarray alone keeps a contiguous but misaligned buffer).
void pack(nb::object& owner, ArrayView& a) {
    owner = nb::module_::import_("numpy").attr("require")(owner, nb::none(), "CA");
    if (!nb::try_cast(owner, a)) throw nyro::TypeError("expected an array");
}

}  // namespace

cv::Mat array_to_mat(nb::handle obj, bool nd) {
    nb::object owner;
    ArrayView a;
    if (!view_of(obj, owner, a)) {
        // A buffer whose strides are not whole elements (or other layouts nanobind cannot
        // import) still reads fine once NumPy has packed it.
        nb::object arr = nb::module_::import_("numpy").attr("asarray")(obj);
        owner = nb::module_::import_("numpy").attr("ascontiguousarray")(arr);
        if (!nb::try_cast(owner, a)) throw nyro::TypeError("expected an array");
    }
    int depth = depth_of(a.dtype());
    if (depth < 0) throw nyro::TypeError("unsupported array dtype");
    size_t esz = a.itemsize();
    int ndim = int(a.ndim());
    if (ndim == 0) throw nyro::ValueError("expected an array of at least one dimension");
    bool as_image = !nd && ndim == 3 && a.shape(2) >= 1 && a.shape(2) <= CV_CN_MAX;
    int mat_dims = as_image ? 2 : ndim;
    int channels = as_image ? int(a.shape(2)) : 1;

    // A Mat describes a view exactly when the innermost elements (the channels of a pixel) are
    // packed and every outer step spans at least the whole of the next dimension: positive,
    // decreasing steps that never alias (zero or overlapping strides, as from broadcasting or
    // as_strided, would make a Mat read past the buffer). Elements must be aligned for their
    // type. Anything else is copied once into a packed array.
    auto describable = [&] {
        if (a.size() == 0) return false;
        if (reinterpret_cast<uintptr_t>(a.data()) % esz != 0) return false;
        int64_t span = 1;  // elements spanned by one index of the dimension below
        for (int i = ndim - 1; i >= 0; --i) {
            int64_t n = int64_t(a.shape(i)), st = a.stride(i);
            if (n <= 1) continue;  // a unit dimension's stride is arbitrary and spans the same
            bool packed = as_image ? i >= 1 : i == ndim - 1;
            if (packed ? st != span : st < span) return false;
            span = st * n;
        }
        return true;
    };
    if (!describable()) pack(owner, a);

    std::vector<int> sizes(mat_dims);
    std::vector<size_t> steps(mat_dims);
    for (int i = 0; i < mat_dims; ++i) {
        if (a.shape(i) > size_t(INT32_MAX)) throw nyro::ValueError("array too large");
        sizes[i] = int(a.shape(i));
        steps[i] = size_t(a.stride(i)) * esz;
    }
    if (mat_dims == 1) {  // a vector becomes a column
        sizes.push_back(1);
        steps.push_back(esz);
        mat_dims = 2;
    }
    // Steps of unit-length dimensions are arbitrary in NumPy; make them consistent. (Longer
    // dimensions already span what lies below them.)
    for (int i = mat_dims - 1; i >= 0; --i) {
        size_t min_step = (i == mat_dims - 1) ? esz * channels : steps[i + 1] * sizes[i + 1];
        if (sizes[i] <= 1) steps[i] = min_step;
    }
    size_t nbytes = sizes[0] ? steps[0] * sizes[0] : 0;
    int type = CV_MAKETYPE(depth, channels);
    return wrap(owner, const_cast<void*>(a.data()), mat_dims, sizes.data(), type, steps.data(), nbytes);
}

std::optional<cv::Mat> optional_array_to_mat(nb::handle arr) {
    if (arr.is_none()) return std::nullopt;
    return array_to_mat(arr);
}

nb::object mat_to_array(const cv::Mat& m) {
    if (m.empty() && m.dims == 0) return nb::none();
    if (!m.data && m.total() > 0) return nb::none();
    int channels = m.channels();
    std::vector<size_t> shape;
    std::vector<int64_t> strides;
    size_t esz = m.elemSize1();
    for (int i = 0; i < m.dims; ++i) {
        shape.push_back(size_t(m.size[i]));
        strides.push_back(int64_t(m.step[i] / esz));
    }
    if (channels > 1) {
        shape.push_back(size_t(channels));
        strides.push_back(1);
    }
    nb::object owner;
    if (wraps_array(m)) {
        owner = nb::borrow(static_cast<PyObject*>(m.u->userdata));
        // The Mat covers the array it wraps: hand back that very object.
        nb::ndarray<nb::device::cpu> a;
        if (nb::try_cast(owner, a) && a.data() == m.data && a.ndim() == shape.size() &&
            depth_of(a.dtype()) == m.depth()) {
            bool same = true;
            for (size_t i = 0; i < shape.size(); ++i)
                if (a.shape(i) != shape[i] || (shape[i] > 1 && a.stride(i) != strides[i])) same = false;
            if (same) return owner;
        }
    } else {
        auto* keep = new cv::Mat(m);
        owner = nb::steal(PyCapsule_New(keep, "nyro.mat", [](PyObject* c) {
            delete static_cast<cv::Mat*>(PyCapsule_GetPointer(c, "nyro.mat"));
        }));
    }
    nb::ndarray<nb::numpy> arr(m.data, shape.size(), shape.data(), owner, strides.data(), dtype_of(m.depth()));
    return nb::cast(arr);
}

bool is_ndarray(nb::handle o) {
    static PyObject* nd_type = nb::module_::import_("numpy").attr("ndarray").inc_ref().ptr();
    return PyObject_TypeCheck(o.ptr(), (PyTypeObject*)nd_type);
}

nb::object optional_mat_to_array(const std::optional<cv::Mat>& m) {
    if (!m) return nb::none();
    return mat_to_array(*m);
}

}  // namespace nyro::py
