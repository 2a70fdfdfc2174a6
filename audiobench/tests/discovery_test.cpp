// Device discovery on simulated machines, and the configuration change dialog driven as an
// operator drives it (offscreen: a hook clicks its buttons), with the registry read back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "config/sound_lists.h"
#include "discovery.h"
#include "discovery_texts.h"
#include "texts.h"
#include "vcl/vcl.h"
#include "win/registry.h"
#include "win/test_registry_lock.h"
#include "win/test_root.h"
#include "win/test_store_file.h"

namespace {

namespace fs = std::filesystem;

class Discovery : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        vcl::EnsureApplication();
    }
    void TearDown() override { SearchSoundDev::DialogShownHook = nullptr; }
    void Machine(const std::string& text) {
        std::ofstream(root.path() / "hardware.ini") << "[machine]\nreal-cards = no\n" << text;
    }
    // Every value of a key: name -> bytes (strings as their text).
    static std::map<std::string, std::string> Dump(const char* key) {
        std::map<std::string, std::string> out;
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        if (!reg.OpenKeyReadOnly(key)) return out;
        const std::string names = reg.ReadString(kListSoundDev) + "," + reg.ReadString(kListSoundDevOut);
        out[kListSoundDev] = reg.ReadString(kListSoundDev);
        out[kListSoundDevOut] = reg.ReadString(kListSoundDevOut);
        std::size_t from = 0;
        while (from < names.size()) {
            std::size_t comma = names.find(',', from);
            if (comma == std::string::npos) comma = names.size();
            const std::string n = names.substr(from, comma - from);
            if (!n.empty() && reg.GetDataSize(n) > 0) {
                std::string v(static_cast<std::size_t>(reg.GetDataSize(n)), '\0');
                reg.ReadBinaryData(n, v.data(), static_cast<int>(v.size()));
                out[n] = v;
            }
            from = comma + 1;
        }
        return out;
    }
    // Runs discovery once; a set answer is clicked in the dialog (a test that expects no
    // dialog fails when one shows), after onDialog ran.
    int Run(int answer, const std::string& png = {}, std::function<void()> onDialog = {}) {
        dialogShown = false;
        SearchSoundDev::DialogShownHook = [&, answer, png, onDialog](TForm* f) {
            dialogShown = true;
            if (onDialog) onDialog();
            if (!png.empty()) {
                EXPECT_TRUE(f->SaveToPng(png));
            }
            const char* caption = answer == kChoiceKeep      ? ab::text::kKeepSettings
                                  : answer == kChoiceDefaults ? ab::text::kAllDefaults
                                                              : ab::text::kLeave;
            for (int i = 0; i < f->ControlCount(); ++i)
                if (f->Controls(i)->Caption() == caption) {
                    f->Controls(i)->Click();
                }
            if (answer == 0) f->Close();  // the close box
        };
        SearchSoundDev s;
        return s.Search();
    }
    qel::test::TempMachineRoot root;
    bool dialogShown = false;
};

const char* kCards =
    "[soundcard]\nname = Half Card (WDM\nduplex = half\nmixer.capture = microphone, line\n"
    "[soundcard]\nname = Full Card (Rev 2) x\nmixer.capture = line\n"
    "[soundcard]\nname = Wide Card\nchannels = 65535\nmixer.capture = microphone\n"
    "[soundcard]\nname = Silent Card\nchannels = 0\n"
    "[soundcard]\nname = Slow Card\nrates = 11025\n"
    "[voicerecorder]\ndevice = 0\nid = DR-0001\n"
    "[voicerecorder]\ndevice = 1\nid = DR-0002\n";

