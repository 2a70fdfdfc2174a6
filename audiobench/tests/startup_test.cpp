// The start-up guards, seen from outside: Audiobench runs as a child process offscreen, message
// boxes answer themselves and print their text to stderr.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "config/error_sink.h"
#include "discovery_texts.h"
#include "startup.h"
#include "texts.h"
#include "vcl/vcl.h"
#include "win/machine_root.h"
#include "win/registry.h"
#include "win/sync.h"
#include "win/test_root.h"
#include "win/test_store_file.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Starts Audiobench with stderr in a file; gives its pid.
pid_t spawnAudiobench(const char* mode, const fs::path& errFile) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv(kTestModeEnv, mode, 1);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    char exe[] = AUDIOBENCH_EXE;
    char* argv[] = {exe, nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    unsetenv(kTestModeEnv);
    return rc == 0 ? pid : -1;
}

struct ChildRun {
    int exitCode = -1;
    std::string err;
};

ChildRun runAudiobench(const fs::path& dir) {
    fs::path err = dir / "err.txt";
    pid_t pid = spawnAudiobench("exit", err);
    EXPECT_GT(pid, 0);
    int status = 0;
    waitpid(pid, &status, 0);
    ChildRun r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = readFile(err);
    return r;
}

bool waitFor(const fs::path& file, const std::string& text) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < until) {
        if (readFile(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

const std::string kStarted = "Audiobench: started";
const std::string kCentreText = vcl::AnsiToUtf8(ab::text::kCentreRunning);
const std::string kCopyText = vcl::AnsiToUtf8(ab::text::kSecondCopy);
const std::string kCaption = vcl::AnsiToUtf8(ab::text::kError);

// A stand-in for the centre application: a child process that holds "QEL_CENTER". Told to, it
// also makes the program's own mutex after a delay, as a copy of the program starting up does.
class CentreHolder {
public:
    CentreHolder() {
        int ready[2];
        if (pipe(ready) != 0 || pipe(go_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(go_[1]);
            HANDLE h = CreateMutexA(nullptr, TRUE, kCentreMutex);
            char ok = h ? 1 : 0;
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            int delayMs = 0;
            if (read(go_[0], &delayMs, sizeof delayMs) == sizeof delayMs) {
                std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
                CreateMutexA(nullptr, TRUE, kProgramMutex);
            }
            for (;;) pause();
        }
        close(ready[1]);
        close(go_[0]);
        char ok = 0;
        held_ = read(ready[0], &ok, 1) == 1 && ok == 1;
        close(ready[0]);
    }
    ~CentreHolder() {
        kill();
        close(go_[1]);
    }
    bool held() const { return held_; }
    // Makes the program's mutex delayMs from now.
    bool makeProgramMutexIn(int delayMs) { return write(go_[1], &delayMs, sizeof delayMs) == sizeof delayMs; }
    // Dies without letting go of anything, as a crashed process does.
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    pid_t pid_ = -1;
    int go_[2] = {-1, -1};
    bool held_ = false;
};

class StartupTest : public ::testing::Test {
protected:
    // One simulated card, so that discovery finds a source and the program goes on.
    StartupTest() {
        std::ofstream(root.path() / "hardware.ini") << "[machine]\nreal-cards = no\n[soundcard]\nname = Sim Card\n";
    }
    // A good store to be read (without writing), or in its place a file that is not a registry.
    void prepareStore(bool good) {
        const fs::path db = root.path() / "registry.db";
        fs::remove(db);
        if (good) {
            TRegistry reg;
            reg.RootKey = HKEY_LOCAL_MACHINE;
            ASSERT_TRUE(reg.OpenKey("\\Software\\zq\\qel", true));
        } else {
            std::ofstream(db, std::ios::binary) << std::string(20000, '\x5A');
        }
    }
    qel::test::TempMachineRoot root;
};

TEST_F(StartupTest, CleanStartWithNobodyElse) {
    ChildRun r = runAudiobench(root.path());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find(kStarted), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("MessageBox"), std::string::npos) << r.err;
    // Both names were let go when the program ended.
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, kCentreMutex), nullptr);
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, kProgramMutex), nullptr);
}

