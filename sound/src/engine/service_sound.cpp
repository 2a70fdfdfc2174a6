#include "engine/service_sound.h"

#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>

#include "devices/bt878.h"
#include "devices/dalmentrix.h"
#include "devices/ipcamera.h"
#include "devices/soundblaster.h"
#include "devices/tw6816.h"
#include "devices/vostrelline.h"
#include "engine/process_state.h"
#include "play/play_lock.h"
#include "play/tplay.h"
#include "qelsound/audio_block.h"
#include "win/clock.h"

namespace qel::sound {

namespace {

constexpr int kDefaultPlayVolume = 75;   // a playback object created without a selected card
constexpr int kUnselectedVolume = 70;    // volume set at start when no card is selected

// Channel operations take the local index for these kinds and the global number for the others.
bool TakesLocalIndex(int kind) { return kind == kKindSoundCard || kind == kKindVoiceRecorder || kind == kKindBt878 || kind == kKindTw6816; }

}  // namespace

ServiceSound::ServiceSound() {
    waveOutCount_ = cfg::WaveOutDeviceCount();
    LoadLists();
}

ServiceSound::~ServiceSound() {
    StopAlarmMusic();
    music_.Join();
    StopDevices(false);
    running_.clear();
    std::lock_guard lock(playMutex_);
    delete play_;
    play_ = nullptr;
}

void ServiceSound::LoadLists() {
    const bool inOk = inputs_.Load();
    const bool outOk = outputs_.Load();
    if (!inOk || !outOk) {
        // A failed engine runs as an empty configuration.
        failed_ = true;
        return;
    }
    SelectOutput(false);
}

void ServiceSound::SelectOutput(bool insideStop) {
    const bool wasRunning = started_;
    if (!insideStop) StopDevices(false);
    {
        std::lock_guard lock(playMutex_);
        if (play_) {
            outDeviceId_ = -1;
            PlayLockHolder hold;
            delete play_;
            play_ = nullptr;
        }
        selectedOut_ = nullptr;
        for (std::size_t i = 0; i < outputs_.size(); ++i) {
            SoundDevOutPar* o = outputs_.at(i);
            if (o && cfg::OutSelected(o)) {
                outDeviceId_ = cfg::OutDeviceId(o);
                play_ = new TPlay(outDeviceId_, cfg::OutVolume(o));
                selectedOut_ = o;
                break;
            }
        }
        if (!selectedOut_ && waveOutCount_ != 0) play_ = new TPlay(-1, kDefaultPlayVolume);
    }
    if (wasRunning) StartDevices();
}

void ServiceSound::StartDevices() {
    if (started_) return;
    TwInputMask.store(0);
    TwReadToken.store(0);
    int soundCards = 0, bt878s = 1, tw6816s = 0;
    startAttempts_.clear();
    if (!failed_) {
        for (std::size_t n = 0; n < inputs_.size(); ++n) {
            SoundDevPar* rec = inputs_.at(n);
            if (!rec || !cfg::SwitchedOn(rec) || cfg::EnabledChannels(rec) <= 0) continue;
            RunningDevice entry;
            entry.kind = static_cast<std::uint8_t>(cfg::Kind(rec));
            entry.rec = rec;
            int opened = 0;
            bool outOfMemory = false;
            switch (cfg::Kind(rec)) {
            case kKindSoundCard: {
                // A half-duplex card that is also the playback card stays for playback.
                if (!(cfg::FullDuplex(rec) || !selectedOut_ || cfg::HwIndex(rec) != cfg::OutDeviceId(selectedOut_)))
                    continue;
                auto* d = new (std::nothrow) TSoundBlaster(soundCards++);
                if (!d) {
                    outOfMemory = true;
                    break;
                }
                entry.device = d;
                opened = d->Open(rec);
                break;
            }
            case kKindPhoneLine:
                if (!lines_) lines_ = new (std::nothrow) TVostrelLine();
                if (!lines_) continue;
                entry.device = lines_;
                opened = lines_->Open(rec);
                break;
            case kKindVoiceRecorder: {
                auto* d = new (std::nothrow) TDalmentrix();
                if (!d) continue;
                entry.device = d;
                opened = d->Open(rec);
                break;
            }
            case kKindBt878: {
                auto* d = new (std::nothrow) TBt878(bt878s++);
                if (!d) continue;
                entry.device = d;
                opened = d->Open(rec);
                break;
            }
            case kKindTw6816: {
                auto* d = new (std::nothrow) TTw6816(tw6816s++);
                if (!d) continue;
                entry.device = d;
                opened = d->Open(rec);
                break;
            }
            case kKindIpCamera:
                if (!cameras_) cameras_ = new (std::nothrow) TIPCamera();
                if (!cameras_) continue;
                entry.device = cameras_;
                opened = cameras_->Open(rec);
                break;
            default:
                continue;  // a record of an unknown kind starts nothing
            }
            if (outOfMemory) break;
            startAttempts_.push_back(rec);
            if (opened == 1) {
                running_.push_back(entry);
            } else {
                DestroyDevice(entry);
                DestroySharedIfUnused();
            }
        }
    }
    const std::uint32_t mask = TwInputMask.load();
    if (mask != 0) {
        std::uint32_t token = 1;
        while (!(token & mask)) token = (token << 1) | (token >> 31);
        TwReadToken.store(token);
    }
    if (hasPlay()) SetVolume(selectedOut_ ? cfg::OutVolume(selectedOut_) : kUnselectedVolume);
    started_ = true;
}

void ServiceSound::DestroyDevice(const RunningDevice& d) {
    switch (d.kind) {
    case kKindSoundCard: delete static_cast<TSoundBlaster*>(d.device); break;
    case kKindVoiceRecorder: delete static_cast<TDalmentrix*>(d.device); break;
    case kKindBt878: delete static_cast<TBt878*>(d.device); break;
    case kKindTw6816: delete static_cast<TTw6816*>(d.device); break;
    case kKindPhoneLine:  // shared objects: see DestroySharedIfUnused
    case kKindIpCamera:
    default: break;
    }
}

void ServiceSound::DestroySharedIfUnused() {
    bool linesUsed = false, camerasUsed = false;
    for (const RunningDevice& d : running_) {
        linesUsed |= d.kind == kKindPhoneLine;
        camerasUsed |= d.kind == kKindIpCamera;
    }
    if (!linesUsed) {
        delete lines_;
        lines_ = nullptr;
    }
    if (!camerasUsed) {
        delete cameras_;
        cameras_ = nullptr;
    }
}

void ServiceSound::BuildChannelTable() {
    table_.count = 0;
    for (std::size_t n = 0; n < inputs_.size() && !failed_; ++n) {
        const SoundDevPar* rec = inputs_.at(n);
        if (!rec || !cfg::SwitchedOn(rec)) continue;
        const int channels = cfg::ChannelCount(rec);
        for (int i = 0; i < channels; ++i) {
            if (!cfg::ChanEnabled(rec, i)) continue;
            if (table_.count >= ChannelTable::kMaxChannels) return;  // the table is full
            table_.numbers[table_.count++] = cfg::ChanNumber(rec, i);
        }
    }
}

int ServiceSound::GlobalOfIndex(int idx) const {
    if (idx < 1 || idx > table_.count) return 0;
    return table_.numbers[idx - 1];
}

void ServiceSound::StopDevices(bool reselect) {
    // A failed engine holds no list of its own: writing it back would wipe the stored one.
    if (!failed_) inputs_.Save();
    if (!started_) return;
    started_ = false;
    {
        std::lock_guard lock(playMutex_);
        outDeviceId_ = -1;
        PlayLockHolder hold;
        delete play_;
        play_ = nullptr;
    }
    for (const RunningDevice& d : running_) DestroyDevice(d);
    running_.clear();
    DestroySharedIfUnused();
    if (reselect) SelectOutput(true);
}

int ServiceSound::FindSettingsChannel(int global, int* chanIndex) const {
    if (global == 0) return 0;  // 0 marks a channel that carries no number
    for (std::size_t n = 0; n < inputs_.size(); ++n) {
        const SoundDevPar* rec = inputs_.at(n);
        const int channels = cfg::ChannelCount(rec);
        for (int i = 0; i < channels; ++i) {
            if (cfg::ChanNumber(rec, i) == global) {
                if (chanIndex) *chanIndex = cfg::ChanIndex(rec, i);
                return cfg::DevNumber(rec);
            }
        }
    }
    return 0;
}

const RunningDevice* ServiceSound::FindRunningDevice(int global, int* chanIndex) const {
    if (!started_ || global == 0) return nullptr;
    for (const RunningDevice& d : running_) {
        const int channels = cfg::ChannelCount(d.rec);
        for (int i = 0; i < channels; ++i) {
            if (cfg::ChanNumber(d.rec, i) == global) {
                if (chanIndex) *chanIndex = cfg::ChanIndex(d.rec, i);
                return &d;
            }
        }
    }
    return nullptr;
}

void ServiceSound::ChannelOn(int global) {
    if (FindSettingsChannel(global, nullptr) == 0) return;
    int ci = 0;
    const RunningDevice* d = FindRunningDevice(global, &ci);
    if (!d) return;
    const int chan = TakesLocalIndex(d->kind) ? ci : global;
    switch (d->kind) {
    case kKindSoundCard: static_cast<TSoundBlaster*>(d->device)->ChannelOn(chan); break;
    case kKindPhoneLine: static_cast<TVostrelLine*>(d->device)->ChannelOn(chan); break;
    case kKindVoiceRecorder: static_cast<TDalmentrix*>(d->device)->ChannelOn(chan); break;
    case kKindBt878: static_cast<TBt878*>(d->device)->ChannelOn(chan); break;
    case kKindTw6816: static_cast<TTw6816*>(d->device)->ChannelOn(chan); break;
    case kKindIpCamera: static_cast<TIPCamera*>(d->device)->ChannelOn(chan); break;
    default: break;
    }
}

void ServiceSound::ChannelOff(int global) {
    if (FindSettingsChannel(global, nullptr) == 0) return;
    int ci = 0;
    const RunningDevice* d = FindRunningDevice(global, &ci);
    if (!d) return;
    const int chan = TakesLocalIndex(d->kind) ? ci : global;
    switch (d->kind) {
    case kKindSoundCard: static_cast<TSoundBlaster*>(d->device)->ChannelOff(chan); break;
    case kKindPhoneLine: static_cast<TVostrelLine*>(d->device)->ChannelOff(chan); break;
    case kKindVoiceRecorder: static_cast<TDalmentrix*>(d->device)->ChannelOff(chan); break;
    case kKindBt878: static_cast<TBt878*>(d->device)->ChannelOff(chan); break;
    case kKindTw6816: static_cast<TTw6816*>(d->device)->ChannelOff(chan); break;
    case kKindIpCamera: static_cast<TIPCamera*>(d->device)->ChannelOff(chan); break;
    default: break;
    }
}

AudioBlockPtr ServiceSound::GetData(int global) {
    int ci = 0;
    const RunningDevice* d = FindRunningDevice(global, &ci);
    if (!d) return nullptr;
    const int chan = TakesLocalIndex(d->kind) ? ci : global;
    switch (d->kind) {
    case kKindSoundCard: return static_cast<TSoundBlaster*>(d->device)->PopBlock(chan);
    case kKindPhoneLine: return static_cast<TVostrelLine*>(d->device)->PopBlock(chan);
    case kKindVoiceRecorder: return static_cast<TDalmentrix*>(d->device)->PopBlock(chan);
    case kKindBt878: return static_cast<TBt878*>(d->device)->PopBlock(chan);
    case kKindTw6816: return static_cast<TTw6816*>(d->device)->PopBlock(chan);
    case kKindIpCamera: return static_cast<TIPCamera*>(d->device)->PopBlock(chan);
    default: return nullptr;
    }
}

int ServiceSound::TakeAlarm(int global) {
    int ci = 0;
    const RunningDevice* d = FindRunningDevice(global, &ci);
    if (!d) return 0;
    const int chan = TakesLocalIndex(d->kind) ? ci : global;
    switch (d->kind) {
    case kKindSoundCard: return static_cast<TSoundBlaster*>(d->device)->TakeAlarm(chan);
    case kKindPhoneLine: return static_cast<TVostrelLine*>(d->device)->TakeAlarm(chan);
    case kKindVoiceRecorder: return static_cast<TDalmentrix*>(d->device)->TakeAlarm(chan);
    case kKindBt878: return static_cast<TBt878*>(d->device)->TakeAlarm(chan);
    case kKindTw6816: return static_cast<TTw6816*>(d->device)->TakeAlarm(chan);
    case kKindIpCamera: return static_cast<TIPCamera*>(d->device)->TakeAlarm(chan);
    default: return 0;
    }
}

int ServiceSound::playVolume() {
    std::lock_guard lock(playMutex_);
    return play_ ? play_->volume() : -1;
}

bool ServiceSound::hasPlay() {
    std::lock_guard lock(playMutex_);
    return play_ != nullptr;
}

void ServiceSound::SetVolume(int percent) {
    std::lock_guard lock(playMutex_);
    if (!play_) return;
    play_->SetVolume(percent);
    // Without a selected card there is no record to keep the value in.
    if (selectedOut_) {
        cfg::SetOutVolume(selectedOut_, percent);
        outputs_.Save();
    }
}

int ServiceSound::PlayData(const void* block) { return PlayCall(block, nullptr, false); }
int ServiceSound::PlayDataEX(const void* block, char* pcmOut) { return PlayCall(block, pcmOut, true); }

int ServiceSound::PlayCall(const void* block, char* pcmOut, bool ex) {
    TPlay* p;
    {
        std::lock_guard lock(playMutex_);
        if (!play_ && waveOutCount_ != 0) play_ = new TPlay(-1, kDefaultPlayVolume);
        p = play_;
    }
    if (!p) return PlayWithoutCard(block);
    PlayLockHolder hold;
    return ex ? p->PlayEx(outDeviceId_, block, pcmOut) : p->Play(outDeviceId_, block);
}

int ServiceSound::PlayWithoutCard(const void* block) {
    if (!block) return -2;
    AudioBlockHeader h;
    std::memcpy(&h, block, kPhoneLineHeaderSize);  // start and duration lie in the common part
    const double now = qel::clock().localDateTime();
    std::lock_guard lock(windowMutex_);
    if (windowUsed_ && h.StartTime >= lastStart_ && h.StartTime <= lastEnd2_ && now > acceptedAt_ &&
        now <= acceptedUntil_)
        return 1;
    RememberPlayWindow(h.StartTime, h.DurationMs / kMsPerDay, now);
    return 0;
}

void ServiceSound::RememberPlayWindow(double start, double durationDays, double now) {
    windowUsed_ = true;
    lastStart_ = start;
    lastEnd_ = start + durationDays;
    lastEnd2_ = start + 2 * durationDays;
    acceptedAt_ = now;
    acceptedUntil_ = now + durationDays;
}

double ServiceSound::GetPosition() {
    {
        std::lock_guard lock(playMutex_);
        if (play_) return play_->GetPlayTime();
    }
    const double now = qel::clock().localDateTime();
    std::lock_guard lock(windowMutex_);
    if (!windowUsed_) return 0.0;
    if (now >= acceptedAt_ && now <= acceptedUntil_) return lastStart_ + (now - acceptedAt_);
    return 0.0;
}

void ServiceSound::CapturePlay(int on) {
    TPlay* p;
    {
        std::lock_guard lock(playMutex_);
        if (!play_) play_ = new TPlay(-1, kDefaultPlayVolume);
        p = play_;
    }
    PlayLockHolder hold;
    p->SetCapturePlay(on);
}

void ServiceSound::ResetSound() {
    std::lock_guard lock(playMutex_);
    if (!play_) return;
    PlayLockHolder hold;
    play_->ClearPlayBlocks();
}

int ServiceSound::PlayAlarmMusic(const char* file, int mode, int value) {
    if (waveOutCount_ == 0 || music_.playing()) return 0;
    std::error_code ec;
    if (!file || !std::filesystem::is_regular_file(file, ec)) return -1;  // a null name is a missing file
    {
        std::lock_guard lock(playMutex_);
        if (!play_) play_ = new TPlay(-1, kDefaultPlayVolume);
    }
    ResetSound();
    return music_.Start(file, mode, value);
}

void ServiceSound::StopAlarmMusic() { music_.Stop(); }

int ServiceSound::MusicBridge::TryPlay(const std::uint8_t* block) {
    std::lock_guard lock(e_.playMutex_);
    if (!e_.play_) return kBusy;  // the output is being reselected
    PlayLock& playLock = ProcessPlayLock();
    if (!playLock.TryEnter()) return kBusy;
    // A playback object made while the music plays learns of its priority here.
    if (priority_.load() && e_.waveOutCount_ != 0 && !e_.play_->alarmFlag()) e_.play_->SetAlarmFlag();
    const int r = e_.play_->Play(e_.outDeviceId_, block);
    playLock.Leave();
    return r;
}

void ServiceSound::MusicBridge::SetPriority() {
    priority_.store(true);
    std::lock_guard lock(e_.playMutex_);
    if (e_.waveOutCount_ != 0 && e_.play_) e_.play_->SetAlarmFlag();
}

void ServiceSound::MusicBridge::ClearPriority() {
    priority_.store(false);
    std::lock_guard lock(e_.playMutex_);
    if (e_.waveOutCount_ != 0 && e_.play_) e_.play_->ClearAlarmFlag();
}

int ServiceSound::MusicBridge::FreeBuffers() {
    std::lock_guard lock(e_.playMutex_);
    return e_.play_ ? TPlay::kBuffers - e_.play_->filledBuffers() : TPlay::kBuffers;
}

void ServiceSound::MusicBridge::DropQueued() { e_.ResetSound(); }

void CopyBlockOut(const std::uint8_t* block, double* start, unsigned* seconds, void* dst, unsigned* size) {
    const AudioBlockHeader* h = HeaderOf(block);
    const unsigned total = unsigned(h->HeaderSize) + h->DataSize;
    if (dst) std::memcpy(dst, block, total);
    if (start) *start = h->StartTime;
    if (seconds) *seconds = (h->DurationMs + 500u) / 1000u;
    if (size) *size = total;
}

void GlobalChannelName(int global, char* out) {
    if (!out) return;
    out[0] = 0;
    if (global == 0) return;
    cfg::InputList list;
    if (!list.Load()) return;
    for (std::size_t n = 0; n < list.size(); ++n) {
        const SoundDevPar* rec = list.at(n);
        const int channels = cfg::ChannelCount(rec);
        for (int i = 0; i < channels; ++i) {
            if (cfg::ChanNumber(rec, i) != global) continue;
            const char* name = cfg::ChanName(rec, i);
            if (!name) return;
            const std::size_t len = strnlen(name, 31);
            std::memcpy(out, name, len);
            out[len] = 0;
            return;
        }
    }
}

}  // namespace qel::sound
