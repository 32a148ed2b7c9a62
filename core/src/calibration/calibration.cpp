// Calibration: fields, wire format, loading, controls, patches, resolution.
#include "nyro/calibration/calibration.hpp"

#include <cxxabi.h>

#include <cmath>
#include <opencv2/calib3d.hpp>

#include "nyro/common/errors.hpp"
#include "nyro/common/format.hpp"

namespace nyro {

using namespace calib;

// Built once on first use and shared by reference from then on. base_controls offers exactly these
// values.
const std::vector<std::string>& canvas_fit_modes() {
    static const std::vector<std::string> modes = {"fit-with-padding-middle", "fit-with-padding-upper-left",
                                                   "fill-with-cropping"};
    return modes;
}

// The table is made on the first call and then shared as const. Each mode name is registered
// paired with itself, and the default must be one of the listed modes.
const std::shared_ptr<const controls::Table>& Calibration::base_controls() {
    static const std::shared_ptr<const controls::Table> table = [] {
        std::vector<std::pair<std::string, std::string>> values;
        for (const auto& m : canvas_fit_modes()) values.emplace_back(m, m);
        auto t = std::make_shared<controls::Table>();
        t->push_back(controls::str_control("canvas_fit_mode", "fit-with-padding-middle", "Canvas fit mode", values));
        return std::shared_ptr<const controls::Table>(t);
    }();
    return table;
}

// The table goes in first, because the defaults seeded on the next line belong to the controls it
// lists.
Calibration::Calibration(std::shared_ptr<const controls::Table> table) {
    set_control_table(std::move(table));
    seed_control_defaults();
}

namespace {

// Copying a cv::Mat copies only the header and shares the pixels, so a plain copy would let two
// calibrations write into one buffer. An empty matrix stays empty.
cv::Mat deep(const cv::Mat& m) { return m.empty() ? cv::Mat() : m.clone(); }

std::optional<RemapMaps> deep(const std::optional<RemapMaps>& m) {
    if (!m) return std::nullopt;
    return RemapMaps{deep(m->m1l), deep(m->m2l), deep(m->m1r), deep(m->m2r)};
}

}  // namespace

// Every matrix goes through deep, so changing the copy in place cannot alter the source. The
// scalars are copied as they are, and the generation counter carries on from the source's value.
Calibration::Calibration(const Calibration& o)
    : controls::ControlOwner(o),
      image_size_(o.image_size_),
      maps_(deep(o.maps_)),
      R1_(deep(o.R1_)),
      R2_(deep(o.R2_)),
      P_left_(deep(o.P_left_)),
      P_right_(deep(o.P_right_)),
      Q_(deep(o.Q_)),
      baseline_m_(o.baseline_m_),
      focal_px_(o.focal_px_),
      K_left_(deep(o.K_left_)),
      K_right_(deep(o.K_right_)),
      D_left_(deep(o.D_left_)),
      D_right_(deep(o.D_right_)),
      R_(deep(o.R_)),
      T_(deep(o.T_)),
      canvas_maps_(deep(o.canvas_maps_)),
      canvas_layout_(o.canvas_layout_),
      P_left_canvas_(deep(o.P_left_canvas_)),
      P_right_canvas_(deep(o.P_right_canvas_)),
      focal_canvas_px_(o.focal_canvas_px_),
      canvas_buf_l_(deep(o.canvas_buf_l_)),
      canvas_buf_r_(deep(o.canvas_buf_r_)),
      pc_grid_size_(o.pc_grid_size_),
      pc_uu_(deep(o.pc_uu_)),
      pc_vv_(deep(o.pc_vv_)),
      state_gen_(o.state_gen_) {}

Calibration::~Calibration() = default;

// The names come from the live control store. read_sdk_params and apply_partial use them as the
// list of keys they accept, so keys outside it are ignored there.
std::vector<std::string> Calibration::sdk_params() const {
    std::vector<std::string> names;
    for (const auto& [name, value] : controls_snapshot()) names.push_back(name);
    return names;
}

// The mode lives in the control store and has no field of its own, so there is no second copy to
// keep in step.
std::string Calibration::canvas_fit_mode() const { return controls::as_string(control_get("canvas_fit_mode")); }

// Like the setters below, this replaces one rectification result under the write lock and bumps
// state_gen_. rollback compares that counter to tell whether the rectification changed, so a new
// setter for a result must bump it too.
void Calibration::set_maps(std::optional<RemapMaps> m) {
    auto state = state_lock_.write();
    maps_ = std::move(m);
    ++state_gen_;
}
void Calibration::set_R1(cv::Mat m) {
    auto state = state_lock_.write();
    R1_ = std::move(m); ++state_gen_;
}
void Calibration::set_R2(cv::Mat m) {
    auto state = state_lock_.write();
    R2_ = std::move(m); ++state_gen_;
}
void Calibration::set_P_left(cv::Mat m) {
    auto state = state_lock_.write();
    P_left_ = std::move(m); ++state_gen_;
}
void Calibration::set_P_right(cv::Mat m) {
    auto state = state_lock_.write();
    P_right_ = std::move(m); ++state_gen_;
}
void Calibration::set_Q(cv::Mat m) {
    auto state = state_lock_.write();
    Q_ = std::move(m); ++state_gen_;
}
void Calibration::set_baseline_m(double v) {
    auto state = state_lock_.write();
    baseline_m_ = v; ++state_gen_;
}
void Calibration::set_focal_px(double v) {
    auto state = state_lock_.write();
    focal_px_ = v; ++state_gen_;
}

// --- wire format: readers ------------------------------------------------------------

const Json& Calibration::extract_cameras(const Json& d) {
    // A value that is not an object is a TypeError, while an object without a "cameras" array is a
    // ValueError. The result refers into d, so d must outlive it.
    if (d.is_object()) {
        auto it = d.find("cameras");
        if (it != d.end() && it->is_array()) return *it;
    } else {
        throw TypeError(std::string("expected a dict, got '") + py_type_name(d) + "'");
    }
    throw ValueError("expected dict with shape {'cameras': [...]} — none found");
}

namespace {

// A missing key and an explicit null both come back as null, so callers cannot tell them apart.
// The value is returned as a copy.
Json get_or_none(const Json& entry, const char* key) {
    if (!entry.is_object())
        throw TypeError(std::string("camera entry must be a dict, got '") + py_type_name(entry) + "'");
    auto it = entry.find(key);
    return it == entry.end() ? Json(nullptr) : *it;
}

// Booleans count as numbers, as in Python: true equals 1 and false equals 0. Numbers compare as
// doubles, so both 1 and 1.0 match an index of 1.
bool number_equals(const Json& v, double k) {
    if (v.is_boolean()) return (v.get<bool>() ? 1.0 : 0.0) == k;
    if (v.is_number()) return v.get<double>() == k;
    return false;
}

bool text_equals(const Json& v, const char* s) { return v.is_string() && v.get_ref<const std::string&>() == s; }

// extract_K reads back only "val" from such an entry.
Json param_entry(double v) {
    Json e = Json::object();
    e["val"] = v;
    e["state"] = 0;
    return e;
}

}  // namespace

// Returns pointers into `cameras`, which must outlive them; the second is null for mono. Roles and
// order are checked strictly, so callers can rely on the first being the left eye. A value that is
// not an array counts as 0 cameras and ends in the last error.
std::pair<const Json*, const Json*> Calibration::split_left_right(const Json& cameras) {
    size_t n = cameras.is_array() ? cameras.size() : 0;
    if (n == 1) {
        const Json& e = cameras[0];
        Json idx = get_or_none(e, "camera_index");
        Json role = get_or_none(e, "role");
        // A single camera that carries any role is refused, so one half of a stereo pair cannot be
        // loaded as mono.
        if (!number_equals(idx, 0) || !role.is_null())
            throw ValueError("mono calibration must have a single camera with camera_index=0 and no role; got camera_index=" +
                             py_repr(idx) + ", role=" + py_repr(role));
        return {&e, nullptr};
    }
    if (n == 2) {
        const Json& l = cameras[0];
        const Json& r = cameras[1];
        Json li = get_or_none(l, "camera_index");
        Json lr = get_or_none(l, "role");
        Json ri = get_or_none(r, "camera_index");
        Json rr = get_or_none(r, "role");
        if (!text_equals(lr, "left") || !number_equals(li, 0))
            throw ValueError("stereo calibration's first camera must be role='left', camera_index=0; got role=" +
                             py_repr(lr) + ", camera_index=" + py_repr(li));
        if (!text_equals(rr, "right") || !number_equals(ri, 1))
            throw ValueError("stereo calibration's second camera must be role='right', camera_index=1; got role=" +
                             py_repr(rr) + ", camera_index=" + py_repr(ri));
        return {&l, &r};
    }
    throw ValueError("calibration must have 1 (mono) or 2 (stereo) cameras; got " + std::to_string(n));
}

ImageSize Calibration::extract_image_size(const Json& cam) {
    const Json& s = at(at(at(at(at(at(cam, "model"), "ptr_wrapper"), "data"), "CameraModelCRT"), "CameraModelBase"),
                       "imageSize");
    // Width and height stay 64-bit until check_image_size has seen them. Narrowing to int first
    // could wrap a huge value into a plausible one.
    int64_t w = py_int(at(s, "width"));
    int64_t h = py_int(at(s, "height"));
    check_image_size(w, h, "imageSize");
    return {int(w), int(h)};
}

cv::Mat Calibration::extract_K(const Json& cam) {
    const Json& p = at(at(at(at(cam, "model"), "ptr_wrapper"), "data"), "parameters");
    double f = py_float(at(at(p, "f"), "val"));
    double ar = py_float(at(at(p, "ar"), "val"));
    double cx = py_float(at(at(p, "cx"), "val"));
    double cy = py_float(at(at(p, "cy"), "val"));
    // The wire holds one focal length and a ratio, so fy is f * ar: f = 1000 and ar = 1.01 give fy
    // = 1010. Skew is fixed at 0. build_cereal_camera does the reverse split.
    cv::Mat K = (cv::Mat_<double>(3, 3) << f, 0.0, cx, 0.0, f * ar, cy, 0.0, 0.0, 1.0);
    check_finite(K, "K");
    return K;
}

// The wire stores the rotation as an axis-angle vector in radians, which Rodrigues turns into a
// 3x3 matrix. For example, (0, 0, pi/2) is a quarter turn about z, and a zero vector gives the
// identity. The finite check comes first so that a NaN never reaches the conversion.
std::pair<cv::Mat, cv::Mat> Calibration::extract_R_T(const Json& cam_r) {
    const Json& rot = at(at(cam_r, "transform"), "rotation");
    cv::Mat rvec = (cv::Mat_<double>(3, 1) << py_float(at(rot, "rx")), py_float(at(rot, "ry")), py_float(at(rot, "rz")));
    check_finite(rvec, "rotation");
    cv::Mat R;
    cv::Rodrigues(rvec, R);
    const Json& tr = at(at(cam_r, "transform"), "translation");
    cv::Mat T = (cv::Mat_<double>(3, 1) << py_float(at(tr, "x")), py_float(at(tr, "y")), py_float(at(tr, "z")));
    check_finite(T, "T");
    return {R, T};
}

// True as soon as one camera's model carries `name`. An empty name gives false before the type
// check, even for input that is not an object. A camera entry that is not an object throws from
// get_or_none, but an entry whose model is missing or not an object is just skipped.
bool Calibration::can_handle(const Json& d, const std::string& name) {
    if (name.empty()) return false;
    if (!d.is_object()) throw TypeError(std::string("expected a dict, got '") + py_type_name(d) + "'");
    auto it = d.find("cameras");
    if (it == d.end() || !it->is_array()) return false;
    for (const auto& cam : *it) {
        Json model = get_or_none(cam, "model");
        if (!model.is_object()) continue;
        auto pn = model.find("polymorphic_name");
        if (pn != model.end() && text_equals(*pn, name.c_str())) return true;
    }
    return false;
}

// --- wire format: writer --------------------------------------------------------------

Json Calibration::build_cereal_camera(const std::optional<std::string>& role, const Json& index,
                                      const std::optional<std::string>& polymorphic_name,
                                      const std::optional<cv::Mat>& K, const std::optional<cv::Mat>& D,
                                      const cv::Mat& R, const cv::Mat& T) const {
    // to_dict passes empty matrices as none, so a calibration without intrinsics or distortion
    // stops here.
    if (!K || !D) throw RuntimeError("intrinsics not loaded — cannot serialize");
    cv::Mat K64;
    // K may be stored with another element type; converting first makes the at<double> reads below
    // valid.
    K->convertTo(K64, CV_64F);
    if (K64.dims != 2 || K64.channels() != 1 || K64.rows != 3 || K64.cols != 3)
        throw ValueError("K must be a 3x3 matrix");
    double f = K64.at<double>(0, 0);
    double fy = K64.at<double>(1, 1);
    double cx = K64.at<double>(0, 2);
    double cy = K64.at<double>(1, 2);
    // The ratio that extract_K multiplies back: f = 800 and fy = 808 give 1.01. A zero f writes
    // 1.0 instead of dividing by zero.
    double ar = f != 0.0 ? fy / f : 1.0;  // NaN differs from 0 and gives NaN

    Json params = Json::object();
    params["f"] = param_entry(f);
    params["ar"] = param_entry(ar);
    params["cx"] = param_entry(cx);
    params["cy"] = param_entry(cy);
    Json dist = distortion_params_dict(*D);
    // Distortion entries share one object with f, ar, cx and cy, so a coefficient with one of
    // those names would overwrite the intrinsic.
    for (auto it = dist.begin(); it != dist.end(); ++it) params[it.key()] = it.value();

    // An empty R is written as the zero vector, which is the identity rotation. to_dict relies on
    // this for the left camera.
    double rv[3] = {0.0, 0.0, 0.0};
    if (!R.empty()) {
        cv::Mat R64;
        R.convertTo(R64, CV_64F);
        check_matrix(R64, 3, 3, "R");
        cv::Mat rvec;
        cv::Rodrigues(R64, rvec);
        cv::Mat flat = column_f64(rvec);
        for (int i = 0; i < 3; ++i) rv[i] = flat.at<double>(i);
    }
    double tv[3] = {0.0, 0.0, 0.0};
    if (!T.empty()) {
        cv::Mat flat = column_f64(T);
        // More than three values are accepted, but only the first three are written.
        if (flat.rows < 3) throw ValueError("T must hold at least 3 values, got " + std::to_string(flat.rows));
        for (int i = 0; i < 3; ++i) tv[i] = flat.at<double>(i);
    }
    // A calibration without an image size is written as 0 x 0.
    int w = image_size_ ? image_size_->width : 0;
    int h = image_size_ ? image_size_->height : 0;

    Json image = Json::object();
    image["width"] = w;
    image["height"] = h;
    Json base = Json::object();
    base["imageSize"] = image;
    Json crt = Json::object();
    crt["CameraModelBase"] = base;
    Json data = Json::object();
    data["parameters"] = params;
    data["CameraModelCRT"] = crt;
    Json wrapper = Json::object();
    wrapper["data"] = data;
    wrapper["valid"] = 1;
    Json model = Json::object();
    model["ptr_wrapper"] = wrapper;
    // The key is left out when there is no name. can_handle searches all cameras, so it is enough
    // that the left entry carries it.
    if (polymorphic_name && !polymorphic_name->empty()) model["polymorphic_name"] = *polymorphic_name;

    Json rotation = Json::object();
    rotation["rx"] = rv[0];
    rotation["ry"] = rv[1];
    rotation["rz"] = rv[2];
    Json translation = Json::object();
    translation["x"] = tv[0];
    translation["y"] = tv[1];
    translation["z"] = tv[2];
    Json transform = Json::object();
    transform["rotation"] = rotation;
    transform["translation"] = translation;

    Json entry = Json::object();
    entry["camera_index"] = index;
    entry["model"] = model;
    entry["transform"] = transform;
    // Mono entries must have no role, or split_left_right would refuse them when the output is
    // loaded again.
    if (role) entry["role"] = *role;
    return entry;
}

// The read lock is held throughout, so the cameras and the image size come from one state.
// Controls sit at the top level beside "cameras", which is written last and would replace a
// control of the same name. The left camera is the reference with an identity pose; R_ and T_ go
// with the right one.
Json Calibration::to_dict() const {
    auto state = state_lock_.read();
    Json out = Json::object();
    for (const auto& [name, value] : controls_snapshot()) out[name] = value_to_json(value);
    Json cams = Json::array();
    bool stereo = is_stereo();
    auto present = [](const cv::Mat& m) { return m.empty() ? std::nullopt : std::optional<cv::Mat>(m); };
    cams.push_back(build_cereal_camera(stereo ? std::optional<std::string>("left") : std::nullopt, 0,
                                       polymorphic_name(), present(K_left_), present(D_left_), cv::Mat(), cv::Mat()));
    if (stereo)
        cams.push_back(build_cereal_camera("right", 1, std::nullopt, present(K_right_), present(D_right_), R_, T_));
    out["cameras"] = cams;
    return out;
}

// --- loading ----------------------------------------------------------------------------

void Calibration::check_distortion(const cv::Mat& D, const std::string& what) const {
    // Shared by full loads and patches. An empty D is refused here, so patch_vector can hand one
    // back without its own error.
    if (D.empty()) throw ValueError(what + " must hold at least one coefficient");
    check_finite(D, what);
}

// Replaces the inputs only; the caller must follow with compute_rectification. Fields are assigned
// one by one while parsing, so a throw part way leaves old and new values mixed, which is why
// apply_update runs this inside with_rollback.
void Calibration::populate(const Json& c) {
    auto state = state_lock_.write();
    const Json& cams = extract_cameras(c);
    auto [left, right] = split_left_right(cams);
    K_left_ = extract_K(*left);
    {
        cv::Mat D = column_f64(extract_distortion(*left));
        check_distortion(D, "left D");
        D_left_ = D;
    }
    // Only the left camera's image size is read; it stands for both eyes.
    image_size_ = extract_image_size(*left);
    if (!right) {
        // Clearing the right eye and the extrinsics keeps values of an earlier stereo calibration
        // from surviving a mono load.
        K_right_ = cv::Mat();
        D_right_ = cv::Mat();
        R_ = cv::Mat();
        T_ = cv::Mat();
    } else {
        K_right_ = extract_K(*right);
        cv::Mat D = column_f64(extract_distortion(*right));
        check_distortion(D, "right D");
        D_right_ = D;
        auto [R, T] = extract_R_T(*right);
        R_ = R;
        T_ = T;
    }
    read_sdk_params(extract_calibration_block(c));
}

// Walks the controls this object has and looks each one up in `block`. A control that is absent
// keeps its current value and unknown keys are ignored. Nothing is recomputed here.
void Calibration::read_sdk_params(const Json& block) {
    auto state = state_lock_.write();
    if (!block.is_object()) throw TypeError(std::string("expected a dict, got '") + py_type_name(block) + "'");
    for (const auto& name : sdk_params()) {
        auto it = block.find(name);
        if (it == block.end()) continue;
        if (name == "canvas_fit_mode") set_canvas_fit_mode(py_str(*it));
        else store_wire_control(name, *it);
    }
}

// The type of the value already stored decides the conversion, not the type that arrives: a
// control holding 0.5 that receives the integer 1 stores 1.0. This keeps a control's type stable
// across loads. Rectification is left to the caller, unlike in control_set.
void Calibration::store_wire_control(const std::string& name, const Json& value) {
    controls::Value current = control_get(name);
    controls::Value stored;
    if (std::holds_alternative<bool>(current)) {
        stored = py_truth(value);
    } else if (std::holds_alternative<double>(current)) {
        double d = py_float(value);
        // JSON text such as a quoted "nan" could pass a Python-style float conversion, so the
        // result is checked before it is stored.
        check_finite_number(d, name);
        stored = d;
    } else if (std::holds_alternative<int64_t>(current)) {
        stored = py_int(value);
    } else if (std::holds_alternative<std::string>(current)) {
        stored = py_str(value);
    } else if (std::holds_alternative<std::monostate>(current)) {
        throw TypeError("NoneType takes no arguments");
    } else {
        stored = value_from_json(value);
    }
    store_control_raw(name, stored);
}

void Calibration::load(const Json& data) {
    // populate and other members called from here take the write lock again, so state_lock_ must
    // allow nested writes by the thread that holds it.
    auto state = state_lock_.write();
    populate(data);
    compute_rectification();
}

// Drops the results and keeps the inputs K, D, R, T and the image size, so compute_rectification
// can be run again later. The canvas state goes too, so nothing built on the old maps stays in
// use.
void Calibration::reset_rectification() {
    auto state = state_lock_.write();
    maps_.reset();
    R1_ = cv::Mat();
    R2_ = cv::Mat();
    P_left_ = cv::Mat();
    P_right_ = cv::Mat();
    Q_ = cv::Mat();
    baseline_m_ = 0.0;
    focal_px_ = 0.0;
    invalidate_canvas_state();
}

// --- controls and patches ------------------------------------------------------------------

controls::Value Calibration::control_set(const std::string& key, const controls::Value& value) {
    auto state = state_lock_.write();
    controls::Value applied = ControlOwner::control_set(key, value);
    // The fit mode affects only how the image is placed on the canvas, so the rectification is
    // kept and just the canvas state is dropped. A change to any other control recomputes the
    // rectification.
    if (key == "canvas_fit_mode") invalidate_canvas_state();
    else compute_rectification();
    return applied;
}

// Checks before storing, so an unknown mode leaves the old one in place. It does not drop the
// canvas state itself, as control_set does.
void Calibration::set_canvas_fit_mode(const std::string& mode) {
    auto state = state_lock_.write();
    check_canvas_fit_mode(mode);
    store_control_raw("canvas_fit_mode", mode);
}

// Takes deep copies, so later in-place changes cannot reach the saved values. Rectification
// results are not saved; only their generation number is, and rollback rebuilds them when needed.
InputSnapshot Calibration::snapshot_partial_state() const {
    auto state = state_lock_.read();
    InputSnapshot s;
    s.K_left = deep(K_left_);
    s.K_right = deep(K_right_);
    s.D_left = deep(D_left_);
    s.D_right = deep(D_right_);
    s.R = deep(R_);
    s.T = deep(T_);
    s.image_size = image_size_;
    s.controls = controls_snapshot();
    s.state_generation = state_gen_;
    return s;
}

// Restores the inputs and controls only. The matrices are assigned without cloning, so they share
// their data with `saved`.
void Calibration::restore_partial_state(const InputSnapshot& saved) {
    auto state = state_lock_.write();
    K_left_ = saved.K_left;
    K_right_ = saved.K_right;
    D_left_ = saved.D_left;
    D_right_ = saved.D_right;
    R_ = saved.R;
    T_ = saved.T;
    image_size_ = saved.image_size;
    for (const auto& [name, value] : saved.controls) store_control_raw(name, value);
}

// The inputs go back first because the rebuild works from them. If the snapshot was taken at
// generation 12 and a patch fails while parsing, the counter is still 12 and the costly rebuild is
// skipped; at 13 or more it runs. The counter is read without taking the lock here, so the caller
// must already hold it.
void Calibration::rollback(const InputSnapshot& saved) {
    restore_partial_state(saved);
    if (state_gen_ == saved.state_generation) return;  // the rectification was not touched
    // The failed step replaced the rectification: rebuild the one that belongs
    // to the restored inputs, or drop it when even that fails.
    try {
        compute_rectification();
    } catch (abi::__forced_unwind&) {
        // On glibc, thread cancellation unwinds the stack with this exception, and swallowing it
        // in the catch-all below would abort the process.
        throw;
    } catch (...) {
        reset_rectification();
    }
}

// A patch with a "cameras" array is a full state and may switch between mono and stereo. Anything
// else, including a "cameras" value that is not an array, is handled as a partial patch.
void Calibration::apply_update(const Json& patch) {
    auto state = state_lock_.write();
    if (!patch.is_object()) throw TypeError(std::string("expected a dict, got '") + py_type_name(patch) + "'");
    auto it = patch.find("cameras");
    if (it != patch.end() && it->is_array()) {
        // Both steps sit inside one rollback, so a payload that parses but cannot be rectified
        // also leaves the previous calibration in force.
        with_rollback([&] {
            populate(patch);
            compute_rectification();
        });
    } else {
        apply_partial(patch);
    }
}

namespace {

// A patch array: its shape (nesting) and its values in row-major order.
struct PatchArray {
    // A bare number has an empty shape and one value; [[1, 2], [3, 4]] has shape {2, 2} and four
    // values.
    std::vector<int> shape;
    std::vector<double> values;
};

// The shape of `v` (its nesting), appending its leaves to `out` in row-major order.
std::vector<int> collect(const Json& v, std::vector<double>& out, const std::string& what) {
    if (!v.is_array()) {
        out.push_back(py_float(v));
        return {};
    }
    std::vector<int> sub;
    // The flag is needed because plain numbers have an empty shape, so an empty `sub` does not
    // show whether an element has been seen.
    bool first = true;
    for (const auto& e : v) {
        std::vector<int> s = collect(e, out, what);
        if (first) sub = std::move(s);
        else if (s != sub) throw ValueError(what + " is not a rectangular array of numbers");
        first = false;
    }
    // The outer length goes in front of the common inner shape: [[1, 2, 3], [4, 5, 6]] gives {2,
    // 3}, while [[1, 2], [3]] has already failed on {2} against {1}. An empty array gives {0}.
    std::vector<int> shape{int(v.size())};
    shape.insert(shape.end(), sub.begin(), sub.end());
    return shape;
}

PatchArray patch_array(const Json& v, const std::string& what) {
    PatchArray a;
    a.shape = collect(v, a.values, what);
    return a;
}

// Formats like a Python tuple: {3, 3} gives "(3, 3)", {3} gives "(3,)" and a bare number gives
// "()".
std::string shape_text(const std::vector<int>& shape) {
    std::string out = "(";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(shape[i]);
    }
    if (shape.size() == 1) out += ",";
    return out + ")";
}

cv::Mat patch_matrix(const Json& v, const std::string& what) {
    PatchArray a = patch_array(v, what);
    // The nesting itself must be 3x3; a flat list of nine numbers is refused.
    if (a.shape != std::vector<int>{3, 3})
        throw ValueError(what + " must be a 3x3 matrix, got shape " + shape_text(a.shape));
    cv::Mat m(3, 3, CV_64F);
    for (int i = 0; i < 9; ++i) m.at<double>(i / 3, i % 3) = a.values[size_t(i)];
    check_finite(m, what);
    return m;
}

// The nesting is ignored, so [1, 2, 3], [[1], [2], [3]] and [[1, 2, 3]] all give the same 3x1
// column. An empty result is returned as it is, and the callers reject it with a message of their
// own.
cv::Mat patch_vector(const Json& v, const std::string& what) {
    PatchArray a = patch_array(v, what);
    cv::Mat m(int(a.values.size()), 1, CV_64F);
    for (size_t i = 0; i < a.values.size(); ++i) m.at<double>(int(i)) = a.values[i];
    if (m.empty()) return m;
    check_finite(m, what);
    return m;
}

ImageSize patch_image_size(const Json& v) {
    if (!v.is_array()) {
        if (v.is_string() || v.is_object())
            throw TypeError(std::string("image_size must be a pair (width, height), got '") + py_type_name(v) + "'");
        throw TypeError(std::string("cannot unpack non-iterable ") + py_type_name(v) + " object");
    }
    if (v.size() > 2) throw ValueError("too many values to unpack (expected 2)");
    if (v.size() < 2) throw ValueError("not enough values to unpack (expected 2, got " + std::to_string(v.size()) + ")");
    int64_t w = py_int(v[0]);
    int64_t h = py_int(v[1]);
    check_image_size(w, h, "image_size");
    return {int(w), int(h)};
}

// Null means the patch does not mention this eye. A key that is present but not an object is an
// error, and the pointer refers into `patch`.
const Json* eye_patch(const Json& patch, const char* key) {
    auto it = patch.find(key);
    if (it == patch.end()) return nullptr;
    if (!it->is_object())
        throw TypeError(std::string("patch '") + key + "' must be a dict, got '" + py_type_name(*it) + "'");
    return &*it;
}

}  // namespace

