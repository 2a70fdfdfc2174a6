#include "config/sound_lists.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>

#include "config/defaults.h"
#include "config/error_sink.h"
#include "test_util.h"
#include "win/registry.h"
#include "win/test_root.h"

using cfgtest::at;

namespace {

constexpr const char* kWriterEnv = "QEL_TEST_CONFIG_WRITER";

// Two sound cards (two and one enabled channels), a switched-off recorder and one output.
void buildMachine(SoundDevList& devs, SoundDevOutList& outs) {
    SoundDevDefaults a;
    a.caption = "Card A";
    devs.push_back(MakeDefaultSoundDevPar(a));
    SoundDevPar::SetChanEnabled(devs[0], 0, 1);
    SoundDevPar::SetChanEnabled(devs[0], 1, 1);
    SoundDevDefaults b;
    b.hwIndex = 1;
    b.devNumber = 2;
    b.caption = "Card B";
    devs.push_back(MakeDefaultSoundDevPar(b));
    SoundDevPar::SetChanEnabled(devs[1], 1, 1);
    SoundDevDefaults rec;
    rec.kind = kKindVoiceRecorder;
    rec.devNumber = 3;
    devs.push_back(MakeDefaultSoundDevPar(rec));
    SoundDevPar::SetChanEnabled(devs[2], 4, 1);
    SoundDevPar::SetEnabled(devs[2], 0);
    outs.push_back(MakeDefaultSoundDevOutPar(0, "Speakers", 2, true, true));
}

// Another configuration, unlike the first in every list: the first card with only channel 0
// renamed, a Bt878 board, and two outputs.
void buildOtherMachine(SoundDevList& devs, SoundDevOutList& outs) {
    SoundDevDefaults a;
    a.caption = "Renamed A";
    devs.push_back(MakeDefaultSoundDevPar(a));
    SoundDevPar::SetChanEnabled(devs[0], 0, 1);
    SoundDevDefaults bt;
    bt.kind = kKindBt878;
    bt.devNumber = 4;
    devs.push_back(MakeDefaultSoundDevPar(bt));
    SoundDevPar::SetChanEnabled(devs[1], 0, 1);
    outs.push_back(MakeDefaultSoundDevOutPar(0, "Headset", 2, true, false));
    outs.push_back(MakeDefaultSoundDevOutPar(1, "Line out", 2, true, true));
}

// The two configurations a writer saves by turns, numbered as the settings program numbers them.
struct TwoSaves {
    SoundDevList devs[2];
    SoundDevOutList outs[2];
    TwoSaves() {
        buildMachine(devs[0], outs[0]);
        buildOtherMachine(devs[1], outs[1]);
        for (auto& d : devs) NumberGlobalChannelsFrom(&d, 1);
    }
    ~TwoSaves() {
        for (int i = 0; i < 2; ++i) {
            FreeParList(&devs[i]);
            FreeParList(&outs[i]);
        }
    }
    // Which save the loaded device list is, whole (-1: none, or a mix).
    int whichDevices(const SoundDevList& got) const {
        for (int i = 0; i < 2; ++i) {
            const SoundDevList& want = devs[i];
            bool same = got.size() == want.size();
            for (size_t r = 0; same && r < got.size(); ++r)
                same = SoundDevPar::GetRecordSize(got[r]) == SoundDevPar::GetRecordSize(want[r]) &&
                       std::memcmp(got[r], want[r], SoundDevPar::GetRecordSize(want[r])) == 0;
            if (same) return i;
        }
        return -1;
    }
    int whichOutputs(const SoundDevOutList& got) const {
        for (int i = 0; i < 2; ++i) {
            const SoundDevOutList& want = outs[i];
            bool same = got.size() == want.size();
            for (size_t r = 0; same && r < got.size(); ++r)
                same = std::memcmp(got[r], want[r], sizeof(SoundDevOutPar)) == 0;
            if (same) return i;
        }
        return -1;
    }
};

int storedTotal() {
    TRegistry reg(KEY_READ);
    reg.RootKey = HKEY_LOCAL_MACHINE;
    BYTE le[4] = {};
    if (!reg.OpenKeyReadOnly(kSoundChannelsKey) || reg.ReadBinaryData(kTotalNumber, le, 4) != 4) return -1;
    return le[0] | le[1] << 8 | le[2] << 16 | le[3] << 24;
}

// A child process that saves the two configurations by turns until it is killed: the device list
// and the output list each with its own save, or both in one. The constructor returns once the
// child has saved one round, so it is writing from then on.
class Writer {
public:
    Writer(const TwoSaves& saves, bool together) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            for (int i = 0, round = 0;; i ^= 1, ++round) {
                bool ok = together ? SaveSoundConfig(&saves.devs[i], &saves.outs[i])
                                   : SaveSoundDevList(&saves.devs[i]) && SaveSoundDevOutList(&saves.outs[i]);
                if (!ok) _exit(3);
                char c = 1;
                if (round == 0 && write(fds[1], &c, 1) != 1) _exit(4);
            }
        }
        close(fds[1]);
        char c = 0;
        writing_ = pid_ > 0 && read(fds[0], &c, 1) == 1;
        close(fds[0]);
    }
    ~Writer() { stop(); }
    bool writing() const { return writing_; }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    bool writing_ = false;
};

