/*
 * Turns one raw inference result into a frame packet by way of disparity, depth and point cloud,
 * running the filters of each stage on that stage's output. The constructor sorts the filters into
 * one chain per stage, and process() then walks the stages. Stream gates decide both which later
 * stages are computed and which images end up in the packet. Calibration supplies the canvas
 * layout and the conversions between stages.
 */
#include "nyro/postprocess/postprocessor.hpp"

#include "nyro/common/errors.hpp"
#include "nyro/common/format.hpp"

namespace nyro {

const CanvasLayout& CanvasLayoutRef::get() const {
    // The pointer can be empty, so it is tested here before anyone dereferences it.
    if (!layout) throw TypeError("canvas layout of an unknown kind");
    return *layout;
}

CalibrationView::~CalibrationView() = default;
InferenceView::~InferenceView() = default;
StreamGates::~StreamGates() = default;

GateMap::GateMap(std::vector<std::pair<std::string, bool>> gates) : gates_(std::move(gates)) {}

bool GateMap::enabled(const std::string& name) {
    for (const auto& [n, on] : gates_)
        if (n == name) return on;
    // An unknown name is an error and does not count as switched off, so a gate map must hold each
    // name that process() asks for.
    throw KeyError(quote(name));
}

void GateMap::set(const std::string& name, bool on) {
    // An existing entry is changed in place and only a new name is appended, so set() adds no
    // duplicates; enabled() would only see the first of them.
    for (auto& [n, v] : gates_)
        if (n == name) {
            v = on;
            return;
        }
    gates_.emplace_back(name, on);
}

Postprocessor::Postprocessor(CalibrationProvider calibration_provider, InferencePtr inference,
                             const std::vector<FilterPtr>& filters, StreamGatesPtr stream_enabled)
    : cal_provider_(std::move(calibration_provider)),
      inference_(std::move(inference)),
      streams_(std::move(stream_enabled)) {
    // Three passes, one per stage, each keeping chain order.
    for (const auto& f : filters)
        if (f->operates_on() == kStageDisparity) disparity_filters_.push_back(f);
    for (const auto& f : filters)
        if (f->operates_on() == kStageDepth) depth_filters_.push_back(f);
    for (const auto& f : filters)
        if (f->operates_on() == kStagePointCloud) cloud_filters_.push_back(f);
}

CalibrationPtr Postprocessor::calibration() const {
    CalibrationPtr cal = cal_provider_();
    if (!cal) throw RuntimeError("the calibration provider returned no calibration");
    return cal;
}

cv::Mat Postprocessor::run_chain(const std::vector<FilterPtr>& chain, cv::Mat x) {
    // Each filter receives the result of the one before it. An empty chain hands the input back
    // unchanged.
    for (const auto& f : chain) x = f->apply(x);
    return x;
}

std::optional<FramePacket> Postprocessor::process(const std::any& raw_output, std::optional<cv::Mat> left_raw,
                                                  std::optional<cv::Mat> right_raw, std::optional<cv::Mat> rect_l,
                                                  std::optional<cv::Mat> rect_r, int64_t capture_pts_us,
                                                  int64_t frame_number, std::optional<int64_t> source_frame_idx,
                                                  bool is_snapshot, CalibrationPtr frame_calibration) {
    // The frame's own calibration for every step when there is one; else the provider's, anew at each use.
    auto cal = [&] { return frame_calibration ? frame_calibration : calibration(); };
    std::optional<CanvasLayoutRef> layout = cal()->canvas_layout();
    // Without a layout there is no packet, and the inference object is not called at all.
    if (!layout) return std::nullopt;

    cv::Mat out = inference_->postprocess(raw_output, *layout);
    std::optional<cv::Mat> disparity, depth, cloud;
    if (inference_->outputs_depth()) {
        // A model that outputs depth skips the disparity stage: its filters do not run and the
        // packet's disparity stays empty.
        depth = run_chain(depth_filters_, out);
        if (streams_->enabled("cloud")) {
            cloud = run_chain(cloud_filters_, cal()->depth_to_point_cloud(*depth));
        }
    } else {
        disparity = run_chain(disparity_filters_, out);
        // The cloud is built from depth, so depth is computed even when only "cloud" is on. With
        // "depth" off and "cloud" on, the depth image is made here, used for the cloud and then
        // left out of the packet.
        if (streams_->enabled("depth") || streams_->enabled("cloud")) {
            depth = run_chain(depth_filters_, cal()->disparity_to_depth(*disparity));
            if (streams_->enabled("cloud")) {
                cloud = run_chain(cloud_filters_, cal()->depth_to_point_cloud(*depth));
            }
        }
    }

    FramePacket p;
    p.frame_number = frame_number;
    p.pts_us = capture_pts_us;
    p.source_frame_idx = source_frame_idx;
    // The gates are asked again here. One switched on since the computation above yields an empty
    // field, because moving an empty optional gives an empty optional.
    p.left = streams_->enabled("raw") ? std::move(left_raw) : std::nullopt;
    p.right = streams_->enabled("raw") ? std::move(right_raw) : std::nullopt;
    // The rectified images pass through as the caller gave them; no gate is consulted for them.
    p.rectified_left = std::move(rect_l);
    p.rectified_right = std::move(rect_r);
    p.disparity = (disparity && streams_->enabled("disparity")) ? std::move(disparity) : std::nullopt;
    p.depth = streams_->enabled("depth") ? std::move(depth) : std::nullopt;
    p.point_cloud = streams_->enabled("cloud") ? std::move(cloud) : std::nullopt;
    p.is_snapshot = is_snapshot;
    return p;
}

}  // namespace nyro
