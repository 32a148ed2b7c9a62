/*
 * Holds the shared behaviour of depth inferences, from canvas checks and controls to the submit
 * and postprocess steps. A classical stereo inference builds its matcher on demand, computes
 * inside submit and returns a finished future; postprocess then crops the padding and scales the
 * map. A neural one must be warmed up first, which resolves the model files and builds an engine,
 * and its submit hands preprocessed input to that engine. Matcher, engine and intrinsics each sit
 * behind their own mutex, and users take a shared pointer or copy out instead of holding the lock.
 */
#include "nyro/inference/base.hpp"

#include <climits>
#include <cxxabi.h>

#include <opencv2/imgproc.hpp>

#include "nyro/common/cache_dir.hpp"
#include "nyro/common/errors.hpp"
#include "nyro/common/format.hpp"
#include "nyro/inference/model_files.hpp"
#include "nyro/inference/neural_io.hpp"

namespace nyro::inference {

// --- DepthInferenceBase ---------------------------------------------------------

DepthInferenceBase::DepthInferenceBase() = default;
DepthInferenceBase::~DepthInferenceBase() = default;

std::string DepthInferenceBase::label() const { return catalogue_label_; }

CanvasSize DepthInferenceBase::input_size() const {
    throw NotImplementedError("this inference defines no input_size");
}

void DepthInferenceBase::warmup() {}

void DepthInferenceBase::set_intrinsics(double fx, double fy, double cx, double cy) {
    // The four numbers change together, so a reader never gets a mix of two calibrations.
    std::lock_guard lk(intrinsics_mu_);
    intrinsics_ = Intrinsics{fx, fy, cx, cy};
}

std::optional<Intrinsics> DepthInferenceBase::intrinsics() const {
    std::lock_guard lk(intrinsics_mu_);
    return intrinsics_;
}

FuturePtr DepthInferenceBase::submit(const cv::Mat&, const std::optional<cv::Mat>&) {
    throw NotImplementedError("this inference defines no submit");
}

cv::Mat DepthInferenceBase::postprocess(const std::any&, const CanvasLayout&) {
    throw NotImplementedError("this inference defines no postprocess");
}

void DepthInferenceBase::shutdown() {}

bool DepthInferenceBase::outputs_depth() const { return false; }

void DepthInferenceBase::install_controls(const controls::Table& table) {
    // The table has to be in place first, because seeding walks it. The list is copied, but the
    // specs it points to are shared.
    set_control_table(std::make_shared<const controls::Table>(table));
    seed_control_defaults();
}

// --- helpers ------------------------------------------------------------------------

cv::Mat valid_region(const cv::Mat& map, const CanvasLayout& layout) {
    auto clip = [](int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); };
    // Each end is clipped to the map, and the far end also to the near one, so a layout that
    // misses the map gives an empty region instead of an OpenCV error. With 100 rows, pad_y 60 and
    // valid_h 360, the rows are 60 to 100.
    int64_t r0 = clip(layout.pad_y, 0, map.rows);
    int64_t r1 = clip(layout.pad_y + layout.valid_h, r0, map.rows);
    int64_t c0 = clip(layout.pad_x, 0, map.cols);
    int64_t c1 = clip(layout.pad_x + layout.valid_w, c0, map.cols);
    // A view on the map's own pixels, not a copy.
    return map(cv::Range(int(r0), int(r1)), cv::Range(int(c0), int(c1)));
}

cv::Mat raw_map(const std::any& raw_output, const char* who) {
    // The pointer form of any_cast returns null on a type mismatch instead of throwing. m points
    // into raw_output, or into its one-element vector.
    const cv::Mat* m = std::any_cast<cv::Mat>(&raw_output);
    if (!m) {
        if (auto v = std::any_cast<std::vector<cv::Mat>>(&raw_output); v && v->size() == 1) m = &v->front();
    }
    if (auto a = std::any_cast<LowRankArray>(&raw_output); a && a->shape.size() == 1)
        // Read as one column it would crop to an empty map and pass for a result.
        throw ValueError(std::string(who) + ": the raw output is a 1-D array of " + std::to_string(a->shape[0]) +
                         " values; a 2-D disparity map is needed");
    // Rejects a default-constructed Mat but lets a 2-D one with zero rows pass as an empty map.
    if (!m || (m->empty() && m->dims == 0))
        throw RuntimeError(std::string(who) + ": the raw output is not an array");
    if (m->channels() != 1)
        throw RuntimeError(std::string(who) + ": the raw output has " + std::to_string(m->channels()) +
                           " channels; a single-channel map is needed");
    if (m->dims <= 2) return *m;
    std::vector<int> sizes;
    std::string shape = "(";
    for (int i = 0; i < m->dims; ++i) {
        if (i) shape += ", ";
        shape += std::to_string(m->size[i]);
        // Axes of length 1 are dropped: (1, 1, 480, 640) becomes 480 by 640. If fewer than two
        // remain, ones are put in front, so (1, 1, 1, 640) becomes 1 by 640.
        if (m->size[i] != 1) sizes.push_back(m->size[i]);
    }
    shape += ")";
    if (sizes.size() > 2)
        throw RuntimeError(std::string(who) + ": the raw output of shape " + shape + " is not a 2-D map");
    while (sizes.size() < 2) sizes.insert(sizes.begin(), 1);
    // The new header assumes rows without gaps, so a non-continuous map is packed first.
    cv::Mat src = m->isContinuous() ? *m : m->clone();
    // A Mat built on a raw pointer does not own the pixels; the clone keeps the result valid after
    // src is gone.
    return cv::Mat(sizes[0], sizes[1], src.type(), src.data).clone();
}

