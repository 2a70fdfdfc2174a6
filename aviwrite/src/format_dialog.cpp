// The codec and orientation dialog shown while a writer is created, and the answers a writer
// takes where no dialog can be shown (no display, or none that answers; a thread that is not the
// GUI's): the answers the operator gave last, or the defaults.
//
// The dialog is shown in this process only on a GUI that runs here already (the host's own, or a
// test's). For a host without a GUI it is shown by the dialog program beside the library: Qt ends
// the process whose display connection breaks, so a GUI that the library started in its host
// would end the host when the display goes away (its server ended, a forwarding dropped), while
// the dialog waits or at any later export. The program's connection is its own: a display that
// goes away ends only the program, and the writer takes the stored answers.
#include "format_dialog.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "win/registry.h"

extern char** environ;

namespace qel::avi {

namespace {
std::mutex g_answerLock;
FormatDialogAnswer g_answer;

constexpr const char* kAnswersKey = "\\Software\\zq\\qel\\QelAviWrite";
}  // namespace

void SetFormatDialogAnswer(FormatDialogAnswer answer) {
    std::lock_guard lock(g_answerLock);
    g_answer = std::move(answer);
}

// ---------------------------------------------------------------- stored answers

FormatDialogResult StoredFormatAnswers() {
    FormatDialogResult r;
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAnswersKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return r;
    auto read = [&](const char* name, int lo, int hi, int& v) {
        DWORD type = 0, data = 0, size = sizeof data;
        if (RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) == ERROR_SUCCESS &&
            type == REG_DWORD && size == sizeof data && static_cast<int>(data) >= lo && static_cast<int>(data) <= hi)
            v = static_cast<int>(data);
    };
    read("VideoCodec", 1, 2, r.codecChoice);
    read("Orientation", 0, 3, r.orientation);
    RegCloseKey(k);
    return r;
}

void StoreFormatAnswers(const FormatDialogResult& r) {
    HKEY k = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAnswersKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
        ERROR_SUCCESS)
        return;
    const DWORD codec = static_cast<DWORD>(r.codecChoice), orientation = static_cast<DWORD>(r.orientation);
    RegSetValueExA(k, "VideoCodec", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&codec), sizeof codec);
    RegSetValueExA(k, "Orientation", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&orientation), sizeof orientation);
    RegCloseKey(k);
}

#ifdef QEL_AVI_DIALOG

