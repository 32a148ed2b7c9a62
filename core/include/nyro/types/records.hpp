// The shared records that cross subsystems: frames, packets, metrics, recording
// status. Plain immutable values; an empty optional is a stream that is off.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace nyro {

using Bytes = std::shared_ptr<const std::string>;

// One compressed frame of a source.
struct RawFrame {
    Bytes payload;                             // one MJPEG or YUYV packet
    int64_t pts_us = 0;                        // since the source's time anchor
    int64_t sequence = 0;                      // per source, from 1
    std::optional<int64_t> source_frame_idx;   // replay only
};
using RawFramePtr = std::shared_ptr<const RawFrame>;

// Stream information returned by a source's open.
struct DeviceProfile {
    std::string os_id;
    std::string camera_name;
    std::optional<std::string> camera_serial;
    int64_t width = 0;
    int64_t height = 0;
    double fps = 0.0;
    bool is_live = false;
    std::string clock_domain;
    std::optional<std::string> sku;
};

struct FramePacket {
    int64_t frame_number = 0;
    int64_t pts_us = 0;
    std::optional<int64_t> source_frame_idx;
    std::optional<cv::Mat> left, right;
    std::optional<cv::Mat> rectified_left, rectified_right;
    std::optional<cv::Mat> disparity;     // canvas pixels, float32
    std::optional<cv::Mat> depth;         // metres, float32
    std::optional<cv::Mat> point_cloud;   // H x W x 3 float32 metres
    bool is_snapshot = false;
};

struct PipelineMetrics {
    double camera_fps = 0.0;
    double inference_fps = 0.0;
    int64_t camera_drops = 0;
    int64_t output_drops = 0;
    double camera_drops_per_s = 0.0;
    double output_drops_per_s = 0.0;
    int64_t decode_p50_us = 0;
    int64_t rectify_p50_us = 0;
    int64_t inference_p50_us = 0;
    int64_t inference_p95_us = 0;
    int64_t postprocess_p50_us = 0;
    int64_t worker_loop_p50_us = 0;
    int64_t worker_loop_p95_us = 0;
    int64_t inference_in_flight = 0;
};

struct RecordingStatus {
    bool is_recording = false;
    std::optional<std::string> path;
    int64_t frames_written = 0;
    int64_t bytes_written = 0;
    int64_t dropped = 0;
    double duration_s = 0.0;
    bool is_paused = false;
};

struct RecordingResult {
    std::string path;
    int64_t frames = 0;
    int64_t bytes = 0;
    double duration_s = 0.0;
    int64_t dropped = 0;
};

}  // namespace nyro
