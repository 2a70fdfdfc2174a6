// A disk that fills up: each export runs in a child process whose files may grow only so far
// (RLIMIT_FSIZE, with SIGXFSZ ignored, so a write past the limit fails as on a full disk).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "avi_test_util.h"

using namespace avitest;

namespace {

// Runs `body` in a child whose files may grow to `limit` bytes; gives what the child logged.
std::string RunWithFileSizeLimit(rlim_t limit, const std::function<void()>& body) {
    int fds[2];
    if (pipe(fds) != 0) return "no pipe";
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        dup2(fds[1], 2);  // the log goes through a pipe, which the limit does not touch
        signal(SIGXFSZ, SIG_IGN);
        rlimit r{limit, limit};
        setrlimit(RLIMIT_FSIZE, &r);
        body();
        _exit(0);
    }
    close(fds[1]);
    std::string log;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) log.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return log;
}

// A grey picture of noise: its JPEG is far larger than 8 KiB.
std::vector<std::uint8_t> Noise(int w, int h) {
    std::mt19937 g(5);
    std::vector<std::uint8_t> f(static_cast<std::size_t>(w) * h);
    for (auto& b : f) b = static_cast<std::uint8_t>(g());
    return f;
}

}  // namespace

// What a full disk leaves: a file that could not be created (0 bytes) or that got its headers
// but no frame is removed, not renamed to a finished recording's name, and the log says so; a
// file that got its sound but none of its frames stays, as it holds the sound, and the log
// tells that its frames are left out. The log names each file as it stays (or as it was when
// removed), not by a name it had while it was written.
TEST_F(AviTest, FullDiskLeavesNoFileWithoutFramesAndSound) {
    constexpr int W = 320, H = 240;
    const auto frame = Noise(W, H);
    const double t0 = DateTime(2014, 3, 3, 14, 5, 10);
    struct Case {
        const char* what;
        rlim_t limit;
        std::uint32_t soundMs;  // sound first (a sound-led recording)
        int fileMode;
        std::vector<std::string> files;  // what stays
        const char* logSays;
        bool pause = false;  // 40 s between the second and the third frame: a new file
    } cases[] = {
        {"nothing can be written", 0, 0, 1, {}, "holds no frame and no sound: removed"},
        {"room for the headers only", 40 * 1024, 0, 1, {}, "holds no frame and no sound: removed"},
        {"room for the headers and the sound", 40 * 1024, 250, 1, {"cam1_03032014_140510__140510_JPEG.avi"},
         "its later frames are left out"},
        // The sound's file is named to its end less a second when the first frame comes, and to
        // its end when it is closed.
        {"room for the sound, a file per segment", 64 * 1024, 1500, 0, {"cam1_03032014_140510__140511_JPEG.avi"},
         "its later frames are left out"},
        {"room for the headers only, a file per segment", 40 * 1024, 0, 0, {}, "holds no frame and no sound: removed",
         true},
    };
    // The machine's registry exists before the disk is full (the writer only reads it).
    qel::avi::StoreFormatAnswers(qel::avi::FormatDialogResult{});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir);
        fs::create_directories(dir);
        const std::string log = RunWithFileSizeLimit(c.limit, [&] {
            void* h = _QelAviWriteOpen(prefix.c_str(), 4);
            _QelAviWriteSetVideoQuality(h, 0x100 + 50);
            _QelAviWriteSetFileMode(h, c.fileMode);
            if (c.soundMs) {
                auto b = PcmBlock(t0, c.soundMs);
                _QelAviWriteAudio(h, AsBlock(b));
            }
            for (int i = 0; i < 3; ++i)
                _QelAviWriteVideo(h, frame.data(), static_cast<int>(frame.size()), W, H,
                                  AddMs(t0, 40 * i + (c.pause && i == 2 ? 40000 : 0)), nullptr);
            _QelAviWriteClose(h);
        });
        EXPECT_EQ(Names(dir), c.files);
        EXPECT_NE(log.find(c.logSays), std::string::npos) << log;
        // Every file the log names is one that stays, or one it says it removed.
        std::set<std::string> named, known(c.files.begin(), c.files.end());
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t at = line.find("cam1_"), end = line.find(".avi");
            if (at == std::string::npos || end == std::string::npos) continue;
            named.insert(line.substr(at, end + 4 - at));
            if (line.find(": removed") != std::string::npos) known.insert(line.substr(at, end + 4 - at));
        }
        EXPECT_FALSE(named.empty()) << log;
        for (const auto& n : named) EXPECT_TRUE(known.count(n)) << n << " is no file that stays:\n" << log;
        for (const auto& f : AviFiles(dir)) {
            EXPECT_EQ(avitest::Run("ffprobe -v error -select_streams v -show_entries packet=pts -of csv=p=0 " + Q(f)), "");
            EXPECT_EQ(SoundSamples(f), 8 * static_cast<long>(c.soundMs));
        }
    }
}
