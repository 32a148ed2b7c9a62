/*
 * Cleans depth or disparity maps with three filters that can be switched on separately. When off,
 * a filter returns its input; when on, it checks the map type, reads its controls once for the
 * call and fills a new map through a float or double template. Speckle and range filtering look at
 * the current map only, while temporal smoothing also blends in the previous result, which it
 * keeps under a mutex until reset, a disabled call or the next frame replaces it.
 */
#include "nyro/postprocess/filters.hpp"

#include <cmath>
#include <vector>

#include "nyro/common/errors.hpp"

namespace nyro {

namespace {

// Must run before the templates, which read pixels through raw typed pointers and would misread
// another type or channel count.
void require_float_map(const cv::Mat& x, const char* who) {
    if (x.channels() != 1 || (x.depth() != CV_32F && x.depth() != CV_64F) || x.dims != 2)
        throw TypeError(std::string(who) + " needs a two-dimensional float32 or float64 map");
}

template <class T>
bool valid_depth(T v) {
    return std::isfinite(v) && v > T(0);
}

// --- speckle removal -------------------------------------------------------------

template <class T>
void remove_speckles(cv::Mat& out, int64_t max_size, double max_diff_d) {
    // `out` is a fresh continuous copy: index it flat.
    const T valid_px = T(0.1);  // disparities at or below it carry no depth
    const T max_diff = T(max_diff_d);
    const int rows = out.rows, cols = out.cols;
    const int n = rows * cols;
    T* d = out.ptr<T>();
    std::vector<uint8_t> seen(std::size_t(n), 0);
    std::vector<int> region, stack;
    // Each unseen valid pixel seeds a flood fill over its four neighbours, with an explicit stack
    // so that a large region cannot exhaust the call stack.
    for (int start = 0; start < n; ++start) {
        if (seen[start]) continue;
        seen[start] = 1;
        // Negated so that NaN, which fails every comparison, is skipped too.
        if (!(d[start] > valid_px)) continue;
        region.clear();
        stack.assign(1, start);
        while (!stack.empty()) {
            const int p = stack.back();
            stack.pop_back();
            region.push_back(p);
            const T v = d[p];
            // With cols = 5, p = 12 gives r = 2 and c = 2, so the neighbours are 11, 13, 7 and 17.
            const int r = p / cols, c = p - r * cols;
            auto visit = [&](int q) {
                if (seen[q]) return;
                const T w = d[q];
                // The step is taken between neighbours, not from the seed: with max_diff 1, a
                // slope of 10, 10.8, 11.6 stays one region. A pixel refused here stays unseen and
                // can still join from another side or seed its own region.
                if (!(w > valid_px) || !(std::abs(w - v) <= max_diff)) return;
                // Marked when pushed, not when popped, so no pixel enters the region twice and
                // inflates its size.
                seen[q] = 1;
                stack.push_back(q);
            };
            if (c > 0) visit(p - 1);
            if (c + 1 < cols) visit(p + 1);
            if (r > 0) visit(p - cols);
            if (r + 1 < rows) visit(p + cols);
        }
        // The size is known only once the fill ends. A region of exactly max_size is cleared too,
        // and a max_size of 0 clears nothing.
        if (int64_t(region.size()) <= max_size)
            for (int p : region) d[p] = T(0);
    }
}

// --- depth range -----------------------------------------------------------------

template <class T>
void keep_range(const cv::Mat& in, cv::Mat& out, double lo_d, double hi_d) {
    // Converted to the pixel type so that both ends stay inclusive: a float pixel of 0.1 is
    // slightly above the double 0.1 and would miss an upper bound of 0.1.
    const T lo = T(lo_d), hi = T(hi_d);
    for (int r = 0; r < in.rows; ++r) {
        const T* src = in.ptr<T>(r);
        T* dst = out.ptr<T>(r);
        for (int c = 0; c < in.cols; ++c) {
            const T v = src[c];
            // NaN fails the comparisons and becomes 0. If lo is above hi, the whole map becomes 0.
            dst[c] = (v >= lo && v <= hi && std::isfinite(v)) ? v : T(0);
        }
    }
}

// --- temporal smoothing ----------------------------------------------------------

template <class T>
void smooth(const cv::Mat& in, const cv::Mat& prev, cv::Mat& out, cv::Mat& hist, double alpha_d, double step_d) {
    const T alpha = T(alpha_d), keep = T(1.0 - alpha_d), step = T(step_d);
    for (int r = 0; r < in.rows; ++r) {
        const T* src = in.ptr<T>(r);
        // Without a previous map, each valid pixel passes unchanged and starts the history.
        const T* old = prev.empty() ? nullptr : prev.ptr<T>(r);
        T* dst = out.ptr<T>(r);
        T* h = hist.ptr<T>(r);
        for (int c = 0; c < in.cols; ++c) {
            const T v = src[c];
            if (!valid_depth(v)) {
                dst[c] = v;  // holes stay holes
                // The 0 fails valid_depth on the next frame, so the first depth after a hole is
                // taken as it is.
                h[c] = T(0);
                continue;
            }
            T o = v;
            if (old) {
                const T p = old[c];
                // With alpha 0.4 and step 0.1, an old 2.00 and a new 2.05 give 0.82 + 1.20 = 2.02.
                // A new 2.50 is too far off and replaces the old value at once, so real jumps do
                // not smear.
                if (valid_depth(p) && std::abs(v - p) <= step) o = alpha * v + keep * p;
            }
            dst[c] = o;
            h[c] = o;
        }
    }
}

}  // namespace

// --- SpeckleFilter -----------------------------------------------------------------

SpeckleFilter::SpeckleFilter() { set_control_table(extend_table(own_controls())); }

const controls::Table& SpeckleFilter::own_controls() {
    static const controls::Table t{
        controls::int_number_control("max_speckle_size", 100, "Largest speckle", 0, 100000, 1, "px"),
        controls::float_control("max_diff", 1.0, "Disparity step within a region", 0.0, 64.0, 0.1, "px"),
    };
    return t;
}

cv::Mat SpeckleFilter::apply(const cv::Mat& x) {
    if (!enabled()) return x;
    require_float_map(x, "speckle filter");
    const int64_t max_size = controls::as_int(control_get("max_speckle_size"));
    const double max_diff = controls::as_double(control_get("max_diff"));
    // Pixels are zeroed in place, and a plain Mat copy would share them with the caller's x.
    cv::Mat out = x.clone();
    if (out.depth() == CV_32F)
        remove_speckles<float>(out, max_size, max_diff);
    else
        remove_speckles<double>(out, max_size, max_diff);
    return out;
}

// --- DepthRangeFilter -------------------------------------------------------------

DepthRangeFilter::DepthRangeFilter() { set_control_table(extend_table(own_controls())); }

const controls::Table& DepthRangeFilter::own_controls() {
    static const controls::Table t{
        controls::float_control("min_depth_m", 0.1, "Nearest depth kept", 0.0, 1000.0, 0.01, "m"),
        controls::float_control("max_depth_m", 20.0, "Farthest depth kept", 0.0, 1000.0, 0.1, "m"),
    };
    return t;
}

cv::Mat DepthRangeFilter::apply(const cv::Mat& x) {
    if (!enabled()) return x;
    require_float_map(x, "depth range filter");
    const double lo = controls::as_double(control_get("min_depth_m"));
    const double hi = controls::as_double(control_get("max_depth_m"));
    cv::Mat out(x.rows, x.cols, x.type());
    if (x.depth() == CV_32F)
        keep_range<float>(x, out, lo, hi);
    else
        keep_range<double>(x, out, lo, hi);
    return out;
}

// --- TemporalFilter ---------------------------------------------------------------

TemporalFilter::TemporalFilter() { set_control_table(extend_table(own_controls())); }

const controls::Table& TemporalFilter::own_controls() {
    static const controls::Table t{
        controls::float_control("alpha", 0.4, "Weight of the newest frame", 0.05, 1.0, 0.05),
        controls::float_control("max_step_m", 0.1, "Largest change that is smoothed", 0.0, 10.0, 0.01, "m"),
    };
    return t;
}

void TemporalFilter::reset() {
    std::lock_guard lk(mu_);
    history_.release();
}

bool TemporalFilter::has_history() const {
    std::lock_guard lk(mu_);
    return !history_.empty();
}

cv::Mat TemporalFilter::apply(const cv::Mat& x) {
    if (!enabled()) {
        reset();  // re-enabling starts afresh
        return x;
    }
    require_float_map(x, "temporal filter");
    const double alpha = controls::as_double(control_get("alpha"));
    const double step = controls::as_double(control_get("max_step_m"));
    // Held from reading the history to replacing it, so that two concurrent calls cannot both
    // blend with the same old frame.
    std::lock_guard lk(mu_);
    cv::Mat prev;
    // smooth indexes prev with the rows, columns and type of x, so history of another shape or
    // type is ignored and smoothing starts over.
    if (!history_.empty() && history_.size == x.size && history_.type() == x.type()) prev = history_;
    cv::Mat out(x.rows, x.cols, x.type());
    // Kept apart from out, so a caller that edits the returned map does not change the history.
    cv::Mat hist(x.rows, x.cols, x.type());
    if (x.depth() == CV_32F)
        smooth<float>(x, prev, out, hist, alpha, step);
    else
        smooth<double>(x, prev, out, hist, alpha, step);
    history_ = hist;
    return out;
}

// Builds new filters on each call, so two chains never share temporal history.
std::vector<FilterPtr> default_filter_chain() {
    return {std::make_shared<SpeckleFilter>(), std::make_shared<DepthRangeFilter>(),
            std::make_shared<TemporalFilter>()};
}

}  // namespace nyro