TEST_F(Discovery, FindsEveryKindWithTheDefaultRecords) {
    Machine(kCards);
    SearchSoundDev s;
    int n = s.FindSoundCards(1);
    n = s.FindRecorders(n);
    ASSERT_EQ(NewDevList.size(), 5u);
    EXPECT_EQ(n, 6);
    struct Want {
        int kind;
        const char* name;
        const char* caption;
        int hwIndex, channels;
        bool enabled, duplex;
        DWORD use;  // the line choice of a card (1 microphone, 2 line)
    } want[] = {
        {kKindSoundCard, "SoundBlaster0", "Half Card ", 0, 2, false, false, 1},
        {kKindSoundCard, "SoundBlaster1", "Full Card (Rev 2)", 1, 2, true, true, 2},
        {kKindSoundCard, "SoundBlaster2", "Wide Card", 2, 2, true, true, 1},
        {kKindVoiceRecorder, "Dalmentrix0", "Dalmentrix-DR-0001", 0, 12, true, false, 0},
        {kKindVoiceRecorder, "Dalmentrix1", "Dalmentrix-DR-0002", 1, 12, true, false, 0},
    };
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(want[i].caption);
        const SoundDevPar* r = NewDevList[i];
        EXPECT_EQ(SoundDevPar::GetKind(r), want[i].kind);
        EXPECT_STREQ(SoundDevPar::GetName(r), want[i].name);
        EXPECT_STREQ(SoundDevPar::GetCaption(r), want[i].caption);
        EXPECT_EQ(SoundDevPar::GetHwIndex(r), want[i].hwIndex);
        EXPECT_EQ(SoundDevPar::GetDevNumber(r), static_cast<int>(i) + 1);
        EXPECT_EQ(SoundDevPar::GetChannelCount(r), want[i].channels);
        EXPECT_EQ(SoundDevPar::IsEnabled(r), want[i].enabled);
        for (int c = 0; c < want[i].channels; ++c) {
            EXPECT_EQ(SoundDevPar::GetChanIndex(r, c), c);
            EXPECT_FALSE(SoundDevPar::IsChanEnabled(r, c));
            EXPECT_EQ(SoundDevPar::GetChanNumber(r, c), 0);
        }
        if (want[i].kind != kKindSoundCard) continue;
        EXPECT_LE(SoundDevPar::GetChannelCount(r), SoundDevPar::GetMaxChannels(r));
        EXPECT_EQ(SoundDevPar::IsFullDuplex(r), want[i].duplex);
        EXPECT_EQ(SoundDevPar::GetUseFlags(r) & 3u, want[i].use);
        EXPECT_EQ(SoundDevPar::GetRate(r), 16000u);
        EXPECT_EQ(SoundDevPar::GetBits(r), 16);
        EXPECT_EQ(SoundDevPar::GetRateCount(r), 2);
    }
    // Cards with only a line input choose it; with a microphone, the microphone.
    EXPECT_TRUE(SoundDevPar::TestCapFlags(NewDevList[0], 32) && SoundDevPar::TestCapFlags(NewDevList[0], 64));
    EXPECT_EQ(NewDevNames, "SoundBlaster0,SoundBlaster1,SoundBlaster2,Dalmentrix0,Dalmentrix1");
    // Every card with a wave-out side is a playback card; the first is the selected one.
    ASSERT_EQ(NewOutList.size(), 5u);
    EXPECT_STREQ(NewOutList[0]->Name, "OutputDevice0");
    EXPECT_STREQ(NewOutList[0]->Product, "Half Card (WDM");
    EXPECT_EQ(NewOutList[0]->UseFlags, 1u);
    EXPECT_EQ(NewOutList[1]->UseFlags, 0u);
    EXPECT_EQ(NewOutList[0]->Volume, 70);
}

// Adapters of four and eight lines: the count is what the lines' events show.
TEST_F(Discovery, PhoneAdaptersAreCountedByTheLinesThatReport) {
    Machine("[lineadapter]\nhwid = 5&aa&0&1\nlines = 4\n"
            "[lineadapter]\nhwid = 5&cc&0&3\nlines = 8\n");
    SearchSoundDev::PhoneProbeMs = 5000;
    SearchSoundDev s;
    EXPECT_EQ(s.FindPhoneAdapters(4), 6);
    SearchSoundDev::PhoneProbeMs = 20000;
    ASSERT_EQ(NewDevList.size(), 2u);
    const struct {
        const char* name;
        const char* caption;
        int hwIndex, channels;
    } want[] = {{"VostrelLine0", "VostrelLine-5&aa&0&1", 0, 4}, {"VostrelLine1", "VostrelLine-5&cc&0&3", 1, 8}};
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const SoundDevPar* r = NewDevList[i];
        EXPECT_EQ(SoundDevPar::GetKind(r), kKindPhoneLine);
        EXPECT_STREQ(SoundDevPar::GetName(r), want[i].name);
        EXPECT_STREQ(SoundDevPar::GetCaption(r), want[i].caption);
        EXPECT_EQ(SoundDevPar::GetHwIndex(r), want[i].hwIndex);
        EXPECT_EQ(SoundDevPar::GetDevNumber(r), 4 + static_cast<int>(i));
        EXPECT_EQ(SoundDevPar::GetChannelCount(r), want[i].channels);
        EXPECT_EQ(SoundDevPar::GetMaxChannels(r), 8);
        EXPECT_TRUE(SoundDevPar::IsEnabled(r));
    }
}

