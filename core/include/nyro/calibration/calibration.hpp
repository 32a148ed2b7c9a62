// The calibration core: the abstract Calibration that every lens model derives
// from.
//
// One instance holds the factory calibration of one camera unit (intrinsics and
// distortion of one or two eyes, the pose of the right eye in the left eye's
// frame, the eye size), the products of its rectification, the canvas-fit remap
// onto a depth model's canvas, and a point-cloud cache. It reads and writes the
// calibration wire dictionary (an ordered JSON value), takes runtime controls
// and online patches, adapts to the delivered eye size, remaps raw eyes onto
// the canvas and turns canvas disparity into depth and point clouds.
//
// Conventions
// - An empty cv::Mat stands for "none" in every array field. Matrices are
//   CV_64F; distortion vectors and T are CV_64F column vectors (N x 1).
// - Several threads may use one instance: each operation takes the instance's
//   StateLock, shared when it only reads the state (rectify, depth, point clouds,
//   to_dict, snapshots), alone when it changes it (controls, patches, loading,
//   rescaling, the canvas and its remap into the canvas buffers, the setters).
//   The getters below return references: a caller that may race a change takes
//   `state_lock().read()` around them. Lens models take it the same way in their
//   own overrides (nesting is allowed, see state_lock.hpp).
// - Errors are nyro::Error kinds with the messages Python shows; OpenCV errors
//   (cv::Exception) pass through unchanged.
//
// What a lens model implements
// 1. `extract_distortion(cam)`: the distortion vector of one camera entry of the
//    wire dictionary (KeyError naming a missing key).
// 2. `distortion_params_dict(D)`: the ordered {"name": {"val": float, "state": 0}}
//    entries written after "f", "ar", "cx", "cy"; must accept any vector that
//    `check_distortion` lets through.
// 3. `compute_rectification()`: reads the inputs and the lens model's controls
//    and sets every rectification product (`maps_`, `R1_`, `R2_`, `P_left_`,
//    `P_right_`, `Q_`, `baseline_m_`, `focal_px_`), then calls
//    `invalidate_canvas_state()`. It must validate before storing: when it
//    throws, either nothing was stored or `invalidate_canvas_state()` was
//    already called (the rollback of patches and rescales recomputes the
//    previous rectification exactly when the canvas state was invalidated).
// 4. `clone()`: a deep copy (`std::make_shared<Model>(*this)` with the copy
//    constructor below).
// 5. `polymorphic_name()`: the lens-model name of the wire dictionary.
// Optional: `check_distortion(D, what)` (accepted coefficient counts), `populate`,
// `control_set` (special values), `apply_partial` (further patch keys),
// `compute_canvas_remap`, `canvas_remap`, `rectify`, `disparity_to_depth`,
// `depth_to_point_cloud` (another geometry than the pinhole canvas),
// `init_undistort_rectify_map` (another undistortion kernel),
// `reset_rectification` (products of its own).
// A lens model with its own canvas geometry overrides compute_canvas_remap and
// stores, once everything is built: `canvas_maps_` (MAP_TYPE tables, right pair
// empty for one camera), `canvas_layout_`, `P_left_canvas_` / `P_right_canvas_`
// (or empty), `focal_canvas_px_`, an empty point-cloud cache and new zeroed
// H x W x 3 uint8 `canvas_buf_l_` / `canvas_buf_r_`; the base canvas_remap and
// canvas_remap_copy then run on that state unchanged.
//
// Python binding of a lens model: derive the trampoline from
// py::CalibrationTrampoline<Model> (bindings/calibration/calibration_py.hpp),
// construct it only for Python subclasses (nb::inst_python_derived), then call
// py::init_calibration_controls, and register the class with
// calibration.base.register_calibration when the module loads.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "nyro/calibration/canvas_layout.hpp"
#include "nyro/common/state_lock.hpp"
#include "nyro/controls/controls.hpp"

