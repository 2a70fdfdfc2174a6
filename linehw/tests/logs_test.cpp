/*
 * Checks the two logs: each object's day log, written through TBaseObject with a debug mask, and
 * the message log, which writes an app day log and keeps a ring of entries saved to app_LMSG.dmp.
 * TLogMsgFifo is also tested directly, for loading dump images from bytes and files, pushing,
 * popping and overflow. A ManualClock installed by ScopedClock fixes every timestamp, so expected
 * lines can be compared byte for byte. The last test runs a separate program to see that the ring
 * is saved when a process ends.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "uBaseObject.h"
#include "uLogMsg.h"
#include "uHelpers.h"
#include "win/clock.h"

// The process environment, copied without the host folder variable for posix_spawn below.
extern char** environ;

using namespace qel::linehw;
using qel::linehw::test::ReadFile;
using qel::linehw::test::TempHostFolder;

namespace {
class Logs : public ::testing::Test {
protected:
    // clk_ is built before use_ because of the order the members are declared in, and use_ is
    // destroyed first, so the manual clock is in force for the whole test.
    Logs() : clk_(MakeDate(2026, 3, 4) + MakeTime(9, 5, 7, 123)), use_(clk_) {}
    // Day files are named class_day.log in the host's logs folder.
    std::string DayLog(const std::string& cls, const std::string& day) {
        return ReadFile(host_.logs() / (cls + "_" + day + ".log"));
    }
    TempHostFolder host_;
    qel::ManualClock clk_;
    qel::ScopedClock use_;
};
}  // namespace

TEST_F(Logs, DebugMaskFiltersAndErrorBitMarksTheLine) {
    struct Case {
        std::uint32_t debugMask, mask;
        // A line is written when its mask shares a bit with the debug mask, or when it has the top
        // bit even under mask 0. A mask with bit 0 set adds the eight-asterisk marker, as 3 under
        // debug mask 2 does.
        const char* expected;  // empty: nothing written
    } cases[] = {
        {0, 1, ""},
        {0, 0x80000000u, "09:05:07.0123: 00000013: always\r\n"},
        {2, 3, "09:05:07.0123: 00000013: ******** always\r\n"},
        {2, 4, ""},
        {4, 4, "09:05:07.0123: 00000013: always\r\n"},
    };
    for (const auto& c : cases) {
        // The folder is emptied so that each case reads only its own line.
        std::filesystem::remove_all(host_.logs());
        // The address field is INCAT in the upper four hex digits and CAT in the lower: CAT=13,
        // INCAT=0 gives 00000013.
        TBaseObject obj("TCardEmul", "CAT=13; INCAT=0");
        obj.SetDebugMask(c.debugMask);
        obj.Log(c.mask, "always");
        EXPECT_EQ(DayLog("TCardEmul", "20260304"), c.expected) << c.debugMask << "/" << c.mask;
    }
}

TEST_F(Logs, OneFilePerClassAndDay) {
    TBaseObject a("TClassA", "CAT=4; INCAT=2"), b("TClassB", "CAT=13; INCAT=1");
    a.SetDebugMask(1);
    b.SetDebugMask(1);
    a.Log(1, "a1");
    b.LogFmt(1, "b%d", {1});
    // 15 hours past 09:05:07 crosses midnight, so the next line starts the next day's file.
    clk_.advanceMs(15 * 3600 * 1000);  // past midnight: 2026-03-05 00:05
    a.Log(1, "a2");
    EXPECT_EQ(DayLog("TClassA", "20260304"), "09:05:07.0123: 00020004: ******** a1\r\n");
    EXPECT_EQ(DayLog("TClassB", "20260304"), "09:05:07.0123: 00010013: ******** b1\r\n");
    EXPECT_EQ(DayLog("TClassA", "20260305"), "00:05:07.0123: 00020004: ******** a2\r\n");
    // An object without a class name writes nothing.
    TBaseObject nameless("", "CAT=1");
    nameless.SetDebugMask(0xFFFFFFFF);
    nameless.Log(0x80000000u, "x");
    // Only the three files above exist; an empty class name writes nothing, even with the top bit
    // set.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(host_.logs()), {}), 3);
}

TEST_F(Logs, FormattedLineUsesWvsprintfConversions) {
    TBaseObject obj("TCardEmul", "CAT=13; INCAT=0");
    obj.SetDebugMask(2);
    // "%#02x" of 5 gives "0x5": the width is smaller than the prefixed number.
    obj.LogFmt(2, "->C%#02x: Reset", {5});
    // Without arguments the text is written as it stands, so "%%" is not reduced to "%".
    obj.LogFmt(2, "50%% as is");
    EXPECT_EQ(DayLog("TCardEmul", "20260304"),
              "09:05:07.0123: 00000013: ->C0x5: Reset\r\n09:05:07.0123: 00000013: 50%% as is\r\n");
}

TEST_F(Logs, MessageLogSuppressesTheFourthRepeatWithinAMinute) {
    // Six equal posts one second apart. The first three are written at :07, :08 and :09, the
    // fourth becomes a warning at :10 that names code E00000007, and the fifth and sixth are
    // dropped.
    for (int i = 0; i < 6; ++i) {
        PostLogMessage(0x20, "PSTN", 7, "line down");
        clk_.advanceMs(1000);
    }
    // The clock is already at 09:05:13; 120 s more gives 09:07:13, when the same message is
    // written normally again.
    clk_.advanceMs(120'000);  // a quiet span longer than a minute
    PostLogMessage(0x20, "PSTN", 7, "line down");
    ShutdownLogMessages();
    std::string log = ReadFile(host_.logs() / "app_20260304.log");
    const std::string normal = " __t:20:Error\t __s:PSTN __n:E00000007 __e:line down\r\n";
    const std::string warning = " __t:10:Warning\t __s:PSTN __n:I00000004 __e:E00000007\r\n";
    EXPECT_EQ(log, "__d:090507\t" + normal + "__d:090508\t" + normal + "__d:090509\t" + normal +
                       "__d:090510\t" + warning + "__d:090713\t" + normal);
}

TEST_F(Logs, MessageRingSurvivesInTheDumpFile) {
    PostLogMessage(0x00, "Block storage", 1, "first");
    PostLogMessage(0x10, "ISDN/BRI", 2, std::string(300, 'x'));
    ShutdownLogMessages();
    const std::string dump = ReadFile(host_.logs() / "app_LMSG.dmp");
    // A 16-byte header and two 256-byte entries.
    ASSERT_EQ(dump.size(), 16u + 2 * 256);
    EXPECT_EQ(dump.substr(0, 4), "FLMD");
    TLogMsgFifo fifo;
    ASSERT_TRUE(fifo.LoadFromBytes(dump));
    EXPECT_EQ(fifo.Count(), 2);
    // Every post leaves the ring without unread entries.
    TLogMsgEntry e;
    EXPECT_FALSE(fifo.Pop(e));
    std::string saved = fifo.SaveToBytes();
    TLogMsgEntry second;
    std::memcpy(&second, saved.data() + 16 + 256, 256);
    EXPECT_EQ(EntryText(second.First), "ISDN/BRI");
    EXPECT_EQ(EntryText(second.Code), "I00000002");
    // 300 characters are cut to 181 followed by "...".
    EXPECT_EQ(EntryText(second.Second), std::string(181, 'x') + "...");
}

namespace {
// Builds a dump image: 4-byte magic, count at offset 4, unread count at offset 8, then 256-byte
// entries whose byte at offset 8 holds the entry's index, read back as its Level.
std::string DumpImage(std::uint32_t n, std::uint32_t unread, std::size_t entries, const char* magic = "FLMD") {
    std::string img(16 + entries * 256, '\0');
    std::memcpy(img.data(), magic, 4);
    std::memcpy(img.data() + 4, &n, 4);
    std::memcpy(img.data() + 8, &unread, 4);
    for (std::size_t i = 0; i < entries; ++i) img[16 + i * 256 + 8] = static_cast<char>(i);  // level = index
    return img;
}
}  // namespace

TEST(LogDump, ReaderKeepsTheLatest128AndRefusesMalformedImages) {
    TLogMsgFifo fifo;
    ASSERT_TRUE(fifo.LoadFromBytes(DumpImage(200, 3, 200)));
    // Of 200 entries only the latest 128 (indices 72 to 199) are kept; the read position is 128 -
    // 3 = 125.
    EXPECT_EQ(fifo.Count(), 128);
    EXPECT_EQ(fifo.ReadIndex(), 125);
    TLogMsgEntry e;
    ASSERT_TRUE(fifo.Pop(e));
    // 200 - 3 = 197.
    EXPECT_EQ(e.Level, static_cast<std::uint8_t>(197));  // the first unread of the latest 128

    struct Bad {
        const char* why;
        std::string image;
    } bad[] = {
        {"foreign", DumpImage(1, 0, 1, "XXXX")},
        {"empty", DumpImage(0, 0, 1)},
        {"more unread than held", DumpImage(1, 2, 1)},
        {"short", DumpImage(3, 0, 2)},
        {"count overflows 32 bits when scaled", DumpImage(0x01000001u, 0, 1)},
        {"header only", std::string("FLMD\1\0\0\0\0\0\0\0\0\0\0\0", 16)},
    };
    for (const auto& b : bad) {
        TLogMsgFifo f;
        EXPECT_FALSE(f.LoadFromBytes(b.image)) << b.why;
        EXPECT_EQ(f.Count(), 0) << b.why;
    }
}

namespace {
// Bytes this process has read through read calls so far.
long long BytesRead() {
    // rchar in /proc/self/io counts bytes read through read calls; -1 is returned when the field
    // is not found.
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = -1;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return -1;
}
}  // namespace

// A dump file is read as its header and the latest entries it holds, whatever its size: a large
// or foreign file must not be read whole when the log is first used.
TEST(LogDump, FileReaderReadsOnlyTheHeaderAndTheLatestEntries) {
    namespace fs = std::filesystem;
    TempHostFolder host;
    const fs::path path = host.path() / "app_LMSG.dmp";
    // 262144 entries × 256 bytes = 64 MiB.
    constexpr std::uint32_t kHeld = 1u << 18;  // 64 MiB of entries, a sparse file but for its ends
    struct Case {
        const char* what;
        const char* magic;
        std::uint32_t count;
        bool loads;
    } cases[] = {
        {"a large dump", "FLMD", kHeld, true},
        {"a large foreign file", "XXXX", kHeld, false},
        {"a header claiming more than the file holds", "FLMD", kHeld + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream f(path, std::ios::binary | std::ios::trunc);
            // The header alone, with the case's magic and count and 3 unread.
            std::string head = DumpImage(c.count, 3, 0, c.magic);
            f.write(head.data(), static_cast<std::streamsize>(head.size()));
        }
        // Extending the file leaves a hole, so only its two ends take space on disk.
        fs::resize_file(path, 16 + std::uint64_t{kHeld} * 256);
        {
            std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
            // The last 128 entries, levels 0 to 127, are written at the very end of the file.
            f.seekp(static_cast<std::streamoff>(16 + std::uint64_t{kHeld - 128} * 256));
            std::string tail = DumpImage(128, 0, 128).substr(16);  // levels 0 to 127
            f.write(tail.data(), static_cast<std::streamsize>(tail.size()));
        }
        const long long before = BytesRead();
        ASSERT_GE(before, 0);
        TLogMsgFifo fifo;
        EXPECT_EQ(fifo.LoadFromFile(path.string()), c.loads);
        // Under 1 MiB read shows that the header and at most the latest entries were read, not 64
        // MiB.
        EXPECT_LT(BytesRead() - before, 1 << 20);
        if (!c.loads) {
            EXPECT_EQ(fifo.Count(), 0);
            continue;
        }
        EXPECT_EQ(fifo.Count(), 128);
        TLogMsgEntry e;
        ASSERT_TRUE(fifo.Pop(e));
        // 128 - 3 = 125.
        EXPECT_EQ(e.Level, static_cast<std::uint8_t>(125));  // the first of the 3 unread
    }
}

TEST(LogDump, AnOverfullRingTurnsItsLastFreeSlotIntoAnOverflowNotice) {
    TLogMsgFifo fifo;
    // 126 ordinary pushes fit.
    for (int i = 0; i < 126; ++i) ASSERT_TRUE(fifo.Push(0, "s", "c", "t", 1));
    EXPECT_TRUE(fifo.Push(0, "s", "c", "t", 1));  // becomes the notice
    EXPECT_TRUE(fifo.Overflow());
    EXPECT_FALSE(fifo.Push(0, "s", "c", "t", 1));
    TLogMsgEntry e;
    int n = 0;
    while (fifo.Pop(e)) ++n;
    // 126 entries plus the overflow notice; popping the notice clears the overflow state.
    EXPECT_EQ(n, 127);
    EXPECT_EQ(EntryText(e.First), "TLogMsgFifo");
    EXPECT_FALSE(fifo.Overflow());
}

// A host that ends without shutting the log down itself: the library saves the ring at the end of
// the process, after everything the host made is gone. The host folder is the default one, the
// folder of the program, so the probe program runs from a copy in a fresh folder.
TEST(LogEnd, TheRingIsSavedWhenTheHostEndsWithTheDefaultFolder) {
    namespace fs = std::filesystem;
    std::string tmpl = (fs::temp_directory_path() / "linehw-exit-XXXXXX").string();
    // mkdtemp replaces the Xs in place, which is why tmpl's own buffer is passed.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const fs::path folder = tmpl;
    // Removes the folder when the test ends, also when an assertion returns early.
    struct RemoveAtEnd {
        fs::path p;
        ~RemoveAtEnd() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } removeAtEnd{folder};
    const fs::path probe = folder / "exit_probe";
    // The library's default folder is the program's own, so the probe is run from a copy in the
    // new folder.
    fs::copy_file(LINEHW_EXIT_PROBE, probe);
    fs::permissions(probe, fs::perms::owner_all);

    // Nothing may point the library elsewhere.
    std::vector<char*> env;
    const std::string hostKey = std::string(kHostFolderEnv) + "=";
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, hostKey.c_str(), hostKey.size()) != 0) env.push_back(*e);
    env.push_back(nullptr);
    std::string path = probe.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    // The probe gets the filtered environment, so its library must fall back to the default
    // folder.
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, env.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // The dump is expected under LOGS in the probe's folder, with one entry: the one the probe
    // posted.
    const std::string dump = ReadFile(folder / "LOGS" / "app_LMSG.dmp");
    ASSERT_EQ(dump.size(), 16u + 256u);
    TLogMsgFifo fifo;
    ASSERT_TRUE(fifo.LoadFromBytes(dump));
    TLogMsgEntry e;
    std::memcpy(&e, dump.data() + 16, sizeof e);
    EXPECT_EQ(EntryText(e.First), "ExitProbe");
    EXPECT_EQ(EntryText(e.Second), "saved at exit");
}
