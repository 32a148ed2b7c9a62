// A Matroska file written through libavformat: one video stream, text
// tracks, attachments and container tags. Not thread-safe: one thread owns a
// writer. Times are given in microseconds; Matroska keeps whole milliseconds.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nyro/types/records.hpp"

namespace nyro::media {

enum class VideoStorage {
    Mjpeg422,  // camera JPEGs copied as they are ("mjpeg", yuvj422p)
    Mjpeg420,  // JPEGs made from YUYV frames ("mjpeg", yuvj420p)
    RawYuy2,   // packed YUYV ("rawvideo", yuyv422, codec tag 'YUY2')
};

struct MkvAttachment {
    std::string file_name;
    std::string mime_type;
    std::string data;
};

struct MkvWriterSetup {
    std::string path;
    int64_t width = 0;
    int64_t height = 0;
    VideoStorage video = VideoStorage::Mjpeg422;
    std::vector<std::string> text_tracks;   // SubRip tracks after the video, by title
    std::vector<MkvAttachment> attachments;
    // Muxer options (name, value), passed as text.
    std::vector<std::pair<std::string, std::string>> options;
};

class MkvWriter {
public:
    // Creates the file and its streams. The header is written with the first
    // packet (or at close when none came), so tags set before that are the ones
    // the file carries.
    explicit MkvWriter(const MkvWriterSetup& setup);
    ~MkvWriter();  // closes the file if close() was not called; errors are dropped
    MkvWriter(const MkvWriter&) = delete;
    MkvWriter& operator=(const MkvWriter&) = delete;

    // Container tags, in order. Only effective before the header is written.
    void set_tags(const std::vector<std::pair<std::string, std::string>>& tags);
    bool header_written() const;

    // One key-frame video packet at pts = dts = pts_us; the payload is used
    // without a copy. Throws RuntimeError when the muxer refuses it.
    void write_video(const Bytes& payload, int64_t pts_us);
    // One text packet on text track `track` (0-based, in setup order).
    void write_text(size_t track, const std::string& payload, int64_t pts_us, int64_t duration_us);

    // Writes the header if needed and the trailer, and closes the file. A
    // failure still closes the file and then throws. Further calls do nothing.
    void close();
    bool is_open() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nyro::media
