// libFuzzer harness for the Matroska reader: the block scanner (in memory and
// through its file reader), the metadata JSON reader on every payload it
// yields, and the libavformat demuxer reading, seeking and reading again.
// Built by scripts/fuzz.sh (clang, AddressSanitizer and UBSan).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "nyro/media/mkv_reader.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace nyro::media;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> titles{"calibration", "camera_state"};

    ScanResult scan = scan_blocks_in_memory(bytes, titles, true);
    for (const auto& b : scan.blocks) {
        try {
            parse_json(b.data);
        } catch (const std::exception&) {
        }
    }
    try {
        parse_json(bytes);
    } catch (const std::exception&) {
    }

    int fd = memfd_create("mkv", MFD_CLOEXEC);
    if (fd < 0) return 0;
    std::size_t done = 0;
    while (done < size) {
        ssize_t w = write(fd, data + done, size - done);
        if (w <= 0) break;
        done += std::size_t(w);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    ScanResult from_file = scan_blocks(path, titles, true);
    if (from_file.video != scan.video || from_file.blocks.size() != scan.blocks.size()) __builtin_trap();
    try {
        Demuxer d(path);
        const int vs = d.first_video_stream();
        if (vs >= 0) {
            for (int i = 0; i < 4096 && d.read(vs); ++i) {
            }
            try {
                d.seek(vs, 0);
            } catch (const std::exception&) {
            }
            for (int i = 0; i < 4096 && d.read(vs); ++i) {
            }
        }
    } catch (const std::exception&) {
    }
    close(fd);
    return 0;
}
