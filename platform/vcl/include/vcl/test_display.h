// For tests: a display server that takes every connection and then never says a word (a hung
// ssh X forwarding, a stopped server), or an X server that answers each connection setup with a
// refusal. It listens where a real one would: an X display ":N" on the abstract socket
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
    enum class Mode { kSilent, kRefuseX };

    // For kXLocal and kXTcp the first display number from 90 on that nothing serves; for
    // kSocketFile the socket at `path`.
    explicit FakeDisplay(Where where, Mode mode = Mode::kSilent, std::string path = {}) : mode_(mode) {
        if (where == Where::kSocketFile) {
            listen_ = Listen(AF_UNIX, [&](int s) { return BindUnix(s, path, false); });
        } else {
            for (number_ = 90; number_ < 400; ++number_) {
                const std::string x = "/tmp/.X11-unix/X" + std::to_string(number_);
                if (where == Where::kXLocal && std::filesystem::exists(x)) continue;
                listen_ = where == Where::kXLocal
                              ? Listen(AF_UNIX, [&](int s) { return BindUnix(s, x, true); })
                              : Listen(AF_INET, [&](int s) {
                                    sockaddr_in a{};
                                    a.sin_family = AF_INET;
                                    a.sin_port = htons(static_cast<std::uint16_t>(6000 + number_));
                                    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                                    return bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
                                });
                if (listen_ >= 0) break;
            }
        }
        if (listen_ < 0 || pipe(stop_) != 0) return;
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
        for (int* fd : {&listen_, &stop_[0], &stop_[1]}) {
            if (*fd >= 0) close(*fd);
            *fd = -1;
        }
    }

private:
    template <class Bind>
    static int Listen(int family, Bind bindTo) {
        const int s = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return -1;
        const int on = 1;
        if (family == AF_INET) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (!bindTo(s) || listen(s, 16) != 0) {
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
            if (mode_ == Mode::kRefuseX) RefuseX(c);
        }
    }
    // Reads the client's 12-byte connection setup and answers "failed" with a reason.
    static void RefuseX(int c) {
        unsigned char setup[12];
        for (std::size_t got = 0; got < sizeof setup;) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return;
            const ssize_t n = read(c, setup + got, sizeof setup - got);
            if (n <= 0) return;
            got += static_cast<std::size_t>(n);
        }
        static const char reason[] = "no way in";  // 9 bytes, padded to 12
        unsigned char reply[8 + 12] = {0, 9, 11, 0, 0, 0, 3, 0};
        std::memcpy(reply + 8, reason, 9);
        if (write(c, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) return;
    }

    Mode mode_;
    int number_ = -1;
    int listen_ = -1;
    int stop_[2] = {-1, -1};
    std::vector<int> held_;
    std::thread thread_;
};

}  // namespace vcl::test
