// Reading Matroska recordings: a libavformat demuxer restricted to local files,
// a header-only block scanner for the metadata tracks and the frame index, and
// the lenient JSON reader for the recording's metadata payloads.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

struct AVFormatContext;
struct AVPacket;

namespace nyro::media {

using Json = nlohmann::ordered_json;

struct Rational {
    int64_t num = 0;
    int64_t den = 1;
    double as_double() const { return den ? double(num) / double(den) : 0.0; }
};

enum class StreamType { Video, Audio, Subtitle, Attachment, Data, Other };

struct StreamInfo {
    int index = 0;
    int64_t track_number = 0;          // the Matroska track number (TrackNumber)
    StreamType type = StreamType::Other;
    std::string codec_name;            // libavcodec's short name ("mjpeg", "rawvideo", ...)
    std::string codec_tag;             // four characters, empty when the stream has none
    int64_t width = 0, height = 0;
    Rational time_base;
    std::optional<std::string> title;  // stream metadata "title"
    std::string attachment_name;       // attachments: metadata "filename"
    std::string attachment_data;       // attachments: the file's bytes
};

// One demuxed packet of the video stream.
struct Packet {
    std::string data;
    std::optional<int64_t> pts;  // in `time_base` ticks
    Rational time_base;          // the packet's own; zero when it has none
};

// An open Matroska input. Only FFmpeg's file protocol is allowed: a path never
// reaches a network, pipe or device protocol. Not thread-safe; callers serialise.
class Demuxer {
public:
    // Opens `path`; RuntimeError naming the path and FFmpeg's reason on failure.
    explicit Demuxer(const std::string& path);
    ~Demuxer();
    Demuxer(const Demuxer&) = delete;
    Demuxer& operator=(const Demuxer&) = delete;

    const std::vector<StreamInfo>& streams() const { return streams_; }
    // Index of the first video stream, or -1.
    int first_video_stream() const;
    // The container tags (case-sensitive names), in file order.
    const std::vector<std::pair<std::string, std::string>>& tags() const { return tags_; }
    std::optional<std::string> tag(const std::string& name) const;
    // Container duration in microseconds, when the container states one.
    std::optional<int64_t> duration_us() const;

    // Next packet of `stream` with data or a flush packet (size 0 / no pts);
    // nullopt at the end of the input (or a read error, which ends it too).
    std::optional<Packet> read(int stream);
    // Seeks `stream` to `ts` ticks, backward to a key frame. RuntimeError on failure.
    void seek(int stream, int64_t ts);

    const std::string& path() const { return path_; }

private:
    std::string path_;
    AVFormatContext* fmt_ = nullptr;
    AVPacket* pkt_ = nullptr;
    std::vector<StreamInfo> streams_;
    std::vector<std::pair<std::string, std::string>> tags_;
};

// One track entry of a Matroska file.
struct Track {
    int64_t number = 0;
    int64_t type = 0;   // TrackType: 1 video, 2 audio, 0x11 subtitle, ...
    std::string name;   // Name (the stream title)
    std::string codec_id;
};

// One block of a Matroska file, as the block scanner reads it.
struct Block {
    int64_t track_number = 0;
    int64_t ticks = 0;    // cluster time + block time, in the segment's timestamp units
    std::string data;     // payload of a data track
};

struct ScanResult {
    std::vector<Track> tracks;   // in file order
    std::vector<Block> blocks;   // blocks of the data tracks, file order
    std::vector<int64_t> video;  // ticks of every non-empty block of the first video track, file order
    int64_t video_track = -1;
};

// Walks the file at `path`: the track entries, then the clusters, reading block
// headers only. The payload is read for the subtitle tracks named in
// `data_track_names` and skipped (not read) for every other track; the first
// video track's time stamps are collected when `index_video` is set. Ends
// quietly at the end of the data or at the first damaged element; a block whose
// payload runs past the end of the file is not reported.
ScanResult scan_blocks(const std::string& path, const std::vector<std::string>& data_track_names, bool index_video);
// The same over bytes in memory (the fuzzing entry point).
ScanResult scan_blocks_in_memory(const std::string& bytes, const std::vector<std::string>& data_track_names,
                                 bool index_video);

// Parses JSON text as Python's json module reads it (nyro::json_loads: strict
// UTF-8, NaN and the infinities, integers of any size). ValueError on bad input.
Json parse_json(const std::string& text);

}  // namespace nyro::media