[[maybe_unused]] const int g_writerMode = [] {
    if (std::getenv(kWriterEnv)) {
        SoundDevList devs;
        SoundDevOutList outs;
        buildMachine(devs, outs);
        bool ok = WriteBaseNumber(40) && SaveSoundDevList(NumberGlobalChannels(&devs)) &&
                  SaveSoundDevOutList(&outs);
        FreeParList(&devs);
        FreeParList(&outs);
        std::_Exit(ok ? 0 : 1);
    }
    return 0;
}();

class Lists : public ::testing::Test {
protected:
    void TearDown() override {
        FreeParList(&devs);
        FreeParList(&outs);
        FreeParList(&loaded);
        FreeParList(&loadedOuts);
    }
    void writeValue(const char* name, const void* data, int size) {
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        ASSERT_TRUE(reg.OpenKey(kSoundKey, true));
        reg.WriteBinaryData(name, data, size);
    }
    void writeList(const char* value, const std::string& text) {
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        ASSERT_TRUE(reg.OpenKey(kSoundKey, true));
        reg.WriteString(value, text);
    }

    qel::test::TempMachineRoot root;
    SoundDevList devs, loaded;
    SoundDevOutList outs, loadedOuts;
};

}  // namespace

TEST_F(Lists, SavedListsLoadBackByteForByte) {
    buildMachine(devs, outs);
    ASSERT_TRUE(WriteBaseNumber(1));
    NumberGlobalChannels(&devs);
    ASSERT_TRUE(SaveSoundDevList(&devs));
    ASSERT_TRUE(SaveSoundDevOutList(&outs));

    TRegistry reg(KEY_READ);
    reg.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_TRUE(reg.OpenKeyReadOnly(kSoundKey));
    EXPECT_EQ(reg.ReadString(kListSoundDev), "SoundBlaster0,SoundBlaster1,Dalmentrix0");
    EXPECT_EQ(reg.ReadString(kListSoundDevOut), "OutputDevice0");
    EXPECT_EQ(reg.GetDataSize("SoundBlaster1"), 900);
    EXPECT_EQ(reg.GetDataSize("Dalmentrix0"), 848);
    EXPECT_EQ(reg.GetDataType("SoundBlaster1"), REG_BINARY);
    EXPECT_EQ(reg.GetDataSize("OutputDevice0"), 116);
    ASSERT_TRUE(reg.OpenKeyReadOnly(kSoundChannelsKey));
    BYTE total[4] = {};
    EXPECT_EQ(reg.ReadBinaryData(kTotalNumber, total, 4), 4);
    EXPECT_EQ(total[0], 3);  // the switched-off recorder's channel is not counted

    LoadSoundDevList(&loaded);
    LoadSoundDevOutList(&loadedOuts);
    ASSERT_EQ(loaded.size(), devs.size());
    for (size_t i = 0; i < devs.size(); ++i)
        EXPECT_EQ(0, std::memcmp(loaded[i], devs[i], SoundDevPar::GetRecordSize(devs[i]))) << i;
    ASSERT_EQ(loadedOuts.size(), 1u);
    EXPECT_EQ(0, std::memcmp(loadedOuts[0], outs[0], 116));
}

