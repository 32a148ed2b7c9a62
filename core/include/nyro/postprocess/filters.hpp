// The built-in filters and the default chain.
//
// Every built-in filter is off by default and, while off, returns its input
// unchanged. While on it returns a new map and leaves its input untouched.
// Maps are single-channel float32 or float64; another kind of map is a
// TypeError while the filter is on.
#pragma once
#include <mutex>
#include <optional>

#include "nyro/postprocess/filter.hpp"

namespace nyro {

// Removes speckles from a disparity map: 4-connected regions of valid
// disparities (greater than 0.1 canvas pixels) whose neighbours differ by at
// most `max_diff` pixels, with at most `max_speckle_size` pixels, become 0.0.
// Every other element keeps its value.
class SpeckleFilter : public Filter {
public:
    static constexpr const char* kSlug = "speckle";
    static constexpr const char* kLabel = "Speckle removal";
    SpeckleFilter();
    std::string slug() const override { return kSlug; }
    std::string label() const override { return kLabel; }
    std::string operates_on() const override { return kStageDisparity; }
    cv::Mat apply(const cv::Mat& x) override;
    static const controls::Table& own_controls();
};

// Keeps depths within [min_depth_m, max_depth_m]; every other element (also
// NaN and infinities) becomes 0.0, the "no depth" value.
class DepthRangeFilter : public Filter {
public:
    static constexpr const char* kSlug = "depth_range";
    static constexpr const char* kLabel = "Depth range";
    DepthRangeFilter();
    std::string slug() const override { return kSlug; }
    std::string label() const override { return kLabel; }
    std::string operates_on() const override { return kStageDepth; }
    cv::Mat apply(const cv::Mat& x) override;
    static const controls::Table& own_controls();
};

// Exponential smoothing of depth over time: a valid depth (finite, above 0)
// is blended with the previous output, out = alpha * new + (1 - alpha) * old,
// when both are valid and differ by at most `max_step_m`; a larger change (an
// edge that moved) or a pixel without history takes the new value as it is;
// an invalid new depth passes through unchanged and clears that pixel's
// history. A map of another size or type restarts the history; `reset` and
// running disabled forget it.
class TemporalFilter : public Filter {
public:
    static constexpr const char* kSlug = "temporal";
    static constexpr const char* kLabel = "Temporal smoothing";
    TemporalFilter();
    std::string slug() const override { return kSlug; }
    std::string label() const override { return kLabel; }
    std::string operates_on() const override { return kStageDepth; }
    void reset() override;
    cv::Mat apply(const cv::Mat& x) override;
    static const controls::Table& own_controls();

    bool has_history() const;

private:
    mutable std::mutex mu_;
    cv::Mat history_;  // the previous output, invalid pixels 0
};

// A new chain of new filter objects, in chain order: speckle removal on the
// disparity, then the depth range and the temporal smoothing on the depth.
std::vector<FilterPtr> default_filter_chain();

}  // namespace nyro
