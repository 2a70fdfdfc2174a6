// A display that goes away under a host that exports: a virtual X server (Xvfb, with a cookie of
// its own) ended while the codec dialog waits for the operator, or between two exports of one
// process, or ended and started again. The host, a plain C program that loads the library by
// name, must live on: the waiting export takes the stored answers, later exports write their
// files, and the log says why no dialog answered.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <thread>

#include "avi_test_util.h"

extern char** environ;

using namespace avitest;

namespace {

// Every wait below is for a condition; the bound only ends a test that would otherwise hang, and
// is generous for a machine under load.
constexpr int kBoundMs = 120'000;

// Starts `argv` with its input and output on pipes when asked (the other end kept here), its
// error output into a file; -1 when it could not start.
pid_t Spawn(const std::vector<std::string>& args, int* in, int* out, const fs::path& err, int extraFd = -1,
            int extraAs = -1) {
    int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
    if ((in && pipe2(inPipe, O_CLOEXEC) != 0) || (out && pipe2(outPipe, O_CLOEXEC) != 0)) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in) posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out) posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (extraFd >= 0) posix_spawn_file_actions_adddup2(&fa, extraFd, extraAs);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (in) {
        close(inPipe[0]);
        *in = inPipe[1];
    }
    if (out) {
        close(outPipe[1]);
        *out = outPipe[0];
    }
    return pid;
}

// One line from fd within the bound; empty at its end or when the bound passed.
std::string ReadLine(int fd, std::string& pending) {
    for (int waited = 0;;) {
        if (const auto at = pending.find('\n'); at != std::string::npos) {
            std::string line = pending.substr(0, at);
            pending.erase(0, at + 1);
            return line;
        }
        pollfd p{fd, POLLIN, 0};
        if (waited >= kBoundMs) return {};
        if (poll(&p, 1, 100) == 0) {
            waited += 100;
            continue;
        }
        char buffer[256];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) return {};
        pending.append(buffer, static_cast<std::size_t>(n));
    }
}

