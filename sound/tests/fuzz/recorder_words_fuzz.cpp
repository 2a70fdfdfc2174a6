// Any words as a ring buffer of the voice recorder, sorted to the device's channels as its poll
// thread does: the channel in bits 0-3 (12 to 15 and channels not captured are skipped), the
// sample in bits 4-15, a fill count that may exceed the buffer. Blocks of 16-bit and 8-bit
// records, with software gain and alarm detection, come out whole; nothing reads or writes
// outside its buffer.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/defaults.h"
#include "devices/dalmentrix.h"
#include "sim/voicerecorder.h"
#include "win/clock.h"

namespace {

using qel::sim::SimVoiceRecorder;
using qel::sound::TDalmentrix;

constexpr int kBlockMs = 10;

// A recorder and its device, started and then left without sound (every read fails), so the
// device's channels take only the words handed to them here.
struct Device {
    std::unique_ptr<SimVoiceRecorder> rec;
    SoundDevPar* par = nullptr;
    std::unique_ptr<TDalmentrix> dev;
    int bits = 16;

    Device(int number, int bits_) : bits(bits_) {
        SimVoiceRecorder::Config c;
        c.device = number;
        c.id = "DR-" + std::to_string(number);
        rec = std::make_unique<SimVoiceRecorder>(c);
        rec->plug();
        rec->failReads(INT_MAX);
        SoundDevDefaults d;
        d.kind = kKindVoiceRecorder;
        const std::string caption = "Dalmentrix-" + c.id;
        d.caption = caption.c_str();
        par = MakeDefaultSoundDevPar(d);
        SoundDevPar::SetRate(par, 8000);
        SoundDevPar::SetBits(par, bits);
        SoundDevPar::SetFormatTag(par, 1);
        SoundDevPar::SetBlockMs(par, kBlockMs);
        SoundDevPar::SetQueueDepth(par, 3);
        for (int ch = 0; ch < 12; ++ch) {
            // Captured and switchable; 3 not captured; 1 and 5 with gain; 2 and 5 detect alarms.
            int flags = ch == 3 ? 2 : 1 | 2;
            if (ch == 1 || ch == 5) flags |= 16;
            if (ch == 2 || ch == 5) flags |= 4;
            SoundDevPar::ChangeChanFlags(par, ch, static_cast<WORD>(flags), 1);
            SoundDevPar::SetChanGain(par, ch, ch == 1 ? 7.5f : 0.25f);
            SoundDevPar::SetChanThreshold(par, ch, 10);
        }
        dev = std::make_unique<TDalmentrix>(number);
        if (dev->Open(par) != 1) std::abort();
    }
};

Device& Dev(int bits) {
    static const bool root = [] {
        static const std::string path = (std::filesystem::temp_directory_path() / "qel-recorder-words-fuzz").string();
        std::filesystem::create_directories(path);
        setenv("QEL_MACHINE_ROOT", path.c_str(), 1);
        return true;
    }();
    (void)root;
    static Device* d16 = new Device(0, 16);
    static Device* d8 = new Device(1, 8);
    return bits == 16 ? *d16 : *d8;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    Device& d = Dev(data[0] & 1 ? 8 : 16);
    // Switch channels off and on as the host may.
    for (int ch = 0; ch < 12; ++ch) {
        if (data[1] & (1 << (ch % 8)))
            d.dev->ChannelOff(ch);
        else
            d.dev->ChannelOn(ch);
    }
    const std::size_t words = (size - 3) / 2;
    std::vector<std::uint16_t> buf(std::max<std::size_t>(words, 1));
    std::memcpy(buf.data(), data + 3, words * 2);
    RecBuf rb{};
    rb.Data = buf.data();
    rb.Capacity = static_cast<std::uint16_t>(std::min<std::size_t>(words, 0xFFFF));
    // The fill count as a read might leave it: mostly the buffer, sometimes anything.
    rb.Filled = data[2] & 0x80 ? static_cast<std::uint16_t>(data[2] << 8 | data[2]) : rb.Capacity;
    // Words dropped before it, as a full ring leaves them, sometimes.
    const RecBufStamp stamp{0, data[2] & 0x40 ? std::uint64_t(data[2]) * 997 : 0, qel::clock().monotonicNs()};
    d.dev->SortBuffer(rb, &stamp);

    const std::uint32_t blockBytes = 8000u * static_cast<std::uint32_t>(d.bits) / 8 * kBlockMs / 1000;
    for (int ch = 0; ch < 12; ++ch) {
        (void)d.dev->TakeAlarm(ch);
        while (auto block = d.dev->PopBlock(ch)) {
            const auto* h = qel::sound::HeaderOf(block.get());
            // A whole block, or less where the host's switch or a loss cut it; whole samples.
            if (h->HeaderSize != qel::kAudioHeaderSize || h->DataSize == 0 || h->DataSize > blockBytes ||
                h->DataSize % static_cast<std::uint32_t>(d.bits / 8) != 0)
                std::abort();
        }
    }
    return 0;
}