// TW6816 cards through the audio capture driver: board n is known by device 4 × n, its inputs
// keep the driver devices of the board.
TEST_F(Discovery, Tw6816BoardsThroughTheAudioDriver) {
    Machine("[tw6816]\nkey = 3\n[tw6816]\nkey = 5\n");
    SearchSoundDev s;
    EXPECT_EQ(s.FindTw6816Boards(2), 4);
    ASSERT_EQ(NewDevList.size(), 2u);
    for (int n = 0; n < 2; ++n) {
        const SoundDevPar* r = NewDevList[static_cast<std::size_t>(n)];
        EXPECT_EQ(SoundDevPar::GetKind(r), kKindTw6816);
        EXPECT_STREQ(SoundDevPar::GetName(r), ("TW6816" + std::to_string(n)).c_str());
        EXPECT_STREQ(SoundDevPar::GetCaption(r), "TW6816");
        EXPECT_EQ(SoundDevPar::GetHwIndex(r), n);
        EXPECT_EQ(SoundDevPar::GetDevNumber(r), 2 + n);
        EXPECT_EQ(SoundDevPar::GetChannelCount(r), 4);
        for (int c = 0; c < 4; ++c) {
            const int device = SoundDevPar::GetChanKaudcapNumber(r, c);
            EXPECT_GE(device, 4 * n);
            EXPECT_LT(device, 4 * n + 4);
        }
    }
}

// Plain and Express Bt878 boards (an Express board answers through its video chip's route), and
// cameras of several formats; a camera without sound is left out.
TEST_F(Discovery, Bt878BoardsAndCameras) {
    Machine("[bt878]\nindex = 0\n[bt878]\nindex = 3\nexpress = yes\n"
            "[ipcamera]\nname = Gate\nchannels = 9\ncodec = 1\nrate = 16000\nbits = 16\ngain = yes\n"
            "[ipcamera]\nname = Mute\nsound = no\n"
            "[ipcamera]\nname = Law\nchannels = 1\ncodec = 21\n"
            "[ipcamera]\nname = Adpcm\nchannels = 2\ncodec = 51\n");
    SearchSoundDev s;
    int n = s.FindBt878Boards(1);
    EXPECT_EQ(s.FindIpCameras(n), 6);
    ASSERT_EQ(NewDevList.size(), 5u);
    const struct {
        int kind;
        const char* name;
        const char* caption;
        int hwIndex, channels, bits;
        DWORD rate;
        bool express, gain;
    } want[] = {
        {kKindBt878, "Bt8780", "Bt878 - Device0", 0, 1, 8, 8000, false, false},
        {kKindBt878, "Bt8783", "Bt878 (Express) - Device3", 3, 1, 16, 8000, true, false},
        {kKindIpCamera, "IPCamera0", "IP 1 - Gate", 0, 4, 16, 16000, false, true},
        {kKindIpCamera, "IPCamera2", "IP 3 - Law", 2, 1, 16, 8000, false, false},
        {kKindIpCamera, "IPCamera3", "IP 4 - Adpcm", 3, 2, 8, 8000, false, false},
    };
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(want[i].caption);
        const SoundDevPar* r = NewDevList[i];
        EXPECT_EQ(SoundDevPar::GetKind(r), want[i].kind);
        EXPECT_STREQ(SoundDevPar::GetName(r), want[i].name);
        EXPECT_STREQ(SoundDevPar::GetCaption(r), want[i].caption);
        EXPECT_EQ(SoundDevPar::GetHwIndex(r), want[i].hwIndex);
        EXPECT_EQ(SoundDevPar::GetDevNumber(r), static_cast<int>(i) + 1);
        EXPECT_EQ(SoundDevPar::GetChannelCount(r), want[i].channels);
        EXPECT_LE(SoundDevPar::GetChannelCount(r), SoundDevPar::GetMaxChannels(r));
        EXPECT_EQ(SoundDevPar::GetBits(r), want[i].bits);
        EXPECT_EQ(SoundDevPar::GetRate(r), want[i].rate);
        EXPECT_EQ(SoundDevPar::TestUseFlags(r, 64), want[i].express);
        if (want[i].kind == kKindIpCamera) {
            EXPECT_EQ(SoundDevPar::TestCapFlags(r, 32), want[i].gain);
            // The first entry's values: its codec, sample rate, bit depth and bit rate.
            const CamFormatEntry& f = SoundDevPar::GetCamSoundPar(r)->Formats[0];
            EXPECT_EQ(SoundDevPar::GetCamCodec(r), f.Codec);
            EXPECT_EQ(SoundDevPar::GetCamRate(r), f.Rates[0]);
            EXPECT_EQ(SoundDevPar::GetCamBits(r), f.Bits[0]);
            ASSERT_GE(f.BitRateCount, 1u);
            EXPECT_NE(f.BitRates[0], 0u);
            EXPECT_EQ(SoundDevPar::GetCamExtra(r), f.BitRates[0]);
        }
    }
}

