/*
 * Turns one stored frame, either a JPEG or packed YUYV pixels, into an 8-bit BGR image. The first
 * bytes decide the path; both paths check the dimensions, take their target from buffer and return
 * a cv::Mat that shares its pixels with out_. Input refused by the checks gives nullopt. The
 * TurboJPEG handle and the last image stay in the object between calls, so calls on one decoder
 * must not overlap.
 */
#include "nyro/media/frame_decoder.hpp"

#include <limits>

#include <opencv2/imgproc.hpp>
#include <turbojpeg.h>

namespace nyro::media {

namespace {
// Frames larger than this on a side are refused rather than allocated.
constexpr int kMaxSide = 16384;
}  // namespace

bool looks_like_jpeg(const void* data, size_t size) {
    auto p = static_cast<const unsigned char*>(data);
    return size >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF;
}

FrameDecoder::FrameDecoder() = default;

FrameDecoder::~FrameDecoder() {
    if (tj_) tjDestroy(static_cast<tjhandle>(tj_));
}

cv::Mat& FrameDecoder::buffer(int rows, int cols) {
    // Reuse only when this decoder is the buffer's sole holder.
    bool reusable = !out_.empty() && out_.u && out_.u->refcount == 1 && out_.rows == rows && out_.cols == cols &&
                    out_.type() == CV_8UC3;
    // While a caller still holds the last image, its count is at least 2, so a new one is
    // allocated and the earlier frame keeps its pixels.
    if (!reusable) out_ = cv::Mat(rows, cols, CV_8UC3);
    return out_;
}

std::optional<cv::Mat> FrameDecoder::decode_jpeg(const void* data, size_t size) {
    if (!looks_like_jpeg(data, size) || size > std::numeric_limits<unsigned long>::max()) return std::nullopt;
    if (!tj_) {
        tj_ = tjInitDecompress();
        if (!tj_) return std::nullopt;
    }
    auto h = static_cast<tjhandle>(tj_);
    auto src = static_cast<const unsigned char*>(data);
    int w = 0, ht = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(h, src, static_cast<unsigned long>(size), &w, &ht, &subsamp, &colorspace) != 0)
        return std::nullopt;
    if (w <= 0 || ht <= 0 || w > kMaxSide || ht > kMaxSide) return std::nullopt;
    cv::Mat& out = buffer(ht, w);
    int rc = tjDecompress2(h, src, static_cast<unsigned long>(size), out.data, w, static_cast<int>(out.step[0]), ht,
                           TJPF_BGR, 0);
    // A warning (a slightly damaged stream) still yields a full image.
    if (rc != 0 && tjGetErrorCode(h) != TJERR_WARNING) return std::nullopt;
    return out;
}

std::optional<cv::Mat> FrameDecoder::decode_yuyv(const void* data, size_t size, int64_t width, int64_t height) {
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide || width % 2 != 0) return std::nullopt;
    // Two bytes per pixel and no row padding: 640 x 480 must be exactly 614400 bytes.
    if (static_cast<uint64_t>(size) != static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 2u)
        return std::nullopt;
    cv::Mat src(static_cast<int>(height), static_cast<int>(width), CV_8UC2, const_cast<void*>(data));
    cv::Mat& out = buffer(static_cast<int>(height), static_cast<int>(width));
    cv::cvtColor(src, out, cv::COLOR_YUV2BGR_YUYV);
    return out;
}

std::optional<cv::Mat> FrameDecoder::decode(const void* data, size_t size, int64_t width, int64_t height) {
    // For a JPEG, width and height are ignored: its own header gives the size.
    if (looks_like_jpeg(data, size)) return decode_jpeg(data, size);
    return decode_yuyv(data, size, width, height);
}

}  // namespace nyro::media