void Calibration::apply_partial(const Json& patch) {
    auto state = state_lock_.write();
    if (!patch.is_object()) throw TypeError(std::string("expected a dict, got '") + py_type_name(patch) + "'");
    // Checked before anything is changed. The mere presence of one of these keys is enough to
    // refuse, even with a null value.
    if (!is_stereo()) {
        for (const char* key : {"right", "R", "T"})
            if (patch.contains(key))
                throw RuntimeError(
                    "cannot apply right-eye / extrinsic patch to a mono calibration; send a full-state cereal payload "
                    "(with cameras=[left, right]) to convert mono → stereo");
    }
    // The whole patch succeeds or fails as one: a bad T after a valid left K puts the old K back
    // as well.
    with_rollback([&] {
        for (const char* eye : {"left", "right"}) {
            const Json* e = eye_patch(patch, eye);
            if (!e) continue;
            std::string side(eye);
            if (auto k = e->find("K"); k != e->end())
                (side == "left" ? K_left_ : K_right_) = patch_matrix(*k, side + " K");
            if (auto d = e->find("D"); d != e->end()) {
                cv::Mat D = patch_vector(*d, side + " D");
                check_distortion(D, side + " D");
                (side == "left" ? D_left_ : D_right_) = D;
            }
        }
        if (auto it = patch.find("R"); it != patch.end()) R_ = patch_matrix(*it, "R");
        if (auto it = patch.find("T"); it != patch.end()) {
            cv::Mat T = patch_vector(*it, "T");
            if (T.rows < 3) throw ValueError("T must hold at least 3 values, got " + std::to_string(T.rows));
            T_ = T;
        }
        // This replaces the size alone and does not scale K; rescale changes both together.
        if (auto it = patch.find("image_size"); it != patch.end()) image_size_ = patch_image_size(*it);
        for (const auto& name : sdk_params()) {
            auto it = patch.find(name);
            if (it == patch.end()) continue;
            if (name == "canvas_fit_mode") set_canvas_fit_mode(py_str(*it));
            else store_wire_control(name, *it);
        }
        // Runs once after all fields are in place, so a patch that changes K, R and T together is
        // never rectified half applied.
        compute_rectification();
    });
}