CanvasSize checked_canvas(CanvasSize size) {
    if (size.first <= 0 || size.second <= 0 || size.first > INT_MAX || size.second > INT_MAX)
        throw ValueError("canvas_size must be (H, W) of positive ints; got (" + std::to_string(size.first) + ", " +
                         std::to_string(size.second) + ")");
    return size;
}

namespace {

// An 8-bit grey image of a canvas: the canvas itself when it already is one,
// else converted into `buffer`.
cv::Mat grey_of(const cv::Mat& canvas, cv::Mat& buffer, const char* which) {
    if (canvas.empty()) throw ValueError(std::string("the ") + which + " canvas is empty");
    if (canvas.depth() != CV_8U) throw ValueError(std::string("the ") + which + " canvas must be an 8-bit image");
    switch (canvas.channels()) {
        case 1: return canvas;
        // The buffer is reused between calls, so the next conversion overwrites the image returned
        // here.
        case 3: cv::cvtColor(canvas, buffer, cv::COLOR_BGR2GRAY); return buffer;
        case 4: cv::cvtColor(canvas, buffer, cv::COLOR_BGRA2GRAY); return buffer;
    }
    throw ValueError(std::string("the ") + which + " canvas must have 1, 3 or 4 channels, not " +
                     std::to_string(canvas.channels()));
}

}  // namespace

// --- ClassicStereoInferenceBase ---------------------------------------------------

ClassicStereoInferenceBase::ClassicStereoInferenceBase(CanvasSize canvas_size) {
    auto s = checked_canvas(canvas_size);
    canvas_h_ = s.first;
    canvas_w_ = s.second;
}

ClassicStereoInferenceBase::ClassicStereoInferenceBase(CanvasSize canvas_size, const char* catalogue_label,
                                                       std::string label_name, const controls::Table& table)
    : ClassicStereoInferenceBase(canvas_size) {
    label_name_ = std::move(label_name);
    set_catalogue_label(catalogue_label);
    install_controls(table);
}

std::string ClassicStereoInferenceBase::label() const {
    if (label_name_.empty()) return DepthInferenceBase::label();
    return label_name_ + " (" + size_slug({canvas_h_, canvas_w_}) + ")";
}

CanvasSize ClassicStereoInferenceBase::input_size() const { return {canvas_h_, canvas_w_}; }

void ClassicStereoInferenceBase::warmup() {
    // Optional: submit builds a missing matcher too, so this only moves the cost ahead of the
    // first frame.
    if (!matcher()) rebuild_matcher();
}

FuturePtr ClassicStereoInferenceBase::submit(const cv::Mat& canvas_l, const std::optional<cv::Mat>& canvas_r) {
    try {
        if (!canvas_r) throw ValueError("a stereo matcher needs both canvases; the right canvas is missing");
        MatcherPtr m = matcher();
        if (!m) {
            rebuild_matcher();
            m = matcher();
            if (!m) throw RuntimeError("_rebuild_matcher() did not set _matcher");
        }
        // One computation at a time: l and r may refer to the shared grey buffers. The local m
        // keeps the matcher alive even if control_set replaces it meanwhile.
        std::lock_guard lk(compute_mu_);
        cv::Mat l = grey_of(canvas_l, gray_l_, "left");
        cv::Mat r = grey_of(*canvas_r, gray_r_, "right");
        // compute runs on the calling thread, so the future is already done when returned.
        return EventFuture::completed(std::any(m->compute(l, r)));
    } catch (abi::__forced_unwind&) {
        // A thread being cancelled must go on unwinding; with glibc, turning that into a failed
        // future would abort the process.
        throw;
    } catch (...) {
        return EventFuture::failed(std::current_exception());
    }
}

