#include "startup.h"

#include <QTimer>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "config/error_sink.h"
#include "discovery.h"
#include "main_form.h"
#include "texts.h"
#include "win/clock.h"
#include "win/sync.h"

bool IsNewMutex(const char* name) {
    HANDLE h = CreateMutexA(nullptr, TRUE, name);
    if (!h) return false;
    if (GetLastError() == DWORD(ERROR_ALREADY_EXISTS)) {
        CloseHandle(h);
        return false;
    }
    return true;
}

namespace {
void showErrorText(const char* text) {
    // Errors of the playback and the capture threads are shown by the GUI thread.
    if (!IsMainThread()) {
        RunOnMain([t = std::string(text ? text : "")] { showErrorText(t.c_str()); });
        return;
    }
    MessageBox(text ? text : "", Application ? Application->Title : AnsiString(), MB_OK | MB_ICONERROR);
}
}  // namespace

void InstallErrorSink() { SetErrorTextHandler(showErrorText); }

bool AnotherCopyRuns() {
    constexpr int kSteps = 50, kStepMs = 10;
    for (int step = 0;; ++step) {
        if (HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, kProgramMutex)) {
            CloseHandle(h);
            return true;
        }
        if (step == kSteps) return false;
        Sleep(kStepMs);
    }
}

namespace {
void refuse(const char* text) { MessageBox(text, ab::text::kError, MB_OK | MB_ICONERROR); }

// Whether an X server answers at display (the X library is loaded only to ask; when it cannot
// be loaded the answer is yes and Qt reports what it finds).
bool xDisplayAnswers(const char* display) {
    void* xcb = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!xcb) return true;
    using Connect = void* (*)(const char*, int*);
    using HasError = int (*)(void*);
    using Disconnect = void (*)(void*);
    auto connect = reinterpret_cast<Connect>(dlsym(xcb, "xcb_connect"));
    auto hasError = reinterpret_cast<HasError>(dlsym(xcb, "xcb_connection_has_error"));
    auto disconnect = reinterpret_cast<Disconnect>(dlsym(xcb, "xcb_disconnect"));
    bool answers = true;
    if (connect && hasError && disconnect) {
        void* c = connect(display, nullptr);
        answers = c && hasError(c) == 0;
        if (c) disconnect(c);
    }
    dlclose(xcb);
    return answers;
}

bool set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// Why the program's windows could not be seen; empty when they can. A platform named in
// QT_QPA_PLATFORM is taken as asked (the tests run on "offscreen").
std::string noDisplayReason() {
    if (set("QT_QPA_PLATFORM") || set("WAYLAND_DISPLAY")) return {};
    if (!set("DISPLAY")) return "DISPLAY is not set";
    if (!xDisplayAnswers(std::getenv("DISPLAY")))
        return std::string("the X display \"") + std::getenv("DISPLAY") + "\" cannot be reached";
    return {};
}

int noDisplay(const std::string& reason) {
    std::fprintf(stderr, "Audiobench: no display to show the program on (%s)\n", reason.c_str());
    return 1;
}
}  // namespace

int AudiobenchMain(int argc, char** argv) {
    // Without a display every window, a refusal box included, would be drawn where nobody sees
    // it and the program would run on for ever: it ends at once instead.
    const std::string reason = noDisplayReason();
    if (!reason.empty()) return noDisplay(reason);
    if (!Application) Application = new TApplication();
    Application->Initialize(argc, argv);
    if (!IsNewMutex(kCentreMutex)) {
        refuse(AnotherCopyRuns() ? ab::text::kSecondCopy : ab::text::kCentreRunning);
        return 0;
    }
    if (!IsNewMutex(kProgramMutex)) {
        refuse(ab::text::kSecondCopy);
        return 0;
    }
    try {
        Application->Title = ab::text::kTitle;
        InstallErrorSink();
        // Discovery runs inside the form's construction and stays until the process ends. Its
        // exit handler is registered after the camera library was loaded and first used, so it
        // runs before the library's own clean-up.
        static SearchSoundDev* discovery = nullptr;
        DiscoveryHook = [] {
            discovery = new SearchSoundDev();
            const int goOn = discovery->Search();
            std::atexit([] {
                delete discovery;
                discovery = nullptr;
            });
            return goOn != 0;
        };
        TMainMenuForm* form = nullptr;
        Application->CreateForm(form);
        const char* mode = std::getenv(kTestModeEnv);
        if (mode) {
            std::string m = mode;
            QTimer::singleShot(0, [m] {
                std::fprintf(stderr, "Audiobench: started\n");
                std::fprintf(stderr, "Audiobench: %zu sources, %zu playback cards\n", NewDevList.size(),
                             NewOutList.size());
                std::fflush(stderr);
                if (m == "exit" && MainMenuForm && MainMenuForm->Buttons && MainMenuForm->Buttons->buttons[2])
                    MainMenuForm->Buttons->buttons[2]->Click();
            });
        }
        Application->Run();
    } catch (const std::exception& e) {
        Application->ShowException(e);
    }
    return 0;
}