TEST_F(Discovery, ProductNamesAreCutAtTheirLastParenthesis) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"Card (WDM", "Card "}, {"Card (A) tail", "Card (A)"}, {"Card", "Card"}, {"(x) (y", "(x) "}, {"", ""}};
    for (auto& c : cases) EXPECT_EQ(SearchSoundDev::TrimProductName(c.in), c.out) << c.in;
}

TEST_F(Discovery, NoSourceEndsTheProgramWithItsMessage) {
    Machine("");
    vcl::script::Reset();
    EXPECT_EQ(Run(kChoiceKeep), 0);
    EXPECT_FALSE(dialogShown);
    ASSERT_EQ(vcl::script::Shown().size(), 1u);
    EXPECT_EQ(vcl::script::Shown()[0].text, ab::text::kNoDevices);
}

// The three answers on a machine whose stored configuration lost a card and gained another.
TEST_F(Discovery, ChangeDialogAnswers) {
    const fs::path png = DISCOVERY_PNG;
    for (int answer : {kChoiceKeep, kChoiceDefaults, kChoiceLeave, 0}) {
        SCOPED_TRACE(answer);
        {
            TRegistry reg;
            reg.RootKey = HKEY_LOCAL_MACHINE;
            reg.DeleteKey(kSoundKey);
            reg.DeleteKey(kSoundSaveKey);
        }
        // First start: the configuration as found is stored.
        Machine("[soundcard]\nname = Alpha\n[soundcard]\nname = Beta\n");
        EXPECT_EQ(Run(kChoiceDefaults), 1);
        EXPECT_TRUE(dialogShown);
        // The operator's settings on Beta: its first channel enabled, volume of its output 33.
        {
            SoundDevList devs;
            SoundDevOutList outs;
            ASSERT_TRUE(LoadSoundDevList(&devs));
            ASSERT_TRUE(LoadSoundDevOutList(&outs));
            ASSERT_EQ(devs.size(), 2u);
            SoundDevPar::SetChanEnabled(devs[1], 0, 1);
            SoundDevPar::SetChanNumber(devs[1], 0, 40000);
            outs[1]->Volume = 33;
            ASSERT_TRUE(SaveSoundDevList(&devs));
            ASSERT_TRUE(SaveSoundDevOutList(&outs));
            FreeParList(&devs);
            FreeParList(&outs);
        }
        // Nothing changed: no dialog, nothing written.
        const auto stored = Dump(kSoundKey);
        const auto savedBefore = Dump(kSoundSaveKey);
        EXPECT_EQ(Run(kChoiceLeave), 1);
        EXPECT_FALSE(dialogShown);
        EXPECT_EQ(Dump(kSoundKey), stored);
        EXPECT_EQ(Dump(kSoundSaveKey), savedBefore);

        // Alpha leaves and Gamma takes its wave-in identifier; Beta stays where it was.
        Machine("[soundcard]\nname = Gamma\n[soundcard]\nname = Beta\n");
        const bool keepPng = answer == kChoiceKeep;
        EXPECT_EQ(Run(answer, keepPng ? png.string() : std::string()), answer == kChoiceLeave || answer == 0 ? 0 : 1);
        EXPECT_TRUE(dialogShown);
        if (keepPng) {
            EXPECT_GT(fs::file_size(png), 1000u);
        }
        // The saved copy is exactly what was stored.
        EXPECT_EQ(Dump(kSoundSaveKey), stored);
        const auto now = Dump(kSoundKey);
        if (answer == kChoiceLeave || answer == 0) {
            EXPECT_EQ(now, stored);
            continue;
        }
        SoundDevList devs;
        ASSERT_TRUE(LoadSoundDevList(&devs));
        ASSERT_EQ(devs.size(), 2u);
        EXPECT_STREQ(SoundDevPar::GetCaption(devs[0]), "Gamma");
        EXPECT_STREQ(SoundDevPar::GetCaption(devs[1]), "Beta");
        EXPECT_EQ(SoundDevPar::GetDevNumber(devs[1]), 2);
        for (const SoundDevPar* d : devs) EXPECT_EQ(SoundDevPar::GetUseFlags(d) & (kMarkNew | kMarkGone), 0u);
        SoundDevOutList outs;
        ASSERT_TRUE(LoadSoundDevOutList(&outs));
        ASSERT_EQ(outs.size(), 2u);
        if (answer == kChoiceKeep) {
            // Beta's settings carried over and numbered again from the first global number.
            EXPECT_TRUE(SoundDevPar::IsChanEnabled(devs[1], 0));
            EXPECT_EQ(SoundDevPar::GetChanNumber(devs[1], 0), 1);
            EXPECT_EQ(outs[1]->Volume, 33);
            // The count of numbered channels is where the centre reads it.
            StoredSoundConfig cfg;
            ASSERT_TRUE(LoadStoredSoundConfig(&cfg));
            EXPECT_EQ(cfg.totalNumber, 1);
            FreeParList(&cfg.devices);
            FreeParList(&cfg.outputs);
        } else {
            EXPECT_FALSE(SoundDevPar::IsChanEnabled(devs[1], 0));
            EXPECT_EQ(outs[1]->Volume, 70);
        }
        FreeParList(&devs);
        FreeParList(&outs);
    }
}

