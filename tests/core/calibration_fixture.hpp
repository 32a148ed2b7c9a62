// A small stereo calibration wire dictionary for the core tests.
#pragma once
#include <string>

#include "nyro/calibration/pinhole_lens.hpp"

namespace test_fixtures {

using nyro::Json;

inline Json param(double v) {
    Json p = Json::object();
    p["val"] = v;
    p["state"] = 0;
    return p;
}

inline Json camera(int index, const char* role, double f, double fy, double cx, double cy, double k1, double tx, int w,
            int h) {
    Json params = Json::object();
    params["f"] = param(f);
    // fy is stored as a ratio to f: 400 / 400 gives 1 in stereo(), and a reader gets fy back as f
    // * ar.
    params["ar"] = param(fy / f);
    params["cx"] = param(cx);
    params["cy"] = param(cy);
    // Only k1 can be non-zero. The std::string makes this compare characters; comparing k with a
    // literal would compare addresses.
    for (const char* k : {"k1", "k2", "k3", "k4", "k5", "k6", "p1", "p2"}) params[k] = param(std::string(k) == "k1" ? k1 : 0.0);
    Json size = Json::object();
    size["width"] = w;
    size["height"] = h;
    Json model = Json::object();
    model["ptr_wrapper"]["data"]["parameters"] = params;
    model["ptr_wrapper"]["data"]["CameraModelCRT"]["CameraModelBase"]["imageSize"] = size;
    model["ptr_wrapper"]["valid"] = 1;
    // Only the entry with index 0 names the lens model, so the second camera's dictionary lacks
    // this key.
    if (index == 0) model["polymorphic_name"] = nyro::PinholeLensCalibration::POLYMORPHIC_NAME;
    Json e = Json::object();
    e["camera_index"] = index;
    e["model"] = model;
    e["transform"]["rotation"] = Json{{"rx", 0.0}, {"ry", 0.0}, {"rz", 0.0}};
    e["transform"]["translation"] = Json{{"x", tx}, {"y", 0.0}, {"z", 0.0}};
    e["role"] = role;
    return e;
}

inline Json stereo(double alpha = 0.0, int w = 640, int h = 480) {
    Json d = Json::object();
    d["canvas_fit_mode"] = "fit-with-padding-middle";
    d["rectify_alpha"] = alpha;
    // The eyes share intrinsics and have no rotation, so their geometry differs only by -0.06
    // along x. The principal point stays at 320, 240 whatever w and h are.
    d["cameras"] = Json::array({camera(0, "left", 400.0, 400.0, 320.0, 240.0, -0.1, 0.0, w, h),
                                camera(1, "right", 400.0, 400.0, 320.0, 240.0, -0.1, -0.06, w, h)});
    return d;
}


}  // namespace test_fixtures
