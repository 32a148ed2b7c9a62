// Turns one completed inference result into one FramePacket.
//
// The post-processor lets the inference crop its raw output to a map of the
// canvas's valid region (disparity in canvas pixels, or depth in metres for a
// model that outputs depth), runs the filter chain, converts disparity to
// depth and depth to a point cloud through the calibration in force when a
// stream gate needs them, and assembles the packet with the streams whose
// gates are on. It copies no map: maps pass by reference from step to step
// and into the packet. It catches nothing: every error of the calibration,
// the inference, a filter or a gate lookup reaches the caller.
//
// It talks to its collaborators through the small interfaces below, so that
// any calibration, inference, gate map or filter (native or not) can serve.
// One post-processor belongs to one pipeline and runs on its worker thread.
#pragma once
#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "nyro/calibration/canvas_layout.hpp"
#include "nyro/postprocess/filter.hpp"
#include "nyro/types/records.hpp"

namespace nyro {

// A canvas layout as a calibration hands it over: its values when the core
// knows them, and the host-language object it came from (when there is one),
// so that an inference written in that language receives that very object.
struct CanvasLayoutRef {
    std::optional<CanvasLayout> layout;
    std::any host;
    // The values; TypeError when only a host object is known.
    const CanvasLayout& get() const;
};

// The calibration in force, as far as the post-processor uses it.
class CalibrationView {
public:
    virtual ~CalibrationView();
    // Empty while the canvas remap is not computed (or was invalidated).
    virtual std::optional<CanvasLayoutRef> canvas_layout() = 0;
    // Each conversion returns a newly allocated map.
    virtual cv::Mat disparity_to_depth(const cv::Mat& disparity_canvas_px) = 0;
    virtual cv::Mat depth_to_point_cloud(const cv::Mat& depth_m) = 0;
};
using CalibrationPtr = std::shared_ptr<CalibrationView>;
// Returns the calibration in force; called anew at every use.
using CalibrationProvider = std::function<CalibrationPtr()>;

// The inference, as far as the post-processor uses it.
class InferenceView {
public:
    virtual ~InferenceView();
    // True when postprocess returns depth in metres, false for disparity.
    virtual bool outputs_depth() = 0;
    // The raw output cropped to the layout's valid region, a 2-D map.
    virtual cv::Mat postprocess(const std::any& raw_output, const CanvasLayoutRef& layout) = 0;
};
using InferencePtr = std::shared_ptr<InferenceView>;

// The stream gates ("raw", "rectified", "disparity", "depth", "cloud"),
// looked up at the moment of use. A missing name is a KeyError.
class StreamGates {
public:
    virtual ~StreamGates();
    virtual bool enabled(const std::string& name) = 0;
};
using StreamGatesPtr = std::shared_ptr<StreamGates>;

// A plain gate map for native callers. Not locked: the pipeline's worker is
// its only writer while frames flow.
class GateMap final : public StreamGates {
public:
    GateMap() = default;
    explicit GateMap(std::vector<std::pair<std::string, bool>> gates);
    bool enabled(const std::string& name) override;
    void set(const std::string& name, bool on);

private:
    std::vector<std::pair<std::string, bool>> gates_;
};

class Postprocessor {
public:
    // Splits `filters` once, in chain order, by each filter's operates_on():
    // "disparity", "depth" and "point_cloud"; any other stage is never applied.
    Postprocessor(CalibrationProvider calibration_provider, InferencePtr inference,
                  const std::vector<FilterPtr>& filters, StreamGatesPtr stream_enabled);

    // Empty when the calibration in force has no canvas layout (nothing else
    // is called then); otherwise the packet. `calibration`, when given, is the
    // one the frame was rectified with and takes the provider's place for this
    // frame.
    std::optional<FramePacket> process(const std::any& raw_output, std::optional<cv::Mat> left_raw,
                                       std::optional<cv::Mat> right_raw, std::optional<cv::Mat> rect_l,
                                       std::optional<cv::Mat> rect_r, int64_t capture_pts_us, int64_t frame_number,
                                       std::optional<int64_t> source_frame_idx = std::nullopt,
                                       bool is_snapshot = false, CalibrationPtr calibration = nullptr);

    const std::vector<FilterPtr>& disparity_filters() const { return disparity_filters_; }
    const std::vector<FilterPtr>& depth_filters() const { return depth_filters_; }
    const std::vector<FilterPtr>& cloud_filters() const { return cloud_filters_; }

private:
    CalibrationPtr calibration() const;
    static cv::Mat run_chain(const std::vector<FilterPtr>& chain, cv::Mat x);

    CalibrationProvider cal_provider_;
    InferencePtr inference_;
    StreamGatesPtr streams_;
    std::vector<FilterPtr> disparity_filters_;
    std::vector<FilterPtr> depth_filters_;
    std::vector<FilterPtr> cloud_filters_;
};

}  // namespace nyro
