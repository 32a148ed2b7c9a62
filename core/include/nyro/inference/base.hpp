// The inference bases. Every inference is a DepthInferenceBase (and a
// ControlOwner): the pipeline reads its label and canvas size, warms it up,
// hands it the canvas intrinsics, submits the two canvases of a frame (a
// future comes back at once), post-processes the raw output into a map of the
// canvas's valid region, and shuts it down.
//
// Families:
// - ClassicStereoInferenceBase: an OpenCV-style matcher computed on the calling
//   thread; submit returns a completed future; postprocess turns the 16x
//   fixed-point disparity into float32 canvas pixels.
// - NeuralStereoInferenceBase / NeuralMonoInferenceBase: preprocess hook ->
//   blobs -> engine -> future; the engine is built at warmup from the
//   variant's model files in the model cache.
#pragma once
#include <any>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "nyro/calibration/canvas_layout.hpp"
#include "nyro/controls/controls.hpp"
#include "nyro/engines/engine.hpp"
#include "nyro/engines/future.hpp"
#include "nyro/inference/matchers.hpp"
#include "nyro/inference/neural_io.hpp"
#include "nyro/inference/records.hpp"

namespace nyro::inference {

struct Intrinsics {
    double fx = 0, fy = 0, cx = 0, cy = 0;
};

class DepthInferenceBase : public controls::ControlOwner {
public:
    DepthInferenceBase();
    ~DepthInferenceBase() override;
    DepthInferenceBase(const DepthInferenceBase&) = delete;
    DepthInferenceBase& operator=(const DepthInferenceBase&) = delete;

    // Display text; the catalogue name unless a class says more.
    virtual std::string label() const;
    // (canvas height, canvas width) the pipeline fits the rectified eyes onto.
    virtual CanvasSize input_size() const;
    // Loads and prepares the model; may run while input_size and
    // set_intrinsics are called from another thread.
    virtual void warmup();
    // Focal lengths and principal point of the canvas camera, in canvas pixels.
    virtual void set_intrinsics(double fx, double fy, double cx, double cy);
    // Starts one inference; has finished reading both canvases when it returns.
    virtual FuturePtr submit(const cv::Mat& canvas_l, const std::optional<cv::Mat>& canvas_r);
    // The raw output as a float32 map of the layout's valid region.
    virtual cv::Mat postprocess(const std::any& raw_output, const CanvasLayout& layout);
    // Releases the model and its engine; safe to call when there is nothing to release.
    virtual void shutdown();
    // True when postprocess gives depth in metres, false for disparity in canvas pixels.
    virtual bool outputs_depth() const;

    const std::string& catalogue_label() const { return catalogue_label_; }
    void set_catalogue_label(std::string label) { catalogue_label_ = std::move(label); }
    std::optional<Intrinsics> intrinsics() const;

protected:
    // Gives the owner `table` as its control table and every control its default.
    void install_controls(const controls::Table& table);

private:
    std::string catalogue_label_;
    mutable std::mutex intrinsics_mu_;
    std::optional<Intrinsics> intrinsics_;
};

// Rows pad_y .. pad_y + valid_h and columns pad_x .. pad_x + valid_w of a 2-D
// map, cut at the map's edges (a view, no copy).
cv::Mat valid_region(const cv::Mat& map, const CanvasLayout& layout);

// The 2-D single-channel map inside a raw output: a Mat whose unit axes are
// dropped. RuntimeError when it holds no such map.
cv::Mat raw_map(const std::any& raw_output, const char* who);

// Checks a canvas size (both sides positive and within OpenCV's int range).
CanvasSize checked_canvas(CanvasSize size);

// ---------------------------------------------------------------------------
// Constructor tag of the classical inferences: set up the canvas and the
// controls but build no matcher yet. A binding whose instance may belong to a
// Python subclass uses it, and builds the matcher once the instance carries
// its class's controls (a subclass may declare other defaults).
struct DeferMatcher {
    explicit DeferMatcher() = default;
};

class ClassicStereoInferenceBase : public DepthInferenceBase {
public:
    explicit ClassicStereoInferenceBase(CanvasSize canvas_size);
    // A matcher class's base: its catalogue name, the name that label() shows
    // with the canvas size, and its controls at their defaults.
    ClassicStereoInferenceBase(CanvasSize canvas_size, const char* catalogue_label, std::string label_name,
                               const controls::Table& table);

