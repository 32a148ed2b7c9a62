/*
 * Runs OpenCV's semi-global stereo matcher with settings taken from a table of user controls.
 * rebuild_matcher reads the current control values through matcher_params, builds a matcher for
 * the canvas size and hands it to the base class. The ordinary constructor does this at once,
 * while the DeferMatcher one leaves the object without a matcher from this class, so
 * rebuild_matcher has to run before matching.
 */
#include "nyro/inference/semiglobal.hpp"

#include <climits>
#include <string>

#include "nyro/common/errors.hpp"

namespace nyro::inference {

using controls::int_number_control;

SemiglobalInference::SemiglobalInference(CanvasSize canvas_size, DeferMatcher)
    : ClassicStereoInferenceBase(canvas_size, kLabel, "Semiglobal", controls_table()) {}

SemiglobalInference::SemiglobalInference(CanvasSize canvas_size) : SemiglobalInference(canvas_size, DeferMatcher{}) {
    // Named with its class because a virtual call in a constructor would not reach a derived
    // override anyway. A derived class with its own matcher can use the DeferMatcher constructor
    // and build later.
    SemiglobalInference::rebuild_matcher();
}

// Zero or less means automatic, growing with the block area: block size 5 gives 8 x 25 = 200 and
// 32 x 25 = 800. The matcher needs P2 above P1, so P1 = 900 with an automatic P2 of 800 yields
// 901.
std::pair<int64_t, int64_t> SemiglobalInference::penalties(int64_t block_size, int64_t p1, int64_t p2) {
    int64_t a = p1 > 0 ? p1 : 8 * block_size * block_size;
    int64_t b = p2 > 0 ? p2 : 32 * block_size * block_size;
    if (b <= a) b = a + 1;
    return {a, b};
}

SgbmParams SemiglobalInference::matcher_params() const {
    SgbmParams p;
    p.block_size = int_control("block_size");
    // Computed in 64 bits so the range test below sees the true values. Within the control limits
    // the largest automatic P2 is 32 x 21 x 21 = 14112, far below INT_MAX.
    auto [p1, p2] = penalties(p.block_size, int_control("P1"), int_control("P2"));
    // OpenCV takes the penalties as int: larger ones would wrap to negative costs.
    if (p1 > INT_MAX || p2 > INT_MAX)
        throw ValueError("P1 " + std::to_string(p1) + " and P2 " + std::to_string(p2) + " must be below " +
                         std::to_string(INT_MAX));
    p.p1 = int(p1);
    p.p2 = int(p2);
    p.min_disparity = int_control("min_disparity");
    p.num_disparities = int_control("num_disparities");
    p.disp12_max_diff = int_control("disp12_max_diff");
    p.uniqueness_ratio = int_control("uniqueness_ratio");
    p.speckle_window_size = int_control("speckle_window_size");
    p.speckle_range = int_control("speckle_range");
    p.pre_filter_cap = int_control("pre_filter_cap");
    p.mode = int_control("mode");  // the integer mode, whatever form the value is held in
    return p;
}

void SemiglobalInference::rebuild_matcher() {
    // Stored only once it is made: a refused configuration keeps the previous matcher.
    set_matcher(make_sgbm_matcher(matcher_params(), canvas_w(), canvas_h()));
}

const std::vector<std::pair<double, std::string>>& SemiglobalInference::modes() {
    // Values are doubles to fit the choice control; matcher_params reads the chosen one back as an
    // integer.
    static const std::vector<std::pair<double, std::string>> m = {
        {double(cv::StereoSGBM::MODE_SGBM), "SGBM"},
        {double(cv::StereoSGBM::MODE_HH), "HH"},
        {double(cv::StereoSGBM::MODE_SGBM_3WAY), "SGBM_3WAY"},
        {double(cv::StereoSGBM::MODE_HH4), "HH4"},
    };
    return m;
}

const controls::Table& SemiglobalInference::controls_table() {
    // Built once, on first use, and shared by all instances. The steps matter: OpenCV wants a
    // disparity count divisible by 16, so that control moves from 16 in steps of 16, and block
    // sizes start at 3 and move by 2 to stay odd.
    static const controls::Table t = {
        int_number_control("min_disparity", 0, "Min disparity", -128, 128, 1, "px"),
        int_number_control("num_disparities", 128, "Num disparities", 16, 512, 16, "px"),
        int_number_control("block_size", 5, "Block size", 3, 21, 2, "px"),
        int_number_control("P1", 0, "P1 (smoothness, 0 = auto)", 0, 4096, 1),
        int_number_control("P2", 0, "P2 (smoothness, 0 = auto)", 0, 16384, 1),
        int_number_control("disp12_max_diff", 1, "Disp12 max diff (-1 = off)", -1, 32, 1),
        int_number_control("uniqueness_ratio", 10, "Uniqueness ratio", 0, 50, 1, "%"),
        int_number_control("speckle_window_size", 100, "Speckle window size", 0, 400, 1),
        int_number_control("speckle_range", 2, "Speckle range", 0, 32, 1),
        int_number_control("pre_filter_cap", 63, "Pre-filter cap", 0, 63, 1),
        choice_control("mode", cv::StereoSGBM::MODE_SGBM_3WAY, "Algorithm mode", modes()),
    };
    return t;
}

std::vector<VariantInfo> SemiglobalInference::variants() {
    // Only the first row is shown in the wizard. Its size yields the slug "256x512" and a label
    // ending in "(fast)".
    return size_variants({
        {{256, 512}, "fast", 4, 1, true, "Classical CPU stereo. Lower accuracy but no model download, runs anywhere."},
        {{360, 640}, "balanced", 3, 2, false, "Classical Semiglobal at higher resolution."},
        {{480, 720}, "detailed", 2, 2, false, "Classical Semiglobal at the highest supported resolution."},
    }, cpu_stereo_meta("KITTI D1-all ~7-12 % (community estimate)", {"classical", "cpu", "no-download", "weight:light"}));
}

}  // namespace nyro::inference
