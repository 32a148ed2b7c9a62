#include "nyro/inference/matchers.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>

#include "nyro/common/errors.hpp"

namespace nyro::inference {

StereoMatcher::~StereoMatcher() = default;

namespace {

std::string num(int64_t v) { return std::to_string(v); }

void check_pair(const cv::Mat& l, const cv::Mat& r) {
    if (l.empty() || r.empty()) throw ValueError("stereo matching needs two non-empty images");
    if (l.type() != CV_8UC1 || r.type() != CV_8UC1)
        throw ValueError("stereo matching needs 8-bit single-channel images");
    if (l.size() != r.size())
        throw ValueError("left and right images differ in size: " + num(l.cols) + "x" + num(l.rows) + " and " +
                         num(r.cols) + "x" + num(r.rows));
}

bool odd_in(int64_t v, int64_t lo, int64_t hi) { return v >= lo && v <= hi && v % 2 != 0; }

// The work area OpenCV 4.6's semi-global matcher allocates for one pair (its dominant terms:
// the per-pixel cost and aggregated-cost buffers, for every row in the full-image mode HH).
size_t sgbm_work_bytes(const SgbmParams& p, int64_t width, int64_t height) {
    const int64_t d = p.num_disparities;
    const int64_t width1 = std::max<int64_t>(width - sgbm_min_width_exclusive(p.min_disparity, d), 1);
    const int64_t cost_buf = width1 * d;
    const bool full = p.mode == cv::StereoSGBM::MODE_HH;
    const int64_t cs_buf = cost_buf * (full ? height : 1);
    const int64_t hsum_rows = (p.block_size / 2) * 2 + 2;
    const int64_t lr = (width1 + 2) * 8 * (d + 16) * 2;  // two rows of eight path directions
    const long double bytes = 2.0L * ((long double)cs_buf * 2 + (long double)cost_buf * (hsum_rows + 1) + lr) +
                              (long double)width * 64;
    return bytes >= (long double)SIZE_MAX ? SIZE_MAX : size_t(bytes);
}

// OpenCV cannot unwind a failed allocation of that area (its buffer clean-up asserts in a
// destructor and the process terminates): make sure the memory can be had first, and report
// its lack as an allocation failure (MemoryError in Python).
void reserve_sgbm_work_area(const SgbmParams& p, int64_t width, int64_t height) {
    const size_t need = sgbm_work_bytes(p, width, height);
    void* probe = need == SIZE_MAX ? nullptr : std::malloc(need);
    if (!probe) throw std::bad_alloc();
    std::free(probe);
}

class SgbmMatcher final : public StereoMatcher {
public:
    explicit SgbmMatcher(const SgbmParams& p) : p_(p) {
        // Every argument by name: the factory's positional order differs from
        // the order of the controls.
        m_ = cv::StereoSGBM::create(/*minDisparity=*/p.min_disparity, /*numDisparities=*/p.num_disparities,
                                    /*blockSize=*/p.block_size, /*P1=*/p.p1, /*P2=*/p.p2,
                                    /*disp12MaxDiff=*/p.disp12_max_diff, /*preFilterCap=*/p.pre_filter_cap,
                                    /*uniquenessRatio=*/p.uniqueness_ratio,
                                    /*speckleWindowSize=*/p.speckle_window_size,
                                    /*speckleRange=*/p.speckle_range, /*mode=*/p.mode);
    }
    cv::Mat compute(const cv::Mat& left, const cv::Mat& right) override {
        check_pair(left, right);
        check_sgbm(p_, left.cols, left.rows);
        std::lock_guard lk(mu_);  // the matcher keeps its work buffers
        reserve_sgbm_work_area(p_, left.cols, left.rows);
        cv::Mat disp;
        m_->compute(left, right, disp);
        return disp;
    }
    std::string algorithm() const override { return "StereoSGBM"; }
    std::vector<std::pair<std::string, int64_t>> params() const override {
        return {{"minDisparity", m_->getMinDisparity()},   {"numDisparities", m_->getNumDisparities()},
                {"blockSize", m_->getBlockSize()},         {"P1", m_->getP1()},
                {"P2", m_->getP2()},                       {"disp12MaxDiff", m_->getDisp12MaxDiff()},
                {"uniquenessRatio", m_->getUniquenessRatio()},
                {"speckleWindowSize", m_->getSpeckleWindowSize()},
                {"speckleRange", m_->getSpeckleRange()},   {"preFilterCap", m_->getPreFilterCap()},
                {"mode", m_->getMode()}};
    }

private:
    SgbmParams p_;
    cv::Ptr<cv::StereoSGBM> m_;
    std::mutex mu_;
};

class BmMatcher final : public StereoMatcher {
public:
    explicit BmMatcher(const BmParams& p) : p_(p) {
        m_ = cv::StereoBM::create(/*numDisparities=*/p.num_disparities, /*blockSize=*/p.block_size);
        m_->setMinDisparity(p.min_disparity);
        m_->setPreFilterType(p.pre_filter_type);
        m_->setPreFilterSize(p.pre_filter_size);
        m_->setPreFilterCap(p.pre_filter_cap);
        m_->setTextureThreshold(p.texture_threshold);
        m_->setUniquenessRatio(p.uniqueness_ratio);
        m_->setSpeckleWindowSize(p.speckle_window_size);
        m_->setSpeckleRange(p.speckle_range);
        m_->setDisp12MaxDiff(p.disp12_max_diff);
    }
    cv::Mat compute(const cv::Mat& left, const cv::Mat& right) override {
        check_pair(left, right);
        check_bm(p_, left.cols, left.rows);
        std::lock_guard lk(mu_);
        cv::Mat disp;
        m_->compute(left, right, disp);
        return disp;
    }
    std::string algorithm() const override { return "StereoBM"; }
    std::vector<std::pair<std::string, int64_t>> params() const override {
        return {{"numDisparities", m_->getNumDisparities()},
                {"blockSize", m_->getBlockSize()},
                {"minDisparity", m_->getMinDisparity()},
                {"preFilterType", m_->getPreFilterType()},
                {"preFilterSize", m_->getPreFilterSize()},
                {"preFilterCap", m_->getPreFilterCap()},
                {"textureThreshold", m_->getTextureThreshold()},
                {"uniquenessRatio", m_->getUniquenessRatio()},
                {"speckleWindowSize", m_->getSpeckleWindowSize()},
                {"speckleRange", m_->getSpeckleRange()},
                {"disp12MaxDiff", m_->getDisp12MaxDiff()}};
    }

private:
    BmParams p_;
    cv::Ptr<cv::StereoBM> m_;
    std::mutex mu_;
};

}  // namespace

int64_t sgbm_min_width_exclusive(int64_t min_disparity, int64_t num_disparities) {
    // The columns the matcher can search lie between max(maxD, 0) and
    // width + min(minD, 0), maxD = minD + numDisparities.
    return std::max<int64_t>(min_disparity + num_disparities, 0) - std::min<int64_t>(min_disparity, 0);
}

void check_sgbm(const SgbmParams& p, int64_t width, int64_t height) {
    if (p.num_disparities < 1) throw ValueError("num_disparities must be positive, got " + num(p.num_disparities));
    if (p.block_size < 1) throw ValueError("block_size must be positive, got " + num(p.block_size));
    // OpenCV wants an odd window; past 255 pixels its 16-bit window sums overflow, and the
    // three-way mode writes past its row buffers once the window nears two thousand rows.
    if (!odd_in(p.block_size, 1, 255))
        throw ValueError("block_size must be odd and within 1..255, got " + num(p.block_size));
    if (p.p1 < 0 || p.p2 < 0)
        throw ValueError("P1 and P2 must not be negative, got " + num(p.p1) + " and " + num(p.p2));
    if (p.mode < cv::StereoSGBM::MODE_SGBM || p.mode > cv::StereoSGBM::MODE_HH4)
        throw ValueError("mode must be one of 0 (SGBM), 1 (HH), 2 (SGBM_3WAY), 3 (HH4), got " + num(p.mode));
    // Not wider than the disparity range: no column to match, and OpenCV
    // 4.6's three-way mode terminates the process.
    int64_t need = sgbm_min_width_exclusive(p.min_disparity, p.num_disparities);
    if (width <= need)
        throw ValueError("min_disparity " + num(p.min_disparity) + " with num_disparities " +
                         num(p.num_disparities) + " needs an image wider than " + num(need) + " pixels; it is " +
                         num(width) + " wide");
    (void)height;
}

void check_bm(const BmParams& p, int64_t width, int64_t height) {
    if (p.pre_filter_type != cv::StereoBM::PREFILTER_NORMALIZED_RESPONSE &&
        p.pre_filter_type != cv::StereoBM::PREFILTER_XSOBEL)
        throw ValueError("pre_filter_type must be 0 (NORMALIZED_RESPONSE) or 1 (XSOBEL), got " +
                         num(p.pre_filter_type));
    if (!odd_in(p.pre_filter_size, 5, 255))
        throw ValueError("pre_filter_size must be odd and within 5..255, got " + num(p.pre_filter_size));
    if (p.pre_filter_cap < 1 || p.pre_filter_cap > 63)
        throw ValueError("pre_filter_cap must be within 1..63, got " + num(p.pre_filter_cap));
    if (!odd_in(p.block_size, 5, 255))
        throw ValueError("block_size must be odd and within 5..255, got " + num(p.block_size));
    if (p.block_size >= std::min(width, height))
        throw ValueError("block_size " + num(p.block_size) + " must be smaller than the image (" + num(width) +
                         "x" + num(height) + ")");
    if (p.num_disparities <= 0 || p.num_disparities % 16 != 0)
        throw ValueError("num_disparities must be a positive multiple of 16, got " + num(p.num_disparities));
    if (p.texture_threshold < 0)
        throw ValueError("texture_threshold must not be negative, got " + num(p.texture_threshold));
    if (p.uniqueness_ratio < 0)
        throw ValueError("uniqueness_ratio must not be negative, got " + num(p.uniqueness_ratio));
}

MatcherPtr make_sgbm_matcher(const SgbmParams& p, int64_t canvas_w, int64_t canvas_h) {
    check_sgbm(p, canvas_w, canvas_h);
    return std::make_shared<SgbmMatcher>(p);
}

MatcherPtr make_bm_matcher(const BmParams& p, int64_t canvas_w, int64_t canvas_h) {
    check_bm(p, canvas_w, canvas_h);
    return std::make_shared<BmMatcher>(p);
}

}  // namespace nyro::inference