// --- resolution adaptation ---------------------------------------------------------------------

void Calibration::adapt_to_resolution(int64_t eye_w, int64_t eye_h) {
    auto state = state_lock_.write();
    // A matching size returns at once, without rebuilding the rectification.
    if (image_size_ && image_size_->width == eye_w && image_size_->height == eye_h) return;
    if (!image_size_) throw RuntimeError("intrinsics not loaded; cannot adapt resolution");
    int cal_w = image_size_->width;
    int cal_h = image_size_->height;
    if (cal_w == 0 || cal_h == 0) throw ZeroDivisionError("division by zero");
    double sx = double(eye_w) / double(cal_w);
    double sy = double(eye_h) / double(cal_h);
    // Both axes must scale alike, since one factor is applied to all of K. From 1920x1080, 960x540
    // gives 0.5 on both axes and passes, while 1366x768 gives about 0.71146 and 0.71111 and is
    // refused.
    if (!(std::fabs(sx - sy) < 1e-6))
        throw RuntimeError("calibration size (" + std::to_string(cal_w) + ", " + std::to_string(cal_h) +
                           ") not a uniform scale of capture eye size (" + std::to_string(eye_w) + "x" +
                           std::to_string(eye_h) + ")");
    rescale(sx);
}

namespace {

// The first two rows hold the focal lengths and the principal point, all in pixels; the last row
// must stay 0, 0, 1. At scale 0.5, fx = 1000 becomes 500 and cx = 960 becomes 480. The input
// matrix is not modified.
cv::Mat scale_rows(const cv::Mat& K, double scale) {
    cv::Mat out;
    K.convertTo(out, CV_64F);
    out = out.clone();
    for (int r = 0; r < std::min(2, out.rows); ++r) out.row(r) *= scale;
    return out;
}

}  // namespace

