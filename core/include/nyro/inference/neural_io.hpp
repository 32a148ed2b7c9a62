// What the neural models share on both sides of their network: the input blobs
// made from the BGR canvases, and the checks and conversions that turn a raw
// network output into a float32 map of the canvas's valid region.
#pragma once
#include <any>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "nyro/calibration/canvas_layout.hpp"

namespace nyro::inference {

// --- input blobs -------------------------------------------------------------

// A blob recipe, as far as the models use OpenCV's Image2BlobParams:
// blob channel c = (pixel of channel c - mean[c]) * scalefactor[c], with mean
// and scale given in the blob's channel order (RGB when swap_rb is on).
struct BlobParams {
    cv::Scalar scalefactor{1.0, 1.0, 1.0, 0.0};
    cv::Size size{0, 0};  // (width, height) to resize to (bilinear); (0, 0) keeps the image's size
    cv::Scalar mean{0.0, 0.0, 0.0, 0.0};
    bool swap_rb = true;
    int ddepth = CV_32F;

    bool operator==(const BlobParams& o) const {
        return scalefactor == o.scalefactor && size == o.size && mean == o.mean && swap_rb == o.swap_rb &&
               ddepth == o.ddepth;
    }
};

// RGB, values 0 to 255, no resize.
BlobParams raw_rgb_blob_params();
// RGB normalised with the ImageNet channel means and standard deviations.
BlobParams imagenet_blob_params();
// ImageNet means and reciprocal standard deviations on the 0..255 scale (R, G, B, 0).
extern const cv::Scalar kImagenetMean;
extern const cv::Scalar kImagenetScale;

// The 1 x C x H x W float32 blob of an 8-bit image by `params`, written into
// `blob` (whose buffer is kept when it already has that shape). OpenCV 4.6's
// blobFromImage does the resize, the colour swap, the mean and the layout; a
// scale that differs between channels is applied to the channel planes after.
void blob_from_image(const cv::Mat& image, const BlobParams& params, cv::Mat& blob);

// A blob recipe that one thread may replace (a re-run set-up hook) while others read it.
class SharedBlobParams {
public:
    BlobParams get() const {
        std::lock_guard lk(mu_);
        return p_;
    }
    void set(const BlobParams& p) {
        std::lock_guard lk(mu_);
        p_ = p;
    }

private:
    mutable std::mutex mu_;
    BlobParams p_;
};

// Checks that `canvas` is an H x W x 3 8-bit image; `which` names it in the error.
void check_bgr_canvas(const cv::Mat& canvas, const char* which);
// Both canvases of a stereo pair: present, H x W x 3 8-bit, of one size.
void check_stereo_canvases(const cv::Mat& canvas_l, const std::optional<cv::Mat>& canvas_r);

// Blob buffers reused from frame to frame, a few for each network input. A
// buffer is handed out again only once nothing else holds it (the engine may
// still read the blobs of a frame in flight); when every buffer of an input is
// busy, a new blob is allocated. Thread-safe.
class BlobBuffers {
public:
    explicit BlobBuffers(size_t inputs, size_t per_input = 4);
    // The blob of `image` by `params` for network input `input`.
    cv::Mat make(size_t input, const cv::Mat& image, const BlobParams& params);

private:
    cv::Mat acquire(size_t input, const int (&shape)[4], int type);

    std::mutex mu_;
    size_t per_input_;
    std::vector<std::vector<cv::Mat>> pool_;
};

// --- raw outputs -----------------------------------------------------------------

// An array of a rank a Mat cannot hold (0 or 1 dimensions): its elements as
// one row in `data`, its shape in `shape`.
struct LowRankArray {
    cv::Mat data;
    std::vector<int64_t> shape;
};

// A raw output as an n-dimensional array: the data, and the shape it has as an
// array (a multi-channel Mat counts its channels as the last dimension; a list
// of arrays of one shape is them stacked along a new leading dimension, which
// copies nothing for a list of one).
struct RawTensor {
    cv::Mat data;
    std::vector<int64_t> shape;
};

// RuntimeError naming `who` when the raw output holds no numeric array.
RawTensor raw_tensor(const std::any& raw_output, const char* who);

// A shape as its tuple text: "(1, 2, 240, 320)", "(5,)", "()".
std::string shape_text(const std::vector<int64_t>& shape);
// The shape without its dimensions of length 1.
std::vector<int64_t> squeeze_shape(const std::vector<int64_t>& shape);

// The data of `t` as a single-channel Mat of `shape` (at least two dimensions,
// the same number of elements); no copy when the data is continuous.
cv::Mat reshaped(const RawTensor& t, const std::vector<int64_t>& shape);
// The 2-D map of `t` once every dimension of length 1 is dropped (no copy
// when the data is continuous); nullopt when that leaves other than two.
std::optional<cv::Mat> squeezed_map(const RawTensor& t);
// Plane [0, channel] of a (1, C, H, W) tensor as an H x W Mat (no copy).
cv::Mat nchw_plane(const RawTensor& t, int channel);

// (rows, columns) of the layout's valid region of a 2-D map once cut at the
// map's edges (an empty region keeps the extent it has along the other axis).
std::pair<int, int> region_extent(const cv::Mat& map, const CanvasLayout& layout);
// An empty float32 map of the valid region's extent, for a region that holds nothing.
cv::Mat empty_region(const cv::Mat& map, const CanvasLayout& layout);
// `m` as float32: `m` itself when it already is.
cv::Mat as_float32(const cv::Mat& m);
// The layout's valid region of a 2-D map, cut at the map's edges, as one
// continuous block: a view when the region already is one, else a copy.
cv::Mat contiguous_region(const cv::Mat& map, const CanvasLayout& layout);

}  // namespace nyro::inference
