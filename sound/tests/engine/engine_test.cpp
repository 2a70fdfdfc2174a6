#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/service_sound.h"
#include "engine/store_writer.h"
#include "qelsound/audio_block.h"
#include "qelsound/qelsound.h"
#include "stored_config.h"
#include "win/clock.h"
#include "win/registry.h"
#include "win/sync.h"
#include "win/machine_root.h"
#include "win/test_registry_lock.h"
#include "win/test_root.h"
#include "win/test_store_file.h"

namespace qel::sound {
namespace {

using test::Chan;
using test::Device;
using test::Output;
using test::Record;

unsigned g_waveOuts = 0;

class EngineTest : public testing::Test {
protected:
    void SetUp() override {
        g_waveOuts = 0;
        cfg::SetWaveOutCountForTest([] { return g_waveOuts; });
    }
    void TearDown() override {
        _QelSound_Close();
        cfg::SetWaveOutCountForTest(nullptr);
    }
    qel::test::TempMachineRoot root_;
    ManualClock clock_{46000.5};
    ScopedClock scoped_{clock_};
};

std::vector<std::uint8_t> Block(double start, std::uint32_t durationMs, std::uint32_t dataSize = 16) {
    std::vector<std::uint8_t> b(72 + dataSize, 0);
    auto h = MakeAudioHeader(kKindSoundCard, "x", 1, 0, 8000, 16, 1);
    h.StartTime = start;
    h.DurationMs = durationMs;
    h.DataSize = dataSize;
    WriteAudioHeader(b.data(), h);
    return b;
}

TEST_F(EngineTest, CallingOrderWithFailuresBeforeOpenAndAfterClose) {
    test::StoreConfig({Device(1, 0, 1, true, {{true, 1, "\xCC\xE8\xEA\xF0\xEE\xF4\xEE\xED"}, {true, 2, "line"}}),
                       Device(3, 0, 2, true, {{false, 0}, {false, 0}}),    // nothing enabled: not listed
                       Device(6, 0, 3, false, {{true, 9, "off"}}),         // switched off: not listed
                       Device(4, 0, 4, true, {{true, 3, "bt"}})},
                      {});
    auto failuresWithoutEngine = [] {
        double start = 1;
        unsigned seconds = 7, size = 7;
        std::vector<std::uint8_t> dst(4096);
        EXPECT_FALSE(_QelSound_GetData(1, &start, &seconds, dst.data(), &size));
        EXPECT_EQ(seconds, 7u);
        EXPECT_EQ(_QelSound_GetAlarm(1), 0);
        EXPECT_EQ(_QelSound_GetPosition(), 0.0);
        EXPECT_EQ(_QelSound_PlayAlarmMusic("a.wav", 0, 0), 0);
        char name[32] = "untouched";
        _QelSound_GetGlobalChannelName(1, name);
        EXPECT_STREQ(name, "untouched");
        _QelSound_ChannelOn(1);
        _QelSound_ChannelOff(1);
        _QelSound_ResetSound();
        _QelSound_SetPlayVolume(50);
        _QelSound_CapturePlay(1);
        _QelSound_StopPlayAlarmMusic();
    };
    failuresWithoutEngine();

    int* count = _QelSound_Open();
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(*count, 3);
    EXPECT_EQ(_QelSound_Open(), count) << "a second open finds the engine started";
    EXPECT_EQ(*count, 3);

    const char* names[] = {"\xCC\xE8\xEA\xF0\xEE\xF4\xEE\xED", "line", "bt"};
    for (int idx = 1; idx <= *count; ++idx) {
        char name[32] = {};
        _QelSound_GetGlobalChannelName(idx, name);
        EXPECT_STREQ(name, names[idx - 1]);
        std::vector<std::uint8_t> dst(4096);
        double start;
        unsigned seconds, size;
        // The devices did not open: their channels are listed and have nothing.
        EXPECT_FALSE(_QelSound_GetData(idx, &start, &seconds, dst.data(), &size));
        EXPECT_EQ(_QelSound_GetAlarm(idx), 0);
        _QelSound_ChannelOff(idx);
        _QelSound_ChannelOn(idx);
    }
    for (int idx : {0, -1, 4, 151, 1 << 30}) {
        SCOPED_TRACE(idx);
        std::vector<std::uint8_t> dst(4096);
        double start;
        unsigned seconds, size;
        EXPECT_FALSE(_QelSound_GetData(idx, &start, &seconds, dst.data(), &size));
        EXPECT_EQ(_QelSound_GetAlarm(idx), 0);
        char name[32] = "untouched";
        _QelSound_GetGlobalChannelName(idx, name);
        EXPECT_STREQ(name, "untouched");
    }
    EXPECT_FALSE(_QelSound_GetData(1, nullptr, nullptr, nullptr, nullptr));

    _QelSound_Close();
    failuresWithoutEngine();
    _QelSound_Close();  // nothing without an engine

    int* again = _QelSound_Open();
    EXPECT_EQ(*again, 3) << "a new engine reads the configuration afresh";
}

TEST_F(EngineTest, HalfDuplexPlaybackCardIsListedButNotStarted) {
    struct Case {
        const char* what;
        bool fullDuplex;
        bool outputSelected;
        int outputId;
        bool started;
    } cases[] = {
        {"half duplex, the playback card", false, true, 0, false},
        {"full duplex, the playback card", true, true, 0, true},
        {"half duplex, another card plays", false, true, 5, true},
        {"half duplex, no card selected", false, false, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Record card = Device(1, 0, 1, true, {{true, 1}, {true, 2}}, c.fullDuplex);
        test::StoreConfig({card, Device(1, 1, 2, true, {{true, 3}}, false)},
                          {Output(c.outputId, c.outputSelected, 70)});
        ServiceSound e;
        e.StartDevices();
        e.BuildChannelTable();
        EXPECT_EQ(e.table().count, 3) << "its channels are listed either way";
        ASSERT_FALSE(e.startAttempts().empty());
        const bool firstTried = cfg::HwIndex(e.startAttempts()[0]) == 0;
        EXPECT_EQ(firstTried, c.started);
        EXPECT_EQ(cfg::HwIndex(e.startAttempts().back()), 1);
        EXPECT_FALSE(e.GetData(1)) << "no running device owns it";
        EXPECT_EQ(e.TakeAlarm(1), 0);
    }
}

TEST_F(EngineTest, ChannelTableStopsAt150) {
    std::vector<Record> recs;
    int number = 1;
    for (int d = 0; d < 13; ++d) {
        std::vector<Chan> chans;
        for (int i = 0; i < 12; ++i) chans.push_back({true, number++});
        recs.push_back(Device(3, d, d + 1, true, chans));
    }
    test::StoreConfig(recs, {});
    int* count = _QelSound_Open();
    EXPECT_EQ(*count, 150);
    char name[32] = "untouched";
    _QelSound_GetGlobalChannelName(151, name);
    EXPECT_STREQ(name, "untouched");
}

TEST_F(EngineTest, SecondOpenKeepsTheConfigurationOfTheFirst) {
    test::StoreConfig({Device(4, 0, 1, true, {{true, 1}})}, {});
    int* count = _QelSound_Open();
    EXPECT_EQ(*count, 1);
    test::StoreConfig({Device(4, 0, 1, true, {{true, 1}}), Device(4, 1, 2, true, {{true, 2}})}, {});
    EXPECT_EQ(_QelSound_Open(), count);
    EXPECT_EQ(*count, 1);
}

// "totalnumber" as stored; it is rewritten with the device list.
int StoredTotal() {
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    std::int32_t n = -1;
    if (reg.OpenKeyReadOnly(kSoundChannelsKey)) reg.ReadBinaryData(kTotalNumber, &n, sizeof n);
    return n;
}

void StoreTotal(std::int32_t n) {
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_TRUE(reg.OpenKey(kSoundChannelsKey, true));
    reg.WriteBinaryData(kTotalNumber, &n, sizeof n);
}

// More enabled channels than the host's table holds: only the devices with a listed channel are
// started; the stored total still counts every enabled channel of the stored list.
TEST_F(EngineTest, OnlyDevicesWithAListedChannelStart) {
    std::vector<Record> recs;
    recs.push_back(Device(1, 0, 1, true, {{true, 1}}));
    int number = 2;
    for (int d = 1; d <= 80; ++d) recs.push_back(Device(1, d, d + 1, true, {{true, number++}, {true, number++}}));
    test::StoreConfig(recs, {});  // 161 channels
    {
        ServiceSound e;
        e.StartDevices();
        e.BuildChannelTable();
        EXPECT_EQ(e.table().count, 150);
        // 1 + 74 * 2 channels, then the card whose first channel is the 150th.
        ASSERT_EQ(e.startAttempts().size(), 76u);
        EXPECT_EQ(cfg::HwIndex(e.startAttempts().back()), 75);
    }
    EXPECT_EQ(StoredTotal(), 161) << "not the table's 150";
}

// Opening writes nothing; closing makes "totalnumber" count the list stored beside it.
TEST_F(EngineTest, OpenWritesNothingAndCloseMakesTheTotalCountTheStoredList) {
    test::StoreConfig({Device(4, 0, 1, true, {{true, 1}}), Device(5, 0, 2, true, {{true, 2}, {false, 0}, {true, 3}}),
                       Device(3, 0, 3, false, {{true, 0}})},
                      {});
    StoreTotal(99);
    _QelSound_Open();
    EXPECT_EQ(StoredTotal(), 99) << "written at open";
    _QelSound_Open();
    EXPECT_EQ(StoredTotal(), 99);
    _QelSound_Close();
    EXPECT_EQ(StoredTotal(), 3) << "not made to count the stored list at close";
}

// The settings program saves while the library runs (each save writes its list with its total):
// closing leaves that total as it is, whatever the list the library loaded at open held.
TEST_F(EngineTest, CloseNeverWritesTheTotalOfTheListItLoaded) {
    // n enabled channels, one per card.
    const auto channels = [](int n) {
        std::vector<Record> recs;
        for (int i = 0; i < n; ++i) recs.push_back(Device(1, i, i + 1, true, {{true, i + 1}}));
        return recs;
    };
    struct Case {
        const char* what;
        std::vector<Record> savedMeanwhile;
        int total;
    };
    const Case cases[] = {
        {"a list of 14 channels saved", channels(14), 14},
        {"the settings reset", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::StoreConfig(channels(15), {});
        ASSERT_EQ(*_QelSound_Open(), 15);
        test::StoreConfig(c.savedMeanwhile, {});
        ASSERT_EQ(StoredTotal(), c.total);
        _QelSound_Close();
        EXPECT_EQ(StoredTotal(), c.total);
    }
}

// A card with two channels and a selected output, and the playback debug switch as the playback
// object leaves it (it writes it when missing): a host opens and closes this without writing.
void StoreConfigOpenedWithoutWriting() {
    test::StoreConfig({Device(1, 0, 1, true, {{true, 1}, {true, 2}})}, {Output(0, true, 40)});
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_TRUE(reg.OpenKey("\\Software\\zq\\qel", true));
    reg.WriteInteger("KeyDebugg", 0);
}

// Another process holds the store's write lock (a long save): a host process that opens the
// library meanwhile reads the whole configuration and writes nothing it would have to wait for.
TEST_F(EngineTest, OpenReadsTheConfigurationWhileAnotherProcessWrites) {
    StoreConfigOpenedWithoutWriting();
    qel::test::RegistryWriteLock holder;
    ASSERT_TRUE(holder.held());
    const pid_t host = fork();
    if (host == 0) _exit(*_QelSound_Open());
    int status = 0;
    waitpid(host, &status, 0);
    holder.release();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

// A store in rollback-journal mode (restored from a copy) while another process holds one of its
// locks. A host that opens the library meanwhile gets the configuration wherever SQLite lets a
// reader in (another writer preparing its transaction), and at once no channels where it does not
// (a writer waiting for its readers to leave, an exclusive transaction): the library never waits
// for another program. Opening and closing on a consistent store write nothing, so the store keeps
// its journal mode.
TEST_F(EngineTest, OpenOnARollbackJournalStoreUnderAForeignLock) {
    StoreConfigOpenedWithoutWriting();
    const std::filesystem::path db = root_.path() / "registry.db";
    // This process goes on reading the file it opened: the hosts below are processes of their own.
    ASSERT_TRUE(qel::test::RestoreAsRollbackStore(db));
    ASSERT_EQ(qel::test::StoreJournalVersion(db), 1);
    // The channel count a host that starts now gets, how long its open and close took, and what
    // the library wrote to stderr.
    const std::filesystem::path log = root_.path() / "host.log";
    const auto host = [&log](double& seconds) {
        const auto t0 = std::chrono::steady_clock::now();
        const pid_t pid = fork();
        if (pid == 0) {
            if (!std::freopen(log.c_str(), "w", stderr)) _exit(100);
            const int count = *_QelSound_Open();
            _QelSound_Close();
            _exit(count);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    struct Case {
        const char* what;
        qel::test::StoreLock lock;
        int channels;
    } cases[] = {
        {"a writer preparing its transaction", qel::test::StoreLock::Reserved, 2},
        {"a writer waiting for its readers to leave", qel::test::StoreLock::Pending, 0},
        {"an exclusive transaction", qel::test::StoreLock::Exclusive, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qel::test::ForeignStoreLock holder(db, c.lock);
        ASSERT_TRUE(holder.held());
        double seconds = 0;
        EXPECT_EQ(host(seconds), c.channels);
        RecordProperty(std::string("open_close_seconds_") + std::to_string(int(c.lock)), std::to_string(seconds));
        // The fault was a wait as long as the other process's lock (75 s under a 75 s lock).
        EXPECT_LT(seconds, 5.0) << "the library waited for the other process";
        EXPECT_EQ(qel::test::StoreJournalVersion(db), 1);
        // Where it could not read, it says so and names the process that kept it out.
        std::ifstream in(log);
        const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (c.channels == 0) {
            EXPECT_NE(said.find("configuration could not be read (" + db.string() + " is locked by process " +
                                std::to_string(holder.pid())),
                      std::string::npos)
                << said;
        }
    }
    double seconds = 0;
    EXPECT_EQ(host(seconds), 2) << "once the store is free";
    EXPECT_EQ(qel::test::StoreJournalVersion(db), 1) << "a host that only read changed the journal mode";
}

// While another process holds the registry's write lock, no export waits for it: opening on a new
// machine (the playback object makes "KeyDebugg") with a stored total that does not count the
// list, reading, playing, setting the volume and closing all answer at once; what they must store
// is stored as soon as the lock is free.
TEST_F(EngineTest, NoExportWaitsWhileAnotherProcessWrites) {
    g_waveOuts = 1;
    test::StoreConfig({Device(1, 0, 1, true, {{true, 1}, {true, 2}}), Device(4, 0, 2, true, {{true, 3}})},
                      {Output(0, true, 40)});
    StoreTotal(99);
    qel::test::RegistryWriteLock holder;
    ASSERT_TRUE(holder.held());

    using Clock = std::chrono::steady_clock;
    std::vector<std::pair<std::string, double>> took;
    const auto timed = [&](const char* what, auto call) {
        const auto t0 = Clock::now();
        call();
        took.emplace_back(what, std::chrono::duration<double>(Clock::now() - t0).count());
    };
    int* count = nullptr;
    timed("_QelSound_Open", [&] { count = _QelSound_Open(); });
    ASSERT_EQ(*count, 3);
    char block[4096];
    unsigned size = 0;
    timed("_QelSound_GetData", [&] { _QelSound_GetData(1, nullptr, nullptr, block, &size); });
    const auto play = Block(46000.5, 20);
    timed("_QelSound_PlayData", [&] { _QelSound_PlayData(play.data()); });
    timed("_QelSound_SetPlayVolume", [&] { _QelSound_SetPlayVolume(55); });
    timed("_QelSound_Close", [&] { _QelSound_Close(); });
    for (const auto& [what, seconds] : took) {
        RecordProperty(what, std::to_string(seconds));
        // The fault was a wait of 30 s and more; the bound only shows that the call did not wait.
        EXPECT_LT(seconds, 5.0) << what << " waited for the other process's write";
    }
    EXPECT_EQ(StoredTotal(), 99) << "nothing could be stored while the lock was held";

    holder.release();
    ASSERT_TRUE(StoreIdle(60000));
    EXPECT_EQ(StoredTotal(), 3);
    EXPECT_EQ(test::OutputVolume(test::StoredOutputs().at(0)), 55);
    TRegistry reg(KEY_READ);
    reg.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\zq\\qel"));
    EXPECT_TRUE(reg.ValueExists("KeyDebugg"));
}

// The settings program may change the stored configuration while the library runs: the library
// writes back only what it changed itself (the volume, the channel total), so those changes stay.
TEST_F(EngineTest, WhatTheSettingsProgramChangedMeanwhileStays) {
    test::StoreConfig({Device(4, 0, 1, true, {{true, 1, "Gate"}, {true, 2, "Hall"}})},
                      {Output(0, true, 40), Output(1, false, 10)});
    _QelSound_Open();
    // Channel 1 renamed, channel 2 switched off, the other card's volume changed.
    test::StoreConfig({Device(4, 0, 1, true, {{true, 1, "Front gate"}, {false, 0, "Hall"}})},
                      {Output(0, true, 40), Output(1, false, 25)});
    _QelSound_SetPlayVolume(55);
    _QelSound_Close();

    SoundDevList devs;
    ASSERT_TRUE(LoadSoundDevList(&devs));
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_STREQ(SoundDevPar::GetChanName(devs[0], 0), "Front gate");
    EXPECT_FALSE(SoundDevPar::IsChanEnabled(devs[0], 1));
    FreeParList(&devs);
    const auto outs = test::StoredOutputs();
    ASSERT_EQ(outs.size(), 2u);
    EXPECT_EQ(test::OutputVolume(outs[0]), 55) << "the library's own change";
    EXPECT_EQ(test::OutputVolume(outs[1]), 25);
}

TEST_F(EngineTest, UnreadableRegistryFailsTheEngineAndWritesNothingBack) {
    test::StoreConfig({Device(4, 0, 1, true, {{true, 1}}), Device(5, 0, 2, true, {{true, 2}, {true, 3}})}, {});
    StoreTotal(3);
    {
        // The engine starts while its registry cannot be read, which clears up before it closes.
        qel::test::TempMachineRoot broken;
        std::filesystem::create_directory(broken.path() / "registry.db");
        int* count = _QelSound_Open();
        ASSERT_NE(count, nullptr);
        EXPECT_EQ(*count, 0) << "a failed engine runs as an empty configuration";
        setenv("QEL_MACHINE_ROOT", root_.path().c_str(), 1);
        _QelSound_Close();
    }
    EXPECT_EQ(StoredTotal(), 3);
    TRegistry reg(KEY_READ);
    reg.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_TRUE(reg.OpenKeyReadOnly(kSoundKey));
    const std::string listed = reg.ReadString(kListSoundDev);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), ','), 1) << "both records still listed: " << listed;
}

// A registry file that is not one, or a machine root on a read-only file system (forced by
// QEL_MACHINE_ROOT_READONLY in a fresh process, whose connections are opened under it): opening
// answers at once, with no channels from the damaged file and the stored ones from the read-only
// root, and neither the library's stores nor its close wait; nothing is written.
TEST_F(EngineTest, OpenAnswersAtOnceOnAStoreThatCannotBeUsed) {
    using Clock = std::chrono::steady_clock;
    g_waveOuts = 1;
    {
        SCOPED_TRACE("a damaged registry");
        qel::test::TempMachineRoot damaged;
        const auto db = damaged.path() / "registry.db";
        std::ofstream(db, std::ios::binary) << std::string(20000, '\x5A');
        const auto t0 = Clock::now();
        EXPECT_EQ(*_QelSound_Open(), 0);
        _QelSound_SetPlayVolume(30);
        _QelSound_Close();
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 5.0) << "the fault waited minutes";
        std::ifstream f(db, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), std::string(20000, '\x5A'));
    }
    SCOPED_TRACE("a read-only root");
    test::StoreConfig({Device(1, 0, 1, true, {{true, 1}, {true, 2}})}, {Output(0, true, 40)});
    StoreTotal(99);
    const auto t0 = Clock::now();
    const pid_t host = fork();
    if (host == 0) {
        setenv(qel::kMachineRootReadOnlyEnv, "1", 1);
        const int count = *_QelSound_Open();
        _QelSound_SetPlayVolume(30);
        _QelSound_Close();
        _exit(StoreIdle(0) ? count : 100);
    }
    int status = 0;
    waitpid(host, &status, 0);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 5.0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2) << "the stored channels, and nothing left waiting to be stored";
    EXPECT_EQ(StoredTotal(), 99);
    EXPECT_EQ(test::OutputVolume(test::StoredOutputs().at(0)), 40);
}

TEST(CopyBlockOut, SecondsRoundToNearestAndSizeCoversHeaderAndData) {
    struct Case {
        std::uint32_t ms;
        unsigned seconds;
    } cases[] = {{1010, 1}, {499, 0}, {500, 1}, {0, 0}, {1499, 1}, {2500, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        auto b = Block(46000.25, c.ms, 40);
        std::vector<std::uint8_t> dst(200, 0xEE);
        double start = 0;
        unsigned seconds = 99, size = 0;
        CopyBlockOut(b.data(), &start, &seconds, dst.data(), &size);
        EXPECT_EQ(seconds, c.seconds);
        EXPECT_EQ(size, 112u);
        EXPECT_EQ(start, 46000.25);
        EXPECT_EQ(std::memcmp(dst.data(), b.data(), 112), 0);
        EXPECT_EQ(dst[112], 0xEE) << "nothing past the block";
    }
}

TEST_F(EngineTest, NoCardWindowHoldsTheOutputBusyForOneBlock) {
    struct Case {
        int secondStartMs;  // the second block's start after the first's
        int playedAfterMs;  // when it is played, after the first was accepted
        int result;
    } cases[] = {
        {500, 100, 1},    // within both windows: busy
        {500, 1100, 0},   // the first block has finished
        {500, 1000, 1},   // the window's last instant still counts
        {500, 0, 0},      // at the very instant of acceptance
        {2000, 100, 1},   // start at twice the duration still counts
        {2001, 100, 0},   // a later stretch of sound is taken at once
        {-1, 100, 0},     // an earlier one too
    };
    test::StoreConfig({}, {});
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.secondStartMs << " " << c.playedAfterMs);
        ServiceSound e;
        ASSERT_FALSE(e.hasPlay());
        const double s = 46000.0;
        auto first = Block(s, 1000);
        auto second = Block(s + c.secondStartMs / kMsPerDay, 1000);
        EXPECT_EQ(e.PlayData(first.data()), 0);
        clock_.advanceMs(c.playedAfterMs);
        EXPECT_EQ(e.PlayDataEX(second.data(), nullptr), c.result);
        clock_.advanceMs(5000);
    }
}

TEST_F(EngineTest, NoCardPositionFollowsTheAcceptedBlock) {
    test::StoreConfig({}, {});
    ServiceSound e;
    EXPECT_EQ(e.GetPosition(), 0.0) << "nothing accepted yet";
    auto b = Block(46000.0, 1000);
    EXPECT_EQ(e.PlayData(b.data()), 0);
    clock_.advanceMs(300);
    EXPECT_NEAR(e.GetPosition(), 46000.0 + 300 / kMsPerDay, 1e-9);
    clock_.advanceMs(800);
    EXPECT_EQ(e.GetPosition(), 0.0) << "the block has finished";
    EXPECT_EQ(e.PlayData(nullptr), -2);
}

TEST_F(EngineTest, VolumeIsStoredOnlyInTheSelectedOutputRecord) {
    // A selected card: created with its volume, set again at start, and every change saved.
    test::StoreConfig({Device(4, 0, 1, true, {{true, 1}})}, {Output(0, false, 10), Output(1, true, 40)});
    int* count = _QelSound_Open();
    EXPECT_EQ(*count, 1);
    _QelSound_SetPlayVolume(0x10037);  // low 16 bits: 55
    EXPECT_EQ(test::OutputVolume(test::StoredOutputs()[1]), 55);
    EXPECT_EQ(test::OutputVolume(test::StoredOutputs()[0]), 10);
    _QelSound_Close();

    // No card selected but wave-out devices present: only the playback volume changes.
    g_waveOuts = 1;
    test::StoreConfig({}, {Output(0, false, 40)});
    {
        ServiceSound e;
        EXPECT_EQ(e.playVolume(), 75);
        EXPECT_EQ(e.selectedOutput(), nullptr);
        e.StartDevices();
        EXPECT_EQ(e.playVolume(), 70);
        e.SetVolume(20);
        EXPECT_EQ(e.playVolume(), 20);
        EXPECT_EQ(test::OutputVolume(test::StoredOutputs()[0]), 40);
    }

    // No playback object at all: nothing changes, nothing is saved.
    g_waveOuts = 0;
    test::StoreConfig({}, {Output(0, false, 40)});
    {
        ServiceSound e;
        e.StartDevices();
        e.SetVolume(33);
        EXPECT_EQ(e.playVolume(), -1);
        EXPECT_EQ(test::OutputVolume(test::StoredOutputs()[0]), 40);
    }
}

TEST_F(EngineTest, OutputSelectionTakesTheFirstMarkedRecord) {
    test::StoreConfig({}, {Output(3, false, 10), Output(7, true, 40), Output(9, true, 50)});
    ServiceSound e;
    EXPECT_EQ(e.outputDeviceId(), 7);
    EXPECT_EQ(e.playVolume(), 40);
}

TEST_F(EngineTest, CapturePlayCreatesThePlaybackObject) {
    test::StoreConfig({}, {});
    ServiceSound e;
    EXPECT_FALSE(e.hasPlay());
    e.CapturePlay(1);
    EXPECT_TRUE(e.hasPlay());
    EXPECT_EQ(e.playVolume(), 75);
    auto b = Block(46000.0, 1000);
    EXPECT_EQ(e.PlayData(b.data()), 0) << "capture play holds blocks back";
    e.ResetSound();
}

TEST_F(EngineTest, AlarmMusicChecksTheCardTheFileAndItsType) {
    test::StoreConfig({}, {});
    for (const char* f : {"alarm.wav", "ALARM.MP3", "music.ogg", "mixed.Wav", "a.wav.bak"})
        std::ofstream(root_.path() / f) << "RIFF";
    std::filesystem::create_directory(root_.path() / "folder.wav");
    auto path = [&](const char* f) { return (root_.path() / f).string(); };
    struct Case {
        unsigned waveOuts;
        std::string file;  // empty: a null name
        int result;
    } cases[] = {
        {0, "", 0},  // no wave-out device: nothing is checked
        {0, path("music.ogg"), 0},
        {1, "", -1},
        {1, path("missing.wav"), -1},
        {1, path("folder.wav"), -1},
        {1, path("music.ogg"), -3},
        {1, path("mixed.Wav"), -3},
        // Known types, but no music: they are not played (not -3).
        {1, path("alarm.wav"), 0},
        {1, path("ALARM.MP3"), 0},
        {1, path("a.wav.bak"), 0},  // ".wav" anywhere in the name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " with " + std::to_string(c.waveOuts) + " wave-out devices");
        g_waveOuts = c.waveOuts;
        ServiceSound e;
        EXPECT_EQ(e.PlayAlarmMusic(c.file.empty() ? nullptr : c.file.c_str(), 0, 0), c.result);
    }
}

TEST_F(EngineTest, ChannelNameIsReadAfreshAndCut) {
    test::StoreConfig({Device(5, 0, 1, true, {{false, 0, "dis"}, {true, 4, "old"}})}, {});
    int* count = _QelSound_Open();
    ASSERT_EQ(*count, 1);
    char name[32] = {};
    _QelSound_GetGlobalChannelName(1, name);
    EXPECT_STREQ(name, "old");
    const std::string longName(40, 'n');
    test::StoreConfig({Device(5, 0, 1, true, {{false, 0, "dis"}, {true, 4, longName.c_str()}})}, {});
    std::memset(name, 'x', sizeof name);
    _QelSound_GetGlobalChannelName(1, name);
    EXPECT_EQ(std::string(name), std::string(31, 'n'));
    test::StoreConfig({Device(5, 0, 1, true, {{false, 0, "dis"}, {true, 4, "renamed"}})}, {});
    _QelSound_GetGlobalChannelName(1, name);
    EXPECT_STREQ(name, "renamed");
}

// A host whose machine root holds no configuration sees 0 channels: the library says once, on
// stderr, which root it opened, why it holds none, and which variable names another. A configured
// root is opened without a word. Opening and closing make nothing: a root the host mistyped (a
// folder that is not there, named absolutely or relative to the current folder) stays absent, and
// an empty folder gets no store.
TEST_F(EngineTest, MachineRootWithoutConfigurationIsReportedOnceAndNotMade) {
    struct Case {
        const char* what;
        const char* named;  // QEL_MACHINE_ROOT, relative to the test's folder; null: unset
        bool made;          // the folder is there before the host opens
        bool configured;    // the root holds a device list
        int lines;          // lines naming the root, over two open and close cycles
        const char* why;    // in the line
    };
    const Case cases[] = {{"empty default root", nullptr, true, false, 1, " is not set"},
                          {"configured default root", nullptr, true, true, 0, ""},
                          {"default root not made yet", nullptr, false, false, 1, "no such folder"},
                          {"empty root the host named", "named-empty", true, false, 1, "registry.db"},
                          {"configured root the host named", "named-configured", true, true, 0, ""},
                          {"mistyped root", "nmaed", false, false, 1, "no such folder"},
                          {"mistyped relative root", "rel/nmaed", false, false, 1, "no such folder"}};
    const std::filesystem::path cwd = std::filesystem::current_path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qel::test::TempMachineRoot home;  // its own folder stands for the user's data folder
        const std::string oldXdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
        setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        std::filesystem::current_path(home.path());
        if (c.named) setenv(kMachineRootEnv, c.named, 1);
        else unsetenv(kMachineRootEnv);
        const std::filesystem::path opened = c.named ? std::filesystem::path(c.named) : home.path() / "qel-machine";
        ASSERT_EQ(machineRootPath(), opened);
        if (c.made) std::filesystem::create_directories(opened);
        if (c.configured) test::StoreConfig({Device(4, 0, 1, true, {{true, 1, "bt"}})}, {});
        testing::internal::CaptureStderr();
        for (int cycle = 0; cycle < 2; ++cycle) {
            EXPECT_EQ(*_QelSound_Open(), c.configured ? 1 : 0);
            _QelSound_Close();
        }
        const std::string err = testing::internal::GetCapturedStderr();
        const bool folderAfter = std::filesystem::exists(home.path() / opened);
        const bool storeAfter = std::filesystem::exists(home.path() / opened / "registry.db");
        std::filesystem::current_path(cwd);
        if (oldXdg.empty()) unsetenv("XDG_DATA_HOME");
        else setenv("XDG_DATA_HOME", oldXdg.c_str(), 1);
        EXPECT_EQ(folderAfter, c.made) << "the host made the machine root";
        EXPECT_EQ(storeAfter, c.configured) << "the host made a store";
        int lines = 0;
        std::string first;
        for (std::size_t at = 0, end; at < err.size(); at = end + 1) {
            end = std::min(err.find('\n', at), err.size());
            const std::string line = err.substr(at, end - at);
            if (line.find(opened.string()) == std::string::npos) continue;
            if (++lines == 1) first = line;
        }
        EXPECT_EQ(lines, c.lines) << err;
        if (lines > 0) {
            EXPECT_NE(first.find("holds no configuration"), std::string::npos) << first;
            EXPECT_NE(first.find(c.why), std::string::npos) << first;
            EXPECT_NE(first.find(kMachineRootEnv), std::string::npos) << "names the variable that chooses the root";
        }
    }
}

