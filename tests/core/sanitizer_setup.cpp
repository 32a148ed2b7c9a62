// Under the thread sanitizer, OpenCV's worker pool (not instrumented) runs its loops inline:
// handing a loop body to a pool thread synchronises inside OpenCV, out of the sanitizer's
// sight, and would be reported as a race in every parallel loop of the core.
#include <opencv2/core.hpp>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NYRO_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define NYRO_TSAN 1
#endif

#ifdef NYRO_TSAN
namespace {
const bool opencv_serial = (cv::setNumThreads(0), true);
}
#endif