namespace nyro {

using Json = nlohmann::ordered_json;

// A disparity (canvas pixels) must be strictly greater than this to give a depth.
inline constexpr double DISPARITY_VALID_PX = 0.1;
// The format of every remap table (OpenCV's fixed-point map pair).
inline constexpr int MAP_TYPE = CV_16SC2;
// Image and canvas sides are 1 .. MAX_IMAGE_SIDE pixels (OpenCV's remap limit).
inline constexpr int MAX_IMAGE_SIDE = 32767;

// The allowed values of canvas_fit_mode, in order.
const std::vector<std::string>& canvas_fit_modes();

struct ImageSize {
    int width = 0;
    int height = 0;
    bool operator==(const ImageSize&) const = default;
};

// Remap tables of one output size: left map1, left map2, right map1, right
// map2 in MAP_TYPE form; the right pair is empty for one camera.
struct RemapMaps {
    cv::Mat m1l, m2l, m1r, m2r;
};

// The inputs a patch or a rescale may change, copied.
struct InputSnapshot {
    cv::Mat K_left, K_right, D_left, D_right, R, T;
    std::optional<ImageSize> image_size;
    std::vector<std::pair<std::string, controls::Value>> controls;  // control name -> raw value
    uint64_t state_generation = 0;
};

class Calibration : public controls::ControlOwner {
public:
    ~Calibration() override;

    // The control table every calibration starts from: canvas_fit_mode.
    static const std::shared_ptr<const controls::Table>& base_controls();

    // --- read-only state -------------------------------------------------------
    std::vector<std::string> sdk_params() const;  // control names in table order
    bool is_loaded() const { return maps_.has_value(); }
    bool is_stereo() const { return !K_right_.empty(); }
    double baseline_m() const { return baseline_m_; }
    double focal_native_px() const { return focal_px_; }
    std::shared_ptr<const CanvasLayout> canvas_layout() const { return canvas_layout_; }
    const cv::Mat& P_left_canvas() const { return P_left_canvas_; }
    std::string canvas_fit_mode() const;
    virtual std::string polymorphic_name() const { return {}; }

    const std::optional<ImageSize>& image_size() const { return image_size_; }
    const cv::Mat& K_left() const { return K_left_; }
    const cv::Mat& K_right() const { return K_right_; }
    const cv::Mat& D_left() const { return D_left_; }
    const cv::Mat& D_right() const { return D_right_; }
    const cv::Mat& R() const { return R_; }
    const cv::Mat& T() const { return T_; }
    const std::optional<RemapMaps>& maps() const { return maps_; }
    const cv::Mat& R1() const { return R1_; }
    const cv::Mat& R2() const { return R2_; }
    const cv::Mat& P_left() const { return P_left_; }
    const cv::Mat& P_right() const { return P_right_; }
    const cv::Mat& Q() const { return Q_; }
    const std::optional<RemapMaps>& canvas_maps() const { return canvas_maps_; }
    const cv::Mat& P_right_canvas() const { return P_right_canvas_; }
    double focal_canvas_px() const { return focal_canvas_px_; }
    const cv::Mat& canvas_buf_l() const { return canvas_buf_l_; }
    const cv::Mat& canvas_buf_r() const { return canvas_buf_r_; }
    const std::optional<std::pair<int, int>>& pc_grid_size() const { return pc_grid_size_; }  // (h, w)
    const cv::Mat& pc_uu() const { return pc_uu_; }
    const cv::Mat& pc_vv() const { return pc_vv_; }

    // Rectification products written from outside a C++ lens model (a lens
    // model written in Python sets them from its rectification hook).
    void set_maps(std::optional<RemapMaps> m);
    void set_R1(cv::Mat m);
    void set_R2(cv::Mat m);
    void set_P_left(cv::Mat m);
    void set_P_right(cv::Mat m);
    void set_Q(cv::Mat m);
    void set_baseline_m(double v);
    void set_focal_px(double v);

    // A deep copy: inputs, products, controls, canvas state (with its own buffers).
    virtual std::shared_ptr<Calibration> clone() const = 0;

    // --- wire format ---------------------------------------------------------------
    // Readers: functions of their argument only.
    static const Json& extract_cameras(const Json& d);
    static std::pair<const Json*, const Json*> split_left_right(const Json& cameras);
    static const Json& extract_calibration_block(const Json& d) { return d; }
    static ImageSize extract_image_size(const Json& cam);
    static cv::Mat extract_K(const Json& cam);
    static std::pair<cv::Mat, cv::Mat> extract_R_T(const Json& cam_r);
    // True when a camera entry of `d` names `name` in model.polymorphic_name.
    static bool can_handle(const Json& d, const std::string& name);