// A machine without any sound device: the program says so and ends with an error.
TEST_F(StartupTest, NoSoundDeviceIsARefusalToStart) {
    std::ofstream(root.path() / "hardware.ini") << "[machine]\nreal-cards = no\n";
    ChildRun r = runAudiobench(root.path());
    EXPECT_EQ(r.exitCode, kRefused);
    EXPECT_EQ(r.err.find(kStarted), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("MessageBox [" + kCaption + "]: " + vcl::AnsiToUtf8(ab::text::kNoDevices)), std::string::npos)
        << r.err;
}

#ifdef QELCENTRE_EXE
// On the demo machine the program finds a source of every kind the machine describes.
TEST_F(StartupTest, FindsTheDemoMachinesDevices) {
    const std::string write = std::string(QELCENTRE_EXE) + " --demo --seconds 0 --root '" + root.path().string() +
                              "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(write.c_str()), 0);
    ChildRun r = runAudiobench(root.path());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.err.find(kStarted), std::string::npos) << r.err;
    const std::size_t at = r.err.find(kStarted + "\n");
    ASSERT_NE(at, std::string::npos) << r.err;
    std::size_t sources = 0, outputs = 0;
    const std::string counts = r.err.substr(at + kStarted.size() + 1);
    ASSERT_EQ(std::sscanf(counts.c_str(), "Audiobench: %zu sources, %zu playback cards", &sources, &outputs), 2)
        << r.err;
    EXPECT_GE(sources, 6u) << r.err;
    EXPECT_GE(outputs, 1u) << r.err;
}
#endif

