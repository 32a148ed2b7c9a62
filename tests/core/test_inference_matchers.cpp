#include <gtest/gtest.h>

#include <map>

#include <opencv2/imgproc.hpp>

#include "nyro/common/errors.hpp"
#include "nyro/inference/semiglobal.hpp"
#include "nyro/inference/window_match.hpp"

using namespace nyro;
using namespace nyro::inference;

namespace {

std::map<std::string, int64_t> params_of(const ClassicStereoInferenceBase& inf) {
    std::map<std::string, int64_t> out;
    for (const auto& [k, v] : inf.matcher()->params()) out[k] = v;
    return out;
}

// A textured pair whose right image is the left one moved `shift` pixels left.
std::pair<cv::Mat, cv::Mat> shifted_pair(int h, int w, int shift) {
    cv::Mat small(h / 2 + 1, (w + shift) / 2 + 1, CV_8UC1);
    cv::RNG rng(7);
    rng.fill(small, cv::RNG::UNIFORM, 0, 256);
    cv::Mat tex;
    cv::resize(small, tex, cv::Size(small.cols * 2, small.rows * 2), 0, 0, cv::INTER_NEAREST);
    return {tex(cv::Rect(0, 0, w, h)).clone(), tex(cv::Rect(shift, 0, w, h)).clone()};
}

}  // namespace

TEST(Semiglobal, AutomaticPenalties) {
    struct Case { int64_t bs, p1, p2, want1, want2; };
    for (const Case& c : {Case{5, 0, 0, 200, 800}, Case{3, 0, 0, 72, 288}, Case{21, 0, 0, 8 * 441, 32 * 441},
                          Case{5, 4096, 0, 4096, 4097}, Case{5, 300, 300, 300, 301}, Case{5, 0, 100, 200, 201},
                          Case{5, 1, 0, 1, 800}}) {
        auto [a, b] = SemiglobalInference::penalties(c.bs, c.p1, c.p2);
        EXPECT_EQ(a, c.want1) << c.bs << " " << c.p1 << " " << c.p2;
        EXPECT_EQ(b, c.want2) << c.bs << " " << c.p1 << " " << c.p2;
    }
}

TEST(Semiglobal, EveryControlReachesItsNamedMatcherParameter) {
    SemiglobalInference inf({256, 512});
    // Distinct values, so a parameter passed in the factory's positional slot
    // of another one shows.
    inf.control_set("disp12_max_diff", int64_t(3));
    inf.control_set("uniqueness_ratio", int64_t(11));
    inf.control_set("speckle_window_size", int64_t(50));
    inf.control_set("speckle_range", int64_t(4));
    inf.control_set("pre_filter_cap", int64_t(31));
    inf.control_set("min_disparity", int64_t(-2));
    auto p = params_of(inf);
    EXPECT_EQ(p["minDisparity"], -2);
    EXPECT_EQ(p["numDisparities"], 128);
    EXPECT_EQ(p["blockSize"], 5);
    EXPECT_EQ(p["P1"], 200);
    EXPECT_EQ(p["P2"], 800);
    EXPECT_EQ(p["disp12MaxDiff"], 3);
    EXPECT_EQ(p["uniquenessRatio"], 11);
    EXPECT_EQ(p["speckleWindowSize"], 50);
    EXPECT_EQ(p["speckleRange"], 4);
    EXPECT_EQ(p["preFilterCap"], 31);
    EXPECT_EQ(p["mode"], cv::StereoSGBM::MODE_SGBM_3WAY);
}

TEST(Semiglobal, RangeNotNarrowerThanTheCanvasIsRefusedAndChangesNothing) {
    SemiglobalInference inf({64, 200});
    auto before = inf.matcher();
    // 200 columns: 0 + 128 leaves columns to match; 0 + 208 and 72 + 128 do not.
    EXPECT_THROW(inf.control_set("num_disparities", int64_t(208)), ValueError);
    EXPECT_EQ(std::get<int64_t>(inf.control_get("num_disparities")), 128);
    EXPECT_EQ(inf.matcher(), before);
    EXPECT_THROW(inf.control_set("min_disparity", int64_t(72)), ValueError);  // 72 + 128 = 200
    EXPECT_EQ(std::get<int64_t>(inf.control_get("min_disparity")), 0);
    inf.control_set("min_disparity", int64_t(71));  // 199 < 200: accepted
    EXPECT_NE(inf.matcher(), before);
}

