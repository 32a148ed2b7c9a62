/*
 * Reads Matroska files in two ways. Demuxer goes through libavformat: its constructor opens the
 * file and copies stream facts and tags, then read hands out the packets of one stream and seek
 * moves the position. Scanner parses the EBML elements itself, over a file or a string, and
 * gathers tracks, video block times and the payloads of chosen data tracks in one ScanResult. It
 * matches blocks against tracks already seen, so Tracks must come before the clusters. Damaged
 * structure ends a scan early, and what was gathered until then is returned.
 */
#include "nyro/media/mkv_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

#include "nyro/common/errors.hpp"
#include "nyro/common/json_text.hpp"

namespace nyro::media {

namespace {

std::string av_error_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

StreamType stream_type(AVMediaType t) {
    switch (t) {
        case AVMEDIA_TYPE_VIDEO: return StreamType::Video;
        case AVMEDIA_TYPE_AUDIO: return StreamType::Audio;
        case AVMEDIA_TYPE_SUBTITLE: return StreamType::Subtitle;
        case AVMEDIA_TYPE_ATTACHMENT: return StreamType::Attachment;
        case AVMEDIA_TYPE_DATA: return StreamType::Data;
        default: return StreamType::Other;
    }
}

// The first character sits in the lowest byte: 0x32595559 gives "YUY2". A zero tag gives an empty
// string.
std::string fourcc_text(uint32_t tag) {
    if (tag == 0) return {};
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = char((tag >> (8 * i)) & 0xff);
    return s;
}

// A recording is a regular file. Opening anything else (a FIFO nobody writes, a device) could
// block for good, past Ctrl-C, so it is refused first; a missing file is left to the open.
void refuse_special_file(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file passes.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        throw RuntimeError("cannot open " + path + ": not a regular file");
}

}  // namespace

// --- demuxer ----------------------------------------------------------------------------

Demuxer::Demuxer(const std::string& path) : path_(path) {
    refuse_special_file(path);
    const AVInputFormat* mkv = av_find_input_format("matroska");
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    // The "file:" prefix keeps a path that looks like a URL ("http://x", "pipe:0")
    // a local file name.
    std::string url = "file:" + path;
    int err = avformat_open_input(&fmt_, url.c_str(), mkv, &opts);
    // The open leaves the options it did not use in the dictionary, so it is freed on success and
    // on failure alike.
    av_dict_free(&opts);
    if (err < 0) {
        // A failed open has already freed the context. The destructor does not run for a
        // constructor that throws, so each failure below the open has to clean up by itself.
        fmt_ = nullptr;
        // FFmpeg passes a system error on as its negated number; its own codes are
        // four-letter tags, far outside that range.
        if (err > -4096) throw OSError(-err, path);
        throw RuntimeError("cannot open " + path + ": " + av_error_text(err));
    }
    // One packet is reused by every read and freed in the destructor.
    pkt_ = av_packet_alloc();
    if (!pkt_) {
        avformat_close_input(&fmt_);
        throw RuntimeError("cannot open " + path + ": out of memory");
    }
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
        const AVStream* st = fmt_->streams[i];
        StreamInfo s;
        s.index = int(i);
        s.track_number = st->id;
        s.type = stream_type(st->codecpar->codec_type);
        s.codec_name = avcodec_get_name(st->codecpar->codec_id);
        s.codec_tag = fourcc_text(st->codecpar->codec_tag);
        s.width = st->codecpar->width;
        s.height = st->codecpar->height;
        s.time_base = {st->time_base.num, st->time_base.den};
        if (const AVDictionaryEntry* t = av_dict_get(st->metadata, "title", nullptr, 0)) s.title = t->value;
        if (s.type == StreamType::Attachment) {
            if (const AVDictionaryEntry* f = av_dict_get(st->metadata, "filename", nullptr, 0)) s.attachment_name = f->value;
            // An attachment's bytes arrive as the stream's extradata, not as packets, so they are
            // copied here.
            if (st->codecpar->extradata && st->codecpar->extradata_size > 0)
                s.attachment_data.assign(reinterpret_cast<const char*>(st->codecpar->extradata),
                                         std::size_t(st->codecpar->extradata_size));
        }
        streams_.push_back(std::move(s));
    }
    // Passing the last entry back makes the lookup go on after it; null ends the loop.
    const AVDictionaryEntry* e = nullptr;
    while ((e = av_dict_get(fmt_->metadata, "", e, AV_DICT_IGNORE_SUFFIX))) tags_.emplace_back(e->key, e->value);
}

