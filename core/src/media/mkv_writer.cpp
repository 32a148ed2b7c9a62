/*
 * Writes a Matroska file with one video stream, text tracks and attachments. The constructor
 * creates the streams and then opens the output, but the header waits for the first packet or for
 * close, so set_tags can still change the tags until then. Packets come in with microsecond times
 * and go through Impl::write, which rescales them and passes them to libavformat's interleaver.
 * close writes the trailer and frees the context; later writes throw.
 */
#include "nyro/media/mkv_writer.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
#include <libavutil/pixfmt.h>
}

#include <cstring>

#include "nyro/common/errors.hpp"

namespace nyro::media {

namespace {

constexpr AVRational kMicroseconds{1, 1000000};

std::string av_error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

[[noreturn]] void fail(const std::string& what, int err) {
    throw RuntimeError(what + ": " + av_error_text(err));
}

// The packet's buffer keeps the caller's payload alive; no copy is made.
void release_payload(void* opaque, uint8_t*) { delete static_cast<Bytes*>(opaque); }

struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

}  // namespace

struct MkvWriter::Impl {
    AVFormatContext* ctx = nullptr;
    AVStream* video = nullptr;
    std::vector<AVStream*> text;
    // Kept from the constructor until the header is written, since the muxer takes its options
    // there.
    AVDictionary* options = nullptr;
    bool header = false;
    bool closed = false;

    // Also cleans up when the MkvWriter constructor throws halfway: impl_ is complete by then, so
    // it is destroyed although ~MkvWriter does not run.
    ~Impl() {
        av_dict_free(&options);
        if (ctx) {
            if (ctx->pb) avio_closep(&ctx->pb);
            avformat_free_context(ctx);
        }
    }

    void ensure_header(bool packets_follow = true) {
        if (header) return;
        AVDictionary* opts = nullptr;
        // Works on a copy, because avformat_write_header replaces the dictionary it is given with
        // the options it did not use.
        av_dict_copy(&opts, options, 0);
        // Moving an empty index to the front corrupts the file (libavformat 59).
        if (!packets_follow) av_dict_set(&opts, "cues_to_front", nullptr, 0);
        int r = avformat_write_header(ctx, &opts);
        av_dict_free(&opts);
        if (r < 0) fail("cannot write the Matroska header", r);
        header = true;
    }

    void write(AVPacket* pkt, AVStream* st) {
        ensure_header();
        pkt->stream_index = st->index;
        // With a millisecond time base, a pts of 1500000 becomes 1500; the duration is rescaled
        // with it.
        pkt->time_base = kMicroseconds;
        // The muxer has set each stream's time base (milliseconds) with the header.
        av_packet_rescale_ts(pkt, kMicroseconds, st->time_base);
        // The muxer takes over the packet's reference, even on failure, and may hold it for
        // interleaving. The caller's PacketPtr then frees only the emptied packet.
        int r = av_interleaved_write_frame(ctx, pkt);
        if (r < 0) fail("packet refused by the muxer", r);
    }
};

MkvWriter::MkvWriter(const MkvWriterSetup& s) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    int r = avformat_alloc_output_context2(&m.ctx, nullptr, "matroska", s.path.c_str());
    if (r < 0 || !m.ctx) fail("cannot create a Matroska muxer", r);
    // Keep recorded times as given, and let sparse text tracks hold nothing back.
    m.ctx->avoid_negative_ts = AVFMT_AVOID_NEG_TS_DISABLED;
    m.ctx->max_interleave_delta = 1;
    // Finished clusters reach the file at once, so a killed process loses little.
    m.ctx->flush_packets = 1;
    for (const auto& [k, v] : s.options) av_dict_set(&m.options, k.c_str(), v.c_str(), 0);

    m.video = avformat_new_stream(m.ctx, nullptr);
    if (!m.video) throw RuntimeError("cannot create the video stream");
    AVCodecParameters* par = m.video->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    switch (s.video) {
        case VideoStorage::Mjpeg422:
            par->codec_id = AV_CODEC_ID_MJPEG;
            par->format = AV_PIX_FMT_YUVJ422P;
            break;
        case VideoStorage::Mjpeg420:
            par->codec_id = AV_CODEC_ID_MJPEG;
            par->format = AV_PIX_FMT_YUVJ420P;
            break;
        case VideoStorage::RawYuy2:
            par->codec_id = AV_CODEC_ID_RAWVIDEO;
            par->format = AV_PIX_FMT_YUYV422;
            // The raw video codec ID does not say how the pixels are packed; this tag does.
            par->codec_tag = MKTAG('Y', 'U', 'Y', '2');
            break;
    }
    par->width = int(s.width);
    par->height = int(s.height);
    m.video->time_base = kMicroseconds;

    for (const auto& title : s.text_tracks) {
        AVStream* st = avformat_new_stream(m.ctx, nullptr);
        if (!st) throw RuntimeError("cannot create the text track " + title);
        st->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
        st->codecpar->codec_id = AV_CODEC_ID_SUBRIP;
        st->time_base = kMicroseconds;
        av_dict_set(&st->metadata, "title", title.c_str(), 0);
        // The order of s.text_tracks becomes the track index that write_text expects.
        m.text.push_back(st);
    }

