// FFmpeg's own messages (libavformat, libavcodec, libavdevice, libavutil) routed
// to the core's log sink instead of stderr.
//
// Each complete line goes to the logger "nyro_camera_sdk.ffmpeg" as one record,
// formatted as FFmpeg formats it ("[matroska,webm @ 0x...] EBML header parsing
// failed"). Levels: panic, fatal and error -> Error; warning -> Warning; info ->
// Info; verbose, debug and trace -> Debug. FFmpeg's own level (av_log_set_level,
// info by default) filters first, the logger's level after that. Messages that a
// normal run gives and that say nothing the caller does not learn otherwise (the
// short last block of a recording whose writer was stopped mid-cluster, a failed
// open that the caller reports as an error) are demoted to Debug.
#pragma once
#include <string_view>

#include "nyro/common/log.hpp"

namespace nyro::media {

inline constexpr const char* kFfmpegLogger = "nyro_camera_sdk.ffmpeg";

// Installs the callback (av_log_set_callback); once per process, later calls do nothing.
void route_ffmpeg_log();

// The record level of a message of FFmpeg level `av_level` whose text is `line`.
log::Level ffmpeg_record_level(int av_level, std::string_view line);

}  // namespace nyro::media