    // The wire dictionary: one key per control (sdk_params order), then "cameras".
    Json to_dict() const;
    // One camera entry; K or D absent (nullopt) is "intrinsics not loaded".
    Json build_cereal_camera(const std::optional<std::string>& role, const Json& index,
                             const std::optional<std::string>& polymorphic_name, const std::optional<cv::Mat>& K,
                             const std::optional<cv::Mat>& D, const cv::Mat& R, const cv::Mat& T) const;

    // --- loading ---------------------------------------------------------------
    // Populate, then rectify; no rollback (a failure leaves what was read).
    void load(const Json& data);
    virtual void populate(const Json& c);
    void read_sdk_params(const Json& block);
    // Construction form of from_dict for a C++ lens model.
    template <class Model>
    static std::shared_ptr<Model> from_dict_as(const Json& d) {
        auto c = std::make_shared<Model>();
        c->populate(d);
        c->compute_rectification();
        return c;
    }

    // --- lens-model hooks ----------------------------------------------------------
    virtual cv::Mat extract_distortion(const Json& cam) const = 0;
    virtual Json distortion_params_dict(const cv::Mat& D) const = 0;
    virtual void compute_rectification() = 0;
    // Refuses (ValueError) a distortion vector the lens model cannot use; the
    // base refuses empty and non-finite vectors. `what` names it ("left D").
    virtual void check_distortion(const cv::Mat& D, const std::string& what) const;
    // Back to no rectification (after a rollback could not recompute one).
    virtual void reset_rectification();

    // --- controls and patches ------------------------------------------------------
    // The control base's coercion, then: canvas_fit_mode drops the canvas state,
    // every other control recomputes the rectification.
    controls::Value control_set(const std::string& key, const controls::Value& value) override;
    // The validated raw write of canvas_fit_mode; drops nothing.
    void set_canvas_fit_mode(const std::string& mode);
    // A patch with a "cameras" list is a full-state wire dictionary; any other
    // is partial. Both are all or nothing: on failure the inputs and controls
    // are restored and, when the failed step had replaced the rectification,
    // the previous one is recomputed.
    void apply_update(const Json& patch);
    virtual void apply_partial(const Json& patch);
    InputSnapshot snapshot_partial_state() const;
    // Writes the snapshot back: no side effect, no recomputation.
    void restore_partial_state(const InputSnapshot& saved);

    // --- resolution adaptation -------------------------------------------------------
    void adapt_to_resolution(int64_t eye_w, int64_t eye_h);
    void rescale(double scale);

    // --- canvas ---------------------------------------------------------------------------
    void invalidate_canvas_state();
    virtual std::pair<cv::Mat, cv::Mat> init_undistort_rectify_map(const cv::Mat& K, const cv::Mat& D,
                                                                   const cv::Mat& R, const cv::Mat& P,
                                                                   cv::Size size) const;
    // Builds the canvas maps, layout, canvas projections and fresh output buffers.
    virtual void compute_canvas_remap(int canvas_w, int canvas_h);
    // Remaps raw eyes (H x W x 3 uint8) into the calibration's own canvas buffers
    // and returns them (not copies); the right one only for stereo with raw_r.
    virtual std::pair<cv::Mat, std::optional<cv::Mat>> canvas_remap(const cv::Mat& raw_l,
                                                                    const std::optional<cv::Mat>& raw_r);
    std::pair<cv::Mat, std::optional<cv::Mat>> canvas_remap_copy(const cv::Mat& raw_l,
                                                                 const std::optional<cv::Mat>& raw_r);
    // Native-size rectified eyes, new images.
    virtual std::pair<cv::Mat, std::optional<cv::Mat>> rectify(const cv::Mat& left,
                                                               const std::optional<cv::Mat>& right) const;

