// A device the library lacks when a host opens it (unplugged, not connected, offline, not there):
// the host counts its channels and never gets a block from them, so the library names the device
// on stderr once, however often the host opens it or the library polls, and once more when the
// device is there again. Every kind alike.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/refusal.h"
#include "engine/process_state.h"
#include "library_log_capture.h"
#include "qelsound/qelsound.h"
#include "sim/lineadapter.h"
#include "stored_config.h"
#include "wdm/machine.h"
#include "win/test_root.h"

namespace qel::sound {
namespace {

using test::Record;

constexpr const char* kMachine = "[machine]\nreal-cards = no\n\n";

// A switched-on device of the kind with its channels enabled and numbered 1, 2, ...
Record Device(int kind, const char* caption, int channels, DWORD rate, int bits, int formatTag) {
    SoundDevDefaults d;
    d.kind = kind;
    d.caption = caption;
    d.channels = channels;
    SoundDevPar* rec = MakeDefaultSoundDevPar(d);
    SoundDevPar::SetFullDuplex(rec, 1);
    SoundDevPar::SetRate(rec, rate);
    SoundDevPar::SetBits(rec, bits);
    SoundDevPar::SetFormatTag(rec, formatTag);
    if (kind == kKindIpCamera) SoundDevPar::SetCamCodec(rec, 21);
    for (int i = 0; i < channels; ++i) {
        SoundDevPar::SetChanEnabled(rec, i, 1);
        SoundDevPar::SetChanLive(rec, i, 1);
        SoundDevPar::SetChanNumber(rec, i, i + 1);
        if (kind == kKindTw6816) SoundDevPar::SetChanKaudcapNumber(rec, i, i);
    }
    const BYTE* bytes = SoundDevPar::Bytes(rec);
    Record r(bytes, bytes + SoundDevPar::GetRecordSize(rec));
    SoundDevPar::Free(rec);
    return r;
}

template <class Pred>
bool WaitFor(Pred pred, double seconds = 30) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

TEST(Presence, EveryKindNamesADeviceItLacksOnceAndSaysWhenItIsBack) {
    const std::string line = "[lineadapter]\nhwid = 5&d3m0&0&1\nlines = 2\n";
    const std::string camera = "[ipcamera]\nname = Gate\nchannels = 1\ncodec = 21\n";
    struct Case {
        const char* what;
        std::string absent;   // hardware.ini where the device is missing
        std::string present;  // where it is there
        Record device;
        int channels;      // what the host counts
        std::string who;   // how the lines begin
        std::string says;  // in the line that names it missing
    } cases[] = {
        {"sound card", "", "[soundcard]\nname = Simulated Sound Card 0\n",
         Device(kKindSoundCard, "Simulated Sound Card 0", 2, 16000, 16, 1), 2, "sound card \"Simulated Sound Card 0\"",
         "not opened: there is no wave-in device 0"},
        {"phone-line adapter unplugged", line + "plugged = no\n", line, Device(kKindPhoneLine, "VostrelLine-5&d3m0&0&1", 2, 8000, 16, 1), 2,
         "phone-line adapter \"VostrelLine-5&d3m0&0&1\"", "not there: adapter 5&d3m0&0&1 is not connected"},
        {"phone-line adapter not described", "", line, Device(kKindPhoneLine, "VostrelLine-5&d3m0&0&1", 2, 8000, 16, 1), 2,
         "phone-line adapter \"VostrelLine-5&d3m0&0&1\"", "not there: adapter 5&d3m0&0&1 is not connected"},
        {"voice recorder", "", "[voicerecorder]\ndevice = 0\nid = DR-0001\n",
         Device(kKindVoiceRecorder, "Dalmentrix-DR-0001", 12, 8000, 16, 17), 12, "voice recorder \"Dalmentrix-DR-0001\"",
         "not opened: recorder DR-0001 is not connected"},
        {"Bt878 board", "", "[bt878]\nindex = 0\n", Device(kKindBt878, "Bt878 - Device0", 1, 8000, 8, 1), 1,
         "Bt878 board \"Bt878 - Device0\"", "not opened: there is no \\\\.\\Bt878AudioDevice0"},
        {"TW6816 card", "", "[tw6816]\nkey = 1\n", Device(kKindTw6816, "TW6816", 1, 16000, 16, 1), 1,
         "TW6816 card \"TW6816\"", "not captured: there is no \\\\.\\KaudcapDevice0"},
        {"IP camera not there", "", camera, Device(kKindIpCamera, "IP 1 - Gate", 1, 8000, 16, 1), 1,
         "IP camera \"IP 1 - Gate\"", "not there: the camera library knows no camera 0"},
        {"IP camera offline", camera + "online = no\n", camera, Device(kKindIpCamera, "IP 1 - Gate", 1, 8000, 16, 1), 1,
         "IP camera \"IP 1 - Gate\"", "has answered no data call for 3 s: it is offline or not there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ForgetMissingForTest();
        qel::test::TempMachineRoot root;
        for (auto& f : Bt878RouteDone) f = 0;
        test::StoreConfig({c.device}, {});
        test::LibraryLogCapture log;
        auto about = [&] { return log.with(c.who + " ("); };
        auto describe = [&](const std::string& text) {
            std::ofstream(root.path() / "hardware.ini") << kMachine << text;
            wdm::syncHardware();
        };
        // Missing: opened twice (a host that reopens), each time polled a while.
        describe(c.absent);
        for (int cycle = 0; cycle < 2; ++cycle) {
            const int* count = _QelSound_Open();
            EXPECT_TRUE(count && *count == c.channels) << "the host counts its channels";
            if (cycle == 0) {
                EXPECT_TRUE(WaitFor([&] { return !about().empty(); })) << "never said";
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // a repeat would come in this time
            }
            _QelSound_Close();
        }
        auto lines = about();
        EXPECT_EQ(lines.size(), 1u) << "said once:\n" << Joined(log.lines());
        if (!lines.empty()) {
            EXPECT_NE(lines[0].find(c.says), std::string::npos) << lines[0];
            EXPECT_EQ(lines[0].find(": back: "), std::string::npos) << lines[0];
        }
        // There again: said once, at the open that finds it, and not again.
        describe(c.present);
        for (int cycle = 0; cycle < 2; ++cycle) {
            EXPECT_TRUE(_QelSound_Open());
            if (cycle == 0) EXPECT_TRUE(WaitFor([&] { return about().size() >= 2; })) << "its return never said";
            else std::this_thread::sleep_for(std::chrono::milliseconds(500));
            _QelSound_Close();
        }
        lines = about();
        EXPECT_EQ(lines.size(), 2u) << Joined(log.lines());
        if (lines.size() == 2) {
            EXPECT_NE(lines[1].find(": back: "), std::string::npos) << lines[1];
        }
        // The simulated devices leave with their description (and their wake-ups with them).
        describe("");
        qel::sim::syncDescribedLineAdapters();
    }
    // The simulated kernel's thread, started by the TW6816 card, ends (it would wait on the
    // clock of a later test); free running stays the mode, and starts again with a device.
    wdm::setRunMode(wdm::RunMode::Stepped);
    wdm::setRunMode(wdm::RunMode::FreeRunning);
    ForgetMissingForTest();
}

// A camera that goes offline while the host captures, and comes back: each said once, as it
// happens, and the host's polls in between add nothing.
TEST(Presence, ACameraThatGoesOfflineAndComesBackIsSaidOnceEachWay) {
    ForgetMissingForTest();
    qel::test::TempMachineRoot root;
    test::StoreConfig({Device(kKindIpCamera, "IP 1 - Gate", 1, 8000, 16, 1)}, {});
    const std::string camera = std::string(kMachine) + "[ipcamera]\nname = Gate\nchannels = 1\ncodec = 21\n";
    std::ofstream(root.path() / "hardware.ini") << camera;
    test::LibraryLogCapture log;
    auto about = [&] { return log.with("IP camera \"IP 1 - Gate\" ("); };
    ASSERT_TRUE(_QelSound_Open());
    std::vector<std::uint8_t> buffer(1 << 20);
    auto blocks = [&] {
        double start = 0;
        unsigned seconds = 0, size = 0;
        int n = 0;
        while (_QelSound_GetData(1, &start, &seconds, buffer.data(), &size)) ++n;
        return n;
    };
    EXPECT_TRUE(WaitFor([&] { return blocks() > 0; })) << "the camera sends";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(about().empty()) << Joined(log.lines());
    // Offline: the description says so (the library looks at it again within a second).
    std::ofstream(root.path() / "hardware.ini") << camera << "online = no\n";
    EXPECT_TRUE(WaitFor([&] {
        blocks();
        return !about().empty();
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    blocks();
    auto lines = about();
    ASSERT_EQ(lines.size(), 1u) << Joined(log.lines());
    EXPECT_NE(lines[0].find("it is offline or not there"), std::string::npos) << lines[0];
    std::ofstream(root.path() / "hardware.ini") << camera;
    EXPECT_TRUE(WaitFor([&] { return about().size() >= 2; }));
    EXPECT_TRUE(WaitFor([&] { return blocks() > 0; })) << "it sends again";
    lines = about();
    ASSERT_EQ(lines.size(), 2u) << Joined(log.lines());
    EXPECT_NE(lines[1].find(": back: camera 0 answers"), std::string::npos) << lines[1];
    _QelSound_Close();
    ForgetMissingForTest();
}

}  // namespace
}  // namespace qel::sound
