// Whether the GUI can start in this process: Qt ends the process when its platform cannot
// connect to its display, so a library that may start the GUI asks first.
#include <QCoreApplication>

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "vcl/vcl.h"

namespace vcl {

namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// An X display: connected once through libxcb (as Qt's X platform connects), then let go.
bool XReachable(const std::string& display, std::string* why) {
    void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!xcb) {
        if (why) *why = "the X display " + display + " cannot be reached (libxcb is missing)";
        return false;
    }
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
    bool ok = false;
    if (connect && hasError && disconnect) {
        void* c = connect(display.c_str(), nullptr);
        ok = c && hasError(c) == 0;
        if (c) disconnect(c);
    }
    dlclose(xcb);
    if (!ok && why) *why = "the X display " + display + " cannot be reached";
    return ok;
}

// A Wayland display: its socket accepts a connection.
bool WaylandReachable(const std::string& display, std::string* why) {
    std::string path = display;
    if (path.empty() || path[0] != '/') path = Env("XDG_RUNTIME_DIR") + "/" + (path.empty() ? "wayland-0" : path);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    bool ok = false;
    if (path.size() < sizeof a.sun_path) {
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (s >= 0) close(s);
    }
    if (!ok && why) *why = "the Wayland display " + display + " cannot be reached";
    return ok;
}

}  // namespace

std::string QtPlatforms() {
    if (std::string named = Env("QT_QPA_PLATFORM"); !named.empty()) return named;
    // Without any display the application takes the offscreen platform.
    if (Env("DISPLAY").empty() && Env("WAYLAND_DISPLAY").empty()) return "offscreen";
    return Env("XDG_SESSION_TYPE") == "wayland" ? "wayland;xcb" : "xcb";
}

bool GuiReachable(std::string* why) {
    if (QCoreApplication::instance()) return true;
    const std::string x = Env("DISPLAY"), wayland = Env("WAYLAND_DISPLAY");
    const std::string platforms = QtPlatforms();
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
            else if (XReachable(x, &reason)) return true;
        } else if (name.rfind("wayland", 0) == 0) {
            if (WaylandReachable(wayland, &reason)) return true;
        } else if (!name.empty()) {
            return true;  // offscreen, minimal and the others need no display server
        }
    }
    if (why) *why = reason.empty() ? "no display can be reached" : reason;
    return false;
}

}  // namespace vcl