// The dialog's window in this process, or the dialog program that shows it.
struct FormatDialogForm {
    std::unique_ptr<FormatDialogWindow> window;
    pid_t program = -1;
    int answers = -1;  // the program's output
    int says = -1;     // its error output
    ~FormatDialogForm() {
        if (program > 0) {
            kill(program, SIGKILL);
            while (waitpid(program, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        if (answers >= 0) close(answers);
        if (says >= 0) close(says);
    }
};

void FormatDialogFormDeleter::operator()(FormatDialogForm* f) const {
    // Widgets go on the GUI thread.
    if (!f || !f->window || vcl::IsMainThread()) delete f;
    else vcl::RunOnMain([f] { delete f; });
}

namespace {

bool HaveDisplay() {
    const char* qpa = std::getenv("QT_QPA_PLATFORM");
    if (qpa && *qpa && std::strncmp(qpa, "offscreen", 9) != 0 && std::strncmp(qpa, "minimal", 7) != 0) return true;
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

enum class Way { kStored, kHere, kProgram };

// Where the dialog is shown. In this process when a GUI runs here and someone can answer it (an
// operator on a display, or a test's script), on its thread only; for a host without a GUI by the
// dialog program, when a display answers (vcl::DisplayReachable, within its deadline). Otherwise
// nothing would ever close the dialog, or nobody would see it: the stored answers serve, and the
// log says why.
Way ChooseWay() {
    if (vcl::script::HasModalHandler()) {  // a test's script answers on the test's GUI
        if (!vcl::IsMainThread()) {
            LogLine("the GUI runs on another thread: no codec dialog, the stored answers are taken");
            return Way::kStored;
        }
        vcl::EnsureApplication();
        return Way::kHere;
    }
    switch (vcl::GuiInThisProcess()) {
    case vcl::RunningGui::kWidgets:
        if (!vcl::IsMainThread()) {
            LogLine("the GUI runs on another thread: no codec dialog, the stored answers are taken");
            return Way::kStored;
        }
        vcl::EnsureApplication();
        if (vcl::script::Headless()) {
            LogLine("no one can answer on the offscreen display: no codec dialog, the stored answers are taken");
            return Way::kStored;
        }
        return Way::kHere;
    case vcl::RunningGui::kNoWidgets:
        LogLine("the host's Qt application shows no windows: no codec dialog, the stored answers are taken");
        return Way::kStored;
    case vcl::RunningGui::kNone: break;
    }
    if (!HaveDisplay()) {
        LogLine("no display: no codec dialog, the stored answers are taken");
        return Way::kStored;
    }
    std::string why;
    if (!vcl::DisplayReachable(&why)) {
        LogLine("%s: no codec dialog, the stored answers are taken", why.c_str());
        return Way::kStored;
    }
    return Way::kProgram;
}

// The dialog program: beside the file of this code (the library, as installed or built).
std::string ProgramPath() {
    const auto here = reinterpret_cast<std::uintptr_t>(&ProgramPath);
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        // "start-end perms offset dev inode path"
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode, path;
        fields >> range >> perms >> offset >> dev >> inode;
        std::getline(fields >> std::ws, path);
        const auto dash = range.find('-');
        if (dash == std::string::npos || path.empty() || path[0] != '/') continue;
        const auto start = std::stoull(range.substr(0, dash), nullptr, 16);
        const auto end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (here >= start && here < end) return path.substr(0, path.rfind('/') + 1) + kDialogProgram;
    }
    return kDialogProgram;
}

// A descriptor at 3 or above, so that moving the pipes to the program's 1 and 2 cannot overwrite
// one with the other (a host may run with its standard descriptors closed).
int AboveStandard(int fd) {
    if (fd > 2 || fd < 0) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// Starts the dialog program on the display of this process's environment, its output and error
// output on pipes, its input on /dev/null and no other descriptor of the host.
bool StartProgram(FormatDialogForm& d, std::string& why) {
    const std::string path = ProgramPath();
    int answers[2], says[2];
    if (pipe2(answers, O_CLOEXEC) != 0) {
        why = std::strerror(errno);
        return false;
    }
    if (pipe2(says, O_CLOEXEC) != 0) {
        why = std::strerror(errno);
        close(answers[0]);
        close(answers[1]);
        return false;
    }
    for (int* fd : {&answers[0], &answers[1], &says[0], &says[1]}) *fd = AboveStandard(*fd);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&files, answers[1], 1);
    posix_spawn_file_actions_adddup2(&files, says[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    // The program starts with no signal blocked or ignored, whatever the host's thread does.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const std::string host = std::to_string(getpid());
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(host.c_str()), nullptr};
    const int rc = answers[0] < 0 || answers[1] < 0 || says[0] < 0 || says[1] < 0
                       ? EMFILE
                       : posix_spawn(&d.program, path.c_str(), &files, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    for (int fd : {answers[1], says[1]})
        if (fd >= 0) close(fd);
    d.answers = answers[0];
    d.says = says[0];
    if (rc != 0) {
        d.program = -1;
        why = path + ": " + std::strerror(rc);
        return false;
    }
    return true;
}

// Waits for the program's end (the operator's answer, for as long as a modal dialog waits) and
// reads what it said: true with its answer in r, else false with the reason. What it says on
// its error output goes to the log line by line.
bool AwaitProgram(FormatDialogForm& d, FormatDialogResult& r, std::string& why) {
    std::string out, err;
    auto logLines = [&](bool all) {
        for (std::size_t at; (at = err.find('\n')) != std::string::npos || (all && !err.empty());) {
            const std::string line = err.substr(0, at);
            err.erase(0, at == std::string::npos ? err.size() : at + 1);
            if (!line.empty()) LogLine("codec dialog: %s", line.c_str());
        }
    };
    while (d.answers >= 0 || d.says >= 0) {
        pollfd p[2] = {{d.answers, POLLIN, 0}, {d.says, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            why = std::string("its output could not be read: ") + std::strerror(errno);
            return false;  // the form's end kills the program
        }
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? d.answers : d.says;
            if (fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[512];
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                close(fd);
                fd = -1;
                continue;
            }
            (i == 0 ? out : err).append(buffer, static_cast<std::size_t>(n));
        }
        logLines(false);
    }
    logLines(true);
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(d.program, &status, 0)) < 0 && errno == EINTR) {
    }
    d.program = -1;  // ended, or reaped by a host that ignores its children's ends
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == kSaidNone) {
            std::getline(words >> std::ws, why);
            return false;
        }
        int continued = 0, codec = 0, orientation = -1;
        if (word == kSaidAnswer && (words >> continued >> codec >> orientation) && codec >= 1 && codec <= 2 &&
            orientation >= 0 && orientation <= 3) {
            r.continued = continued != 0;
            r.codecChoice = codec;
            r.orientation = orientation;
            return true;
        }
    }
    // Qt ends the program with status 1 when its display connection breaks.
    why = "the codec dialog ended without an answer";
    if (ended > 0) {
        if (WIFEXITED(status)) why += " (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
        else if (WIFSIGNALED(status)) why += std::string(" (") + strsignal(WTERMSIG(status)) + ")";
    }
    return false;
}

}  // namespace

void QelAviWrite::BuildFormatDialog() {
    dialog_ = StoredFormatAnswers();
    {
        std::lock_guard lock(g_answerLock);
        if (g_answer) return;  // a test answers in the operator's place
    }
    const Way way = ChooseWay();
    if (way == Way::kStored) return;
    form_.reset(new FormatDialogForm);
    if (way == Way::kProgram) {
        std::string why;
        if (!StartProgram(*form_, why)) {
            LogLine("the codec dialog program cannot be started (%s): the stored answers are taken", why.c_str());
            form_.reset();
        }
        return;
    }
    form_->window = std::make_unique<FormatDialogWindow>();
    if (!form_->window->Build()) form_.reset();
}

void QelAviWrite::ShowFormatDialog() {
    bool asked = false;
    {
        std::lock_guard lock(g_answerLock);
        if (g_answer) g_answer(dialog_), asked = true;
    }
    if (!asked && form_) {
        bool answered = true;
        if (form_->window) {
            dialog_ = form_->window->Show();
        } else {
            std::string why;
            FormatDialogResult r;
            answered = AwaitProgram(*form_, r, why);
            if (answered) dialog_ = r;
            else LogLine("%s: the stored answers are taken", why.c_str());
        }
        // Closed through "Продолжить": the answers are remembered for the next writer that
        // cannot ask.
        if (answered && dialog_.continued) StoreFormatAnswers(dialog_);
    }
    if (!dialog_.continued) {
        cancelled_ = true;
        return;
    }
    cancelled_ = false;
    codecChoice_ = dialog_.codecChoice == 2 ? 2 : 1;
    codec_ = codecChoice_ == 2 ? MakeFourCC('h', '2', '6', '4') : MakeFourCC('M', 'J', 'P', 'G');
    orientation_ = dialog_.orientation >= 0 && dialog_.orientation <= 3 ? dialog_.orientation : 0;
}

// The window's own handlers serve its controls; these are the writer's way to them.
void QelAviWrite::OnOrientButtonClick(int button) {
    if (form_ && form_->window) form_->window->OnOrientButtonClick(button);
}

void QelAviWrite::OnContinueClick() {
    if (form_ && form_->window) form_->window->OnContinueClick();
}

void QelAviWrite::OnFormatDialogClose() {
    if (form_ && form_->window) form_->window->OnClose();
}

#else  // built without the control layer: the stored answers are taken

void FormatDialogFormDeleter::operator()(FormatDialogForm*) const {}

void QelAviWrite::BuildFormatDialog() { dialog_ = StoredFormatAnswers(); }

void QelAviWrite::ShowFormatDialog() {
    {
        std::lock_guard lock(g_answerLock);
        if (g_answer) g_answer(dialog_);
    }
    if (!dialog_.continued) {
        cancelled_ = true;
        return;
    }
    codecChoice_ = dialog_.codecChoice == 2 ? 2 : 1;
    codec_ = codecChoice_ == 2 ? MakeFourCC('h', '2', '6', '4') : MakeFourCC('M', 'J', 'P', 'G');
    orientation_ = dialog_.orientation >= 0 && dialog_.orientation <= 3 ? dialog_.orientation : 0;
}

void QelAviWrite::OnOrientButtonClick(int) {}
void QelAviWrite::OnContinueClick() {}
void QelAviWrite::OnFormatDialogClose() {}

#endif

}  // namespace qel::avi