TEST_F(Lists, MissingEmptyShortLongAndForeignValuesAreHandled) {
    buildMachine(devs, outs);
    ASSERT_TRUE(SaveSoundDevList(&devs));
    // A short Bt878 record, a long sound card record and a record of a kind we do not know.
    SoundDevDefaults bt;
    bt.kind = kKindBt878;
    std::unique_ptr<SoundDevPar, cfgtest::RecDeleter> b(MakeDefaultSoundDevPar(bt));
    writeValue("Bt8780", b.get(), 200);
    std::vector<BYTE> longRec(SoundDevPar::Bytes(devs[0]), SoundDevPar::Bytes(devs[0]) + 900);
    longRec.resize(1000, 0xEE);
    std::memset(longRec.data() + 2, 'Z', 32);  // Name with no end inside its field
    writeValue("Long", longRec.data(), 1000);
    BYTE foreign[40] = {9, 0, 'F', 'o', 'r', 'e', 'i', 'g', 'n'};
    writeValue("Foreign9", foreign, sizeof foreign);
    writeList(kListSoundDev, ",SoundBlaster0,,Missing,Bt8780,Long,Foreign9,");

    LoadSoundDevList(&loaded);
    ASSERT_EQ(loaded.size(), 4u);
    EXPECT_EQ(0, std::memcmp(loaded[0], devs[0], 900));
    // Extended with zeros to its kind's size.
    EXPECT_EQ(0, std::memcmp(loaded[1], b.get(), 200));
    for (size_t o = 200; o < 328; ++o) ASSERT_EQ(SoundDevPar::Bytes(loaded[1])[o], 0) << o;
    // Cut to its kind's size, the name ending inside its field.
    EXPECT_EQ(std::string(SoundDevPar::GetName(loaded[2])), std::string(31, 'Z'));
    EXPECT_EQ(0, std::memcmp(SoundDevPar::Bytes(loaded[2]) + 34, longRec.data() + 34, 900 - 34));
    // Kept, with at least the common head, and its stored value left alone by a save.
    EXPECT_EQ(SoundDevPar::GetKind(loaded[3]), 9);
    EXPECT_STREQ(SoundDevPar::GetName(loaded[3]), "Foreign");
    EXPECT_EQ(SoundDevPar::CountEnabledChannels(loaded[3]), 0);
    ASSERT_TRUE(SaveSoundDevList(&loaded));
    TRegistry reg(KEY_READ);
    reg.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_TRUE(reg.OpenKeyReadOnly(kSoundKey));
    EXPECT_EQ(reg.GetDataSize("Foreign"), -1);
    EXPECT_EQ(reg.GetDataSize("Foreign9"), 40);
    // The short, the long and the foreign record keep their stored values and names.
    EXPECT_EQ(reg.GetDataSize("Bt8780"), 200);
    EXPECT_EQ(reg.GetDataSize("Long"), 1000);
    EXPECT_EQ(reg.ReadString(kListSoundDev), "SoundBlaster0,Bt8780,Long,Foreign9");
}

