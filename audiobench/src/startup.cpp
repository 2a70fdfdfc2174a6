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
}  // namespace

int AudiobenchMain(int argc, char** argv) {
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
