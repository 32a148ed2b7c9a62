// The HTTP GET against a small server on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "nyro/net/http.hpp"

namespace fs = std::filesystem;
using namespace nyro::net;

namespace {

// Serves each connection with `handler(request_line, fd)`, one at a time.
class LoopbackServer {
public:
    using Handler = std::function<void(const std::string& path, int fd)>;
    explicit LoopbackServer(Handler h) : handler_(std::move(h)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 8);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    static void send_all(int fd, const std::string& s) {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += size_t(n);
        }
    }

private:
    void serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, size_t(n));
            }
            auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
            std::string path = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
            handler_(path, c);
            ::close(c);
        }
    }
    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n" + body;
}

void routes(const std::string& path, int fd, const LoopbackServer* self) {
    if (path == "/hello") {
        LoopbackServer::send_all(fd, ok("hello"));
    } else if (path == "/big") {
        LoopbackServer::send_all(fd, ok(std::string(5000, 'x')));
    } else if (path == "/big-chunked") {
        std::string chunk(1000, 'y');
        std::string r = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
        for (int i = 0; i < 5; ++i) r += "3e8\r\n" + chunk + "\r\n";
        LoopbackServer::send_all(fd, r + "0\r\n\r\n");
    } else if (path == "/truncated") {
        LoopbackServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly-part");
    } else if (path == "/missing") {
        LoopbackServer::send_all(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope");
    } else if (path == "/redirect") {
        LoopbackServer::send_all(fd, "HTTP/1.1 302 Found\r\nLocation: /hello\r\nContent-Length: 0\r\n"
                                     "Connection: close\r\n\r\n");
    } else if (path == "/redirect-away") {
        LoopbackServer::send_all(fd, "HTTP/1.1 302 Found\r\nLocation: http://example.com/x\r\nContent-Length: 0\r\n"
                                     "Connection: close\r\n\r\n");
    } else if (path == "/loop") {
        LoopbackServer::send_all(fd, "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n"
                                     "Connection: close\r\n\r\n");
    } else if (path == "/slow") {
        // Trickles a byte every 200 ms: never idle for a step, but long in total.
        LoopbackServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n");
        for (int i = 0; i < 1000; ++i) {
            LoopbackServer::send_all(fd, "z");
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            char probe;
            if (::recv(fd, &probe, 1, MSG_DONTWAIT) == 0) return;  // the client went away
        }
    }
    (void)self;
}

class HttpTest : public ::testing::Test {
protected:
    HttpTest() : server([this](const std::string& p, int fd) { routes(p, fd, &server); }) {
        dir = fs::temp_directory_path() / ("nyro_http_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
    }
    ~HttpTest() override { fs::remove_all(dir); }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        return out;
    }
    LoopbackServer server;
    fs::path dir;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST_F(HttpTest, GetToMemoryAndFollowsLocalRedirect) {
    auto r = http_get(server.url("/hello"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.content_type, "text/plain");
    auto r2 = http_get(server.url("/redirect"));
    EXPECT_EQ(r2.body, "hello");
    EXPECT_EQ(r2.url, server.url("/hello"));
}

TEST_F(HttpTest, FileDownloadIsRenamedWhenComplete) {
    http_get_to_file(server.url("/hello"), dir / "model.onnx");
    EXPECT_EQ(read_file(dir / "model.onnx"), "hello");
    EXPECT_EQ(files(), std::vector<std::string>{"model.onnx"});
}

TEST_F(HttpTest, FailedDownloadsLeaveNoFile) {
    HttpOptions capped;
    capped.max_body_bytes = 4096;
    struct Case {
        const char* path;
        HttpOptions opts;
        const char* says;
        long status;
    };
    for (const Case& c : {Case{"/truncated", {}, "failed", 0}, Case{"/big", capped, "size limit", 0},
                          Case{"/big-chunked", capped, "size limit", 0}, Case{"/missing", {}, "HTTP 404", 404}}) {
        SCOPED_TRACE(c.path);
        try {
            http_get_to_file(server.url(c.path), dir / "model.onnx", c.opts);
            ADD_FAILURE() << "no error";
        } catch (const HttpError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
            EXPECT_EQ(e.status(), c.status);
        }
        EXPECT_TRUE(files().empty());
    }
}

TEST_F(HttpTest, ExistingFileSurvivesAFailedDownload) {
    { std::ofstream(dir / "model.onnx") << "old"; }
    EXPECT_THROW(http_get_to_file(server.url("/truncated"), dir / "model.onnx"), HttpError);
    EXPECT_EQ(read_file(dir / "model.onnx"), "old");
    EXPECT_EQ(files().size(), 1u);
}

TEST_F(HttpTest, TotalTimeLimitEndsATricklingTransfer) {
    HttpOptions o;
    o.total_timeout_s = 1.0;
    auto t0 = std::chrono::steady_clock::now();
    try {
        http_get_to_file(server.url("/slow"), dir / "m.bin", o);
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("time limit"), std::string::npos) << e.what();
    }
    // Far below the 200 s the server would take.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    EXPECT_TRUE(files().empty());
}

TEST_F(HttpTest, CancelAbortsTheTransfer) {
    HttpOptions o;
    o.cancelled = [] { return true; };
    EXPECT_THROW(http_get(server.url("/slow"), o), HttpError);
}

TEST_F(HttpTest, RedirectsAreCheckedLikeTheFirstAddress) {
    EXPECT_THROW(http_get(server.url("/redirect-away")), HttpError);  // loopback http -> remote http
    HttpOptions none;
    none.max_redirects = 0;
    EXPECT_THROW(http_get(server.url("/redirect"), none), HttpError);
    try {
        http_get(server.url("/loop"));
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()).find("redirects"), std::string::npos) << e.what();
    }
}

TEST(HttpPolicy, SchemesAndHosts) {
    for (const char* ok : {"https://models.example.com/a.onnx", "http://127.0.0.1:8/a", "http://127.9.9.9/a",
                           "http://localhost:80/a", "http://[::1]:99/a", "HTTPS://Example.COM/"})
        EXPECT_NO_THROW(check_url(ok)) << ok;
    for (const char* bad : {"http://example.com/a", "http://10.0.0.1/a", "http://128.0.0.1/a", "ftp://127.0.0.1/a",
                            "file:///etc/passwd", "not a url", "http://127.0.0.1.example.com/a"})
        EXPECT_THROW(check_url(bad), HttpError) << bad;
    // https never hands over to http, not even to a loopback host.
    EXPECT_THROW(check_url("http://127.0.0.1/a", "https://example.com/a"), HttpError);
    EXPECT_NO_THROW(check_url("https://b.example.com/a", "http://127.0.0.1/a"));
}

TEST(HttpPolicy, MessagesHideCredentials) {
    EXPECT_EQ(redact_url("https://user:secret@example.com/a?b=1"), "https://example.com/a?b=1");
    try {
        check_url("http://user:secret@example.com/a");
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
}