cv::Mat ClassicStereoInferenceBase::postprocess(const std::any& raw_output, const CanvasLayout& layout) {
    cv::Mat region = valid_region(raw_map(raw_output, "postprocess"), layout);
    // Allocated up front so that an empty region still gives a CV_32F map of its shape, convertTo
    // being skipped.
    cv::Mat out(region.rows, region.cols, CV_32F);
    // Raw values count sixteenths, so a raw 320 becomes 20.0.
    if (!region.empty()) region.convertTo(out, CV_32F, 1.0 / 16.0);
    return out;
}

controls::Value ClassicStereoInferenceBase::control_set(const std::string& name, const controls::Value& value) {
    controls::Value previous = control_get(name);  // KeyError for an undeclared name
    MatcherPtr previous_matcher = matcher();
    controls::Value applied = ControlOwner::control_set(name, value);
    try {
        rebuild_matcher();
    } catch (...) {
        // Puts back both value and matcher, since the rebuild may have installed a new matcher
        // before it threw. The raw store skips conversion and a second rebuild.
        store_control_raw(name, previous);
        set_matcher(previous_matcher);
        throw;
    }
    return applied;
}

void ClassicStereoInferenceBase::rebuild_matcher() {
    throw NotImplementedError("a classical inference must define _rebuild_matcher()");
}

MatcherPtr ClassicStereoInferenceBase::matcher() const {
    std::lock_guard lk(matcher_mu_);
    return matcher_;
}

// Setting null is allowed and makes the next submit or warmup rebuild.
void ClassicStereoInferenceBase::set_matcher(MatcherPtr m) {
    MatcherPtr old;
    {
        std::lock_guard lk(matcher_mu_);
        old = std::move(matcher_);
        matcher_ = std::move(m);
    }
    // `old` goes here, outside the lock (a Python matcher takes the GIL to go).
}

int ClassicStereoInferenceBase::int_control(const std::string& name) const {
    int64_t v = controls::as_int(control_get(name));
    // Checked before the cast, which would otherwise change a value beyond int without notice.
    if (v < INT_MIN || v > INT_MAX) throw ValueError("control '" + name + "' is out of range: " + std::to_string(v));
    return int(v);
}

controls::SpecPtr ClassicStereoInferenceBase::choice_control(std::string name, int64_t def, std::string label,
                                                              const std::vector<std::pair<double, std::string>>& choices) {
    // The default is the integer constant; the choices hold the same constants as reals.
    auto s = controls::int_enum_control(std::move(name), def, std::move(label), {});
    // Added afterwards because int_enum_control takes integer choices only. enum_matches compares
    // by number, so the integer 2 is accepted for the choice 2.0.
    for (const auto& [value, choice] : choices) s->enum_values.push_back({controls::Value(value), choice});
    return s;
}

// --- engines ------------------------------------------------------------------------------

namespace {
std::mutex g_factory_mu;
EngineFactory g_factory;
}  // namespace

void set_engine_factory(EngineFactory factory) {
    std::lock_guard lk(g_factory_mu);
    g_factory = std::move(factory);
}

EngineFactory engine_factory() {
    std::lock_guard lk(g_factory_mu);
    // Returns a copy, so the factory runs without this lock and may be replaced during a build.
    return g_factory;
}

// --- NeuralInferenceBase -------------------------------------------------------------------

NeuralInferenceBase::NeuralInferenceBase(CanvasSize canvas_size, std::vector<ModelFile> model_files,
                                         std::string variant_slug)
    : canvas_(checked_canvas(canvas_size)), model_files_(std::move(model_files)),
      variant_slug_(std::move(variant_slug)) {}

void NeuralInferenceBase::setup() {
    if (set_up_.load()) return;
    init_extra_state();
    // Set last: if init_extra_state throws, the flag stays false and the next submit tries again.
    set_up_.store(true);
}

void NeuralInferenceBase::init_extra_state() {}

std::vector<cv::Mat> NeuralInferenceBase::preprocess(const cv::Mat&, const std::optional<cv::Mat>&) {
    throw NotImplementedError("a neural inference must define preprocess()");
}

CanvasSize NeuralInferenceBase::input_size() const { return model_input_size_ ? *model_input_size_ : canvas_; }

std::vector<std::filesystem::path> NeuralInferenceBase::model_paths() const {
    return model_file_paths(get_cache_dir(), model_files_);
}

