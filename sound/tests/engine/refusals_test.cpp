// A device the library refuses, seen from a host that sets no error handler (as every centre
// does): the host counts its channels at _QelSound_Open and never gets a block from them, so the
// library says on stderr which device or channel it refused and why, once however often the host
// opens the library.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/error_sink.h"
#include "engine/process_state.h"
#include "qelsound/qelsound.h"
#include "stored_config.h"
#include "win/test_root.h"
#include "win/test_tools.h"

namespace qel::sound {
namespace {

using test::Record;

constexpr const char* kMachine = "[machine]\nreal-cards = no\n\n";

// A device of the kind with its enabled channels numbered 1, 2, ... at the rate, bits and target
// format given.
Record Device(int kind, const char* caption, int channels, DWORD rate, int bits, int formatTag,
              bool fullDuplex = true) {
    SoundDevDefaults d;
    d.kind = kind;
    d.caption = caption;
    SoundDevPar* rec = MakeDefaultSoundDevPar(d);
    SoundDevPar::SetFullDuplex(rec, fullDuplex ? 1 : 0);
    SoundDevPar::SetRate(rec, rate);
    SoundDevPar::SetBits(rec, bits);
    SoundDevPar::SetFormatTag(rec, formatTag);
    for (int i = 0; i < channels; ++i) {
        SoundDevPar::SetChanEnabled(rec, i, 1);
        SoundDevPar::SetChanNumber(rec, i, i + 1);
    }
    const BYTE* bytes = SoundDevPar::Bytes(rec);
    Record r(bytes, bytes + SoundDevPar::GetRecordSize(rec));
    SoundDevPar::Free(rec);
    return r;
}

// A sound card with two channels, 16 bits; a Bt878 board with one, at 8000 Hz.
Record Card(DWORD rate, int formatTag) {
    return Device(kKindSoundCard, "Simulated Sound Card 0", 2, rate, 16, formatTag);
}
Record Board(int bits, int formatTag) { return Device(kKindBt878, "Bt878 - Device0", 1, 8000, bits, formatTag); }

std::vector<std::string> LinesWith(const std::string& text, const std::string& what) {
    std::vector<std::string> out;
    for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
        end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        if (line.find(what) != std::string::npos) out.push_back(line);
    }
    return out;
}

// Opens and closes the library twice (a host that reopens it) on a machine of one device; gives
// what it wrote on stderr.
std::string OpenTwice(const std::string& hardware, const Record& device, int channels,
                      const std::vector<Record>& outputs = {}) {
    qel::test::TempMachineRoot root;
    for (auto& f : Bt878RouteDone) f = 0;
    std::ofstream(root.path() / "hardware.ini") << kMachine << hardware;
    test::StoreConfig({device}, outputs);
    testing::internal::CaptureStderr();
    for (int cycle = 0; cycle < 2; ++cycle) {
        const int* count = _QelSound_Open();
        EXPECT_TRUE(count && *count == channels) << "the host counts the channels";
        _QelSound_Close();
    }
    return testing::internal::GetCapturedStderr();
}

TEST(Refusals, EveryRefusedDeviceIsNamedOnStderrOnceWithItsReason) {
    const std::string card = "sound card \"Simulated Sound Card 0\" (device 1, channels 1, 2): ";
    const std::string board = "Bt878 board \"Bt878 - Device0\" (device 1, channel 1): ";
    const std::string cardRates =
        "[soundcard]\nname = Simulated Sound Card 0\nrates = 8000, 16000, 32000, 44100, 48000\n";
    const std::string noCodec = "its sound is not delivered: no codec converts 16-bit PCM at ";
    struct Case {
        const char* what;
        std::string hardware;
        Record device;
        int channels;      // what the host counts at open
        std::string says;  // after "qelsound: "
        std::vector<Record> outputs = {};
    } cases[] = {
        {"Bt878 read size below one sample step", "[bt878]\nindex = 0\nreadsize = 16\n", Board(16, 1), 1,
         board +
             "not opened: \\\\.\\Bt878AudioDevice0 reads 16 bytes at a time, less than one sample step of 32 bytes"},
        {"sound card that records only at 8000 Hz", "[soundcard]\nname = Simulated Sound Card 0\nrates = 8000\n",
         Card(16000, 1), 2, card + "not opened: wave-in device 0 does not record 2 channels of 16 bits at 16000 Hz"},
        {"TrueSpeech", cardRates, Card(8000, 34), 2, card + noCodec + "8000 Hz into TrueSpeech (format tag 34)"},
        {"A-law", cardRates, Card(8000, 6), 2, card + noCodec + "8000 Hz into A-law (format tag 6)"},
        {"u-law", cardRates, Card(16000, 7), 2, card + noCodec + "16000 Hz into u-law (format tag 7)"},
        {"MP3 at 32 kHz", cardRates, Card(32000, 85), 2, card + noCodec + "32000 Hz into MPEG Layer-3 (format tag 85)"},
        {"MP3 at 44.1 kHz", cardRates, Card(44100, 85), 2,
         card + noCodec + "44100 Hz into MPEG Layer-3 (format tag 85)"},
        {"MP3 at 48 kHz", cardRates, Card(48000, 85), 2, card + noCodec + "48000 Hz into MPEG Layer-3 (format tag 85)"},
        {"u-law on a Bt878 board", "[bt878]\nindex = 0\n", Board(8, 7), 1,
         board + "its sound is not delivered: no codec converts 8-bit PCM at 8000 Hz into u-law (format tag 7)"},
        // Further refusals of each kind.
        {"Bt878 board at 11025 Hz", "[bt878]\nindex = 0\n", Device(kKindBt878, "Bt878 - Device0", 1, 11025, 8, 1), 1,
         board + "not opened: its record asks 8 bits at 11025 Hz in blocks of 1010 ms"},
        {"no Bt878 driver", "", Board(8, 1), 1, board + "not opened: there is no \\\\.\\Bt878AudioDevice0"},
        {"half-duplex playback card", "[soundcard]\nname = Simulated Sound Card 0\n",
         Device(kKindSoundCard, "Simulated Sound Card 0", 2, 16000, 16, 1, false), 2,
         card + "not captured: it is half duplex and is the selected playback card", {test::Output(0, true, 70)}},
        {"no voice recorder", "", Device(kKindVoiceRecorder, "Dalmentrix-DR-0001", 12, 8000, 16, 17), 12,
         "voice recorder \"Dalmentrix-DR-0001\" (device 1, channels 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12): not "
         "opened: recorder DR-0001 is not connected"},
        {"no TW6816 card", "", Device(kKindTw6816, "TW6816", 1, 16000, 16, 1), 1,
         "TW6816 card \"TW6816\" (device 1), channel 1 \"\": not captured: there is no \\\\.\\KaudcapDevice"},
        {"phone-line adapter whose id cannot be used", "", Device(kKindPhoneLine, "VostrelLine-5;d3m0", 1, 0, 0, 0), 1,
         "phone-line adapter \"VostrelLine-5;d3m0\" (device 1, channel 1): not opened: its caption names no adapter id "
         "that can be used"},
    };
    ASSERT_EQ(SetErrorTextHandler(nullptr), nullptr) << "a host sets no handler";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string err = OpenTwice(c.hardware, c.device, c.channels, c.outputs);
        const auto lines = LinesWith(err, c.says);
        EXPECT_EQ(lines.size(), 1u) << "said once:\n" << err;
        if (lines.size() != 1) continue;
        EXPECT_EQ(lines[0].rfind("qelsound: " + c.says, 0), 0u) << lines[0];
    }
}

