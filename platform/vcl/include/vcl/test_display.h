// For tests: a display server that takes every connection and then never says a word (a hung
// ssh X forwarding, a stopped server), says half an answer or something that is no answer and
// holds the connection, an X server that refuses or accepts each connection setup, or a display
// that nothing serves and nothing else can take while the object lives. It listens where a real
// one would: an X display ":N" on the abstract socket
// "/tmp/.X11-unix/XN" (as X servers on Linux do, and where X clients look first), an X display
// "localhost:N" on TCP port 6000 + N (as ssh forwards X), or a socket file (a Wayland display).
#pragma once
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace vcl::test {

class FakeDisplay {
public:
    enum class Where { kXLocal, kXTcp, kSocketFile };
    enum class Mode {
        kSilent,      // takes the connection, never answers
        kRefuseX,     // answers an X connection setup with "failed"
        kAcceptX,     // answers an X connection setup with "success"
        kHalfAnswer,  // answers a request with the first 4 bytes of an X success, then nothing
        kGarbage,     // says an HTTP error line at once and holds the connection
        kNotServing,  // holds the address (for kXLocal also TCP port 6000 + N) without listening
    };

    // For kXLocal and kXTcp the first display number from 90 on that nothing serves; for
    // kSocketFile the socket at `path`.
    explicit FakeDisplay(Where where, Mode mode = Mode::kSilent, std::string path = {}) : mode_(mode) {
        const bool serve = mode != Mode::kNotServing;
        auto bindTcp = [&](int s) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(6000 + number_));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            return bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        };
        if (where == Where::kSocketFile) {
            listen_ = Listen(AF_UNIX, serve, [&](int s) { return BindUnix(s, path, false); });
        } else {
            for (number_ = 90; number_ < 400; ++number_) {
                const std::string x = "/tmp/.X11-unix/X" + std::to_string(number_);
                if (where == Where::kXLocal && std::filesystem::exists(x)) continue;
                listen_ = where == Where::kXLocal ? Listen(AF_UNIX, serve, [&](int s) { return BindUnix(s, x, true); })
                                                  : Listen(AF_INET, serve, bindTcp);
                // A display nobody serves must not be served over TCP either (libxcb tries
                // port 6000 + N for ":N" too).
                if (listen_ >= 0 && !serve && where == Where::kXLocal) {
                    tcpHeld_ = Listen(AF_INET, false, bindTcp);
                    if (tcpHeld_ < 0) {
                        close(listen_);
                        listen_ = -1;
                    }
                }
                if (listen_ >= 0) break;
            }
        }
        if (listen_ < 0 || !serve || pipe(stop_) != 0) return;
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeDisplay() { Stop(); }
    FakeDisplay(const FakeDisplay&) = delete;
    FakeDisplay& operator=(const FakeDisplay&) = delete;

    bool Listening() const { return listen_ >= 0; }
    // The display number (kXLocal, kXTcp).
    int Number() const { return number_; }
    // Closes every connection and the listening socket: a client still waiting sees the end.
    void Stop() {
        if (thread_.joinable()) {
            const char c = 0;
            if (write(stop_[1], &c, 1) != 1) return;
            thread_.join();
        }
        for (int fd : held_) close(fd);
        held_.clear();
        for (int* fd : {&listen_, &tcpHeld_, &stop_[0], &stop_[1]}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }

private:
    template <class Bind>
    static int Listen(int family, bool serve, Bind bindTo) {
        const int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return -1;
        const int on = 1;
        // A held port takes no reuse: another socket could bind it while it does not listen.
        if (family == AF_INET && serve) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (!bindTo(s) || (serve && listen(s, 16) != 0)) {
            close(s);
            return -1;
        }
        return s;
    }
    static bool BindUnix(int s, const std::string& name, bool abstract) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const std::size_t at = abstract ? 1 : 0;  // an abstract name starts with a zero byte
        if (name.size() + at >= sizeof a.sun_path) return false;
        std::memcpy(a.sun_path + at, name.data(), name.size());
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + name.size() + (abstract ? 0 : 1));
        return bind(s, reinterpret_cast<sockaddr*>(&a), len) == 0;
    }

    void Serve() {
        for (;;) {
            pollfd p[2] = {{listen_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            if (!(p[0].revents & POLLIN)) continue;
            const int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            held_.push_back(c);
            Answer(c);
        }
    }
    void Answer(int c) {
        static const char garbage[] = "HTTP/1.1 400 Bad Request\r\n";
        switch (mode_) {
            case Mode::kRefuseX: {
                if (!ReadRequest(c)) return;
                static const char reason[] = "no way in";  // 9 bytes, padded to 12
                unsigned char reply[8 + 12] = {0, 9, 11, 0, 0, 0, 3, 0};
                std::memcpy(reply + 8, reason, 9);
                Send(c, reply, sizeof reply);
                return;
            }
            case Mode::kAcceptX: {
                if (!ReadRequest(c)) return;
                unsigned char reply[8 + 32] = {1, 0, 11, 0, 0, 0, 8, 0};  // 8 units follow
                Send(c, reply, sizeof reply);
                return;
            }
            case Mode::kHalfAnswer: {
                if (!ReadRequest(c)) return;
                const unsigned char half[4] = {1, 0, 11, 0};
                Send(c, half, sizeof half);
                return;
            }
            case Mode::kGarbage: Send(c, garbage, sizeof garbage - 1); return;
            case Mode::kSilent:
            case Mode::kNotServing: return;
        }
    }
    static void Send(int c, const void* data, std::size_t size) {
        if (write(c, data, size) != static_cast<ssize_t>(size)) return;
    }
    static bool ReadExactly(int c, unsigned char* to, std::size_t size) {
        for (std::size_t got = 0; got < size;) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return false;
            const ssize_t n = read(c, to + got, size - got);
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Reads the client's first request: 12 bytes (a Wayland sync, or the head of an X
    // connection setup, whose authorisation name and data follow, each padded to 4 bytes).
    static bool ReadRequest(int c) {
        unsigned char head[12];
        if (!ReadExactly(c, head, sizeof head)) return false;
        if (head[0] != 'l') return true;
        const std::size_t name = head[6] | head[7] << 8, data = head[8] | head[9] << 8;
        std::vector<unsigned char> rest((name + 3) / 4 * 4 + (data + 3) / 4 * 4);
        return ReadExactly(c, rest.data(), rest.size());
    }

    Mode mode_;
    int number_ = -1;
    int listen_ = -1;
    int tcpHeld_ = -1;
    int stop_[2] = {-1, -1};
    std::vector<int> held_;
    std::thread thread_;
};

}  // namespace vcl::test
