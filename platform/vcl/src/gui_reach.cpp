// Whether the GUI can start in this process: Qt ends the process when its platform cannot
// connect to its display, and waits for ever on a display server that takes the connection and
// never answers (a hung ssh X forwarding, a stopped server), so a library that may start the GUI
// asks first, and gives each display a deadline to answer.
#include <QCoreApplication>

#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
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
    kAnswered,  // it took the connection and answered in its protocol: `detail` says how
    kRefused,   // it answered and refused the client, or answered outside its protocol
    kSilent,    // it took the connection, or holds it, and said nothing whole by the deadline
    kNoServer,  // nothing took the connection
};
struct Outcome {
    Reply reply = Reply::kNoServer;
    std::string detail;  // kRefused: the server's reason, or what was wrong with its answer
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

// Reads exactly `size` bytes of an answer by the deadline.
enum class Got { kAll, kEnded, kLate };
Got ReadAll(int fd, void* to, std::size_t size, std::int64_t deadline) {
    auto* at = static_cast<unsigned char*>(to);
    for (std::size_t got = 0; got < size;) {
        if (!WaitReady(fd, POLLIN, deadline)) return Got::kLate;
        const ssize_t n = recv(fd, at + got, size - got, 0);
        if (n == 0) return Got::kEnded;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return Got::kEnded;
        }
        got += static_cast<std::size_t>(n);
    }
    return Got::kAll;
}

// Reads the server's answer on a connection that took the request: kAnswered or kRefused once
// the whole answer came, kSilent when it did not come whole by the deadline.
using Judge = Outcome (*)(int fd, std::int64_t deadline);

// Connects to one address of a display server, sends it `request`, the first thing its clients
// send, and lets `judge` read the answer, which a live server gives at once.
Outcome Try(const sockaddr* address, socklen_t length, const std::string& request, Judge judge, std::int64_t deadline) {
    const int s = socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return {};
    Outcome r;
    if (connect(s, address, length) == 0 || errno == EINPROGRESS || errno == EINTR) {
        int error = 0;
        socklen_t len = sizeof error;
        if (!WaitReady(s, POLLOUT, deadline)) r.reply = Reply::kSilent;
        else if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) r.reply = Reply::kNoServer;
        // A request the server cannot take (it ended the connection) is an answer as well.
        else if (send(s, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            r = {Reply::kRefused, "it ended the connection"};
        else r = judge(s, deadline);
    } else if (errno == EAGAIN) {
        r.reply = Reply::kSilent;  // a local server that takes no more connections
    }
    close(s);
    return r;
}

bool UnixAddress(const std::string& path, bool abstract, sockaddr_un* a, socklen_t* length) {
    *a = sockaddr_un{};
    a->sun_family = AF_UNIX;
    const std::size_t at = abstract ? 1 : 0;  // an abstract name starts with a zero byte
    if (path.size() + at >= sizeof a->sun_path) return false;
    std::memcpy(a->sun_path + at, path.data(), path.size());
    *length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + at + path.size() + (abstract ? 0 : 1));
    return true;
}

// Whether the try reached its display; why not, for `display` (as "the X display :0").
bool Reached(const Outcome& r, const std::string& display, std::string* why) {
    if (r.reply == Reply::kAnswered) return true;
    if (why) {
        *why = display + " ";
        if (r.reply == Reply::kSilent) *why += DeadlineText();
        else if (r.reply == Reply::kRefused) *why += "cannot be reached (" + r.detail + ")";
        else *why += "cannot be reached";
    }
    return false;
}

// --- X ---

// An authorisation entry as libXau hands it (the layout of its Xauth record).
struct XauEntry {
    unsigned short family;
    unsigned short addressLength;
    char* address;
    unsigned short numberLength;
    char* number;
    unsigned short nameLength;
    char* name;
    unsigned short dataLength;
    char* data;
};
constexpr unsigned kFamilyInternet = 0, kFamilyInternet6 = 6, kFamilyLocal = 256;
constexpr char kCookieName[] = "MIT-MAGIC-COOKIE-1";