    int64_t canvas_h() const { return canvas_h_; }
    int64_t canvas_w() const { return canvas_w_; }

    // "<label name> (HxW)"; the catalogue name for a class that gives no label name.
    std::string label() const override;
    CanvasSize input_size() const override;
    // Builds the matcher when none is there yet.
    void warmup() override;
    // Brings both canvases to 8-bit grey, computes with the matcher and returns
    // a completed future holding the CV_16S disparity times 16 (or the error).
    FuturePtr submit(const cv::Mat& canvas_l, const std::optional<cv::Mat>& canvas_r) override;
    // Disparity times 16 -> float32 canvas pixels of the valid region.
    cv::Mat postprocess(const std::any& raw_output, const CanvasLayout& layout) override;
    // Stores the value, then rebuilds the matcher; when the rebuild fails the
    // previous value and the previous matcher stay and the error propagates.
    controls::Value control_set(const std::string& name, const controls::Value& value) override;

    // Sets the matcher from the controls. A subclass defines it.
    virtual void rebuild_matcher();

    MatcherPtr matcher() const;
    void set_matcher(MatcherPtr m);

protected:
    // The control's current value as an int that OpenCV takes.
    int int_control(const std::string& name) const;
    // An integer choice control over OpenCV constants: `choices` holds each
    // constant (as a real) with its OpenCV name.
    static controls::SpecPtr choice_control(std::string name, int64_t def, std::string label,
                                            const std::vector<std::pair<double, std::string>>& choices);

private:
    int64_t canvas_h_;
    int64_t canvas_w_;
    std::string label_name_;
    mutable std::mutex matcher_mu_;
    MatcherPtr matcher_;
    std::mutex compute_mu_;  // one computation at a time; guards the grey buffers
    cv::Mat gray_l_, gray_r_;
};

// ---------------------------------------------------------------------------
// What a neural inference asks of an engine.
struct EngineRequest {
    std::vector<std::filesystem::path> model_files;  // the network first, then its external data
    std::optional<CanvasSize> input_size;            // fixed input (height, width), for dynamic graphs
    std::optional<std::string> output_name;          // the one output to fetch
    std::string variant_slug;
    std::string engine = "onnxruntime";             // "onnxruntime" or "openvino"
    std::string device = "cpu";                     // execution provider slug, or OpenVINO device
};
using EngineFactory = std::function<std::shared_ptr<InferenceEngine>(const EngineRequest&)>;

// The process-wide engine factory that neural inferences build their engine
// with at warmup (installed by the engines package).
void set_engine_factory(EngineFactory factory);
EngineFactory engine_factory();

class NeuralInferenceBase : public DepthInferenceBase {
public:
    NeuralInferenceBase(CanvasSize canvas_size, std::vector<ModelFile> model_files, std::string variant_slug);

    // Runs init_extra_state once; called when the instance is set up.
    void setup();
    virtual void init_extra_state();
    // The canvases (H x W x 3 8-bit BGR) to the network's input blobs, in input order.
    virtual std::vector<cv::Mat> preprocess(const cv::Mat& canvas_l, const std::optional<cv::Mat>& canvas_r);

    CanvasSize input_size() const override;
    // Finds the model files in the model cache and builds the engine.
    void warmup() override;
    // preprocess -> engine; the engine's future. RuntimeError before warmup.
    FuturePtr submit(const cv::Mat& canvas_l, const std::optional<cv::Mat>& canvas_r) override;
    void shutdown() override;

