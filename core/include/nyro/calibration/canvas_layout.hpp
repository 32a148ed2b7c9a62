// Where the rectified eye sits inside a model canvas. The valid region is rows
// pad_y .. pad_y + valid_h and columns pad_x .. pad_x + valid_w (ends excluded).
#pragma once
#include <cstdint>

namespace nyro {

struct CanvasLayout {
    double scale = 1.0;   // canvas pixels per native rectified pixel
    int64_t valid_w = 0;
    int64_t valid_h = 0;
    int64_t pad_x = 0;
    int64_t pad_y = 0;
    int64_t eye_h = 0;
    int64_t eye_w = 0;

    bool operator==(const CanvasLayout&) const = default;
};

}  // namespace nyro