// The connection setup an X client sends on `address` for display `number`: byte order "l"
// (little-endian), protocol 11.0, and the user's MIT-MAGIC-COOKIE-1 for that display from the
// authority file, found as libxcb finds it (a local or loopback connection by this host's name,
// another by its address). Without a cookie the setup carries none, as libxcb's does.
std::string XSetup(const sockaddr* address, int number) {
    std::string name, data;
    if (void* xau = dlopen("libXau.so.6", RTLD_NOW | RTLD_LOCAL)) {
        using GetBest = XauEntry* (*)(unsigned, unsigned, const char*, unsigned, const char*, int, char**, const int*);
        using Dispose = void (*)(XauEntry*);
        auto getBest = reinterpret_cast<GetBest>(dlsym(xau, "XauGetBestAuthByAddr"));
        auto dispose = reinterpret_cast<Dispose>(dlsym(xau, "XauDisposeAuth"));
        unsigned family = kFamilyLocal;
        std::string host;
        if (address->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(address);
            if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) {
                family = kFamilyInternet;
                host.assign(reinterpret_cast<const char*>(&in->sin_addr), 4);
            }
        } else if (address->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
            if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) {
                family = kFamilyInternet6;
                host.assign(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
            }
        }
        if (family == kFamilyLocal) {
            char buffer[256] = {};
            if (gethostname(buffer, sizeof buffer - 1) == 0) host = buffer;
        }
        const std::string display = std::to_string(number);
        char* names[] = {const_cast<char*>(kCookieName)};
        const int nameLengths[] = {static_cast<int>(sizeof kCookieName - 1)};
        if (getBest && dispose && !host.empty()) {
            if (XauEntry* e = getBest(family, static_cast<unsigned>(host.size()), host.data(),
                                      static_cast<unsigned>(display.size()), display.data(), 1, names, nameLengths)) {
                name.assign(e->name, e->nameLength);
                data.assign(e->data, e->dataLength);
                dispose(e);
            }
        }
        dlclose(xau);
    }
    auto put16 = [](std::string& to, std::size_t v) {
        to += static_cast<char>(v & 0xFF);
        to += static_cast<char>((v >> 8) & 0xFF);
    };
    auto pad4 = [](std::string& to) { to.append((4 - to.size() % 4) % 4, '\0'); };
    std::string setup = {'l', 0};
    put16(setup, 11);
    put16(setup, 0);
    put16(setup, name.size());
    put16(setup, data.size());
    put16(setup, 0);
    setup += name;
    pad4(setup);
    setup += data;
    pad4(setup);
    return setup;
}

// The answer to a connection setup: an 8-byte head (0 failed, 1 success, 2 authenticate;
// protocol 11 in the byte order asked for; the length of what follows in 4-byte units), then
// that many units, with the reason where the server did not accept.
Outcome JudgeX(int fd, std::int64_t deadline) {
    unsigned char head[8];
    const Got got = ReadAll(fd, head, sizeof head, deadline);
    if (got == Got::kLate) return {Reply::kSilent, {}};
    if (got == Got::kEnded) return {Reply::kRefused, "it ended the connection"};
    const unsigned status = head[0];
    const unsigned major = head[2] | head[3] << 8;
    if (status > 2 || (status < 2 && major != 11)) return {Reply::kRefused, "it does not answer as an X server"};
    std::string more(std::size_t{head[6] | static_cast<unsigned>(head[7]) << 8} * 4, '\0');
    const Got rest = ReadAll(fd, more.data(), more.size(), deadline);
    if (rest == Got::kLate) return {Reply::kSilent, {}};
    if (rest == Got::kEnded) return {Reply::kRefused, "it ended the connection"};
    if (status == 1) return {Reply::kAnswered, {}};
    std::string reason = status == 0 ? more.substr(0, std::min<std::size_t>(head[1], more.size())) : more;
    reason.erase(std::find(reason.begin(), reason.end(), '\0'), reason.end());
    while (!reason.empty() && std::isspace(static_cast<unsigned char>(reason.back()))) reason.pop_back();
    return {Reply::kRefused, reason.empty() ? "it refused the connection" : "it refused the connection: " + reason};
}

Outcome AskXUnix(const std::string& path, bool abstract, int number, std::int64_t deadline) {
    sockaddr_un a;
    socklen_t length;
    if (!UnixAddress(path, abstract, &a, &length)) return {};
    const auto* address = reinterpret_cast<const sockaddr*>(&a);
    return Try(address, length, XSetup(address, number), JudgeX, deadline);
}

Outcome AskXTcp(const std::string& host, int number, std::int64_t deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(6000 + number).c_str(), &hints, &found) != 0) return {};
    Outcome r;
    for (addrinfo* a = found; a && r.reply == Reply::kNoServer; a = a->ai_next)
        r = Try(a->ai_addr, a->ai_addrlen, XSetup(a->ai_addr, number), JudgeX, deadline);
    freeaddrinfo(found);
    return r;
}