// The settings program sets a handler and shows each text of the error sink in a message box, as
// before; the library's line, which names the device, is said on stderr there too, once. (Reasons
// of their own, not the test's above: a line is said once in the process, and both tests may run
// in one.)
TEST(Refusals, AHandlerStillGetsTheErrorSinkTextAtEveryOpen) {
    struct Case {
        const char* what;
        std::string hardware;
        Record device;
        int channels;
        std::string sinkText;  // Windows-1251
        std::string says;
    } cases[] = {
        {"Bt878 read size below one sample step", "[bt878]\nindex = 0\nreadsize = 24\n", Board(16, 1), 1,
         qel::test::Cp1251("TBt878: размер чтения устройства \\\\.\\Bt878AudioDevice0, 24 байт меньше шага отсчёта: 32 байт"),
         "not opened: \\\\.\\Bt878AudioDevice0 reads 24 bytes at a time"},
        {"TrueSpeech", "[soundcard]\nname = Simulated Sound Card 0\n", Card(16000, 34), 2,
         qel::test::Cp1251("В системе нет кодека для преобразования аудиоформата PCM в TrueSpeech"),
         "16000 Hz into TrueSpeech (format tag 34)"},
    };
    static std::vector<std::string> shown;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        shown.clear();
        SetErrorTextHandler([](const char* text) { shown.push_back(text); });
        const std::string err = OpenTwice(c.hardware, c.device, c.channels);
        SetErrorTextHandler(nullptr);
        EXPECT_EQ(shown, std::vector<std::string>(2, c.sinkText)) << "one message box at each open";
        EXPECT_EQ(LinesWith(err, c.says).size(), 1u) << err;
    }
}

}  // namespace
}  // namespace qel::sound