Demuxer::~Demuxer() {
    av_packet_free(&pkt_);
    if (fmt_) avformat_close_input(&fmt_);
}

int Demuxer::first_video_stream() const {
    for (const auto& s : streams_)
        if (s.type == StreamType::Video) return s.index;
    return -1;
}

std::optional<std::string> Demuxer::tag(const std::string& name) const {
    // The comparison is exact, case included, and the first of several equal names wins.
    for (const auto& [k, v] : tags_)
        if (k == name) return v;
    return std::nullopt;
}

std::optional<int64_t> Demuxer::duration_us() const {
    if (fmt_->duration == AV_NOPTS_VALUE) return std::nullopt;
    return int64_t(fmt_->duration);  // AV_TIME_BASE is 1000000
}

// Packets of other streams met on the way are dropped, not queued. Reading two streams in turn
// from one Demuxer therefore loses packets, unless the caller seeks back.
std::optional<Packet> Demuxer::read(int stream) {
    for (;;) {
        int err = av_read_frame(fmt_, pkt_);
        // End of input and a damaged tail both end the stream.
        if (err < 0) return std::nullopt;
        if (pkt_->stream_index != stream) {
            av_packet_unref(pkt_);
            continue;
        }
        // The payload is copied out before the unref, because pkt_ gives up its buffer there and
        // is filled again by the next call.
        Packet p;
        if (pkt_->data && pkt_->size > 0) p.data.assign(reinterpret_cast<const char*>(pkt_->data), std::size_t(pkt_->size));
        if (pkt_->pts != AV_NOPTS_VALUE) p.pts = pkt_->pts;
        p.time_base = {pkt_->time_base.num, pkt_->time_base.den};
        av_packet_unref(pkt_);
        return p;
    }
}

// ts is in the time base of the given stream. The backward flag aims for a key frame at or before
// ts, so the next packets read may be earlier than the time asked for.
void Demuxer::seek(int stream, int64_t ts) {
    int err = av_seek_frame(fmt_, stream, ts, AVSEEK_FLAG_BACKWARD);
    if (err < 0) throw RuntimeError("seek to " + std::to_string(ts) + " failed: " + av_error_text(err));
}

// --- block scanner ------------------------------------------------------------------------