TEST(Semiglobal, MinWidthMatchesTheColumnsTheMatcherSearches) {
    // Images one column wider than the bound compute; the bound itself is refused.
    for (auto [mn, nd] : {std::pair{0, 16}, {-128, 16}, {-50, 96}, {-128, 512}, {100, 32}, {-16, 16}}) {
        int64_t need = sgbm_min_width_exclusive(mn, nd);
        SgbmParams p{mn, nd, 3, 72, 288, 1, 10, 0, 0, 63, cv::StereoSGBM::MODE_SGBM_3WAY};
        EXPECT_THROW(make_sgbm_matcher(p, need, 8), ValueError) << mn << " " << nd;
        auto m = make_sgbm_matcher(p, need + 1, 8);
        cv::Mat l(8, int(need + 1), CV_8UC1), r(8, int(need + 1), CV_8UC1);
        cv::randu(l, 0, 255);
        cv::randu(r, 0, 255);
        EXPECT_EQ(m->compute(l, r).cols, need + 1);
        // A narrower image than the matcher was made for is refused, not computed.
        cv::Mat nl = l.colRange(0, int(need)).clone(), nr = r.colRange(0, int(need)).clone();
        EXPECT_THROW(m->compute(nl, nr), ValueError);
    }
}

TEST(Classic, SubmitComputesTheShiftAndPostprocessCropsTheValidRegion) {
    SemiglobalInference inf({128, 256});
    inf.control_set("num_disparities", int64_t(32));
    auto [l, r] = shifted_pair(128, 256, 9);
    cv::Mat lc, rc;
    cv::cvtColor(l, lc, cv::COLOR_GRAY2BGR);
    cv::cvtColor(r, rc, cv::COLOR_GRAY2BGR);
    FuturePtr f = inf.submit(lc, rc);
    ASSERT_TRUE(f->done());
    cv::Mat raw = std::any_cast<cv::Mat>(f->result());
    ASSERT_EQ(raw.type(), CV_16SC1);
    CanvasLayout layout{1.0, 200, 100, 40, 10, 100, 200};
    cv::Mat disp = inf.postprocess(raw, layout);
    ASSERT_EQ(disp.type(), CV_32FC1);
    ASSERT_EQ(disp.rows, 100);
    ASSERT_EQ(disp.cols, 200);
    EXPECT_TRUE(disp.isContinuous());
    EXPECT_FLOAT_EQ(disp.at<float>(0, 0), raw.at<int16_t>(10, 40) / 16.0f);
    int good = 0, total = 0;
    for (int y = 4; y < 96; ++y)
        for (int x = 10; x < 190; ++x, ++total) good += std::abs(disp.at<float>(y, x) - 9.0f) < 0.5f;
    EXPECT_GT(good, total * 95 / 100);
}

TEST(Classic, ComputeErrorsComeBackInTheFuture) {
    SemiglobalInference inf({128, 256});
    cv::Mat l(128, 256, CV_8UC3, cv::Scalar::all(1));
    FuturePtr f = inf.submit(l, std::nullopt);
    ASSERT_TRUE(f->done());
    EXPECT_THROW(f->result(), ValueError);
    cv::Mat narrow(128, 100, CV_8UC3, cv::Scalar::all(1));  // narrower than the disparity range
    EXPECT_THROW(inf.submit(narrow, narrow)->result(), ValueError);
}

TEST(WindowMatch, DefaultsReachTheMatcher) {
    WindowMatchInference inf({256, 512});
    auto p = params_of(inf);
    EXPECT_EQ(p["numDisparities"], 96);
    EXPECT_EQ(p["blockSize"], 9);
    EXPECT_EQ(p["minDisparity"], 0);
    EXPECT_EQ(p["preFilterType"], cv::StereoBM::PREFILTER_XSOBEL);
    EXPECT_EQ(p["preFilterSize"], 9);
    EXPECT_EQ(p["preFilterCap"], 31);
    EXPECT_EQ(p["textureThreshold"], 10);
    EXPECT_EQ(p["uniquenessRatio"], 15);
    EXPECT_EQ(p["speckleWindowSize"], 100);
    EXPECT_EQ(p["speckleRange"], 2);
    EXPECT_EQ(p["disp12MaxDiff"], -1);
}

TEST(WindowMatch, SettingsOpenCvRejectsAreRefusedAtTheControl) {
    WindowMatchInference inf({40, 512});
    auto before = inf.matcher();
    for (auto [name, value] : {std::pair{"block_size", 8}, {"block_size", 41}, {"pre_filter_size", 6},
                               {"num_disparities", 40}}) {
        EXPECT_THROW(inf.control_set(name, int64_t(value)), ValueError) << name << " " << value;
        EXPECT_EQ(inf.matcher(), before);
    }
    EXPECT_EQ(std::get<int64_t>(inf.control_get("block_size")), 9);
    EXPECT_EQ(std::get<int64_t>(inf.control_get("pre_filter_size")), 9);
    EXPECT_EQ(std::get<int64_t>(inf.control_get("num_disparities")), 96);
    inf.control_set("block_size", int64_t(39));
    EXPECT_EQ(params_of(inf)["blockSize"], 39);
}