    for (const auto& a : s.attachments) {
        AVStream* st = avformat_new_stream(m.ctx, nullptr);
        if (!st) throw RuntimeError("cannot create the attachment " + a.file_name);
        st->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
        st->codecpar->codec_id = AV_CODEC_ID_NONE;
        // Allocated with FFmpeg's own allocator because the context frees extradata itself. The
        // zeroed padding is required by libraries that read past the end of the data.
        auto* data = static_cast<uint8_t*>(av_mallocz(a.data.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!data) throw std::bad_alloc();
        std::memcpy(data, a.data.data(), a.data.size());
        st->codecpar->extradata = data;
        st->codecpar->extradata_size = int(a.data.size());
        av_dict_set(&st->metadata, "filename", a.file_name.c_str(), 0);
        av_dict_set(&st->metadata, "mimetype", a.mime_type.c_str(), 0);
    }

    // Only ever a local file: "file:" keeps a path that looks like a URL ("pipe:1",
    // "http://x") a file name, and no other protocol may open.
    std::string url = "file:" + s.path;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    // Opened last, so a failure while setting up the streams creates no file.
    r = avio_open2(&m.ctx->pb, url.c_str(), AVIO_FLAG_WRITE, nullptr, &opts);
    av_dict_free(&opts);
    if (r < 0) fail("cannot create " + s.path, r);
}

// An exception must not leave a destructor, so errors are dropped here. Call close directly to
// learn whether the file was finished.
MkvWriter::~MkvWriter() {
    try {
        close();
    } catch (const std::exception&) {
    }
}

void MkvWriter::set_tags(const std::vector<std::pair<std::string, std::string>>& tags) {
    Impl& m = *impl_;
    // Tags go out with the header, so a later call changes nothing and reports no error.
    if (m.header || m.closed) return;
    // Rebuilt as a whole: replacing an entry in place would move it to the end.
    av_dict_free(&m.ctx->metadata);
    for (const auto& [k, v] : tags) av_dict_set(&m.ctx->metadata, k.c_str(), v.c_str(), 0);
}

bool MkvWriter::header_written() const { return impl_->header; }
bool MkvWriter::is_open() const { return !impl_->closed; }

void MkvWriter::write_video(const Bytes& payload, int64_t pts_us) {
    Impl& m = *impl_;
    if (m.closed) throw RuntimeError("the file is closed");
    PacketPtr pkt(av_packet_alloc());
    if (!pkt) throw std::bad_alloc();
    // The muxer may hold the packet after this call returns, so it gets its own Bytes handle on
    // the heap, which release_payload deletes with the last reference.
    auto* keep = new Bytes(payload);
    size_t size = payload ? payload->size() : 0;
    uint8_t* data = payload ? reinterpret_cast<uint8_t*>(const_cast<char*>(payload->data())) : nullptr;
    // Read-only, because the payload is shared with the caller: code that wants to change it has
    // to make its own copy first.
    pkt->buf = av_buffer_create(data, size, release_payload, keep, AV_BUFFER_FLAG_READONLY);
    if (!pkt->buf) {
        // A failed av_buffer_create has not taken over the handle.
        delete keep;
        throw std::bad_alloc();
    }
    pkt->data = data;
    pkt->size = int(size);
    // Frames are stored in display order, so decoding and presentation times are equal.
    pkt->pts = pkt->dts = pts_us;
    // MJPEG and raw frames do not depend on one another, so each one is a key frame.
    pkt->flags |= AV_PKT_FLAG_KEY;
    m.write(pkt.get(), m.video);
}

void MkvWriter::write_text(size_t track, const std::string& payload, int64_t pts_us, int64_t duration_us) {
    Impl& m = *impl_;
    if (m.closed) throw RuntimeError("the file is closed");
    if (track >= m.text.size()) throw IndexError("no text track " + std::to_string(track));
    PacketPtr pkt(av_packet_alloc());
    if (!pkt) throw std::bad_alloc();
    // The text is copied into the packet, so the caller's string is free to change afterwards.
    int r = av_new_packet(pkt.get(), int(payload.size()));
    if (r < 0) fail("cannot allocate a packet", r);
    std::memcpy(pkt->data, payload.data(), payload.size());
    pkt->pts = pkt->dts = pts_us;
    pkt->duration = duration_us;
    m.write(pkt.get(), m.text[track]);
}

void MkvWriter::close() {
    Impl& m = *impl_;
    if (m.closed) return;
    // Set before the work, so that the destructor does not repeat a close that failed.
    m.closed = true;
    // The first error is kept and thrown only at the end, after the file is closed and the context
    // freed.
    std::string error;
    try {
        // A file that got no packets still receives its header here, which the trailer needs.
        m.ensure_header(/*packets_follow=*/false);
        int r = av_write_trailer(m.ctx);
        if (r < 0) error = "cannot write the Matroska trailer: " + av_error_text(r);
    } catch (const std::exception& e) {
        error = e.what();
    }
    int r = avio_closep(&m.ctx->pb);
    if (r < 0 && error.empty()) error = "cannot close the file: " + av_error_text(r);
    avformat_free_context(m.ctx);
    // Cleared so that ~Impl does not free the context a second time.
    m.ctx = nullptr;
    if (!error.empty()) throw RuntimeError(error);
}

}  // namespace nyro::media