// A stored record of a kind this program does not know, or of another kind than the device now
// found under the same name and caption, is no twin: the found device's defaults are stored, every
// named device has its record, and the saved copy keeps every record as it was stored (a known
// kind's record of another size with its own bytes, not brought to its kind's size).
TEST_F(Discovery, StoredRecordOfAnotherKindIsNoTwin) {
    for (int storedKind : {9, int(kKindIpCamera)}) {
        SCOPED_TRACE(storedKind);
        {
            TRegistry reg;
            reg.RootKey = HKEY_LOCAL_MACHINE;
            reg.DeleteKey(kSoundKey);
            reg.DeleteKey(kSoundSaveKey);
        }
        Machine("[soundcard]\nname = Alpha\n[soundcard]\nname = Beta\n");
        ASSERT_EQ(Run(kChoiceDefaults), 1);
        // Beta's stored record turns into another kind, with its settings changed so that a
        // carried-over record would show.
        std::string beta;
        {
            TRegistry reg;
            reg.RootKey = HKEY_LOCAL_MACHINE;
            ASSERT_TRUE(reg.OpenKey(kSoundKey, false));
            beta.resize(static_cast<std::size_t>(reg.GetDataSize("SoundBlaster1")));
            ASSERT_GT(beta.size(), 128u);
            reg.ReadBinaryData("SoundBlaster1", beta.data(), static_cast<int>(beta.size()));
            beta[0] = static_cast<char>(storedKind);
            beta[1] = 0;
            beta[110] = 7;  // device number
            reg.WriteBinaryData("SoundBlaster1", beta.data(), static_cast<int>(beta.size()));
            reg.CloseKey();
        }
        const auto stored = Dump(kSoundKey);
        testing::internal::CaptureStderr();
        const fs::path png = fs::path(DISCOVERY_PNG).replace_filename("change_dialog_kind" + std::to_string(storedKind) + ".png");
        EXPECT_EQ(Run(kChoiceKeep, png.string()), 1);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(dialogShown);
        EXPECT_NE(log.find("SoundBlaster1"), std::string::npos) << log;
        EXPECT_NE(log.find(storedKind == 9 ? "of unknown kind 9" : "damaged (900 bytes stored, 948 expected)"),
                  std::string::npos)
            << log;
        const auto saved = Dump(kSoundSaveKey);
        EXPECT_EQ(saved.at("SoundBlaster1").size(), beta.size());
        EXPECT_TRUE(saved == stored);
        const auto now = Dump(kSoundKey);
        EXPECT_EQ(now.count("SoundBlaster0"), 1u);
        EXPECT_EQ(now.count("SoundBlaster1"), 1u);
        SoundDevList devs;
        ASSERT_TRUE(LoadSoundDevList(&devs));
        ASSERT_EQ(devs.size(), 2u);
        EXPECT_EQ(SoundDevPar::GetKind(devs[1]), kKindSoundCard);
        EXPECT_STREQ(SoundDevPar::GetCaption(devs[1]), "Beta");
        EXPECT_EQ(SoundDevPar::GetDevNumber(devs[1]), 2);
        EXPECT_EQ(SoundDevPar::GetRate(devs[1]), 16000u);
        FreeParList(&devs);
    }
}

