// Decoding of the compressed frames that sources deliver: MJPEG through
// libjpeg-turbo's TurboJPEG API, packed YUYV 4:2:2 through OpenCV. Output is a
// BGR image (H x W x 3, uint8).
//
// A decoder keeps its TurboJPEG handle and its output buffer between calls:
// while nobody else holds the last image (its buffer's reference count is
// back to one), the next frame of the same size is decoded into it, so a
// steady stream decodes without allocating. One decoder serves one thread at
// a time; the callers lock around it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

#include <opencv2/core.hpp>

namespace nyro::media {

// True when the payload starts with a JPEG start-of-image marker.
bool looks_like_jpeg(const void* data, size_t size);

class FrameDecoder {
public:
    FrameDecoder();
    ~FrameDecoder();
    FrameDecoder(const FrameDecoder&) = delete;
    FrameDecoder& operator=(const FrameDecoder&) = delete;

    // A JPEG payload; empty when it does not decode (corrupt, truncated, not a JPEG).
    std::optional<cv::Mat> decode_jpeg(const void* data, size_t size);
    // A packed YUYV payload of exactly width x height x 2 bytes; empty otherwise.
    std::optional<cv::Mat> decode_yuyv(const void* data, size_t size, int64_t width, int64_t height);
    // JPEG when the payload says so, else YUYV when the size is known and fits.
    // Width and height below 1 mean unknown.
    std::optional<cv::Mat> decode(const void* data, size_t size, int64_t width, int64_t height);

private:
    cv::Mat& buffer(int rows, int cols);
    void* tj_ = nullptr;
    cv::Mat out_;
};

}  // namespace nyro::media