// A stored record that does not fit its kind is loaded brought to shape (so it can be shown and
// used) but never saved so: a save of the loaded list, numbered afresh as the settings program
// does at its start and end, leaves its stored value as it was. Once the user changed it, it is
// saved at its kind's size.
TEST_F(Lists, DamagedRecordsKeepTheirStoredBytesUntilTheUserChangesThem) {
    buildMachine(devs, outs);
    NumberGlobalChannelsFrom(&devs, 1);
    const std::string good(reinterpret_cast<const char*>(devs[1]), 900);
    std::string channels200 = good;
    channels200[offsetof(SoundDevHead, ChannelCount)] = static_cast<char>(200);
    std::string camera = good;  // a sound card's bytes under the camera's kind
    camera[0] = static_cast<char>(kKindIpCamera);
    const std::string out(reinterpret_cast<const char*>(outs[0]), 116);
    struct Case {
        const char* what;
        std::string device, output;  // stored bytes of the second card and of the output
        const char* why;             // in what the note says
    } cases[] = {
        {"cut to 200 bytes", good.substr(0, 200), out, "200 bytes stored, 900 expected"},
        {"grown to 1000 bytes", good + std::string(100, '\xEE'), out, "1000 bytes stored"},
        {"200 channels in use", channels200, out, "200 channels in use, at most 2"},
        {"of another kind's size", camera, out, "900 bytes stored, 948 expected"},
        {"an output cut to 100 bytes", good, out.substr(0, 100), "100 bytes stored, 116 expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeValue("SoundBlaster0", devs[0], 900);
        writeValue("SoundBlaster1", c.device.data(), static_cast<int>(c.device.size()));
        writeValue("OutputDevice0", c.output.data(), static_cast<int>(c.output.size()));
        writeList(kListSoundDev, "SoundBlaster0,SoundBlaster1");
        writeList(kListSoundDevOut, "OutputDevice0");
        const bool deviceDamaged = c.output == out;
        ASSERT_TRUE(LoadSoundDevList(&loaded));
        ASSERT_TRUE(LoadSoundDevOutList(&loadedOuts));
        ASSERT_EQ(loaded.size(), 2u);
        ASSERT_EQ(loadedOuts.size(), 1u);
        const void* damaged = deviceDamaged ? static_cast<const void*>(loaded[1]) : loadedOuts[0];
        EXPECT_NE(StoredDamageOf(damaged).find(c.why), std::string::npos) << StoredDamageOf(damaged);
        EXPECT_FALSE(IsStoredDamaged(loaded[0]));
        // What the settings program does at its start and at its end.
        NumberGlobalChannels(&loaded);
        ASSERT_TRUE(SaveSoundConfig(&loaded, &loadedOuts));
        TRegistry reg(KEY_READ);
        reg.RootKey = HKEY_LOCAL_MACHINE;
        ASSERT_TRUE(reg.OpenKeyReadOnly(kSoundKey));
        const auto stored = [&](const char* name) {
            std::string v(static_cast<size_t>(std::max(0, reg.GetDataSize(name))), '\0');
            if (!v.empty()) reg.ReadBinaryData(name, v.data(), static_cast<int>(v.size()));
            return v;
        };
        EXPECT_EQ(stored("SoundBlaster1"), c.device);
        EXPECT_EQ(stored("OutputDevice0"), c.output);
        EXPECT_EQ(reg.ReadString(kListSoundDev), "SoundBlaster0,SoundBlaster1");
        EXPECT_EQ(reg.ReadString(kListSoundDevOut), "OutputDevice0");

        // The user changes the damaged record: it is saved at its size, under its own name.
        ForgetStoredDamage(damaged);
        ASSERT_TRUE(SaveSoundConfig(&loaded, &loadedOuts));
        if (deviceDamaged) {
            const int size = static_cast<int>(SoundDevPar::GetRecordSize(loaded[1]));
            EXPECT_EQ(reg.GetDataSize(SoundDevPar::GetName(loaded[1])), size);
        } else {
            EXPECT_EQ(reg.GetDataSize(loadedOuts[0]->Name), 116);
        }
        FreeParList(&loaded);
        FreeParList(&loadedOuts);
        TRegistry clear;
        clear.RootKey = HKEY_LOCAL_MACHINE;
        ASSERT_TRUE(clear.DeleteKey(kSoundKey));
    }
}

TEST_F(Lists, EmptyOrMissingListsLoadNothing) {
    LoadSoundDevList(&loaded);  // no key at all
    EXPECT_TRUE(loaded.empty());
    buildMachine(devs, outs);
    ASSERT_TRUE(SaveSoundDevList(&devs));
    writeList(kListSoundDev, "");
    LoadSoundDevList(&loaded);
    EXPECT_TRUE(loaded.empty());
    LoadSoundDevOutList(&loadedOuts);  // never written
    EXPECT_TRUE(loadedOuts.empty());
    writeValue(kListSoundDev, "\x01", 1);  // not a text
    LoadSoundDevList(&loaded);
    EXPECT_TRUE(loaded.empty());
    EXPECT_FALSE(WriteSoundDevList(nullptr));
}

// An absent key is an empty configuration; a registry that cannot be read is a failure, so that
// nobody takes the empty list for the stored one and writes it back.
TEST_F(Lists, AnUnreadableRegistryIsAFailureAndAnAbsentKeyIsNot) {
    EXPECT_TRUE(LoadSoundDevList(&loaded));
    EXPECT_TRUE(LoadSoundDevOutList(&loadedOuts));
    buildMachine(devs, outs);
    ASSERT_TRUE(SaveSoundDevList(&devs));
    ASSERT_TRUE(SaveSoundDevOutList(&outs));
    EXPECT_TRUE(LoadSoundDevList(&loaded));
    EXPECT_EQ(loaded.size(), 3u);
    FreeParList(&loaded);
    qel::test::TempMachineRoot broken;
    std::filesystem::create_directory(broken.path() / "registry.db");  // no database can open there
    EXPECT_FALSE(LoadSoundDevList(&loaded));
    EXPECT_TRUE(loaded.empty());
    EXPECT_FALSE(LoadSoundDevOutList(&loadedOuts));
    EXPECT_TRUE(loadedOuts.empty());
}

TEST_F(Lists, ReadingFromTheCallersOpenKeyUsesThatKey) {
    buildMachine(devs, outs);
    ASSERT_TRUE(SaveSoundDevList(&devs));
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_TRUE(reg.OpenKey(kSoundSaveKey, true));
    ReadSoundDevList(&reg, &loaded);
    EXPECT_TRUE(loaded.empty());
    ASSERT_TRUE(reg.OpenKey(kSoundKey, false));
    ReadSoundDevList(&reg, &loaded);
    EXPECT_EQ(loaded.size(), 3u);
}

TEST_F(Lists, NumberingFollowsTheListFromTheBase) {
    struct Case {
        int base;
        std::vector<int> want;  // ChanNumber of: A0 A1 B0 B1 and the recorder's channel 4
        std::vector<int> first;
    };
    const Case cases[] = {
        {100, {100, 101, 0, 102, 0}, {100, 102, 77}},
        {1, {1, 2, 0, 3, 0}, {1, 3, 77}},
        {0, {1, 2, 0, 3, 0}, {1, 3, 77}},                      // base below 1
        {65534, {65534, 65535, 0, 0, 0}, {65534, 0, 77}},      // no number past 65535
        {70000, {65535, 0, 0, 0, 0}, {65535, 0, 77}},
    };
    for (const auto& c : cases) {
        FreeParList(&devs);
        FreeParList(&outs);
        buildMachine(devs, outs);
        SoundDevPar::SetFirstChannel(devs[2], 77);
        SoundDevPar::SetChanNumber(devs[2], 4, 55);
        ASSERT_TRUE(WriteBaseNumber(c.base));
        EXPECT_EQ(ReadBaseNumber(), c.base);
        EXPECT_EQ(NumberGlobalChannels(&devs), &devs);
        const int got[] = {SoundDevPar::GetChanNumber(devs[0], 0), SoundDevPar::GetChanNumber(devs[0], 1),
                           SoundDevPar::GetChanNumber(devs[1], 0), SoundDevPar::GetChanNumber(devs[1], 1),
                           SoundDevPar::GetChanNumber(devs[2], 4)};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i], c.want[static_cast<size_t>(i)]) << c.base << " #" << i;
        for (int d = 0; d < 3; ++d)
            EXPECT_EQ(SoundDevPar::GetFirstChannel(devs[static_cast<size_t>(d)]), c.first[static_cast<size_t>(d)]) << c.base;
    }
}