    CanvasSize canvas_size() const { return canvas_; }
    const std::vector<ModelFile>& model_files() const { return model_files_; }
    const std::string& variant_slug() const { return variant_slug_; }
    // Where the model files are expected: <cache root>/<first file's slug>/<file name>.
    std::vector<std::filesystem::path> model_paths() const;

    // The runtime ("onnxruntime" or "openvino") and device the next warmup
    // builds the engine on. ValueError for another runtime or an empty device.
    void select_engine(std::string engine, std::string device);
    std::pair<std::string, std::string> engine_choice() const;

    std::shared_ptr<InferenceEngine> engine() const;
    // Installs `engine` (or none); a replaced engine is shut down, which lets
    // its pending inferences finish, before it is released.
    void set_engine(std::shared_ptr<InferenceEngine> engine);

    // Fixed model input size and output name, for graphs that leave them open.
    void set_model_input_size(std::optional<CanvasSize> s) { model_input_size_ = s; }
    const std::optional<CanvasSize>& model_input_size() const { return model_input_size_; }
    void set_output_name(std::optional<std::string> n) { output_name_ = std::move(n); }
    const std::optional<std::string>& output_name() const { return output_name_; }

protected:
    virtual std::shared_ptr<InferenceEngine> build_engine(const EngineRequest& request);

private:
    CanvasSize canvas_;
    std::vector<ModelFile> model_files_;
    std::string variant_slug_;
    std::optional<CanvasSize> model_input_size_;
    std::optional<std::string> output_name_;
    std::atomic<bool> set_up_{false};
    std::mutex warmup_mu_;  // serialises engine builds
    mutable std::mutex engine_mu_;
    std::shared_ptr<InferenceEngine> engine_;
    std::string engine_kind_ = "onnxruntime";
    std::string engine_device_ = "cpu";
};

class NeuralStereoInferenceBase : public NeuralInferenceBase {
public:
    using NeuralInferenceBase::NeuralInferenceBase;
};

class NeuralMonoInferenceBase : public NeuralInferenceBase {
public:
    NeuralMonoInferenceBase(CanvasSize canvas_size, std::vector<ModelFile> model_files, std::string variant_slug);
    bool outputs_depth() const override { return true; }
    // depth_scale x value + depth_offset, element-wise, as a new float32 map.
    cv::Mat apply_depth_affine(const cv::Mat& depth) const;
    // depth_scale, depth_offset.
    static const controls::Table& controls_table();
};

// A network whose input blobs all follow one recipe, which its set-up hook
// installs: a stereo network (two inputs) takes a blob of each canvas, a
// monocular one (one input) a blob of the left canvas alone.
template <class Base, size_t Inputs, BlobParams (*Recipe)()>
class BlobRecipeInference : public Base {
    static_assert(Inputs == 1 || Inputs == 2, "one blob of the left canvas, or one of each canvas");

public:
    using Base::Base;

    // The base's own set-up, then the recipe.
    void init_extra_state() override {
        Base::init_extra_state();
        blob_params_.set(Recipe());
    }
    std::vector<cv::Mat> preprocess(const cv::Mat& canvas_l, const std::optional<cv::Mat>& canvas_r) override {
        if constexpr (Inputs == 2) {
            check_stereo_canvases(canvas_l, canvas_r);
            const BlobParams p = blob_params_.get();
            return {buffers_.make(0, canvas_l, p), buffers_.make(1, *canvas_r, p)};
        } else {
            check_bgr_canvas(canvas_l, "left");  // the right canvas is not read
            return {buffers_.make(0, canvas_l, blob_params_.get())};
        }
    }

    BlobParams blob_params() const { return blob_params_.get(); }

private:
    SharedBlobParams blob_params_;
    BlobBuffers buffers_{Inputs};
};

}  // namespace nyro::inference
