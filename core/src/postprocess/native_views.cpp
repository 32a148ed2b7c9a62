/*
 * Adapts the concrete calibration and depth inference objects to the abstract views that
 * post-processing calls. Each adapter shares ownership of its target, so a view keeps that object
 * alive for as long as someone holds the view.
 */
#include "nyro/postprocess/native_views.hpp"

namespace nyro {

namespace {

class CalibrationAsView final : public CalibrationView {
public:
    explicit CalibrationAsView(std::shared_ptr<Calibration> c) : c_(std::move(c)) {}
    std::optional<CanvasLayoutRef> canvas_layout() override {
        std::shared_ptr<const CanvasLayout> layout;
        {
            // Only fetching the pointer happens under the read lock; the local shared pointer
            // keeps the layout alive once the lock is gone.
            auto state = c_->state_lock().read();
            layout = c_->canvas_layout();
        }
        if (!layout) return std::nullopt;
        return CanvasLayoutRef{*layout, {}};
    }
    cv::Mat disparity_to_depth(const cv::Mat& d) override { return c_->disparity_to_depth(d); }
    cv::Mat depth_to_point_cloud(const cv::Mat& z) override { return c_->depth_to_point_cloud(z); }

private:
    std::shared_ptr<Calibration> c_;
};

class InferenceAsView final : public InferenceView {
public:
    explicit InferenceAsView(std::shared_ptr<inference::DepthInferenceBase> i) : i_(std::move(i)) {}
    bool outputs_depth() override { return i_->outputs_depth(); }
    cv::Mat postprocess(const std::any& raw, const CanvasLayoutRef& layout) override {
        // get() throws when the reference carries no layout, so the inference object is never
        // called without one.
        return i_->postprocess(raw, layout.get());
    }

private:
    std::shared_ptr<inference::DepthInferenceBase> i_;
};

}  // namespace

CalibrationPtr calibration_view(std::shared_ptr<Calibration> calibration) {
    return std::make_shared<CalibrationAsView>(std::move(calibration));
}

InferencePtr inference_view(std::shared_ptr<inference::DepthInferenceBase> inference) {
    return std::make_shared<InferenceAsView>(std::move(inference));
}

}  // namespace nyro