// What the library stores for the host (the playback volume here) on a disk that fills up and is
// freed again while the host runs: a store the disk refuses is said with the file and the disk's
// reason, and the first store after room is freed is stored, in the same process. For a store
// that the last program closed cleanly (this process opens it on the full disk) and for one another
// program left open (its -wal and -shm files are there). In a mount namespace of its own with a
// small in-memory file system; skipped where none can be made.
TEST(StoreWriterOnAFullDisk, SaysTheDisksReasonAndStoresOnceRoomIsFreed) {
    qel::test::TempMachineRoot root;
    const std::filesystem::path log = root.path().string() + ".log";
    const std::filesystem::path db = root.path() / "registry.db";
    for (const bool closedCleanly : {true, false}) {
        SCOPED_TRACE(closedCleanly ? "closed cleanly" : "left open");
        const pid_t pid = fork();
        if (pid == 0) {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", root.path().c_str(), "tmpfs", 0, "size=1m") != 0)
                _exit(77);
            // The settings program stores the configuration, in a process of its own.
            const pid_t settings = fork();
            if (settings == 0) {
                test::StoreConfig({}, {test::Output(0, true, 40)});
                _exit(0);
            }
            if (waitpid(settings, nullptr, 0) != settings) _exit(10);
            if (closedCleanly) {
                sqlite3* c = nullptr;
                if (sqlite3_open(db.c_str(), &c) != SQLITE_OK ||
                    sqlite3_exec(c, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK)
                    _exit(11);
                sqlite3_close(c);
            }
            if (std::filesystem::exists(db.string() + "-wal") == closedCleanly) _exit(12);
            const auto outs = test::StoredOutputs();
            if (outs.size() != 1) _exit(13);
            SoundDevOutPar rec;
            std::memcpy(&rec, outs[0].data(), sizeof rec);
            const std::string name(rec.Name, strnlen(rec.Name, sizeof rec.Name));
            {
                std::ofstream fill(root.path() / "fill", std::ios::binary);
                const std::string block(4096, 'x');
                while (fill.write(block.data(), block.size())) {
                }
                fill.clear();
                fill.write("x", 1);  // the last part block
            }
            if (!std::freopen(log.c_str(), "w", stderr)) _exit(14);
            StoreSoon("the volume of " + name, [name] { return WriteOutputVolume(name.c_str(), 41); });
            if (!StoreIdle(20000)) _exit(15);
            std::filesystem::remove(root.path() / "fill");
            StoreSoon("the volume of " + name, [name] { return WriteOutputVolume(name.c_str(), 42); });
            if (!StoreIdle(20000)) _exit(16);
            std::fflush(stderr);
            const auto after = test::StoredOutputs();
            _exit(after.size() == 1 && test::OutputVolume(after[0]) == 42 ? 0 : 17);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no file system can be mounted here";
        std::ifstream in(log);
        const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::filesystem::remove(log);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the store after room was freed\n" << said;
        EXPECT_NE(said.find("was not stored: " + db.string()), std::string::npos) << said;
        EXPECT_TRUE(said.find("disk is full") != std::string::npos ||
                    said.find("No space left on device") != std::string::npos)
            << said;
    }
}

}  // namespace
}  // namespace qel::sound