// A damaged stored record (here cut to 200 of its 900 bytes) on a machine that still has the
// device: reported in the change dialog; when the operator leaves, nothing of the configuration is
// written, and the saved copy holds the record's own bytes.
TEST_F(Discovery, DamagedRecordStaysAsStoredWhenTheOperatorLeaves) {
    Machine("[soundcard]\nname = Alpha\n[soundcard]\nname = Beta\n");
    ASSERT_EQ(Run(kChoiceDefaults), 1);
    {
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        ASSERT_TRUE(reg.OpenKey(kSoundKey, false));
        std::string beta(900, '\0');
        ASSERT_EQ(reg.ReadBinaryData("SoundBlaster1", beta.data(), 900), 900);
        reg.WriteBinaryData("SoundBlaster1", beta.data(), 200);
    }
    const auto stored = Dump(kSoundKey);
    EXPECT_EQ(Run(kChoiceLeave), 0);
    EXPECT_TRUE(dialogShown);
    EXPECT_TRUE(Dump(kSoundKey) == stored);
    EXPECT_TRUE(Dump(kSoundSaveKey) == stored);
}

// Another process that keeps the store from being read while discovery reads it (a writer
// committing to a store restored from a backup) and lets it go before anything is written:
// discovery must not take the lists it could not read for the stored configuration, ask the
// operator about a change that is none, and write the devices it found with their default
// settings over the operator's.
TEST_F(Discovery, AStoreThatCannotBeReadIsNamedAndNothingIsAskedOrWritten) {
    Machine("[soundcard]\nname = Alpha\n[soundcard]\nname = Beta\n");
    ASSERT_EQ(Run(kChoiceDefaults), 1);
    {
        SoundDevList devs;
        ASSERT_TRUE(LoadSoundDevList(&devs));
        ASSERT_EQ(devs.size(), 2u);
        SoundDevPar::SetChanEnabled(devs[1], 0, 1);
        SoundDevPar::SetChanNumber(devs[1], 0, 40000);
        ASSERT_TRUE(SaveSoundDevList(&devs));
        FreeParList(&devs);
    }
    ASSERT_TRUE(WriteBaseNumber(7));
    const auto stored = Dump(kSoundKey);
    const auto saved = Dump(kSoundSaveKey);
    // The store restored as a backup is (in rollback-journal mode, where a committing writer
    // locks readers out), reached by another spelling of the root so that this process opens it
    // afresh instead of going on with the file it has open.
    const fs::path db = root.path() / qel::kRegistryFileName;
    ASSERT_TRUE(qel::test::RestoreAsRollbackStore(db));
    const std::string sameRoot = (root.path() / ".").string();
    setenv("QEL_MACHINE_ROOT", sameRoot.c_str(), 1);
    {
        qel::test::ForeignStoreLock holder(db, qel::test::StoreLock::Pending);
        ASSERT_TRUE(holder.held());
        vcl::script::Reset();
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(Run(kChoiceKeep, {}, [&] { holder.release(); }), 0);
        // Nothing is written, so nothing waits for the other process to let the store go.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 10.0);
        EXPECT_FALSE(dialogShown) << "the operator was asked about lists that were not read";
        ASSERT_EQ(vcl::script::Shown().size(), 1u);
        const std::string text = vcl::script::Shown()[0].text;
        EXPECT_EQ(text.rfind(ab::text::kStoreBusy, 0), 0u) << text;
        EXPECT_NE(text.find(qel::kRegistryFileName), std::string::npos) << text;
    }
    EXPECT_TRUE(Dump(kSoundKey) == stored);
    EXPECT_TRUE(Dump(kSoundSaveKey) == saved);
    EXPECT_EQ(ReadBaseNumber(), 7);
    setenv("QEL_MACHINE_ROOT", root.path().c_str(), 1);
}

