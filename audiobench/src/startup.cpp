#include "startup.h"

#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "config/error_sink.h"
#include "discovery.h"
#include "main_form.h"
#include "texts.h"
#include "vcl/vcl.h"
#include "win/clock.h"
#include "win/registry.h"
#include "win/sync.h"

bool IsNewMutex(const char* name) {
    HANDLE h = CreateMutexA(nullptr, TRUE, name);
    if (!h) return false;  // GetLastError() says why
    if (GetLastError() == DWORD(ERROR_ALREADY_EXISTS)) {
        CloseHandle(h);
        SetLastError(ERROR_ALREADY_EXISTS);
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

bool set(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// Why the program's windows could not be seen; empty when they can. A platform named in
// QT_QPA_PLATFORM is taken as asked (the tests run on "offscreen"); otherwise the display Qt would
// take must answer (the control layer asks it, as the AVI export does before its dialog).
std::string noDisplayReason() {
    if (set("QT_QPA_PLATFORM")) return {};
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) return "DISPLAY is not set";
    std::string why;
    if (!vcl::GuiReachable(&why)) return why;
    return {};
}

int noDisplay(const std::string& reason) {
    std::fprintf(stderr, "Audiobench: no display to show the program on (%s)\n", reason.c_str());
    return kRefused;
}

// Нельзя создать файл блокировки 
constexpr char kLockFileFailed[] = "\xCD\xE5\xEB\xFC\xE7\xFF \xF1\xEE\xE7\xE4\xE0\xF2\xFC \xF4\xE0\xE9\xEB \xE1\xEB\xEE\xEA\xE8\xF0\xEE\xE2\xEA\xE8 ";
// файловая система только для чтения
constexpr char kReadOnlyFs[] = "\xF4\xE0\xE9\xEB\xEE\xE2\xE0\xFF \xF1\xE8\xF1\xF2\xE5\xEC\xE0 \xF2\xEE\xEB\xFC\xEA\xEE \xE4\xEB\xFF \xF7\xF2\xE5\xED\xE8\xFF";
// нет доступа
constexpr char kNoAccess[] = "\xED\xE5\xF2 \xE4\xEE\xF1\xF2\xF3\xEF\xE0";
// Изменения настроек не будут сохранены: 
constexpr char kStoreReadOnly[] = "\xC8\xE7\xEC\xE5\xED\xE5\xED\xE8\xFF \xED\xE0\xF1\xF2\xF0\xEE\xE5\xEA \xED\xE5 \xE1\xF3\xE4\xF3\xF2 \xF1\xEE\xF5\xF0\xE0\xED\xE5\xED\xFB: ";

// A mutex whose lock file could not be made is not one that exists: the program says which file
// and why, and does not start (it could not keep the centre from starting beside it).
bool refuseUnlessExists(const char* mutexName) {
    const DWORD err = GetLastError();
    if (err == DWORD(ERROR_ALREADY_EXISTS)) return false;
    refuse((std::string(kLockFileFailed) + qel::MutexLockFile(mutexName) + ": " +
            (err == DWORD(ERROR_WRITE_PROTECT) ? kReadOnlyFs : kNoAccess))
               .c_str());
    return true;
}
}  // namespace

int AudiobenchMain(int argc, char** argv) {
    // Without a display every window, a refusal box included, would be drawn where nobody sees
    // it and the program would run on for ever: it ends at once instead.
    const std::string reason = noDisplayReason();
    if (!reason.empty()) return noDisplay(reason);
    if (!Application) Application = new TApplication();
    Application->Initialize(argc, argv);
    // The display answered a moment ago but Qt could not connect to it: the control layer took
    // the offscreen platform rather than end the process, where no one would see the program.
    if (!set("QT_QPA_PLATFORM") && !set("QEL_VCL_SCRIPT") && vcl::script::Headless())
        return noDisplay("the display stopped answering");
    // Every refusal to start ends the process with kRefused, so that whoever started the program
    // (a script, a service manager) sees that it did not run.
    if (!IsNewMutex(kCentreMutex)) {
        if (!refuseUnlessExists(kCentreMutex))
            refuse(AnotherCopyRuns() ? ab::text::kSecondCopy : ab::text::kCentreRunning);
        return kRefused;
    }
    if (!IsNewMutex(kProgramMutex)) {
        if (!refuseUnlessExists(kProgramMutex)) refuse(ab::text::kSecondCopy);
        return kRefused;
    }
    // A registry that cannot be read is reported at once, and nothing is written over it: one
    // that another process holds names the process; one that can only be read is shown, and the
    // operator is told that changes will not be kept.
    if (const qel::RegistryStatus store = qel::CheckRegistry(); !store.readable) {
        refuse(((store.busy ? ab::text::kStoreBusy : ab::text::kStoreUnreadable) + store.problem).c_str());
        return kRefused;
    } else if (!store.writable) {
        MessageBox((kStoreReadOnly + store.problem).c_str(), ab::text::kError, MB_OK | MB_ICONWARNING);
    }
    try {
        Application->Title = ab::text::kTitle;
        InstallErrorSink();
        // Discovery runs inside the form's construction and stays until the process ends. Its
        // exit handler is registered after the camera library was loaded and first used, so it
        // runs before the library's own clean-up.
        static SearchSoundDev* discovery = nullptr;
        DiscoveryHook = [](int& exitCode) {
            discovery = new SearchSoundDev();
            const int goOn = discovery->Search();
            std::atexit([] {
                delete discovery;
                discovery = nullptr;
            });
            // The operator's "Выход" in the change dialog is no refusal.
            exitCode = discovery->Choice == kChoiceLeave ? 0 : kRefused;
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
