// Whether the GUI can start in this process: Qt ends the process when its platform cannot
// connect to its display, and waits for ever on a display server that takes the connection and
// never answers (a hung ssh X forwarding, a stopped server), so a library that may start the GUI
// asks first, and gives each display a deadline to answer.
#include <QCoreApplication>

#include <dlfcn.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vcl/vcl.h"
#include "win/clock.h"

namespace vcl {

namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string DeadlineText() { return "did not answer within " + std::to_string(kDisplayAnswerMs / 1000) + " s"; }

// What became of one try to reach a display server.
enum class Reply {
    kAnswered,  // it took the connection and answered (or ended it): the client learns its fate at once
    kSilent,    // it took the connection, or holds it, and said nothing by the deadline
    kNoServer,  // nothing took the connection
};

// Waits until fd is ready for `events` or the process clock reaches deadlineNs. On the system
// clock poll itself waits; a clock moved by hand is looked at every millisecond of real time.
bool WaitReady(int fd, short events, std::int64_t deadlineNs) {
    qel::Clock& clock = qel::clock();
    for (;;) {
        const std::int64_t left = deadlineNs - clock.monotonicNs();
        int waitMs = 0;  // time is up: one last look
        if (left > 0 && clock.isManual()) waitMs = 1;
        else if (left > 0) waitMs = static_cast<int>(std::min<std::int64_t>((left + 999'999) / 1'000'000, INT_MAX));
        pollfd p{fd, events, 0};
        const int n = poll(&p, 1, waitMs);
        if (n > 0) return true;  // ready, or the peer ended or failed: the caller's next step tells
        if (n < 0 && errno != EINTR) return false;
        if (left <= 0) return false;
    }
}

// Connects to one address of a display server and sends it `request`, the first thing its
// clients send; the server answers that at once when it is alive.
Reply Try(const sockaddr* address, socklen_t length, const void* request, std::size_t size, std::int64_t deadline) {
    const int s = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return Reply::kNoServer;
    Reply r = Reply::kNoServer;
    if (connect(s, address, length) == 0 || errno == EINPROGRESS || errno == EINTR) {
        int error = 0;
        socklen_t len = sizeof error;
        if (!WaitReady(s, POLLOUT, deadline)) r = Reply::kSilent;
        else if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) r = Reply::kNoServer;
        // A request the server cannot take (it ended the connection) is an answer as well.
        else if (send(s, request, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) r = Reply::kAnswered;
        else r = WaitReady(s, POLLIN, deadline) ? Reply::kAnswered : Reply::kSilent;
    } else if (errno == EAGAIN) {
        r = Reply::kSilent;  // a local server that takes no more connections
    }
    close(s);
    return r;
}

Reply TryUnix(const std::string& path, bool abstract, const void* request, std::size_t size, std::int64_t deadline) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::size_t at = abstract ? 1 : 0;  // an abstract name starts with a zero byte
    if (path.size() + at >= sizeof a.sun_path) return Reply::kNoServer;
    std::memcpy(a.sun_path + at, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size() + (abstract ? 0 : 1));
    return Try(reinterpret_cast<const sockaddr*>(&a), length, request, size, deadline);
}

Reply TryTcp(const std::string& host, int port, const void* request, std::size_t size, std::int64_t deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return Reply::kNoServer;
    Reply r = Reply::kNoServer;
    for (addrinfo* a = found; a && r == Reply::kNoServer; a = a->ai_next)
        r = Try(a->ai_addr, a->ai_addrlen, request, size, deadline);
    freeaddrinfo(found);
    return r;
}

// Asks the X server of a display for a connection setup, through the places libxcb looks, in its
// order: a socket path as the display, a TCP host (port 6000 + display number), or the server's
// abstract socket, then its socket file, then (for ":N") TCP on this host.
using ParseDisplay = int (*)(const char*, char**, int*, int*);
Reply AskX(ParseDisplay parse, const std::string& display, std::int64_t deadline) {
    char* parsedHost = nullptr;
    int number = 0;
    if (!parse(display.c_str(), &parsedHost, &number, nullptr)) return Reply::kNoServer;
    const std::string host = parsedHost ? parsedHost : "";
    std::free(parsedHost);
    // Byte order "l" (little-endian), protocol 11.0, no authorisation: any server answers it,
    // if only to refuse.
    static const unsigned char kSetup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    if (!host.empty() && host[0] == '/') return TryUnix(host, false, kSetup, sizeof kSetup, deadline);
    if (!host.empty() && host != "unix") return TryTcp(host, 6000 + number, kSetup, sizeof kSetup, deadline);
    const std::string file = "/tmp/.X11-unix/X" + std::to_string(number);
    Reply r = TryUnix(file, true, kSetup, sizeof kSetup, deadline);
    if (r == Reply::kNoServer) r = TryUnix(file, false, kSetup, sizeof kSetup, deadline);
    if (r == Reply::kNoServer && host.empty()) r = TryTcp("localhost", 6000 + number, kSetup, sizeof kSetup, deadline);
    return r;
}

// An X display: its server must answer in time; then it is connected once through libxcb (as
// Qt's X platform connects, with the user's authorisation), and let go.
bool XReachable(const std::string& display, std::int64_t deadline, std::string* why) {
    void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!xcb) {
        if (why) *why = "the X display " + display + " cannot be reached (libxcb is missing)";
        return false;
    }
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    auto parse = reinterpret_cast<ParseDisplay>(dlsym(xcb, "xcb_parse_display"));
    auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
    bool ok = false;
    // libxcb waits for the server without a limit: a server that keeps silent is not connected.
    // One that is not there at all is left to libxcb, which fails at once.
    if (parse && AskX(parse, display, deadline) == Reply::kSilent) {
        dlclose(xcb);
        if (why) *why = "the X display " + display + " " + DeadlineText();
        return false;
    }
    if (connect && hasError && disconnect) {
        void* c = connect(display.c_str(), nullptr);
        ok = c && hasError(c) == 0;
        if (c) disconnect(c);
    }
    dlclose(xcb);
    if (!ok && why) *why = "the X display " + display + " cannot be reached";
    return ok;
}

// A Wayland display: its socket takes the connection and the compositor answers a round trip
// (a sync request of the display object, answered by the callback's done event).
bool WaylandReachable(const std::string& display, std::int64_t deadline, std::string* why) {
    std::string path = display;
    if (path.empty() || path[0] != '/') path = Env("XDG_RUNTIME_DIR") + "/" + (path.empty() ? "wayland-0" : path);
    // Object 1 (the display), request 0 (sync) of 12 bytes, new callback object 2; host byte order.
    static const std::uint32_t kSync[3] = {1, 12u << 16, 2};
    const Reply r = TryUnix(path, false, kSync, sizeof kSync, deadline);
    if (r == Reply::kAnswered) return true;
    if (why)
        *why = "the Wayland display " + display + " " + (r == Reply::kSilent ? DeadlineText() : "cannot be reached");
    return false;
}

}  // namespace

std::string QtPlatforms() {
    if (std::string named = Env("QT_QPA_PLATFORM"); !named.empty()) return named;
    // Without any display the application takes the offscreen platform.
    if (Env("DISPLAY").empty() && Env("WAYLAND_DISPLAY").empty()) return "offscreen";
    return Env("XDG_SESSION_TYPE") == "wayland" ? "wayland;xcb" : "xcb";
}

bool GuiReachable(std::string* why) { return QCoreApplication::instance() || DisplayReachable(why); }

bool DisplayReachable(std::string* why) {
    const std::string x = Env("DISPLAY"), wayland = Env("WAYLAND_DISPLAY");
    const std::string platforms = QtPlatforms();
    auto deadline = [] { return qel::clock().monotonicNs() + std::int64_t{kDisplayAnswerMs} * 1'000'000; };
    // Qt tries the platforms of the list in order and takes the first that starts.
    std::string reason;
    for (std::size_t from = 0; from <= platforms.size();) {
        std::size_t to = platforms.find(';', from);
        if (to == std::string::npos) to = platforms.size();
        std::string name = platforms.substr(from, to - from);
        name = name.substr(0, name.find(':'));  // options follow a colon
        from = to + 1;
        if (name == "xcb") {
            if (x.empty()) reason = "no X display is set";
            else if (XReachable(x, deadline(), &reason)) return true;
        } else if (name.rfind("wayland", 0) == 0) {
            if (WaylandReachable(wayland, deadline(), &reason)) return true;
        } else if (!name.empty()) {
            return true;  // offscreen, minimal and the others need no display server
        }
    }
    if (why) *why = reason.empty() ? "no display can be reached" : reason;
    return false;
}

}  // namespace vcl