// The save of a changed configuration while another program holds the store's write lock: it
// waits for the lock once (as long as a GUI thread's save may), not once for each of its steps,
// says that it was not saved and who holds the store, and leaves the stored configuration and its
// saved copy as they were.
TEST_F(Discovery, ASaveUnderAnotherProgramsLockWaitsOnceAndChangesNothing) {
    Machine("[soundcard]\nname = Alpha\n[soundcard]\nname = Beta\n");
    ASSERT_EQ(Run(kChoiceDefaults), 1);
    const auto stored = Dump(kSoundKey);
    const auto saved = Dump(kSoundSaveKey);
    Machine("[soundcard]\nname = Alpha\n[soundcard]\nname = Gamma\n[soundcard]\nname = Beta\n");
    qel::test::RegistryWriteLock lock;
    ASSERT_TRUE(lock.held());
    vcl::script::Reset();
    std::chrono::steady_clock::time_point answered;
    Run(kChoiceKeep, {}, [&] { answered = std::chrono::steady_clock::now(); });
    ASSERT_TRUE(dialogShown);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - answered).count();
    RecordProperty("seconds_save_under_lock", std::to_string(took));
    // One wait is 2 s; the fault was one for each of its four steps, 8 s and more.
    EXPECT_LT(took, 6.0) << "the save waited for the lock more than once";
    ASSERT_EQ(vcl::script::Shown().size(), 1u);
    const std::string text = vcl::script::Shown()[0].text;
    EXPECT_EQ(text.rfind(ab::text::kNotSaved, 0), 0u) << text;
    EXPECT_NE(text.find("process " + std::to_string(lock.pid())), std::string::npos) << text;
    lock.release();
    EXPECT_TRUE(Dump(kSoundKey) == stored);
    EXPECT_TRUE(Dump(kSoundSaveKey) == saved);
}

// Another program reading the configuration while discovery replaces it finds the old one or the
// new one whole, never an empty or half-written list.
TEST_F(Discovery, ReplacingTheConfigurationIsOneStep) {
    const char* machines[] = {"[soundcard]\nname = Alpha\n[soundcard]\nname = Beta\n",
                              "[soundcard]\nname = Gamma\n[soundcard]\nname = Beta\n[soundcard]\nname = Delta\n"};
    Machine(machines[0]);
    ASSERT_EQ(Run(kChoiceDefaults), 1);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0}, torn{0};
    std::thread reader([&] {
        while (!done) {
            StoredSoundConfig cfg;
            if (LoadStoredSoundConfig(&cfg)) {
                ++reads;
                if (cfg.devices.empty() || cfg.devices.size() != cfg.outputs.size()) ++torn;
            }
            FreeParList(&cfg.devices);
            FreeParList(&cfg.outputs);
        }
    });
    for (int i = 1; i <= 6; ++i) {
        Machine(machines[i % 2]);
        EXPECT_EQ(Run(kChoiceDefaults), 1);
        EXPECT_TRUE(dialogShown);
    }
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
