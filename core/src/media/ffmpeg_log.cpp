#include "nyro/media/ffmpeg_log.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

namespace nyro::media {

namespace {

// Lines of a normal run, or repeated by an error the caller gets anyway.
constexpr std::string_view kDemoted[] = {
    "File ended prematurely",           // matroska: the file stops inside its last cluster
    "Truncating packet of size",        // the last block is shorter than its header says
    "EBML header parsing failed",       // not a Matroska file: the open fails with its own error
};

const log::Logger& ffmpeg_logger() {
    static const log::Logger* lg = new log::Logger(kFfmpegLogger);  // used until the process ends
    return *lg;
}

void callback(void* avcl, int level, const char* fmt, va_list vl) {
    const int av_level = level & 0xff;  // the bits above carry a colour
    if (av_level > av_log_get_level()) return;
    auto sink = log::sink();
    if (!sink) return;
    // A message may come in pieces: the pieces of a thread are kept until its line ends.
    thread_local std::string pending;
    thread_local int print_prefix = 1;
    thread_local int pending_level = AV_LOG_TRACE;
    const auto& lg = ffmpeg_logger();
    // A line that starts with a piece of a disabled level is not even formatted (demotion only
    // lowers a level, so the line could not be emitted).
    if (pending.empty() && !sink->enabled(lg.name(), ffmpeg_record_level(av_level, {}))) {
        const size_t len = std::strlen(fmt);
        print_prefix = len && (fmt[len - 1] == '\n' || fmt[len - 1] == '\r');
        return;
    }
    char buf[2048];
    va_list copy;
    va_copy(copy, vl);
    int n = av_log_format_line2(avcl, level, fmt, copy, buf, sizeof buf, &print_prefix);
    va_end(copy);
    if (n < 0) return;
    const bool cut = size_t(n) >= sizeof buf;  // a longer piece lost its end, its newline too
    pending.append(buf, cut ? sizeof buf - 1 : size_t(n));
    if (pending.empty()) return;
    pending_level = std::min(pending_level, av_level);  // a line is as severe as its worst piece
    if (!cut && pending.back() != '\n' && pending.size() < 4096) return;
    std::string line;
    line.swap(pending);
    const int line_level = pending_level;
    pending_level = AV_LOG_TRACE;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.empty()) return;
    const log::Level lvl = ffmpeg_record_level(line_level, line);
    if (!sink->enabled(lg.name(), lvl)) return;
    // No arguments: the line is the message as it stands (a '%' in it is plain text).
    sink->emit(log::Record{lg.name(), lvl, std::move(line), {}, nullptr});
}

}  // namespace

log::Level ffmpeg_record_level(int av_level, std::string_view line) {
    for (std::string_view noise : kDemoted)
        if (line.find(noise) != std::string_view::npos) return log::Level::Debug;
    if (av_level <= AV_LOG_ERROR) return log::Level::Error;
    if (av_level <= AV_LOG_WARNING) return log::Level::Warning;
    if (av_level <= AV_LOG_INFO) return log::Level::Info;
    return log::Level::Debug;
}

void route_ffmpeg_log() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(callback); });
}

}  // namespace nyro::media