// Without a display the program says so and ends with an error, before any window (a message box
// refusing the start included) would be drawn where nobody can see it. The offscreen platform is
// only for an explicit QT_QPA_PLATFORM=offscreen.
TEST_F(StartupTest, WithoutADisplayItSaysSoAndFails) {
    struct Case {
        const char* what;
        const char* display;  // null: unset
        bool centreRuns;
    } cases[] = {
        {"no display", nullptr, false},
        {"an unreachable display", ":4711", false},
        {"no display while the centre runs", nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CentreHolder centre;
        if (c.centreRuns) {
            ASSERT_TRUE(centre.held());
        } else {
            centre.kill();
        }
        // The child's environment: no platform asked for, no Wayland, the case's X display.
        struct Saved {
            const char* name;
            std::string value;
            bool set;
        } saved[] = {{"QT_QPA_PLATFORM", {}, false}, {"DISPLAY", {}, false}, {"WAYLAND_DISPLAY", {}, false}};
        for (Saved& v : saved)
            if (const char* now = std::getenv(v.name)) v.value = now, v.set = true;
        const fs::path err = root.path() / "nodisplay.txt";
        setenv(kTestModeEnv, "exit", 1);
        unsetenv("QT_QPA_PLATFORM");
        unsetenv("WAYLAND_DISPLAY");
        if (c.display) setenv("DISPLAY", c.display, 1);
        else unsetenv("DISPLAY");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        char exe[] = AUDIOBENCH_EXE;
        char* argv[] = {exe, nullptr};
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, exe, &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        unsetenv(kTestModeEnv);
        for (const Saved& v : saved)
            if (v.set) setenv(v.name, v.value.c_str(), 1);
            else unsetenv(v.name);
        ASSERT_EQ(rc, 0);
        // Running invisibly was the fault: a generous bound, then the child is ended.
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "still running";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::string out = readFile(err);
        ASSERT_TRUE(WIFEXITED(status)) << out;
        EXPECT_NE(WEXITSTATUS(status), 0) << out;
        EXPECT_NE(out.find("Audiobench: no display"), std::string::npos) << out;
        EXPECT_EQ(out.find(kStarted), std::string::npos) << out;
        EXPECT_EQ(out.find("MessageBox"), std::string::npos) << out;
    }
}

// A store that cannot be used is named at once, and nothing is written over it: a registry file
// that is not one, and a machine root on a read-only file system (forced by
// QEL_MACHINE_ROOT_READONLY: tests run as root), where even the mutexes' lock files cannot be
// made, which is said instead of taking them for the centre's.
TEST_F(StartupTest, AStoreThatCannotBeUsedIsNamedAtOnce) {
    const fs::path db = root.path() / "registry.db";
    struct Case {
        const char* what;
        bool readOnly;
        std::string expected;  // in the message box
    } cases[] = {
        {"a damaged registry", false, db.string() + " is not a registry database"},
        {"a read-only root", true,
         (root.path() / "run" / "mutex" / "QEL_CENTER.lock").string() + ": файловая система только для чтения"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepareStore(c.readOnly);
        const std::string before = readFile(db);
        if (c.readOnly) setenv(qel::kMachineRootReadOnlyEnv, "1", 1);
        const auto t0 = std::chrono::steady_clock::now();
        ChildRun r = runAudiobench(root.path());
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        unsetenv(qel::kMachineRootReadOnlyEnv);
        RecordProperty(c.readOnly ? "read_only_seconds" : "damaged_seconds", std::to_string(took));
        EXPECT_LT(took, 60.0) << "the fault was a wait of many minutes";
        EXPECT_EQ(r.exitCode, kRefused) << "a refusal to start ends with an error";
        EXPECT_EQ(r.err.find(kStarted), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("MessageBox [" + kCaption + "]: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(kCentreText), std::string::npos) << r.err;
        EXPECT_EQ(readFile(db), before) << "the store was written";
    }
}

// Another process holds the store so that nobody can read it (a program in exclusive locking
// mode on the WAL store, an exclusive transaction on a store restored in rollback-journal mode):
// the program says at once that the store is busy, naming the file and the process, and does not
// start.
TEST_F(StartupTest, AStoreAnotherProcessHoldsIsNamedAtOnce) {
    struct Case {
        const char* what;
        bool restored;
        qel::test::StoreLock lock;
    } cases[] = {
        {"exclusive locking mode", false, qel::test::StoreLock::ExclusiveMode},
        {"an exclusive transaction on a restored store", true, qel::test::StoreLock::Exclusive},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A root of its own: a restored store is new to every process.
        qel::test::TempMachineRoot own;
        std::ofstream(own.path() / "hardware.ini") << "[machine]\nreal-cards = no\n[soundcard]\nname = Sim Card\n";
        const fs::path db = own.path() / "registry.db";
        {
            // A store as the registry makes it, made by another process.
            const pid_t maker = fork();
            if (maker == 0) {
                TRegistry reg;
                reg.RootKey = HKEY_LOCAL_MACHINE;
                _exit(reg.OpenKey("\\Software\\zq\\qel", true) ? 0 : 1);
            }
            int status = 0;
            waitpid(maker, &status, 0);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        if (c.restored) {
            ASSERT_TRUE(qel::test::RestoreAsRollbackStore(db));
        }
        qel::test::ForeignStoreLock holder(db, c.lock);
        ASSERT_TRUE(holder.held());
        const auto t0 = std::chrono::steady_clock::now();
        ChildRun r = runAudiobench(own.path());
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        RecordProperty(c.restored ? "restored_seconds" : "exclusive_mode_seconds", std::to_string(took));
        // The fault was a wait of 60 s, then an empty reason.
        EXPECT_LT(took, 30.0);
        EXPECT_EQ(r.exitCode, kRefused);
        EXPECT_EQ(r.err.find(kStarted), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("MessageBox [" + kCaption + "]: " + vcl::AnsiToUtf8(ab::text::kStoreBusy) + db.string() +
                             " is locked by process " + std::to_string(holder.pid())),
                  std::string::npos)
            << r.err;
    }
}

#ifdef QELCENTRE_EXE
// The centre stand-in says at once why it cannot store its configuration.
TEST_F(StartupTest, CentreNamesAStoreThatCannotBeUsed) {
    const fs::path db = root.path() / "registry.db";
    struct Case {
        const char* what;
        bool readOnly;
        std::string expected;
    } cases[] = {
        {"a damaged registry", false, db.string() + " is not a registry database"},
        {"a read-only root", true, db.string() + " cannot be written (read-only file system)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepareStore(c.readOnly);
        const fs::path err = root.path() / "centre.txt";
        const std::string cmd = std::string(c.readOnly ? "QEL_MACHINE_ROOT_READONLY=1 " : "") + QELCENTRE_EXE +
                                " --demo --seconds 0 --root '" + root.path().string() + "' >/dev/null 2>'" +
                                err.string() + "'";
        const auto t0 = std::chrono::steady_clock::now();
        const int status = std::system(cmd.c_str());
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        RecordProperty(c.readOnly ? "centre_read_only_seconds" : "centre_damaged_seconds", std::to_string(took));
        EXPECT_LT(took, 60.0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        EXPECT_NE(readFile(err).find(c.expected), std::string::npos) << readFile(err);
    }
}
#endif

TEST_F(StartupTest, RefusesWhileTheCentreRunsAndStartsOnceItDied) {
    CentreHolder centre;
    ASSERT_TRUE(centre.held());
    ChildRun r = runAudiobench(root.path());
    EXPECT_EQ(r.exitCode, kRefused) << "a refusal to start ends with an error";
    EXPECT_EQ(r.err.find(kStarted), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("MessageBox [" + kCaption + "]: " + kCentreText + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kCopyText), std::string::npos);

    centre.kill();
    ChildRun again = runAudiobench(root.path());
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_NE(again.err.find(kStarted), std::string::npos) << again.err;
}

TEST_F(StartupTest, SecondCopyIsRefusedWithItsOwnText) {
    fs::path firstErr = root.path() / "first.txt";
    pid_t first = spawnAudiobench("stay", firstErr);
    ASSERT_GT(first, 0);
    // The first copy never ends by itself: it is killed whatever the outcome.
    struct KillAtEnd {
        pid_t& pid;
        ~KillAtEnd() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } killAtEnd{first};
    ASSERT_TRUE(waitFor(firstErr, kStarted)) << readFile(firstErr);

    ChildRun second = runAudiobench(root.path());
    EXPECT_EQ(second.exitCode, kRefused) << "a refusal to start ends with an error";
    EXPECT_EQ(second.err.find(kStarted), std::string::npos) << second.err;
    EXPECT_NE(second.err.find("MessageBox [" + kCaption + "]: " + kCopyText + "\n"), std::string::npos)
        << second.err;
    EXPECT_EQ(second.err.find(kCentreText), std::string::npos);

    // The first copy holds the centre's mutex as well, so the centre cannot start meanwhile.
    HANDLE h = CreateMutexA(nullptr, TRUE, kCentreMutex);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    CloseHandle(h);

    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    first = -1;
    ChildRun after = runAudiobench(root.path());
    EXPECT_NE(after.err.find(kStarted), std::string::npos) << after.err;
}

// Two copies started at the same moment: the second may find the first's "QEL_CENTER" before the
// first made its own name, and must not take it for the centre.
TEST_F(StartupTest, CentreMutexIsToldFromACopyThatIsStillStarting) {
    struct Case {
        const char* what;
        int programMutexAfterMs;  // -1: never
        bool anotherCopy;
    } cases[] = {
        {"the centre", -1, false},
        {"a running copy", 0, true},
        {"a copy making its own name 100 ms later", 100, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CentreHolder holder;
        ASSERT_TRUE(holder.held());
        if (c.programMutexAfterMs == 0) {
            ASSERT_TRUE(holder.makeProgramMutexIn(0));
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            HANDLE h = nullptr;
            while (!(h = OpenMutexA(SYNCHRONIZE, FALSE, kProgramMutex)) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_NE(h, nullptr);
            CloseHandle(h);
        } else if (c.programMutexAfterMs > 0) {
            ASSERT_TRUE(holder.makeProgramMutexIn(c.programMutexAfterMs));
        }
        EXPECT_EQ(AnotherCopyRuns(), c.anotherCopy);
    }
}

TEST(ErrorSinkTest, ErrorsOfTheSharedCodeAreShownInAMessageBox) {
    vcl::EnsureApplication();
    vcl::script::Reset();
    vcl::Application->Title = ab::text::kTitle;
    InstallErrorSink();
    ShowErrorText("\xCE\xF8\xE8\xE1\xEA\xE0 X");
    SetErrorTextHandler(nullptr);
    ASSERT_EQ(vcl::script::Shown().size(), 1u);
    EXPECT_EQ(vcl::script::Shown()[0].text, "\xCE\xF8\xE8\xE1\xEA\xE0 X");
    EXPECT_EQ(vcl::script::Shown()[0].caption, ab::text::kTitle);
    vcl::script::Reset();
}

TEST_F(StartupTest, IsNewMutexHoldsANewNameAndClosesAnExistingOne) {
    EXPECT_TRUE(IsNewMutex("QEL test name"));
    EXPECT_FALSE(IsNewMutex("QEL test name"));
    HANDLE h = OpenMutexA(SYNCHRONIZE, FALSE, "QEL test name");
    EXPECT_NE(h, nullptr);
    CloseHandle(h);
}

}  // namespace