// Xvfb on a display number it chose itself (or the one asked for), its cookie in an authority
// file of the test's own, ready once it said its number.
class VirtualDisplay {
public:
    explicit VirtualDisplay(const fs::path& dir) : dir_(dir) {
        static std::mt19937_64 random{std::random_device{}()};
        char hex[33];
        std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(random()),
                      static_cast<unsigned long long>(random()));
        cookie_ = hex;
        Start(-1);
    }
    ~VirtualDisplay() { End(); }

    bool Running() const { return pid_ > 0; }
    int Number() const { return number_; }
    // The variables a client of this display needs.
    std::string Env() const {
        return "DISPLAY=:" + std::to_string(number_) + " XAUTHORITY=" + Q(dir_ / "client.auth");
    }
    // Ends the server and waits until it is gone.
    void End() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // A server that does not end within the bound is killed.
        for (int waited = 0; waitpid(pid_, nullptr, WNOHANG) != pid_; waited += 100) {
            if (waited >= kBoundMs / 12) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        pid_ = -1;
    }
    // A server again at the same number with the same cookie (once the number is free: a
    // display of a test running beside this one may hold it for a while).
    void Restart() {
        End();
        for (int waited = 0; waited < kBoundMs && !Running(); waited += 200) {
            Start(number_);
            if (!Running()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

private:
    void Start(int number) {
        // The server takes every cookie of its file; the client's file names the display.
        const fs::path serverAuth = dir_ / "server.auth";
        if (!fs::exists(serverAuth)) avitest::Run("xauth -f " + Q(serverAuth) + " add :9999 . " + cookie_);
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return;
        if (ready[1] == 3) {  // the server's end is moved to 3, which must be another descriptor
            const int moved = fcntl(ready[1], F_DUPFD_CLOEXEC, 10);
            close(ready[1]);
            ready[1] = moved;
        }
        std::vector<std::string> args = {"Xvfb"};
        if (number >= 0) args.push_back(":" + std::to_string(number));
        for (const char* a : {"-displayfd", "3", "-auth", serverAuth.c_str(), "-nolisten", "tcp", "-screen", "0",
                              "1024x768x24"})
            args.emplace_back(a);
        pid_ = Spawn(args, nullptr, nullptr, dir_ / "xvfb.log", ready[1], 3);
        close(ready[1]);
        std::string pending;
        const std::string said = pid_ > 0 ? ReadLine(ready[0], pending) : "";
        close(ready[0]);
        if (said.empty() || said.find_first_not_of("0123456789") != std::string::npos) {
            End();
            return;
        }
        number_ = std::stoi(said);
        avitest::Run("xauth -f " + Q(dir_ / "client.auth") + " add :" + said + " . " + cookie_);
    }
    fs::path dir_;
    std::string cookie_;
    pid_t pid_ = -1;
    int number_ = -1;
};

// The codec dialog as the operator sees it on `display`: its window's place on the screen once it
// is shown, found by its size (302 × 225 without a frame; nothing else of that size is shown).
// An X client of the display's, run for at most 10 s: a server that stops answering under a
// loaded machine ends the look, not the test.
std::string XClient(const VirtualDisplay& display) { return "timeout 10 env " + display.Env(); }

bool DialogShown(const VirtualDisplay& display, int& x, int& y) {
    for (int waited = 0; waited < kBoundMs; waited += 100) {
        // A window's line: "0x200006 "qel": ("qel" "qel")  302x225+476+378  +476+378", the place
        // relative to its parent, then on the screen.
        std::istringstream tree(avitest::Run(XClient(display) + " xwininfo -root -tree 2>/dev/null"));
        for (std::string line; std::getline(tree, line);) {
            if (line.find(" 302x225+") == std::string::npos) continue;
            std::istringstream words(line);
            std::string id, place;
            words >> id;
            for (std::string w; words >> w;) place = w;
            if (std::sscanf(place.c_str(), "+%d+%d", &x, &y) == 2 &&
                avitest::Run(XClient(display) + " xwininfo -id " + id + " 2>/dev/null").find("IsViewable") !=
                    std::string::npos)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Whether no window of the dialog's size is left on `display` (within the bound).
bool DialogGone(const VirtualDisplay& display) {
    for (int waited = 0; waited < kBoundMs; waited += 100) {
        if (avitest::Run(XClient(display) + " xwininfo -root -tree 2>/dev/null").find(" 302x225+") == std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// The operator presses "Продолжить" (at 108, 194, 105 × 25 in the dialog).
void PressContinue(const VirtualDisplay& display, int x, int y) {
    avitest::Run(XClient(display) + " xdotool mousemove " + std::to_string(x + 160) + " " + std::to_string(y + 206) +
        " click 1");
}

class DisplayLossTest : public AviTest {
protected:
    void SetUp() override {
        AviTest::SetUp();
        qel::avi::SetFormatDialogAnswer(nullptr);
        // A host that ended is told by its exit, not by a signal to the test.
        signal(SIGPIPE, SIG_IGN);
        for (const char* tool : {"Xvfb", "xauth", "xwininfo", "xdotool"})
            if (avitest::Run(std::string("command -v ") + tool).empty())
                GTEST_SKIP() << tool << " is missing (scripts/apt-packages.txt lists it)";
    }
    void TearDown() override {
        EndHost();
        AviTest::TearDown();
    }
    void EndHost() {
        if (host_ > 0) {
            kill(host_, SIGKILL);
            waitpid(host_, nullptr, 0);
        }
        if (in_ >= 0) close(in_);
        if (out_ >= 0) close(out_);
        host_ = in_ = out_ = -1;
        pending_.clear();
    }

    // The host on `display`, running `exports` exports one after the other.
    void StartHost(const VirtualDisplay& display, int exports, const std::string& library = QEL_AVI_LIBRARY) {
        EndHost();
        const std::string command =
            "exec env -u QT_QPA_PLATFORM -u QEL_VCL_SCRIPT -u WAYLAND_DISPLAY -u XDG_SESSION_TYPE " + display.Env() +
            " QEL_MACHINE_ROOT=" + Q(root.path()) + " ASAN_OPTIONS=detect_leaks=0 " + QEL_AVI_C_HOST + " " +
            Q(library) + " " + Q(prefix) + " " + std::to_string(exports);
        host_ = Spawn({"/bin/sh", "-c", command}, &in_, &out_, log());
        ASSERT_GT(host_, 0);
    }
    std::string Line() { return ReadLine(out_, pending_); }
    void GoOn() { EXPECT_EQ(write(in_, "\n", 1), 1) << "the host ended"; }
    // The host's exit: its code, or 128 + the signal that ended it; -1 while it runs past the bound.
    int Exit() {
        for (int waited = 0; waited < kBoundMs; waited += 100) {
            int status = 0;
            if (waitpid(host_, &status, WNOHANG) == host_) {
                host_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    }
    fs::path log() const { return root.path() / "host.err"; }
    std::string Said() const {
        std::ifstream in(log());
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    pid_t host_ = -1;
    int in_ = -1, out_ = -1;
    std::string pending_;
};

}  // namespace

// The display ends while the first export's dialog waits, or between two exports after the
// operator continued, or ends and comes back between them. The host lives through each: the
// export whose dialog lost its display takes the stored answers, an export without a display takes
// them at once, one on the display that came back asks again, and every export writes its file.
TEST_F(DisplayLossTest, HostLivesOnWhenItsDisplayGoesAway) {
    enum class When { kWhileTheDialogWaits, kBetweenExports, kEndedAndBack };
    struct Case {
        const char* what;
        When when;
        const char* first;   // the ending of the first export's file: the stored answers' codec, or
        const char* second;  // MJPEG, which the continued dialog shows and stores
        const char* logSays;
    } cases[] = {
        {"while the dialog waits", When::kWhileTheDialogWaits, "_H264.avi", "_H264.avi", "stored answers are taken"},
        {"between two exports", When::kBetweenExports, "_JPEG.avi", "_JPEG.avi", "cannot be reached"},
        {"ended and back between two exports", When::kEndedAndBack, "_JPEG.avi", "_JPEG.avi", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::remove(log());
        // The operator's last answers: H.264, upright.
        qel::avi::FormatDialogResult stored;
        stored.codecChoice = 2;
        qel::avi::StoreFormatAnswers(stored);
        const fs::path x = root.path() / "x";
        fs::remove_all(x);
        fs::create_directories(x);
        VirtualDisplay display(x);
        ASSERT_TRUE(display.Running()) << avitest::Run("cat " + Q(x / "xvfb.log"));
        StartHost(display, 2);
        int left = 0, top = 0;
        ASSERT_TRUE(DialogShown(display, left, top)) << Said();
        if (c.when == When::kWhileTheDialogWaits) display.End();
        else PressContinue(display, left, top);
        EXPECT_EQ(Line(), "opened") << Said();
        EXPECT_EQ(Line(), "closed") << Said();
        EXPECT_EQ(Line(), "next") << Said();
        if (c.when == When::kBetweenExports) display.End();
        if (c.when == When::kEndedAndBack) {
            display.Restart();
            ASSERT_TRUE(display.Running());
        }
        GoOn();
        if (c.when == When::kEndedAndBack) {
            ASSERT_TRUE(DialogShown(display, left, top)) << Said();
            PressContinue(display, left, top);
        }
        EXPECT_EQ(Line(), "opened") << Said();
        EXPECT_EQ(Line(), "closed") << Said();
        EXPECT_EQ(Exit(), 0) << Said();
        const auto names = Names(dir);
        if (names.size() != 2u) {
            ADD_FAILURE() << names.size() << " files\n" << Said();
            continue;
        }
        EXPECT_EQ(names[0], std::string("cam1_1_03032014_140510__140510") + c.first);
        EXPECT_EQ(names[1], std::string("cam1_2_03032014_140510__140510") + c.second);
        if (c.logSays) {
            EXPECT_NE(Said().find(c.logSays), std::string::npos) << Said();
        }
    }
}

// A host that ends while the dialog waits takes its dialog with it: no window is left on the
// screen that nobody waits for.
TEST_F(DisplayLossTest, TheDialogEndsWithItsHost) {
    const fs::path x = root.path() / "x";
    fs::create_directories(x);
    VirtualDisplay display(x);
    ASSERT_TRUE(display.Running()) << avitest::Run("cat " + Q(x / "xvfb.log"));
    StartHost(display, 1);
    int left = 0, top = 0;
    ASSERT_TRUE(DialogShown(display, left, top)) << Said();
    kill(host_, SIGKILL);
    EXPECT_EQ(Exit(), 128 + SIGKILL);
    EXPECT_TRUE(DialogGone(display));
    EXPECT_TRUE(AviFiles(dir).empty());
}

// A library installed without its dialog program still exports on a display that answers: the
// stored answers serve, and the log names the program it could not start.
TEST_F(DisplayLossTest, WithoutItsDialogProgramTheStoredAnswersServe) {
    qel::avi::FormatDialogResult stored;
    stored.codecChoice = 2;
    qel::avi::StoreFormatAnswers(stored);
    const fs::path alone = root.path() / "lib" / fs::path(QEL_AVI_LIBRARY).filename();
    fs::create_directories(alone.parent_path());
    fs::copy_file(QEL_AVI_LIBRARY, alone);
    const fs::path x = root.path() / "x";
    fs::create_directories(x);
    VirtualDisplay display(x);
    ASSERT_TRUE(display.Running()) << avitest::Run("cat " + Q(x / "xvfb.log"));
    StartHost(display, 1, alone.string());
    EXPECT_EQ(Line(), "opened") << Said();
    EXPECT_EQ(Line(), "closed") << Said();
    EXPECT_EQ(Exit(), 0) << Said();
    EXPECT_EQ(Names(dir), std::vector<std::string>{"cam1_03032014_140510__140510_H264.avi"});
    const std::string said = Said();
    EXPECT_NE(said.find("the codec dialog program cannot be started (" + (alone.parent_path() / "QelAviFormatDialog").string() +
                        ": No such file or directory): the stored answers are taken"),
              std::string::npos)
        << said;
}
