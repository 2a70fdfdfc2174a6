// Test support for the phone-line device: adapter records, voice records as the adapter library
// hands them over, and a stand-in for the library that records every action it is asked.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config/defaults.h"
#include "devices/vostrelline.h"
#include "linehw/vostrelhw.h"

namespace qel::sound::test {

struct LineChan {
    int index;          // ChanIndex
    bool enabled;
    int number;         // global channel number
    const char* name = "";
    int format = 2;
    bool alarm = false;
    int threshold = 0;
    bool agc = false;
    bool phantom = false;
};

// A phone-line adapter record (kind 2): caption "VostrelLine-" + hwid.
class LineRecord {
public:
    LineRecord(int hwIndex, const std::string& hwId, const std::vector<LineChan>& chans) {
        SoundDevDefaults d;
        d.kind = kKindPhoneLine;
        d.hwIndex = hwIndex;
        d.devNumber = hwIndex + 1;
        d.channels = static_cast<int>(chans.size());
        const std::string caption = "VostrelLine-" + hwId;
        d.caption = caption.c_str();
        rec_ = MakeDefaultSoundDevPar(d);
        SoundDevPar::SetCaption(rec_, caption.c_str());
        SoundDevPar::SetChannelCount(rec_, static_cast<int>(chans.size()));
        for (int i = 0; i < static_cast<int>(chans.size()); ++i) Set(i, chans[static_cast<std::size_t>(i)]);
    }
    ~LineRecord() { SoundDevPar::Free(rec_); }
    LineRecord(const LineRecord&) = delete;
    LineRecord& operator=(const LineRecord&) = delete;

    void Set(int i, const LineChan& c) {
        SoundDevPar::SetChanIndex(rec_, i, c.index);
        SoundDevPar::SetChanEnabled(rec_, i, c.enabled ? 1 : 0);
        SoundDevPar::SetChanNumber(rec_, i, c.number);
        SoundDevPar::SetChanName(rec_, i, c.name);
        SoundDevPar::SetChanFormat(rec_, i, c.format);
        SoundDevPar::SetChanAlarmOn(rec_, i, c.alarm ? 1 : 0);
        SoundDevPar::SetChanThreshold(rec_, i, c.threshold);
        SoundDevPar::ChangeChanFlags(rec_, i, 256, c.agc ? 1 : 0);
        SoundDevPar::ChangeChanFlags(rec_, i, 512, c.phantom ? 1 : 0);
    }
    SoundDevPar* get() const { return rec_; }

private:
    SoundDevPar* rec_;
};

// One voice record: the 17-byte header and its data, as the library delivers it.
inline std::vector<std::uint8_t> VoiceRecord(std::uint16_t format, std::uint32_t duration100ns, std::uint64_t start,
                                             const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> r(sizeof(VoiceBlockHeader) + data.size());
    VoiceBlockHeader h{};
    h.InUse = 1;
    h.StartTime = start;
    h.Duration = duration100ns;
    h.DataFormat = format;
    h.Length = static_cast<std::uint16_t>(data.size());
    std::memcpy(r.data(), &h, sizeof h);
    if (!data.empty()) std::memcpy(r.data() + sizeof h, data.data(), data.size());
    return r;
}

// The library stand-in: answers every action with `answer` (per code when set in answers) and
// keeps what it was sent. One per process at a time.
struct FakeLineLibrary {
    struct Call {
        std::uint16_t cat, inCat;
        std::int32_t code;
        std::vector<std::uint8_t> data;
    };
    std::mutex m;
    std::vector<Call> calls;
    std::int32_t initResult = 0;
    std::int32_t failCode = -1;  // this action code answers 0
    THwEventProc proc = nullptr;
    int inits = 0, dones = 0;
    // Runs after the start action was answered, outside the stand-in's lock, as the library's
    // worker runs beside the host once started.
    std::function<void()> afterStart;

    static FakeLineLibrary*& Current() {
        static FakeLineLibrary* f = nullptr;
        return f;
    }
    static std::int32_t Init(const THwInitRec* r) {
        auto* f = Current();
        std::lock_guard lk(f->m);
        ++f->inits;
        f->proc = r ? r->EventProc : nullptr;
        return f->initResult;
    }
    static std::int32_t Command(std::uint16_t cat, std::uint16_t inCat, std::int32_t code, void* data, std::int32_t* size) {
        auto* f = Current();
        std::unique_lock lk(f->m);
        const std::int32_t n = size ? *size : 0;
        const auto* p = static_cast<const std::uint8_t*>(data);
        f->calls.push_back({cat, inCat, code, p ? std::vector<std::uint8_t>(p, p + n) : std::vector<std::uint8_t>{}});
        // The channel object writes its slot into the first word, as the library does.
        if (data && n >= 4 && cat == 4 && code >= 448 && code <= 462) std::memset(data, 0x5A, 4);
        const std::int32_t result = code == f->failCode ? 0 : 1;
        if (code == actStart && f->afterStart) {
            lk.unlock();
            f->afterStart();
        }
        return result;
    }
    static void Done() {
        auto* f = Current();
        std::lock_guard lk(f->m);
        ++f->dones;
    }
    std::vector<Call> Calls() {
        std::lock_guard lk(m);
        return calls;
    }
    void Clear() {
        std::lock_guard lk(m);
        calls.clear();
    }

    FakeLineLibrary() {
        Current() = this;
        SetVostrelHwApiForTest(&api);
    }
    ~FakeLineLibrary() {
        SetVostrelHwApiForTest(nullptr);
        Current() = nullptr;
    }
    FakeLineLibrary(const FakeLineLibrary&) = delete;
    FakeLineLibrary& operator=(const FakeLineLibrary&) = delete;
    const VostrelHwApi api{&Init, &Command, &Done};
};

}  // namespace qel::sound::test