// A damaged record is saved as it was stored, so the centre reads its channels with their
// stored numbers: the numbering leaves them, and gives those numbers to no other channel.
TEST_F(Lists, ADamagedRecordKeepsItsNumbersAndNoOtherChannelGetsThem) {
    buildMachine(devs, outs);
    SoundDevPar::SetChanEnabled(devs[0], 0, 1);
    SoundDevPar::SetChanEnabled(devs[0], 1, 1);
    SoundDevPar::SetChanNumber(devs[0], 0, 2);  // numbers of an earlier numbering
    SoundDevPar::SetChanNumber(devs[0], 1, 3);
    NoteStoredDamage(devs[0], "cut to 200 bytes", "SoundBlaster0");
    ASSERT_TRUE(WriteBaseNumber(1));
    NumberGlobalChannels(&devs);
    EXPECT_EQ(SoundDevPar::GetChanNumber(devs[0], 0), 2);
    EXPECT_EQ(SoundDevPar::GetChanNumber(devs[0], 1), 3);
    // B's enabled channel 1 takes the first free number.
    EXPECT_EQ(SoundDevPar::GetChanNumber(devs[1], 1), 1);
    ForgetStoredDamage(devs[0]);
}

TEST_F(Lists, BaseNumberIsFourLittleEndianBytes) {
    EXPECT_EQ(ReadBaseNumber(), 0);
    ASSERT_TRUE(WriteBaseNumber(0x01020304));
    TRegistry reg(KEY_READ);
    reg.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_TRUE(reg.OpenKeyReadOnly(kSoundChannelsKey));
    EXPECT_EQ(reg.GetDataType(kBaseNumber), REG_BINARY);
    BYTE b[4];
    ASSERT_EQ(reg.ReadBinaryData(kBaseNumber, b, 4), 4);
    EXPECT_EQ(b[0], 4);
    EXPECT_EQ(b[3], 1);
    EXPECT_EQ(ReadBaseNumber(), 0x01020304);
}

