#include "engine/service_sound.h"

#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>

#include "engine/device_dispatch.h"
#include "engine/process_state.h"
#include "play/play_lock.h"
#include "play/tplay.h"
#include "qelsound/audio_block.h"
#include "win/clock.h"

namespace qel::sound {

namespace {

constexpr int kDefaultPlayVolume = 75;   // a playback object created without a selected card
constexpr int kUnselectedVolume = 70;    // volume set at start when no card is selected

}  // namespace

ServiceSound::ServiceSound() : devices_(std::make_unique<DeviceSet>()) {
    waveOutCount_ = cfg::WaveOutDeviceCount();
    LoadLists();
}

ServiceSound::~ServiceSound() {
    StopAlarmMusic();
    if (music_.thread.joinable()) music_.thread.join();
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
    devices_->ResetNumbers();
    startAttempts_.clear();
    for (std::size_t n = 0; n < inputs_.size() && !failed_; ++n) {
        SoundDevPar* rec = inputs_.at(n);
        if (!rec || !cfg::SwitchedOn(rec) || cfg::EnabledChannels(rec) <= 0) continue;
        const int kind = cfg::Kind(rec);
        // A half-duplex card that is also the playback card stays for playback.
        if (kind == kKindSoundCard && !cfg::FullDuplex(rec) && selectedOut_ &&
            cfg::HwIndex(rec) == cfg::OutDeviceId(selectedOut_))
            continue;
        RunningDevice entry;
        entry.kind = static_cast<std::uint8_t>(kind);
        entry.rec = rec;
        entry.device = devices_->Acquire(kind);
        if (!entry.device) continue;  // a kind without a class, or memory is short
        startAttempts_.push_back(rec);
        if (WithDevice(entry, [&](auto& d) { return d.Open(rec); }) == 1) {
            running_.push_back(entry);
        } else {
            devices_->Release(entry);
            devices_->DropUnusedShared(running_);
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
    for (const RunningDevice& d : running_) devices_->Release(d);
    running_.clear();
    devices_->DropUnusedShared(running_);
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
    const int chan = ChannelArgument(*d, ci, global);
    WithDevice(*d, [&](auto& dev) { dev.ChannelOn(chan); });
}

void ServiceSound::ChannelOff(int global) {
    if (FindSettingsChannel(global, nullptr) == 0) return;
    int ci = 0;
    const RunningDevice* d = FindRunningDevice(global, &ci);
    if (!d) return;
    const int chan = ChannelArgument(*d, ci, global);
    WithDevice(*d, [&](auto& dev) { dev.ChannelOff(chan); });
}

AudioBlockPtr ServiceSound::GetData(int global) {
    int ci = 0;
    const RunningDevice* d = FindRunningDevice(global, &ci);
    if (!d) return nullptr;
    const int chan = ChannelArgument(*d, ci, global);
    return WithDevice(*d, [&](auto& dev) { return dev.PopBlock(chan); });
}

int ServiceSound::TakeAlarm(int global) {
    int ci = 0;
    const RunningDevice* d = FindRunningDevice(global, &ci);
    if (!d) return 0;
    const int chan = ChannelArgument(*d, ci, global);
    return WithDevice(*d, [&](auto& dev) { return dev.TakeAlarm(chan); });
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

int ServiceSound::PlayAlarmMusic(const char* file, int, int) {
    if (waveOutCount_ == 0 || music_.playing.load()) return 0;
    std::error_code ec;
    if (!file || !std::filesystem::is_regular_file(file, ec)) return -1;  // a null name is a missing file
    const std::string_view name(file);
    const bool wav = name.find(".wav") != name.npos || name.find(".WAV") != name.npos;
    const bool mp3 = name.find(".mp3") != name.npos || name.find(".MP3") != name.npos;
    if (!wav && !mp3) return -3;
    // A stop asked for earlier music must not end the next one.
    music_.stop.store(false);
    // Music files are played by the alarm-music module; until it is in, nothing starts and the
    // result is that of an engine that cannot play (0).
    return 0;
}

void ServiceSound::StopAlarmMusic() { music_.stop.store(true); }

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
