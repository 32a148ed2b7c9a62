// Filters of the post-processing chain.
//
// A filter is a control owner that works on one stage of a frame's maps: the
// disparity (canvas pixels), the depth (metres) or the point cloud. Its class
// constants (slug, label, stage) identify it; its `enabled` control says
// whether `apply` changes anything. The post-processor calls `apply` on every
// filter of a stage whatever `enabled` says, so a disabled filter returns its
// input unchanged (the very Mat). `reset` forgets what a filter carries from
// earlier frames. `control_set`, `reset` and `apply` run on the pipeline's
// worker thread; the constants and controls are also read from other threads.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "nyro/controls/controls.hpp"

namespace nyro {

// Stage names a filter may work on.
inline constexpr const char* kStageDisparity = "disparity";
inline constexpr const char* kStageDepth = "depth";
inline constexpr const char* kStagePointCloud = "point_cloud";

class Filter : public controls::ControlOwner {
public:
    Filter();
    ~Filter() override;

    // Class constants; the base declares none (empty texts), so a bare Filter
    // belongs to no stage and is never applied.
    virtual std::string slug() const;
    virtual std::string label() const;
    virtual std::string operates_on() const;

    // Forgets history carried from earlier frames. The base has none.
    virtual void reset();
    // Returns the filtered map; the base returns its input.
    virtual cv::Mat apply(const cv::Mat& x);

    // Current value of the `enabled` control.
    bool enabled() const;

    // The base table: the `enabled` control (off by default).
    static std::shared_ptr<const controls::Table> base_table();

protected:
    // The base table followed by a subclass's own controls.
    static std::shared_ptr<const controls::Table> extend_table(const controls::Table& own);
};

using FilterPtr = std::shared_ptr<Filter>;

}  // namespace nyro