namespace {

// IDs are written with their length marker, the form vint returns with keep_marker set: 0xA3 takes
// one byte, 0x1F43B675 four.
constexpr uint32_t kEbml = 0x1A45DFA3, kSegment = 0x18538067, kCluster = 0x1F43B675, kClusterTime = 0xE7,
                   kSimpleBlock = 0xA3, kBlockGroup = 0xA0, kBlock = 0xA1;
constexpr uint32_t kTracks = 0x1654AE6B, kTrackEntry = 0xAE, kTrackNumber = 0xD7, kTrackType = 0x83, kName = 0x536E,
                   kCodecId = 0x86;
// No real size can equal this: an 8-byte size field has only 56 value bits.
constexpr uint64_t kUnknownSize = ~uint64_t(0);

// Elements that do not belong inside a cluster. Meeting one is how cluster finds the end of a
// cluster of unknown size.
bool is_segment_level(uint32_t id) {
    switch (id) {
        case kCluster: case 0x1C53BB6B /*Cues*/: case 0x1254C367 /*Tags*/: case 0x1941A469 /*Attachments*/:
        case 0x1043A770 /*Chapters*/: case 0x114D9B74 /*SeekHead*/: case 0x1549A966 /*Info*/:
        case 0x1654AE6B /*Tracks*/: case kSegment: case kEbml:
            return true;
        default:
            return false;
    }
}

// Random access to the bytes being scanned: a file through a small read window,
// or a buffer in memory.
class Bytes {
public:
    virtual ~Bytes() = default;
    virtual uint64_t size() const = 0;
    // Copies up to n bytes at off into out; returns how many were available.
    virtual std::size_t read(uint64_t off, std::size_t n, uint8_t* out) = 0;
    // The payload [off, off+n) as text (n already checked against size()).
    virtual std::string slice(uint64_t off, std::size_t n) = 0;
};

class MemoryBytes final : public Bytes {
public:
    explicit MemoryBytes(const std::string& b) : b_(b) {}
    uint64_t size() const override { return b_.size(); }
    std::size_t read(uint64_t off, std::size_t n, uint8_t* out) override {
        if (off >= b_.size()) return 0;
        // Clipped at the end: reading 4 bytes at offset 8 of a 10-byte string gives 2.
        std::size_t k = std::min<std::size_t>(n, b_.size() - off);
        std::memcpy(out, b_.data() + off, k);
        return k;
    }
    std::string slice(uint64_t off, std::size_t n) override { return b_.substr(off, n); }
private:
    // Only a reference: the string must outlive this object.
    const std::string& b_;
};

// Small header reads are served from a 16384-byte window, while slice reads payloads straight from
// the file and leaves the window in place.
class FileBytes final : public Bytes {
public:
    explicit FileBytes(const std::string& path) {
        refuse_special_file(path);
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw OSError(errno, path);
        struct stat st {};
        // The size is taken once, so bytes appended during a scan are not seen.
        if (::fstat(fd_, &st) == 0) size_ = uint64_t(st.st_size);
    }
    ~FileBytes() override { if (fd_ >= 0) ::close(fd_); }
    uint64_t size() const override { return size_; }
    std::size_t read(uint64_t off, std::size_t n, uint8_t* out) override {
        if (off >= size_) return 0;
        n = std::size_t(std::min<uint64_t>(n, size_ - off));
        // A request not wholly inside the window reloads it from off on. With the window at 0 to
        // 16383, reading 4 bytes at 16382 reloads it from 16382. The scanner asks for at most 8
        // bytes at a time, far below the window size.
        if (off < win_off_ || off + n > win_off_ + win_len_) {
            win_len_ = pread_all(off, win_.size(), win_.data());
            win_off_ = off;
            // The file can give less than size_ promised, for example when it was cut short after
            // the open.
            if (n > win_len_) n = win_len_;
        }
        std::memcpy(out, win_.data() + (off - win_off_), n);
        return n;
    }
    std::string slice(uint64_t off, std::size_t n) override {
        std::string s(n, '\0');
        std::size_t got = pread_all(off, n, reinterpret_cast<uint8_t*>(s.data()));
        s.resize(got);
        return s;
    }
private:
    // pread may return fewer bytes than asked, so it is repeated until n is reached. An
    // interrupted call is tried again; the end of the file or an error stops the loop, and the
    // caller gets the shorter count.
    std::size_t pread_all(uint64_t off, std::size_t n, uint8_t* out) {
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::pread(fd_, out + got, n - got, off_t(off + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            got += std::size_t(r);
        }
        return got;
    }
    int fd_ = -1;
    uint64_t size_ = 0;
    std::vector<uint8_t> win_ = std::vector<uint8_t>(16384);
    uint64_t win_off_ = 0;
    std::size_t win_len_ = 0;
};

struct Element {
    uint32_t id = 0;
    uint64_t size = 0;   // kUnknownSize for an unknown size
    uint64_t data = 0;   // offset of the payload
};

// Good for one scan, since run moves the result out. The byte source and the name list are held by
// reference and must outlive it.
class Scanner {
public:
    Scanner(Bytes& b, const std::vector<std::string>& names, bool index_video)
        : b_(b), names_(names), index_video_(index_video) {}

    ScanResult run() {
        uint64_t pos = 0;
        const uint64_t end = b_.size();
        while (pos < end) {
            Element e;
            if (!element(pos, e)) break;
            if (e.id == kSegment) {
                // A segment of unknown size runs to the end of the input, and a known size is
                // clipped to it, so a truncated file is still scanned as far as it goes.
                uint64_t seg_end = e.size == kUnknownSize ? end : std::min(end, e.data + e.size);
                segment(e.data, seg_end);
                if (e.size == kUnknownSize || e.data + e.size <= e.data) break;
                pos = e.data + e.size;
            } else {
                // Without a size there is no way to tell where the next element starts.
                if (e.size == kUnknownSize) break;
                pos = e.data + e.size;
            }
        }
        return std::move(out_);
    }

private:
    // An EBML variable-length integer at pos: the value (marker kept for IDs).
    bool vint(uint64_t& pos, uint64_t& value, bool keep_marker, int max_len) {
        uint8_t first;
        // A first byte of zero has no length marker, so the number would be longer than 8 bytes.
        if (b_.read(pos, 1, &first) != 1 || first == 0) return false;
        // The position of the first 1 bit gives the length: 0x81 is one byte, 0x40 starts a
        // two-byte number.
        int len = 1;
        while (len <= 8 && !(first & (0x80 >> (len - 1)))) ++len;
        if (len > max_len) return false;
        uint8_t buf[8];
        if (b_.read(pos, std::size_t(len), buf) != std::size_t(len)) return false;
        // The bytes 0x40 0x02 give 0x4002 with the marker and 2 without it.
        uint64_t v = keep_marker ? buf[0] : (buf[0] & (0xFF >> len));
        // A size whose value bits are all ones means "unknown", such as 0xFF, or 0x01 followed by
        // seven 0xFF bytes. In the 8-byte form the first byte has no value bits, so this test
        // holds and the other seven decide.
        bool all_ones = (buf[0] & (0xFF >> len)) == (0xFF >> len);
        for (int i = 1; i < len; ++i) {
            v = (v << 8) | buf[i];
            all_ones = all_ones && buf[i] == 0xFF;
        }
        // pos moves only on success.
        pos += uint64_t(len);
        value = (!keep_marker && all_ones) ? kUnknownSize : v;
        return true;
    }

