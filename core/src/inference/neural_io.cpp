/*
 * Converts images into network input blobs and network outputs back into 2D maps. On the way in,
 * canvases are checked, BlobBuffers lends out a reusable 4D buffer, and blob_from_image fills it
 * with mean-subtracted, scaled planes. On the way out, raw_tensor brings the accepted output forms
 * to one data-plus-shape pair, which the squeeze and plane helpers view as a map and the region
 * helpers crop to the layout. Many of these steps return views that share pixels with their input,
 * so a caller that writes to a result can change the source.
 */
#include "nyro/inference/neural_io.hpp"

#include <algorithm>

#include <opencv2/dnn.hpp>

#include "nyro/common/errors.hpp"
#include "nyro/inference/base.hpp"

namespace nyro::inference {

// The usual ImageNet statistics for 0 to 1 pixels, multiplied by 255 to suit 8-bit values: 0.485 x
// 255 = 123.675 and 0.229 x 255 = 58.395. They are in R, G, B order, so they fit a blob whose
// channels are in that order too.
const cv::Scalar kImagenetMean{123.675, 116.28, 103.53, 0.0};
const cv::Scalar kImagenetScale{1.0 / 58.395, 1.0 / 57.12, 1.0 / 57.375, 0.0};

BlobParams raw_rgb_blob_params() { return BlobParams{}; }

BlobParams imagenet_blob_params() {
    BlobParams p;
    p.scalefactor = kImagenetScale;
    p.mean = kImagenetMean;
    return p;
}

namespace {

// Used for error messages only. The channel count comes last, so an 8-bit colour image reads like
// "480 x 640 x 3 of OpenCV depth 0".
std::string describe(const cv::Mat& m) {
    if (m.empty()) return "an empty image";
    std::string dims;
    for (int i = 0; i < m.dims; ++i) dims += (i ? " x " : "") + std::to_string(m.size[i]);
    return dims + " x " + std::to_string(m.channels()) + " of OpenCV depth " + std::to_string(m.depth());
}

}  // namespace

void check_bgr_canvas(const cv::Mat& canvas, const char* which) {
    if (canvas.empty() || canvas.dims != 2 || canvas.depth() != CV_8U || canvas.channels() != 3)
        throw ValueError(std::string("the ") + which + " canvas must be an H x W x 3 8-bit BGR image; got " +
                         describe(canvas));
}

void check_stereo_canvases(const cv::Mat& canvas_l, const std::optional<cv::Mat>& canvas_r) {
    check_bgr_canvas(canvas_l, "left");
    // Tested before the optional is dereferenced below.
    if (!canvas_r) throw ValueError("a stereo model needs both canvases; the right canvas is missing");
    check_bgr_canvas(*canvas_r, "right");
    if (canvas_l.size() != canvas_r->size())
        throw ValueError("the left and right canvases differ in size: " + std::to_string(canvas_l.rows) + " x " +
                         std::to_string(canvas_l.cols) + " and " + std::to_string(canvas_r->rows) + " x " +
                         std::to_string(canvas_r->cols));
}

void blob_from_image(const cv::Mat& image, const BlobParams& p, cv::Mat& blob) {
    if (image.empty() || image.dims != 2 || image.depth() != CV_8U || (image.channels() != 3 && image.channels() != 1))
        throw ValueError("a blob is made from an 8-bit image of 1 or 3 channels; got " + describe(image));
    // Exactly one zero side is ambiguous and refused, while (0, 0) means "keep the image's own
    // size".
    if ((p.size.width == 0) != (p.size.height == 0) || p.size.width < 0 || p.size.height < 0)
        throw ValueError("blob size must be (0, 0) or both sides positive; got (" + std::to_string(p.size.width) +
                         ", " + std::to_string(p.size.height) + ")");
    const int channels = image.channels();
    bool uniform = true;
    for (int c = 1; c < channels; ++c)
        if (p.scalefactor[c] != p.scalefactor[0]) uniform = false;
    // OpenCV subtracts the mean before it scales. With unequal factors it is given 1.0, so it only
    // subtracts, and the loop below does the scaling: a red value of 255 becomes 131.325 here and
    // 131.325 / 58.395, about 2.25, after it.
    cv::dnn::blobFromImage(image, blob, uniform ? p.scalefactor[0] : 1.0, p.size, p.mean, p.swap_rb, false, p.ddepth);
    if (uniform) return;
    // The channel planes are in the blob's order, as the scale factors are.
    const int plane_h = blob.size[2], plane_w = blob.size[3];
    for (int c = 0; c < channels; ++c) {
        // A header over the blob's own memory. Since size and type stay the same, convertTo writes
        // in place and the blob itself changes.
        cv::Mat plane(plane_h, plane_w, blob.depth(), blob.ptr(0, c));
        plane.convertTo(plane, -1, p.scalefactor[c]);
    }
}

BlobBuffers::BlobBuffers(size_t inputs, size_t per_input) : per_input_(per_input), pool_(inputs) {}

// Hands out a buffer no one else holds. It looks for an idle one of the right shape, then reshapes
// any idle one, and only then allocates. The returned copy raises the reference count before the
// lock is released, so two callers cannot get the same buffer. Contents are left over from earlier
// use and must be overwritten.
cv::Mat BlobBuffers::acquire(size_t input, const int (&shape)[4], int type) {
    std::lock_guard lk(mu_);
    auto& slots = pool_.at(input);
    auto fits = [&](const cv::Mat& m) {
        if (m.dims != 4 || m.type() != type) return false;
        for (int i = 0; i < 4; ++i)
            if (m.size[i] != shape[i]) return false;
        return true;
    };
    // Held by the pool alone: no one reads it any more. Copies are made only
    // here, under the lock, so a count of 1 cannot grow behind our back.
    auto idle = [](const cv::Mat& m) { return m.u && __atomic_load_n(&m.u->refcount, __ATOMIC_ACQUIRE) == 1; };
    for (auto& m : slots)
        if (idle(m) && fits(m)) return m;
    // Reallocating an idle slot after a shape change keeps the pool from filling up with buffers
    // of an old size.
    for (auto& m : slots)
        if (idle(m)) {
            m.create(4, shape, type);
            return m;
        }
    cv::Mat fresh(4, shape, type);
    // Once the pool is full and all its slots are busy, the new buffer is not kept: it is freed
    // when the caller's last copy goes.
    if (slots.size() < per_input_) slots.push_back(fresh);
    return fresh;
}

cv::Mat BlobBuffers::make(size_t input, const cv::Mat& image, const BlobParams& p) {
    cv::Size s = p.size.area() > 0 ? p.size : image.size();
    // Shape and type must equal what blobFromImage will ask for, otherwise it would allocate its
    // own memory and the pooled buffer would go unused. A 640 wide, 480 high colour image with
    // size (0, 0) gives {1, 3, 480, 640}.
    const int shape[4] = {1, image.channels(), s.height, s.width};
    cv::Mat blob = acquire(input, shape, CV_MAKETYPE(p.ddepth, 1));
    blob_from_image(image, p, blob);
    return blob;
}

// --- raw outputs ---------------------------------------------------------------

namespace {

// Interleaved channels become a last axis: a 4 x 5 Mat of 3 channels has shape {4, 5, 3}, while a
// single channel adds none.
std::vector<int64_t> mat_shape(const cv::Mat& m) {
    std::vector<int64_t> s;
    for (int i = 0; i < m.dims; ++i) s.push_back(m.size[i]);
    if (m.channels() > 1) s.push_back(m.channels());
    return s;
}

}  // namespace

RawTensor raw_tensor(const std::any& raw_output, const char* who) {
    // The pointer form of any_cast gives null for another type instead of throwing, so the forms
    // can be tried in turn. The Mat is shared, not copied.
    if (auto m = std::any_cast<cv::Mat>(&raw_output); m && m->dims >= 2) return {*m, mat_shape(*m)};
    if (auto a = std::any_cast<LowRankArray>(&raw_output)) return {a->data, a->shape};
    if (auto v = std::any_cast<std::vector<cv::Mat>>(&raw_output); v && !v->empty()) {
        // As an array, a list of arrays of one shape is the arrays stacked along a new first axis.
        const std::vector<int64_t> item = mat_shape(v->front());
        bool same_type = true;
        for (const auto& m : *v) {
            if (mat_shape(m) != item)
                throw RuntimeError(std::string(who) + ": the raw output is a list of arrays of different shapes");
            same_type = same_type && m.type() == v->front().type();
        }
        RawTensor t;
        t.shape = item;
        // Two arrays of shape {1, 3, 4} give the shape {2, 1, 3, 4}, while the data below is a
        // plain 2 x 12 Mat. Only the shape carries the real axes, so consumers go through
        // reshaped.
        t.shape.insert(t.shape.begin(), int64_t(v->size()));
        if (v->size() == 1) {
            t.data = v->front();  // no copy
            return t;
        }
        // One row of elements per array, channels as elements; float64 holds any mix of types exactly.
        const int depth = same_type ? v->front().depth() : CV_64F;
        const size_t per = v->front().total() * size_t(v->front().channels());
        t.data.create(int(v->size()), int(per), depth);
        for (size_t i = 0; i < v->size(); ++i) {
            cv::Mat src = (*v)[i].isContinuous() ? (*v)[i] : (*v)[i].clone();
            cv::Mat row = t.data.row(int(i));
            // The item is viewed as one flat row, which needs continuous memory, hence the clone
            // above. The target row already has the right size and type, so convertTo fills t.data
            // rather than a new Mat.
            cv::Mat(1, int(per), src.depth(), src.data).convertTo(row, depth);
        }
        return t;
    }
    throw RuntimeError(std::string(who) + ": the raw output is not a numeric array");
}

std::string shape_text(const std::vector<int64_t>& shape) {
    std::string s = "(";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
    // A single axis is written with a trailing comma, as Python writes a tuple: {5} gives "(5,)".
    if (shape.size() == 1) s += ",";
    return s + ")";
}

// Every axis of length 1 goes, including a real image side: {1, 1, 1, 640} becomes {640}, which
// squeezed_map then rejects.
std::vector<int64_t> squeeze_shape(const std::vector<int64_t>& shape) {
    std::vector<int64_t> out;
    for (int64_t d : shape)
        if (d != 1) out.push_back(d);
    return out;
}

// The product of shape must equal the number of elements, or OpenCV throws. The result shares
// memory with the tensor unless that is not continuous.
cv::Mat reshaped(const RawTensor& t, const std::vector<int64_t>& shape) {
    if (shape.size() < 2) throw RuntimeError("a Mat has at least two dimensions");
    std::vector<int> sizes(shape.begin(), shape.end());
    cv::Mat src = t.data.isContinuous() ? t.data : t.data.clone();
    return src.reshape(1, int(sizes.size()), sizes.data());
}

std::optional<cv::Mat> squeezed_map(const RawTensor& t) {
    auto s = squeeze_shape(t.shape);
    if (s.size() != 2) return std::nullopt;
    return reshaped(t, s);
}

// Takes the given channel of the first batch entry. The tensor must have four axes, since four
// ranges are applied to it.
cv::Mat nchw_plane(const RawTensor& t, int channel) {
    cv::Mat all = reshaped(t, t.shape);
    std::vector<cv::Range> r = {cv::Range(0, 1), cv::Range(channel, channel + 1), cv::Range::all(), cv::Range::all()};
    cv::Mat sub = all(r);  // leading unit dimensions: one continuous block
    const int hw[2] = {sub.size[2], sub.size[3]};
    return sub.reshape(1, 2, hw);
}

cv::Mat as_float32(const cv::Mat& m) {
    // No copy for a map that is already float32, so the result may alias the input.
    if (m.depth() == CV_32F) return m;
    cv::Mat out;
    m.convertTo(out, CV_32F);
    return out;
}

std::pair<int, int> region_extent(const cv::Mat& map, const CanvasLayout& layout) {
    auto extent = [](int64_t start, int64_t length, int64_t size) {
        // Both ends are clamped to the map, the second never below the first, so the extent cannot
        // be negative. A start of 80 and length of 400 on 450 rows gives 450 - 80 = 370. Working
        // in 64 bits keeps the sum from overflowing int.
        int64_t a = std::clamp<int64_t>(start, 0, size);
        int64_t b = std::clamp<int64_t>(start + length, a, size);
        return int(b - a);
    };
    return {extent(layout.pad_y, layout.valid_h, map.rows), extent(layout.pad_x, layout.valid_w, map.cols)};
}

cv::Mat empty_region(const cv::Mat& map, const CanvasLayout& layout) {
    auto [rows, cols] = region_extent(map, layout);
    return cv::Mat(rows, cols, CV_32F);
}

cv::Mat contiguous_region(const cv::Mat& map, const CanvasLayout& layout) {
    cv::Mat region = valid_region(map, layout);
    if (region.empty()) return empty_region(map, layout);  // a Mat of no pixels forgets its extent
    return region.isContinuous() ? region : region.clone();
}

}  // namespace nyro::inference