void NeuralInferenceBase::warmup() {
    // One build at a time: two warm-ups racing must not both build an engine.
    std::lock_guard build(warmup_mu_);
    // A second caller that waited on the lock finds the engine and stops here. engine_mu_ is not
    // held during the build, so engine() does not block meanwhile.
    if (engine()) return;
    if (model_files_.empty())
        throw RuntimeError("variant '" + variant_slug_ + "' names no model file; nothing to load");
    auto paths = ensure_model_files(model_files_, variant_slug_);
    EngineRequest request{paths, model_input_size_, output_name_, variant_slug_};
    {
        std::lock_guard lk(engine_mu_);
        // Both are read under one lock, so they come from the same select_engine call.
        request.engine = engine_kind_;
        request.device = engine_device_;
    }
    auto engine = build_engine(request);
    if (!engine) throw RuntimeError("no engine was built for " + paths.front().string());
    set_engine(std::move(engine));
}

std::shared_ptr<InferenceEngine> NeuralInferenceBase::build_engine(const EngineRequest& request) {
    EngineFactory f = engine_factory();
    if (!f)
        throw RuntimeError("no inference engine is installed to run " + request.model_files.front().string());
    return f(request);
}

FuturePtr NeuralInferenceBase::submit(const cv::Mat& canvas_l, const std::optional<cv::Mat>& canvas_r) {
    auto e = engine();
    // Calling out of order throws directly, whereas failures from here on are returned in the
    // future.
    if (!e) throw RuntimeError("the model is not loaded: warmup() must run before submit()");
    try {
        if (!set_up_.load()) setup();
        return e->submit(preprocess(canvas_l, canvas_r));
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        return EventFuture::failed(std::current_exception());
    }
}

// Leaves no engine, so submit throws until warmup builds a new one.
void NeuralInferenceBase::shutdown() { set_engine(nullptr); }

void NeuralInferenceBase::select_engine(std::string engine, std::string device) {
    // Both arguments are checked before either is stored, so a bad call changes nothing. The
    // choice takes effect at the next build; an engine already loaded stays.
    if (engine != "onnxruntime" && engine != "openvino")
        throw ValueError("engine must be 'onnxruntime' or 'openvino'; got " + quote(engine));
    if (device.empty()) throw ValueError("device must not be empty");
    std::lock_guard lk(engine_mu_);
    engine_kind_ = std::move(engine);
    engine_device_ = std::move(device);
}

std::pair<std::string, std::string> NeuralInferenceBase::engine_choice() const {
    std::lock_guard lk(engine_mu_);
    return {engine_kind_, engine_device_};
}

std::shared_ptr<InferenceEngine> NeuralInferenceBase::engine() const {
    std::lock_guard lk(engine_mu_);
    return engine_;
}

void NeuralInferenceBase::set_engine(std::shared_ptr<InferenceEngine> engine) {
    std::shared_ptr<InferenceEngine> old;
    {
        std::lock_guard lk(engine_mu_);
        old = std::move(engine_);
        engine_ = std::move(engine);
        if (old == engine_) return;  // the same engine again: nothing is replaced
    }
    // The replaced engine finishes what was submitted to it (its futures stay
    // valid) before it goes, outside the lock: no two engines stay alive and
    // none is freed under a pending inference.
    if (old) old->shutdown();
}

// --- NeuralMonoInferenceBase -----------------------------------------------------------------

NeuralMonoInferenceBase::NeuralMonoInferenceBase(CanvasSize canvas_size, std::vector<ModelFile> model_files,
                                                 std::string variant_slug)
    : NeuralInferenceBase(canvas_size, std::move(model_files), std::move(variant_slug)) {
    install_controls(controls_table());
}

const controls::Table& NeuralMonoInferenceBase::controls_table() {
    // Built once and shared by all instances; the stored values live in each inference.
    static const controls::Table t = {
        controls::float_control("depth_scale", 1.0, "Depth scale", 0.0, 1000.0, 0.001),
        controls::float_control("depth_offset", 0.0, "Depth offset", -100.0, 100.0, 0.01, "m"),
    };
    return t;
}

cv::Mat NeuralMonoInferenceBase::apply_depth_affine(const cv::Mat& depth) const {
    if (depth.channels() != 1) throw ValueError("a depth map has one channel");
    double scale = controls::as_double(control_get("depth_scale"));
    double offset = controls::as_double(control_get("depth_offset"));
    cv::Mat out;
    // Scale first, then offset: a depth of 2.0 with scale 1.5 and offset -0.5 gives 2.5. The
    // defaults 1 and 0 only convert the type.
    depth.convertTo(out, CV_32F, scale, offset);
    return out;
}

}  // namespace nyro::inference