// An X display: the server, at the places libxcb looks in its order (a socket path as the
// display, a TCP host on port 6000 + N, or the server's abstract socket, then its socket file,
// then, for ":N", TCP on this host), must accept a connection setup with the user's
// authorisation, the whole answer within the deadline, as Qt's X platform will be accepted.
bool XReachable(const std::string& display, std::int64_t deadline, std::string* why) {
    // Qt's X platform needs libxcb; its display parser is the one Qt's connection uses.
    void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!xcb) {
        if (why) *why = "the X display " + display + " cannot be reached (libxcb is missing)";
        return false;
    }
    using ParseDisplay = int (*)(const char*, char**, int*, int*);
    auto parse = reinterpret_cast<ParseDisplay>(dlsym(xcb, "xcb_parse_display"));
    char* parsedHost = nullptr;
    int number = 0;
    const bool parsed = parse && parse(display.c_str(), &parsedHost, &number, nullptr);
    const std::string host = parsedHost ? parsedHost : "";
    std::free(parsedHost);
    dlclose(xcb);
    Outcome r;
    if (parsed) {
        if (!host.empty() && host[0] == '/') {
            r = AskXUnix(host, false, number, deadline);
        } else if (!host.empty() && host != "unix") {
            r = AskXTcp(host, number, deadline);
        } else {
            const std::string file = "/tmp/.X11-unix/X" + std::to_string(number);
            r = AskXUnix(file, true, number, deadline);
            if (r.reply == Reply::kNoServer) r = AskXUnix(file, false, number, deadline);
            if (r.reply == Reply::kNoServer && host.empty()) r = AskXTcp("localhost", number, deadline);
        }
    }
    return Reached(r, "the X display " + display, why);
}

// --- Wayland ---

// Messages of the Wayland wire: sender object, then size (high 16 bits) and opcode (low 16).
// A sync request makes the compositor answer with the callback's done event; an error event of
// the display object is its refusal.
Outcome JudgeWayland(int fd, std::int64_t deadline) {
    for (;;) {
        std::uint32_t head[2];
        Got got = ReadAll(fd, head, sizeof head, deadline);
        if (got == Got::kLate) return {Reply::kSilent, {}};
        if (got == Got::kEnded) return {Reply::kRefused, "it ended the connection"};
        const std::uint32_t object = head[0], size = head[1] >> 16, opcode = head[1] & 0xFFFF;
        if (object == 0 || size < 8 || size % 4 != 0) return {Reply::kRefused, "it does not answer as a Wayland compositor"};
        std::string body(size - 8, '\0');
        got = ReadAll(fd, body.data(), body.size(), deadline);
        if (got == Got::kLate) return {Reply::kSilent, {}};
        if (got == Got::kEnded) return {Reply::kRefused, "it ended the connection"};
        if (object == 2 && opcode == 0) return {Reply::kAnswered, {}};
        if (object == 1 && opcode == 0) return {Reply::kRefused, "it refused the connection"};
    }
}

// A Wayland display: its socket takes the connection and the compositor answers a round trip
// (a sync request of the display object, answered by the callback's done event).
bool WaylandReachable(const std::string& display, std::int64_t deadline, std::string* why) {
    std::string path = display;
    if (path.empty() || path[0] != '/') path = Env("XDG_RUNTIME_DIR") + "/" + (path.empty() ? "wayland-0" : path);
    // Object 1 (the display), request 0 (sync) of 12 bytes, new callback object 2; host byte order.
    static const std::uint32_t kSync[3] = {1, 12u << 16, 2};
    sockaddr_un a;
    socklen_t length;
    Outcome r;
    if (UnixAddress(path, false, &a, &length))
        r = Try(reinterpret_cast<const sockaddr*>(&a), length,
                std::string(reinterpret_cast<const char*>(kSync), sizeof kSync), JudgeWayland, deadline);
    return Reached(r, "the Wayland display " + display, why);
}

}  // namespace

std::string QtPlatforms() {
    if (std::string named = Env("QT_QPA_PLATFORM"); !named.empty()) return named;
    // Without any display the application takes the offscreen platform.
    if (Env("DISPLAY").empty() && Env("WAYLAND_DISPLAY").empty()) return "offscreen";
    return Env("XDG_SESSION_TYPE") == "wayland" ? "wayland;xcb" : "xcb";
}

bool GuiReachable(std::string* why) { return QCoreApplication::instance() || DisplayReachable(why); }

RunningGui GuiInThisProcess() {
    const QCoreApplication* app = QCoreApplication::instance();
    if (!app) return RunningGui::kNone;
    return app->inherits("QApplication") ? RunningGui::kWidgets : RunningGui::kNoWidgets;
}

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
            if (x.empty()) {
                if (reason.empty()) reason = "no X display is set";  // a display tried before keeps its reason
            } else if (XReachable(x, deadline(), &reason)) {
                return true;
            }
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
