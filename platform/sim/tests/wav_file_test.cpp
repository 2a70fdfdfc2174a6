// The WAV writer on a disk that fills up: each case writes in a child process whose files may grow
// only so far (RLIMIT_FSIZE, with SIGXFSZ ignored, so a write past the limit fails as on a full
// disk), and the file it leaves is read back.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/wav_file.h"
#include "win/test_root.h"

namespace qel::sim {
namespace {

struct Outcome {
    bool opened = false;
    bool writes[3] = {};
    bool flushed = false;
    bool closed = false;
    int error = 0;
};

// Opens file (mono, 8000 Hz, 16 bits) in a child whose files may grow to limit bytes, writes the
// given sizes of counting bytes, flushes and closes; gives what each call answered.
Outcome WriteWithFileSizeLimit(const std::filesystem::path& file, rlim_t limit, const std::vector<std::size_t>& sizes) {
    Outcome o;
    int fds[2];
    if (pipe(fds) != 0) return o;
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        signal(SIGXFSZ, SIG_IGN);
        rlimit r{limit, limit};
        setrlimit(RLIMIT_FSIZE, &r);
        Outcome c;
        WavWriter w;
        c.opened = w.open(file, 1, 8000, 16);
        std::uint8_t n = 0;
        for (std::size_t i = 0; i < sizes.size() && i < 3; ++i) {
            std::vector<std::uint8_t> data(sizes[i]);
            for (auto& b : data) b = n++;
            c.writes[i] = w.write(data.data(), data.size());
        }
        c.flushed = w.flush();
        c.error = w.error();
        c.closed = w.close();
        const ssize_t sent = ::write(fds[1], &c, sizeof c);
        _exit(sent == static_cast<ssize_t>(sizeof c) ? 0 : 1);
    }
    close(fds[1]);
    const ssize_t got = read(fds[0], &o, sizeof o);
    close(fds[0]);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(got, static_cast<ssize_t>(sizeof o));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return o;
}

// Every call says whether its bytes reached the file; after the first failure the writer writes
// nothing more, and the file holds a header that counts exactly the data written whole before it.
TEST(WavWriter, AFullDiskIsReportedAndTheFileKeepsWhatWasWrittenWhole) {
    qel::test::TempMachineRoot dir;
    struct Case {
        const char* what;
        rlim_t limit;
        std::vector<std::size_t> sizes;
        bool writes[3];
        std::size_t kept;  // data bytes in the file; -1: no file
    } cases[] = {
        {"room for everything", 1 << 20, {600, 600, 10}, {true, true, true}, 1210},
        {"full in the second write", 1000, {600, 600, 10}, {true, false, false}, 600},
        {"full at a write's last byte", 644 + 599, {600, 600}, {true, false}, 600},
        {"full before the header", 40, {600}, {false}, std::size_t(-1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir.path() / "out.wav";
        std::filesystem::remove(file);
        const Outcome o = WriteWithFileSizeLimit(file, c.limit, c.sizes);
        const bool full = c.kept != 1210;
        EXPECT_EQ(o.opened, c.kept != std::size_t(-1));
        for (std::size_t i = 0; i < c.sizes.size(); ++i) EXPECT_EQ(o.writes[i], c.writes[i]) << "write " << i;
        EXPECT_EQ(o.flushed, !full);
        EXPECT_EQ(o.closed, !full);
        EXPECT_EQ(o.error, full ? EFBIG : 0);
        if (c.kept == std::size_t(-1)) {
            EXPECT_FALSE(std::filesystem::exists(file)) << "a file without a header is removed";
            continue;
        }
        EXPECT_EQ(std::filesystem::file_size(file), 44 + c.kept);
        WavData back;
        std::string error;
        ASSERT_TRUE(readWav(file, back, error)) << error;
        ASSERT_EQ(back.data.size(), c.kept);
        for (std::size_t i = 0; i < c.kept; ++i) ASSERT_EQ(back.data[i], static_cast<std::uint8_t>(i)) << i;
    }
}

// The header counts the RIFF chunk as 36 bytes of header plus the data in 32 bits: the data stop
// where that sum still fits, so a file of nearly 4 GiB keeps a true size in its header (written
// to /dev/null, which takes any amount at once).
TEST(WavWriter, DataStopWhereTheRiffSizeStillFitsItsField) {
    if (!std::filesystem::exists("/dev/null")) GTEST_SKIP() << "no /dev/null";
    WavWriter w;
    ASSERT_TRUE(w.open("/dev/null", 2, 44100, 16));
    constexpr std::uint64_t kMostData = 0xFFFFFFFFull - 36;
    const std::vector<std::uint8_t> block(std::size_t(64) << 20, 0);
    for (std::uint64_t left = kMostData; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        ASSERT_TRUE(w.write(block.data(), n)) << "refused with " << left << " bytes still to go";
        left -= n;
    }
    EXPECT_EQ(w.dataBytes(), kMostData);
    EXPECT_FALSE(w.write(block.data(), 4)) << "data beyond what the RIFF size can count";
    EXPECT_EQ(w.error(), EFBIG);
    EXPECT_EQ(w.dataBytes(), kMostData);
}

// A device that is always full (/dev/full): the header cannot be written, open() says so with
// the system's reason, and the device is left in place.
TEST(WavWriter, ADeviceThatIsFullFailsTheOpening) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    WavWriter w;
    EXPECT_FALSE(w.open("/dev/full", 1, 8000, 16));
    EXPECT_EQ(w.error(), ENOSPC);
    EXPECT_FALSE(w.write("ab", 2));
    EXPECT_FALSE(w.close());
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

}  // namespace
}  // namespace qel::sim