    // Reads the ID and size in front of a payload. pos is a copy: callers move on themselves,
    // usually to e.data + e.size. False means the header is cut off or invalid; the walks stop
    // there and do not search for the next good element.
    bool element(uint64_t pos, Element& e) {
        uint64_t id;
        if (!vint(pos, id, true, 4)) return false;
        if (!vint(pos, e.size, false, 8)) return false;
        e.id = uint32_t(id);
        e.data = pos;
        return true;
    }

    void segment(uint64_t pos, uint64_t end) {
        while (pos < end) {
            Element e;
            if (!element(pos, e)) return;
            if (e.id == kTracks) {
                if (e.size == kUnknownSize || e.data + e.size < e.data) return;
                tracks(e.data, std::min(end, e.data + e.size));
                pos = e.data + e.size;
            } else if (e.id == kCluster) {
                uint64_t cend = e.size == kUnknownSize ? end : e.data + e.size;
                if (cend < e.data) return;  // size overflow
                // A cluster of unknown size returns the position of the element that ended it, so
                // that this loop reads that header again and handles it.
                pos = cluster(e.data, std::min(cend, end), e.size == kUnknownSize);
            } else {
                if (e.size == kUnknownSize || e.data + e.size < e.data) return;
                pos = e.data + e.size;
            }
        }
    }

    // Big-endian, as EBML stores integers: 0x03 0xE8 gives 1000, and an empty payload gives 0.
    // More than 8 bytes would not fit and are refused.
    bool uint_at(const Element& e, uint64_t& v) {
        if (e.size > 8) return false;
        uint8_t buf[8];
        if (b_.read(e.data, std::size_t(e.size), buf) != e.size) return false;
        v = 0;
        for (uint64_t i = 0; i < e.size; ++i) v = (v << 8) | buf[i];
        return true;
    }

    void tracks(uint64_t pos, uint64_t end) {
        while (pos < end) {
            Element e;
            if (!element(pos, e) || e.size == kUnknownSize || e.data + e.size > end || e.data + e.size < e.data) return;
            if (e.id == kTrackEntry) {
                Track t;
                uint64_t p = e.data, tend = e.data + e.size;
                while (p < tend) {
                    Element c;
                    // A damaged child ends only this entry; the fields read before it are kept and
                    // the track is still added.
                    if (!element(p, c) || c.size == kUnknownSize || c.data + c.size > tend || c.data + c.size < c.data) break;
                    uint64_t v = 0;
                    // The length limit on the text fields below keeps a damaged size from causing
                    // a huge allocation; a longer text is skipped and its field left as it was.
                    if (c.id == kTrackNumber && uint_at(c, v)) t.number = int64_t(v);
                    else if (c.id == kTrackType && uint_at(c, v)) t.type = int64_t(v);
                    else if (c.id == kName && c.size < 4096) t.name = b_.slice(c.data, std::size_t(c.size));
                    else if (c.id == kCodecId && c.size < 4096) t.codec_id = b_.slice(c.data, std::size_t(c.size));
                    p = c.data + c.size;
                }
                // Text elements may carry trailing NULs.
                while (!t.name.empty() && t.name.back() == '\0') t.name.pop_back();
                while (!t.codec_id.empty() && t.codec_id.back() == '\0') t.codec_id.pop_back();
                // The first video track with a positive number wins; later ones are listed in
                // tracks but not indexed.
                if (t.type == 1 && out_.video_track < 0 && t.number > 0) out_.video_track = t.number;
                // The name is compared after its trailing NULs are gone, otherwise a padded name
                // would not match the caller's list.
                if (t.type == 0x11 && std::find(names_.begin(), names_.end(), t.name) != names_.end())
                    data_tracks_.push_back(t.number);
                // Moved last, because the tests above still need the fields.
                out_.tracks.push_back(std::move(t));
            }
            pos = e.data + e.size;
        }
    }