    // --- depth ---------------------------------------------------------------------------
    // Z in metres, CV_32F of the input's dims and channels; new on every call.
    virtual cv::Mat disparity_to_depth(const cv::Mat& disparity_canvas_px) const;
    // (h, w) single-channel depth -> h x w CV_32FC3 points (X right, Y down, Z
    // forward). A map of the valid region's size is in canvas coordinates
    // shifted by (pad_x, pad_y).
    virtual cv::Mat depth_to_point_cloud(const cv::Mat& depth_m);

    // State counter: changes whenever the rectification products or the canvas
    // state may have changed.
    uint64_t state_generation() const { return state_gen_; }

    // Shared for reads of the state, exclusive for changes (see the conventions above).
    const StateLock& state_lock() const { return state_lock_; }

    // Gives the instance `table` and every control its default.
    explicit Calibration(std::shared_ptr<const controls::Table> table);

protected:
    Calibration(const Calibration& o);  // deep copy
    Calibration& operator=(const Calibration&) = delete;

    // Runs `step` as one all-or-nothing change of the inputs.
    template <class F>
    void with_rollback(F&& step);
    void rollback(const InputSnapshot& saved);
    // Stores a wire or patch value into a control without coercion.
    void store_wire_control(const std::string& name, const Json& value);

    std::optional<ImageSize> image_size_;
    std::optional<RemapMaps> maps_;
    cv::Mat R1_, R2_, P_left_, P_right_, Q_;
    double baseline_m_ = 0.0;
    double focal_px_ = 0.0;
    cv::Mat K_left_, K_right_, D_left_, D_right_, R_, T_;
    std::optional<RemapMaps> canvas_maps_;
    std::shared_ptr<const CanvasLayout> canvas_layout_;
    cv::Mat P_left_canvas_, P_right_canvas_;
    double focal_canvas_px_ = 0.0;
    cv::Mat canvas_buf_l_, canvas_buf_r_;
    std::optional<std::pair<int, int>> pc_grid_size_;
    cv::Mat pc_uu_, pc_vv_;
    // Guards the point-cloud grid cache, which depth_to_point_cloud fills on first use of a size
    // and uses while it converts; several threads converting depth maps share it.
    mutable std::mutex pc_mu_;
    uint64_t state_gen_ = 0;
    StateLock state_lock_;
};

template <class F>
void Calibration::with_rollback(F&& step) {
    InputSnapshot saved = snapshot_partial_state();
    try {
        step();
    } catch (...) {
        rollback(saved);
        throw;
    }
}

// --- validation and conversions shared by the core and the lens models ---------------
namespace calib {

// The canvas_fit_mode refusal: "canvas_fit_mode must be one of (...), got " + shown.
[[noreturn]] void throw_bad_canvas_fit_mode(const std::string& shown);
void check_canvas_fit_mode(const std::string& mode);

// ValueError unless `m` is a rows x cols matrix of finite values.
void check_matrix(const cv::Mat& m, int rows, int cols, const std::string& what);
void check_finite(const cv::Mat& m, const std::string& what);
// ValueError "<name> must be a finite number, got <v>" unless `v` is finite.
void check_finite_number(double v, const std::string& name);
void check_image_size(int64_t w, int64_t h, const std::string& what);
void check_canvas_size(int64_t canvas_w, int64_t canvas_h);
// A CV_64F N x 1 copy of every element of `m` (row-major).
cv::Mat column_f64(const cv::Mat& m);

// Python's conversions of a wire value: float(), int(), bool(), str(), repr().
double py_float(const Json& v);
int64_t py_int(const Json& v);
bool py_truth(const Json& v);
std::string py_str(const Json& v);
std::string py_repr(const Json& v);
const char* py_type_name(const Json& v);
// The node under `key` of a dictionary node, as Python's subscript reports failures.
const Json& at(const Json& node, const char* key);
// A float parsed as Python's float() parses text; nullopt when it cannot.
std::optional<double> parse_float_text(const std::string& text);

// A JSON number value of a control value (the wire dictionary's control keys).
Json value_to_json(const controls::Value& v);
// A control value from a JSON scalar (containers come as their text).
controls::Value value_from_json(const Json& v);
// Python's float() of a control value.
double value_to_float(const controls::Value& v);

}  // namespace calib

}  // namespace nyro