// Only K and the image size are in pixels, so D, R and T stay as they are. The scaled matrices are
// prepared before any field changes, and a failed rectification restores the old intrinsics and
// size.
void Calibration::rescale(double scale) {
    auto state = state_lock_.write();
    // Written as a negated comparison so that NaN is refused too.
    if (!(scale > 0.0) || !std::isfinite(scale)) throw ValueError("scale must be > 0, got " + repr_float(scale));
    if (K_left_.empty() || !image_size_) throw RuntimeError("intrinsics not loaded; cannot rescale");
    double w = std::nearbyint(double(image_size_->width) * scale);
    double h = std::nearbyint(double(image_size_->height) * scale);
    // Converting a double outside the int64_t range is undefined, so huge products are cut to 1e12
    // first. That is still beyond the range of int, and the size check gets a defined value to
    // judge.
    auto clamp = [](double v) { return int64_t(std::max(-1e12, std::min(1e12, v))); };
    check_image_size(clamp(w), clamp(h), "image_size");
    cv::Mat kl = scale_rows(K_left_, scale);
    cv::Mat kr = K_right_.empty() ? cv::Mat() : scale_rows(K_right_, scale);
    with_rollback([&] {
        K_left_ = kl;
        K_right_ = kr;
        image_size_ = ImageSize{int(w), int(h)};
        compute_rectification();
    });
}

}  // namespace nyro
