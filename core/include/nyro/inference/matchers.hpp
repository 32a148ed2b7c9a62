// Classical stereo matchers behind ClassicStereoInferenceBase: a small
// interface (left and right 8-bit single-channel images in, 16x fixed-point
// disparity out) with the two OpenCV matchers behind it.
//
// OpenCV 4.6 terminates the process from inside the semi-global matcher's
// three-way mode when the image is not wider than the disparity range needs,
// and rejects some block-matcher settings only when it computes. The
// factories and the compute paths check these limits first and throw
// nyro::ValueError instead.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

namespace nyro::inference {

class StereoMatcher {
public:
    virtual ~StereoMatcher();
    // CV_16S disparity times 16 of `left` against `right` (both CV_8UC1, same size).
    virtual cv::Mat compute(const cv::Mat& left, const cv::Mat& right) = 0;
    // Name of the algorithm ("StereoSGBM", "StereoBM", ...).
    virtual std::string algorithm() const = 0;
    // The parameters the matcher holds, read back from it, in a fixed order.
    virtual std::vector<std::pair<std::string, int64_t>> params() const = 0;
};
using MatcherPtr = std::shared_ptr<StereoMatcher>;

struct SgbmParams {
    int min_disparity = 0;
    int num_disparities = 16;
    int block_size = 3;
    int p1 = 0;
    int p2 = 0;
    int disp12_max_diff = 0;
    int uniqueness_ratio = 0;
    int speckle_window_size = 0;
    int speckle_range = 0;
    int pre_filter_cap = 0;
    int mode = cv::StereoSGBM::MODE_SGBM;
};

struct BmParams {
    int num_disparities = 0;
    int block_size = 21;
    int min_disparity = 0;
    int pre_filter_type = cv::StereoBM::PREFILTER_XSOBEL;
    int pre_filter_size = 9;
    int pre_filter_cap = 31;
    int texture_threshold = 10;
    int uniqueness_ratio = 15;
    int speckle_window_size = 0;
    int speckle_range = 0;
    int disp12_max_diff = -1;
};

// The narrowest image (in pixels) that a disparity range leaves no column to
// match in: images must be wider than this.
int64_t sgbm_min_width_exclusive(int64_t min_disparity, int64_t num_disparities);

// Throw nyro::ValueError when the matcher cannot compute on a width x height image.
void check_sgbm(const SgbmParams& p, int64_t width, int64_t height);
void check_bm(const BmParams& p, int64_t width, int64_t height);

// New matchers; each checks its parameters against the canvas it is meant for.
MatcherPtr make_sgbm_matcher(const SgbmParams& p, int64_t canvas_w, int64_t canvas_h);
MatcherPtr make_bm_matcher(const BmParams& p, int64_t canvas_w, int64_t canvas_h);

}  // namespace nyro::inference
