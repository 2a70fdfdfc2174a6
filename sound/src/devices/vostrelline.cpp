#include "devices/vostrelline.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "devices/refusal.h"
#include "engine/library_log.h"
#include "win/clock.h"

namespace qel::sound {

namespace {

constexpr std::uint16_t kCatRecChannel = 4;
constexpr std::uint16_t kCatRecCard = 19;
constexpr std::uint32_t kSendPauseMs = 100;

// ChanFlags bits of a phone line.
constexpr WORD kFlagEnabled = 1;
constexpr WORD kFlagAlarm = 4;
constexpr WORD kFlagAgc = 256;
constexpr WORD kFlagPhantom = 512;

const VostrelHwApi kLibraryApi{&InitVostrelHw, &CommandToHw, &DoneVostrelHw, &GetHwIdList};
std::atomic<const VostrelHwApi*> g_api{&kLibraryApi};

// The one object the library's event procedure reaches.
std::atomic<TVostrelLine*> g_line{nullptr};

std::int32_t VostrelHwCallback(std::uint32_t cat, std::uint32_t inCat, std::int32_t code, void* data,
                               std::int32_t* size) {
    if (TVostrelLine* line = g_line.load(std::memory_order_acquire)) line->OnHwEvent(cat, inCat, code, data, size);
    return 0;
}

bool SameRecords(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

}  // namespace

void SetVostrelHwApiForTest(const VostrelHwApi* api) { g_api.store(api ? api : &kLibraryApi); }

namespace {
std::atomic<VostrelLineBlockAlloc> g_blockAlloc{&AllocAudioBlock};
}  // namespace

void SetVostrelLineBlockAllocForTest(VostrelLineBlockAlloc alloc) {
    g_blockAlloc.store(alloc ? alloc : &AllocAudioBlock);
}

TVostrelLine::TVostrelLine() : api_(*g_api.load()) {
    initRec_.EventProc = &VostrelHwCallback;
    // The event procedure finds this object from the moment the library may call it.
    TVostrelLine* none = nullptr;
    if (!g_line.compare_exchange_strong(none, this)) return;  // another object serves the library
    init_ = api_.Init(&initRec_) == 0;
    if (!init_) g_line.store(nullptr);
}

TVostrelLine::~TVostrelLine() {
    open_.store(false);
    if (init_) {
        api_.Done();  // no callback runs once this returns
        g_line.store(nullptr);
    }
    // The adapters, their lines, queues and blocks go with the list.
}

// ---- the record ----

std::unique_ptr<TVostrelLine::Adapter> TVostrelLine::FillAdapter(const SoundDevPar* rec) const {
    auto a = std::make_unique<Adapter>();
    const char* caption = SoundDevPar::GetCaption(rec);
    if (caption) std::memcpy(a->caption, caption, strnlen(caption, sizeof a->caption - 1));
    const int h = SoundDevPar::GetHwIndex(rec);
    a->hwIndex = static_cast<std::uint16_t>(h);
    a->channelCount = std::clamp(SoundDevPar::GetChannelCount(rec), 0, line::kLinesPerAdapter);
    const std::string hwId = line::HwIdOfCaption(a->caption, sizeof a->caption);
    a->emulated = line::NamesEmulatedCard(hwId);
    a->structLine = line::AdapterStructureLine(h, hwId);
    for (int i = 0; i < a->channelCount; ++i) {
        if (!SoundDevPar::IsChanIndexValid(rec, i)) break;
        auto l = std::make_unique<Line>();
        const int local = SoundDevPar::GetChanIndex(rec, i);
        const WORD flags = static_cast<WORD>(SoundDevPar::GetChanFlags(rec, i));
        // A line whose local index names no line of the adapter can have no object there.
        const bool active = (flags & kFlagEnabled) && local >= 0 && local < line::kLinesPerAdapter;
        if (active) {
            l->localIndex = static_cast<std::uint32_t>(local);
            l->key = line::LineObjectIndex(h, local);
            l->structLine = line::ChannelStructureLine(h, local);
            l->active.store(true);
            l->switches.Reset(true);  // opened: on, whatever the host switched before
            l->globalNumber.store(SoundDevPar::GetChanNumber(rec, i));
            l->alarmDetect.store((flags & kFlagAlarm) != 0);
            l->threshold.store(SoundDevPar::GetChanThreshold(rec, i));
            const char* name = SoundDevPar::GetChanName(rec, i);
            if (name) std::memcpy(l->name, name, strnlen(name, sizeof l->name));
            l->settings.format = {l->localIndex, static_cast<std::uint16_t>(SoundDevPar::GetChanFormat(rec, i))};
            l->settings.enable = {l->localIndex, 1};
            l->settings.gain = {l->localIndex,
                       static_cast<std::uint8_t>((flags & kFlagAgc) ? 1 : 0),
                       SoundDevPar::GetChanGainNoAgc(rec, i),
                       SoundDevPar::GetChanGainHw(rec, i),
                       SoundDevPar::GetChanGainProg(rec, i),
                       static_cast<std::uint32_t>(SoundDevPar::GetChanAgcTime(rec, i))};
            l->settings.phantom = {l->localIndex, static_cast<std::uint8_t>((flags & kFlagPhantom) ? 1 : 0)};
        }
        a->lines[static_cast<std::size_t>(i)] = std::move(l);
    }
    return a;
}

TVostrelLine::Adapter* TVostrelLine::FindAdapterByCaption(const char* caption) {
    std::shared_lock lk(listMutex_);
    for (auto& a : adapters_)
        if (strncmp(a->caption, caption, sizeof a->caption) == 0) return a.get();
    return nullptr;
}

// ---- opening ----

int TVostrelLine::Open(SoundDevPar* rec) {
    if (!rec) return 0;
    if (!init_) {
        SayRefused(DeviceNamed(rec),
                   "not opened: the phone-line library serves another object or host of this process, or did not start");
        return 0;
    }
    std::string why;
    auto wanted = FillAdapter(rec);
    if (Adapter* stored = FindAdapterByCaption(wanted->caption)) {
        if (stored->built) {
            UpdateAdapter(*stored, *wanted);
            return 1;
        }
        // Its earlier open failed: build it now with the record's settings. Lines become
        // visible to events and host calls only as they are filled in.
        std::unique_lock lk(listMutex_);
        stored->structLine = wanted->structLine;
        stored->emulated = wanted->emulated;
        stored->hwIndex = wanted->hwIndex;
        stored->channelCount = wanted->channelCount;
        for (std::size_t k = 0; k < stored->lines.size(); ++k)
            if (!stored->lines[k] || !stored->lines[k]->described.load()) stored->lines[k] = std::move(wanted->lines[k]);
        lk.unlock();
        for (auto& l : stored->lines)
            if (l && l->active.load() && !l->block) StartBlock(*l);
        if (BuildAdapter(*stored, why)) {
            stored->who = DeviceNamed(rec);
            CheckPresent(*stored);
            return 1;
        }
        SayRefused(DeviceNamed(rec), "not opened: " + why);
        return 0;
    }
    Adapter* a = wanted.get();
    a->who = DeviceNamed(rec);
    for (auto& l : a->lines)
        if (l && l->active.load()) StartBlock(*l);
    {
        std::unique_lock lk(listMutex_);
        adapters_.push_back(std::move(wanted));
    }
    if (BuildAdapter(*a, why)) {
        CheckPresent(*a);
        return 1;
    }
    SayRefused(DeviceNamed(rec), "not opened: " + why);
    return 0;
}

void TVostrelLine::CheckPresent(Adapter& a) {
    if (a.emulated || !api_.HwIdList) return;
    std::int32_t size = 0;
    api_.HwIdList(nullptr, &size);  // the room the list needs
    if (size <= 0 || size > (1 << 20)) return;  // no answer to go by
    std::string list(static_cast<std::size_t>(size), '\0');
    if (api_.HwIdList(list.data(), &size) == 0) return;  // it changed meanwhile: not known now
    list.resize(strnlen(list.data(), list.size()));
    const std::string hwId = line::HwIdOfCaption(a.caption, sizeof a.caption);
    if (list.find("\"" + hwId + "\"") != std::string::npos) {
        if (a.missing.exchange(false)) --missing_;
        SayFound(a.who);
        return;
    }
    if (!a.missing.exchange(true)) ++missing_;
    SayMissing(a.who, "not there: adapter " + hwId + " is not connected; its lines are silent until it is");
}

void TVostrelLine::HeardFrom(std::uint32_t key) {
    for (auto& a : adapters_) {
        if (a->hwIndex != key / line::kLinesPerAdapter) continue;
        if (a->missing.exchange(false)) {
            --missing_;
            SayFound(a->who, "its adapter is connected and its lines capture");
        }
        return;
    }
}

// Creates the adapter's objects in the library, starts them and configures the lines.
bool TVostrelLine::BuildAdapter(Adapter& a, std::string& why) {
    const std::string hwId = line::HwIdOfCaption(a.caption, sizeof a.caption);
    if (!line::IsSafeHwId(hwId) || a.hwIndex > line::kMaxHwIndex) {
        why = "its caption names no adapter id that can be used, or its index " + std::to_string(a.hwIndex) +
              " is above " + std::to_string(line::kMaxHwIndex);
        return false;
    }
    std::int32_t size = 0;
    if (!a.structured) {
        std::string text = a.structLine;
        for (auto& l : a.lines)
            if (l && l->active.load()) text += l->structLine;
        size = static_cast<std::int32_t>(text.size());
        structureResult_ = api_.Command(0, 0, actSetStructure, text.data(), &size);
        if (structureResult_ == 0) {
            why = "the phone-line library did not take its description";
            return false;
        }
        // The structure action answers 1 even when a line created nothing: the adapter must be
        // there (its lines then are too: only a missing parent or slot stops them).
        if (!ObjectExists(kCatRecCard, a.hwIndex, a.emulated)) {
            why = "the phone-line library made no adapter " + hwId + " of its description";
            return false;
        }
        a.structured = true;
    }
    // The objects exist: their events are taken from now on. The adapter raises a channel reset
    // when it has started, and the lines' settings answer it before it transmits them.
    for (auto& l : a.lines)
        if (l && l->active.load()) l->described.store(true);
    open_.store(true);
    size = 0;
    if (api_.Command(0, 0, actStart, nullptr, &size) == 0) {
        why = "the phone-line library did not start it";
        return false;
    }
    a.built = true;
    Sleep(kSendPauseMs);
    for (auto& l : a.lines)
        if (l && l->active.load()) ConfigureLine(*l);
    return true;
}

// Sends a line's settings: enable 1, format, gain, phantom power, then enable as configured.
void TVostrelLine::ConfigureLine(Line& l) {
    constexpr bool sleepFirst = false;
    Settings s;
    {
        std::lock_guard lk(l.mutex);
        s = l.settings;
    }
    line::EnableRecord on{l.localIndex, 1};
    Send(l, actChanEnable, &on, sizeof on, sleepFirst);
    Send(l, actChanFormat, &s.format, sizeof s.format, sleepFirst);
    Send(l, actChanGain, &s.gain, sizeof s.gain, sleepFirst);
    Send(l, actChanPhantomPower, &s.phantom, sizeof s.phantom, sleepFirst);
    Send(l, actChanEnable, &s.enable, sizeof s.enable, sleepFirst);
}

std::int32_t TVostrelLine::Send(Line& l, std::int32_t code, void* record, std::int32_t size, bool sleepFirst) {
    if (sleepFirst) Sleep(kSendPauseMs);
    // The library writes the channel's slot into the first word and clamps gains in place:
    // it gets a copy, so the kept record stays as configured.
    std::uint8_t copy[32];
    std::memcpy(copy, record, static_cast<std::size_t>(size));
    return api_.Command(kCatRecChannel, static_cast<std::uint16_t>(l.key), code, copy, &size);
}

// Whether the library holds an object at (cat, inCat). A USB adapter, and a line through its
// adapter, answer the adapter-state question; the emulated card has no adapter state, so its
// objects are asked for their alias, which every object answers.
bool TVostrelLine::ObjectExists(std::uint16_t cat, std::uint16_t inCat, bool emulated) {
    if (emulated) {
        std::int32_t none = 0;
        return api_.Command(cat, inCat, actGetAlias, nullptr, &none) != 0;
    }
    std::uint8_t state = 0;
    std::int32_t size = 1;
    return api_.Command(cat, inCat, actAdapterState, &state, &size) != 0;
}

// Creates the object of a line that became active after its adapter was built.
bool TVostrelLine::DescribeLine(Line& l, bool emulated) {
    std::string text = l.structLine;
    std::int32_t size = static_cast<std::int32_t>(text.size());
    if (api_.Command(0, 0, actSetStructure, text.data(), &size) == 0) return false;
    if (!ObjectExists(kCatRecChannel, static_cast<std::uint16_t>(l.key), emulated)) return false;
    l.described.store(true);
    return true;
}

void TVostrelLine::UpdateAdapter(Adapter& stored, const Adapter& wanted) {
    for (std::size_t k = 0; k < stored.lines.size(); ++k) {
        const Line* w = wanted.lines[k].get();
        if (!w) continue;
        if (!stored.lines[k]) {
            // A block beyond the channels the adapter had at its first open.
            auto fresh = std::make_unique<Line>();
            std::unique_lock lk(listMutex_);
            stored.lines[k] = std::move(fresh);
        }
        Line& s = *stored.lines[k];
        const bool nowActive = w->active.load();
        if (nowActive && !s.described.load()) {
            // A line that becomes active gets its object, queue and block, then its settings.
            if (s.localIndex != w->localIndex || s.structLine.empty()) {
                s.localIndex = w->localIndex;
                s.key = w->key;
                s.structLine = w->structLine;
            }
            {
                std::lock_guard nl(s.mutex);
                s.settings = w->settings;
                s.formerFormat = 0;
                std::memcpy(s.name, w->name, sizeof s.name);
            }
            s.switches.Reset(true);  // active again: on, whatever the host switched before
            s.globalNumber.store(w->globalNumber.load());
            s.alarmDetect.store(w->alarmDetect.load());
            s.threshold.store(w->threshold.load());
            if (!s.block) StartBlock(s);
            if (!DescribeLine(s, stored.emulated)) continue;
            s.active.store(true);
            ConfigureLine(s);
            continue;
        }
        if (!s.described.load()) continue;
        const bool wasActive = s.active.load();
        auto setEnable = [&](bool on) {
            line::EnableRecord en{s.localIndex, static_cast<std::uint8_t>(on ? 1 : 0)};
            {
                std::lock_guard nl(s.mutex);
                s.settings.enable = en;
            }
            Send(s, actChanEnable, &en, sizeof en);
            s.active.store(on);
        };
        if (!nowActive) {
            if (wasActive) setEnable(false);
            continue;
        }
        // What changed, taken over under the line's lock and sent after it; a line switched on
        // again is enabled last, so the adapter has its settings before it transmits it.
        bool gain = false, format = false, phantom = false;
        Settings now;
        {
            std::lock_guard nl(s.mutex);
            Settings& c = s.settings;
            gain = !SameRecords(&c.gain.Agc, &w->settings.gain.Agc, sizeof c.gain - sizeof c.gain.Line);
            format = c.format.Format != w->settings.format.Format;
            phantom = c.phantom.On != w->settings.phantom.On;
            if (gain) c.gain = w->settings.gain, c.gain.Line = s.localIndex;
            if (format) {
                s.formerFormat = c.format.Format;
                c.format.Format = w->settings.format.Format;
            }
            if (phantom) c.phantom.On = w->settings.phantom.On;
            // Renumbering and renaming reach the blocks from now on.
            std::memcpy(s.name, w->name, sizeof s.name);
            now = c;
        }
        if (gain) Send(s, actChanGain, &now.gain, sizeof now.gain);
        if (format) Send(s, actChanFormat, &now.format, sizeof now.format);
        if (phantom) Send(s, actChanPhantomPower, &now.phantom, sizeof now.phantom);
        if (!wasActive) setEnable(true);
        s.alarmDetect.store(w->alarmDetect.load());
        s.threshold.store(w->threshold.load());
        s.globalNumber.store(w->globalNumber.load());
    }
}

// ---- host calls ----

TVostrelLine::Line* TVostrelLine::FindChannelByGlobalNumber(int global) {
    if (global == 0) return nullptr;
    std::shared_lock lk(listMutex_);
    for (auto& a : adapters_)
        for (auto& l : a->lines)
            if (l && l->active.load() && l->globalNumber.load() == global) return l.get();
    return nullptr;
}

TVostrelLine::Line* TVostrelLine::FindChannelByKey(std::uint32_t key) {
    for (auto& a : adapters_)
        for (auto& l : a->lines)
            if (l && l->active.load() && l->described.load() && l->key == key) return l.get();
    return nullptr;
}

void TVostrelLine::ChannelOn(int chan) {
    if (Line* l = FindChannelByGlobalNumber(chan)) Switch(*l, true);
}

void TVostrelLine::ChannelOff(int chan) {
    if (Line* l = FindChannelByGlobalNumber(chan)) Switch(*l, false);
}

void TVostrelLine::Switch(Line& l, bool on) { l.switches.Set(on, qel::clock().localDateTime()); }

AudioBlockPtr TVostrelLine::PopBlock(int chan) {
    Line* l = FindChannelByGlobalNumber(chan);
    return l ? l->queue.Pop() : nullptr;
}

int TVostrelLine::GetAlarm(int chan) {
    Line* l = FindChannelByGlobalNumber(chan);
    return l && l->alarm.IsSet() ? 1 : 0;
}

void TVostrelLine::ClearAlarm(int chan) {
    if (Line* l = FindChannelByGlobalNumber(chan)) l->alarm.Clear();
}

int TVostrelLine::TakeAlarm(int chan) {
    Line* l = FindChannelByGlobalNumber(chan);
    return l && l->alarm.Take() ? 1 : 0;
}

std::size_t TVostrelLine::queued(int chan) {
    Line* l = FindChannelByGlobalNumber(chan);
    return l ? l->queue.Size() : 0;
}

// ---- events ----

std::int32_t TVostrelLine::OnHwEvent(std::uint32_t cat, std::uint32_t inCat, std::int32_t code, void* data,
                                     std::int32_t* size) {
    if (!open_.load() || cat != kCatRecChannel) return 0;
    std::shared_lock lk(listMutex_);
    Line* l = FindChannelByKey(inCat);
    if (!l) return 0;
    if (missing_.load() > 0) HeardFrom(inCat);
    const std::int32_t n = size ? *size : 0;
    switch (code) {
        case evVoiceBlock:
            if (data && n >= static_cast<std::int32_t>(sizeof(VoiceBlockHeader)))
                OnVoiceRecord(*l, static_cast<const std::uint8_t*>(data), n);
            break;
        case evVox:
            if (data && n >= 1) {
                const std::uint8_t vox = *static_cast<const std::uint8_t*>(data);
                l->level = std::max(l->level, vox);
                if (l->alarmDetect.load() && l->level >= l->threshold.load()) l->alarm.Set();
            }
            break;
        case evChannelReset:
            // The adapter started afresh and forgot the line's settings: all of them again.
            ConfigureLine(*l);
            break;
        default:
            break;
    }
    return 0;
}

void TVostrelLine::OnVoiceRecord(Line& l, const std::uint8_t* data, std::int32_t size) {
    VoiceBlockHeader h;
    std::memcpy(&h, data, sizeof h);
    const std::uint32_t d = static_cast<std::uint32_t>(h.Length) + sizeof h;
    // What the host could not read is dropped: a length past the record the adapter handed
    // over or past any block, an empty record, a format no host decodes.
    if (d > static_cast<std::uint32_t>(size) || d > kBlockRoom || h.Length == 0 ||
        !line::IsHostVoiceFormat(h.DataFormat))
        return;
    const std::uint64_t t = h.Duration;
    // Sound heard while the host has the line off is not delivered: what was gathered before the
    // switch goes now, and a block never runs across a pause, so the stamps show it.
    const double heard = line::FileTimeToDateTime(h.StartTime);
    bool offSince = false;
    const bool on = l.switches.At(heard, l.lastHeardEnd, &offSince);
    // Records come in the order heard: no later one is judged by a switch made before this one.
    l.switches.ForgetUpTo(std::min(heard, l.lastHeardEnd));
    if (!on) {
        if (l.block && l.records > 0) CloseBlock(l);
        return;
    }
    if (l.block && l.records > 0 && offSince) CloseBlock(l);
    if (!TakesFormat(l, h.DataFormat, t)) return;
    if (l.block && l.records > 0 && (l.duration100ns + t > kBlockSpan100ns || l.used + d > kBlockRoom)) {
        CloseBlock(l);
        StartBlock(l);
        if (!l.block) return;  // memory is short: this record is lost
    }
    // A line whose last allocation failed tries again for each record until it has a block.
    if (!l.block) StartBlock(l);
    if (!l.block) return;
    if (l.records == 0) l.firstTime = line::FileTimeToDateTime(h.StartTime);
    std::memcpy(l.block.get() + kPhoneLineHeaderSize + l.used, data, d);
    l.used += d;
    ++l.records;
    l.duration100ns += t;
    l.lastHeardEnd = heard + static_cast<double>(t) / 10'000.0 / kMsPerDay;
}

bool TVostrelLine::TakesFormat(Line& l, std::uint16_t format, std::uint64_t duration100ns) {
    std::uint16_t want = 0;
    int global = 0;
    {
        std::lock_guard nl(l.mutex);
        want = l.settings.format.Format;
        if (format == want) l.formerFormat = 0;
        else if (format == l.formerFormat) want = format;
        global = l.globalNumber.load();
    }
    if (format == want) {
        l.foreign100ns = 0;
        return true;
    }
    // A second of them is no start-up: the adapter makes another format than the line's.
    l.foreign100ns += duration100ns;
    if (l.foreign100ns >= kBlockSpan100ns && !l.foreignReported) {
        l.foreignReported = true;
        LogLine("phone line " + std::to_string(global) + ": the adapter sends voice format " +
                std::to_string(format) + ", not the line's format " + std::to_string(want) +
                "; those records are dropped");
    }
    return false;
}

void TVostrelLine::StartBlock(Line& l) {
    l.block = g_blockAlloc.load()(kPhoneLineHeaderSize, kBlockRoom);
    l.used = 0;
    l.records = 0;
    l.duration100ns = 0;
    l.firstTime = 0;
    l.level = 0;
}

// Hands the block being filled to the queue (or drops it while the host has the line off).
void TVostrelLine::CloseBlock(Line& l) {
    AudioBlockPtr block = std::move(l.block);
    if (!block || l.records == 0) return;
    AudioBlockHeader hdr;
    {
        std::lock_guard nl(l.mutex);
        char name[33] = {};
        std::memcpy(name, l.name, sizeof l.name);
        hdr = MakePhoneLineHeader(name, static_cast<std::int16_t>(l.globalNumber.load()), l.level,
                                  l.firstTime + kStartOffsetMs / kMsPerDay,
                                  static_cast<std::uint32_t>(l.duration100ns / 10'000), l.used, l.records);
    }
    WriteAudioHeader(block.get(), hdr);
    const int threshold = l.threshold.load();
    std::uint16_t marks = static_cast<std::uint16_t>(threshold & 0xFF);
    if (l.alarmDetect.load()) {
        marks |= kMarkAlarmOn;
        if (l.level >= threshold) marks |= kMarkThresholdReached;
    }
    l.queue.Push(std::move(block), l.level, marks);
}

bool TVostrelLine::PopMarked(int chan, QueuedBlock& out) {
    Line* l = FindChannelByGlobalNumber(chan);
    return l && l->queue.PopWithMarks(out);
}

}  // namespace qel::sound