    // Returns where the segment walk goes on.
    uint64_t cluster(uint64_t pos, uint64_t end, bool unknown_size) {
        // Blocks store their time relative to the cluster's, so the cluster time has to come
        // before them; block drops those met earlier.
        std::optional<uint64_t> time;
        while (pos < end) {
            Element e;
            if (!element(pos, e)) return end;
            // Returns the start of the header, not of the payload, because segment parses the
            // element again.
            if (unknown_size && is_segment_level(e.id)) return pos;
            // An element reaching past the end of the input is incomplete, as in a recording that
            // was cut off, so it is not reported.
            if (e.size == kUnknownSize || e.data + e.size < e.data || e.data + e.size > b_.size()) return end;
            uint64_t next = e.data + e.size;
            if (e.id == kClusterTime) {
                uint64_t v;
                if (!uint_at(e, v)) return end;
                time = v;
            } else if (e.id == kSimpleBlock) {
                block(e.data, e.size, time);
            } else if (e.id == kBlockGroup) {
                uint64_t p = e.data;
                while (p < next) {
                    Element c;
                    if (!element(p, c) || c.size == kUnknownSize || c.data + c.size > next || c.data + c.size < c.data)
                        break;
                    // The group's other children are passed over; only the block itself is used.
                    if (c.id == kBlock) block(c.data, c.size, time);
                    p = c.data + c.size;
                }
            }
            pos = next;
        }
        return end;
    }

    // A block starts with its track number, a 2-byte relative time and a flags byte; the rest is
    // payload. Ticks stay in the file's own timestamp unit, because the scan does not read the
    // scale.
    void block(uint64_t pos, uint64_t size, const std::optional<uint64_t>& cluster_time) {
        const uint64_t end = pos + size;
        uint64_t track;
        if (!vint(pos, track, false, 8) || track == kUnknownSize) return;
        uint8_t hdr[3];
        if (pos + 3 > end || b_.read(pos, 3, hdr) != 3) return;
        pos += 3;
        if (!cluster_time) return;  // no cluster time: the demuxer gives such blocks no pts
        // Signed, so a block may lie before its cluster's time: bytes 0xFF 0xFE are -2, and with a
        // cluster time of 1000 the block is at 998.
        const int16_t rel = int16_t(uint16_t(hdr[0]) << 8 | hdr[1]);
        // A laced block packs several frames behind a size table, so its payload cannot be taken
        // as one message.
        const bool laced = (hdr[2] & 0x06) != 0;
        const int64_t ticks = int64_t(*cluster_time) + rel;
        const uint64_t payload = end - pos;
        if (int64_t(track) == out_.video_track) {
            // Only the time is kept, in file order. Empty blocks are left out, so an entry stands
            // for a block that holds data.
            if (index_video_ && payload > 0) out_.video.push_back(ticks);
            return;
        }
        if (laced || std::find(data_tracks_.begin(), data_tracks_.end(), int64_t(track)) == data_tracks_.end()) return;
        Block blk;
        blk.track_number = int64_t(track);
        blk.ticks = ticks;
        blk.data = b_.slice(pos, std::size_t(payload));
        out_.blocks.push_back(std::move(blk));
    }

    Bytes& b_;
    const std::vector<std::string>& names_;
    const bool index_video_;
    // Numbers of the tracks picked by name in tracks, looked up for each block that is not video.
    std::vector<int64_t> data_tracks_;
    ScanResult out_;
};

}  // namespace

// Throws when the file cannot be opened or is not a regular file; damage inside it only shortens
// the result.
ScanResult scan_blocks(const std::string& path, const std::vector<std::string>& data_track_names, bool index_video) {
    FileBytes b(path);
    return Scanner(b, data_track_names, index_video).run();
}

ScanResult scan_blocks_in_memory(const std::string& bytes, const std::vector<std::string>& data_track_names,
                                 bool index_video) {
    MemoryBytes b(bytes);
    return Scanner(b, data_track_names, index_video).run();
}

// --- JSON -------------------------------------------------------------------------------------

Json parse_json(const std::string& text) { return json_loads(text); }

}  // namespace nyro::media