TEST_F(Lists, OneProcessWritesTheConfigurationAnotherReadsIt) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv(kWriterEnv, "1", 1);
        execl("/proc/self/exe", "config-writer", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadBaseNumber(), 40);
    LoadSoundDevList(&loaded);
    LoadSoundDevOutList(&loadedOuts);
    ASSERT_EQ(loaded.size(), 3u);
    EXPECT_EQ(SoundDevPar::GetFirstChannel(loaded[0]), 40);
    EXPECT_EQ(SoundDevPar::GetChanNumber(loaded[1], 1), 42);
    EXPECT_EQ(SoundDevPar::MakeDevCaption(loaded[1], 2), "2 (42) : Card B");
    ASSERT_EQ(loadedOuts.size(), 1u);
    EXPECT_STREQ(loadedOuts[0]->Product, "Speakers");
}

// A writing process killed at any moment leaves one whole save of each list, its "totalnumber"
// beside it.
TEST_F(Lists, AKilledWriterLeavesTheOldOrTheNewConfigurationWhole) {
    TwoSaves saves;
    ASSERT_TRUE(SaveSoundDevList(&saves.devs[0]) && SaveSoundDevOutList(&saves.outs[0]));
    std::mt19937 rng(24);
    std::uniform_int_distribution<int> delayUs(0, 5000);
    int seen[2] = {0, 0};
    for (int kill = 0; kill < 50; ++kill) {
        Writer writer(saves, false);
        ASSERT_TRUE(writer.writing());
        usleep(static_cast<useconds_t>(delayUs(rng)));
        writer.stop();
        ASSERT_TRUE(LoadSoundDevList(&loaded));
        ASSERT_TRUE(LoadSoundDevOutList(&loadedOuts));
        const int d = saves.whichDevices(loaded);
        ASSERT_NE(d, -1) << "kill " << kill << ": the device list is a mix of two saves";
        ASSERT_NE(saves.whichOutputs(loadedOuts), -1) << "kill " << kill;
        ASSERT_EQ(storedTotal(), CountNumberedChannels(&saves.devs[d])) << "kill " << kill;
        ++seen[d];
        FreeParList(&loaded);
        FreeParList(&loadedOuts);
    }
    EXPECT_EQ(seen[0] + seen[1], 50);
}

// A load beside a writer reads one snapshot: both lists and the numbers of one save.
TEST_F(Lists, ALoadBesideAWriterSeesOneWholeSave) {
    TwoSaves saves;
    ASSERT_TRUE(WriteBaseNumber(1));
    ASSERT_TRUE(SaveSoundConfig(&saves.devs[0], &saves.outs[0]));
    Writer writer(saves, true);
    ASSERT_TRUE(writer.writing());
    int seen[2] = {0, 0};
    for (int i = 0; i < 200; ++i) {
        StoredSoundConfig cfg;
        ASSERT_TRUE(LoadStoredSoundConfig(&cfg));
        const int d = saves.whichDevices(cfg.devices);
        const int o = saves.whichOutputs(cfg.outputs);
        const int total = CountNumberedChannels(&cfg.devices);
        const int base = cfg.baseNumber;
        const int stored = cfg.totalNumber;
        FreeParList(&cfg.devices);
        FreeParList(&cfg.outputs);
        ASSERT_NE(d, -1) << "load " << i;
        ASSERT_EQ(o, d) << "load " << i;
        ASSERT_EQ(stored, total) << "load " << i;
        ASSERT_EQ(base, 1);
        ++seen[d];
    }
    writer.stop();
    EXPECT_EQ(seen[0] + seen[1], 200);
}

namespace {
std::string g_lastError;
void keepError(const char* text) { g_lastError = text; }
}  // namespace

TEST(ErrorSink, TextsReachTheHandlerOnlyWhenOneIsSet) {
    g_lastError.clear();
    ShowErrorText("dropped");
    EXPECT_EQ(g_lastError, "");
    EXPECT_EQ(SetErrorTextHandler(keepError), nullptr);
    ShowErrorText(std::string("shown"));
    EXPECT_EQ(g_lastError, "shown");
    EXPECT_EQ(SetErrorTextHandler(nullptr), keepError);
    ShowErrorText("dropped again");
    EXPECT_EQ(g_lastError, "shown");
}
