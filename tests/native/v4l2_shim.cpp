// Test-only LD_PRELOAD library: answers VIDIOC_QUERYCAP, VIDIOC_G_CTRL and
// VIDIOC_S_CTRL for files under $NYRO_FAKE_V4L2_ROOT, so the V4L2 code runs
// against a fake device tree. Each fake node <path> has a sidecar <path>.v4l2:
//
//   driver uvcvideo
//   card NYRO Arden
//   capabilities 0x84a00001
//   device_caps 0x04200001
//   querycap_errno 5            (optional: the capability query fails)
//   ctrl 0x00980900 0 -64 64    (id, value, min, max)
//
// A set outside [min, max] fails with ERANGE, an unknown id with EINVAL. Every
// accepted set is written back to the sidecar and appended to <path>.log as
// "S <id> <value>". Built with the tests, never installed.
#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The request number carries the record size in its middle bits: 0x068 here is the 104 bytes
// cleared in the capability branch, and 0x008 in the two below is a four-byte id plus a four-byte
// value.
constexpr unsigned long kQuerycap = 0x80685600UL;
constexpr unsigned long kGCtrl = 0xC008561BUL;
constexpr unsigned long kSCtrl = 0xC008561CUL;

// Held from load to the end of the log append, so threads of this process neither read a
// half-written sidecar nor lose each other's sets.
std::mutex g_mu;

struct Ctrl {
    uint32_t id;
    int32_t value, min, max;
};

// Rebuilt from the sidecar on every faked call and never cached, so an edit to the file shows in
// the next call.
struct Node {
    std::string driver, card;
    uint32_t capabilities = 0, device_caps = 0;
    int querycap_errno = 0;
    std::vector<Ctrl> ctrls;
};

using ioctl_fn = int (*)(int, unsigned long, ...);

// RTLD_NEXT skips this library; calling ioctl by name would re-enter the wrapper below.
ioctl_fn real_ioctl() {
    static ioctl_fn fn = reinterpret_cast<ioctl_fn>(dlsym(RTLD_NEXT, "ioctl"));
    return fn;
}

// Recognises a node by the path the kernel reports for the descriptor, so it doesn't matter how it
// was opened. The root must therefore be absolute and free of symlinks. `path` is set only on
// success.
bool fake_path(int fd, std::string& path) {
    const char* root = std::getenv("NYRO_FAKE_V4L2_ROOT");
    if (!root || !*root) return false;
    char link[64], buf[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, buf, sizeof buf - 1);
    if (n <= 0) return false;
    // readlink does not terminate its result; the size passed above keeps one byte free for this.
    buf[n] = 0;
    // With the slash, root /tmp/fake does not match /tmp/fake2/video0.
    std::string r = std::string(root) + "/";
    if (std::strncmp(buf, r.c_str(), r.size()) != 0) return false;
    path = buf;
    return true;
}

// Appends controls to `node`, so pass a fresh one. Unknown keys are skipped.
bool load(const std::string& path, Node& node) {
    std::ifstream in(path + ".v4l2");
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string key;
        ls >> key;
        if (key == "driver" || key == "card") {
            std::string rest;
            // Takes the rest of the line, since a card name may contain spaces.
            std::getline(ls >> std::ws, rest);
            (key == "driver" ? node.driver : node.card) = rest;
        } else if (key == "capabilities") {
            std::string v;
            ls >> v;
            // Base 0 accepts both hex and decimal, which is needed because save writes 0x84a00001
            // back as 2225078273.
            node.capabilities = uint32_t(std::stoul(v, nullptr, 0));
        } else if (key == "device_caps") {
            std::string v;
            ls >> v;
            node.device_caps = uint32_t(std::stoul(v, nullptr, 0));
        } else if (key == "querycap_errno") {
            ls >> node.querycap_errno;
        } else if (key == "ctrl") {
            std::string id;
            Ctrl c{};
            ls >> id >> c.value >> c.min >> c.max;
            c.id = uint32_t(std::stoul(id, nullptr, 0));
            node.ctrls.push_back(c);
        }
    }
    return true;
}

// Replaces the whole file from `node`, so lines that load skipped are gone after the first
// accepted set.
void save(const std::string& path, const Node& node) {
    std::ofstream out(path + ".v4l2", std::ios::trunc);
    out << "driver " << node.driver << "\ncard " << node.card << "\ncapabilities " << node.capabilities
        << "\ndevice_caps " << node.device_caps << "\n";
    if (node.querycap_errno) out << "querycap_errno " << node.querycap_errno << "\n";
    for (const auto& c : node.ctrls) {
        char id[16];
        std::snprintf(id, sizeof id, "0x%08x", c.id);
        out << "ctrl " << id << " " << c.value << " " << c.min << " " << c.max << "\n";
    }
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int fail(int e) {
    errno = e;
    return -1;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    std::string path;
    if ((request != kQuerycap && request != kGCtrl && request != kSCtrl) || !fake_path(fd, path))
        return real_ioctl()(fd, request, arg);
    std::lock_guard<std::mutex> lk(g_mu);
    Node node;
    // Without a sidecar the node acts like a file that doesn't support the request.
    if (!load(path, node)) return fail(ENOTTY);
    auto* rec = static_cast<uint8_t*>(arg);
    if (request == kQuerycap) {
        if (node.querycap_errno) return fail(node.querycap_errno);
        // Fields not filled in below read as zero.
        std::memset(rec, 0, 104);
        std::strncpy(reinterpret_cast<char*>(rec), node.driver.c_str(), 16);
        std::strncpy(reinterpret_cast<char*>(rec + 16), node.card.c_str(), 32);
        put32(rec + 84, node.capabilities);
        put32(rec + 88, node.device_caps);
        return 0;
    }
    uint32_t id = get32(rec);
    for (auto& c : node.ctrls) {
        if (c.id != id) continue;
        if (request == kGCtrl) {
            put32(rec + 4, uint32_t(c.value));
            return 0;
        }
        // The cast restores the sign: 0xffffffc0 becomes -64.
        int32_t v = int32_t(get32(rec + 4));
        if (v < c.min || v > c.max) return fail(ERANGE);
        c.value = v;
        // Saved before logging, so once the log line appears the sidecar already holds the value.
        save(path, node);
        std::ofstream log(path + ".log", std::ios::app);
        char line[64];
        std::snprintf(line, sizeof line, "S 0x%08x %d\n", id, v);
        log << line;
        return 0;
    }
    return fail(EINVAL);
}
