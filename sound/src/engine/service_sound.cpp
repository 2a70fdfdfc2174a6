#include "engine/service_sound.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "engine/device_dispatch.h"
#include "engine/library_log.h"
#include "play/play_lock.h"
#include "play/tplay.h"
#include "qelsound/audio_block.h"
#include "win/clock.h"
#include "win/machine_root.h"
#include "win/registry.h"

namespace qel::sound {

namespace {

constexpr int kDefaultPlayVolume = 75;   // a playback object created without a selected card
constexpr int kUnselectedVolume = 70;    // volume set at start when no card is selected

// The store of the machine root, which the library reads and never makes.
std::filesystem::path StorePath() { return qel::machineRootPath() / qel::kRegistryFileName; }

// A host whose machine root holds no device list (QEL_MACHINE_ROOT unset, so the per-user default
// root was opened, or naming a folder that is not there) gets no channel and would not learn why.
// Said once for each such root, with what is missing there.
void SayRootWithoutConfiguration() {
    static std::mutex m;
    static std::string said;
    const std::filesystem::path named = qel::machineRootPath();
    std::error_code ec;
    std::filesystem::path shown = std::filesystem::absolute(named, ec);
    if (ec) shown = named;
    const std::string root = shown.lexically_normal().string();
    std::lock_guard lock(m);
    if (root == said) return;
    said = root;
    const std::string why = !std::filesystem::is_directory(named, ec) ? "no such folder"
                            : !std::filesystem::exists(StorePath(), ec)
                                ? std::string("no ") + qel::kRegistryFileName + " in it"
                                : "its registry holds no device list";
    const std::string env = qel::kMachineRootEnv;
    LogLine("the machine root " + root + " holds no configuration (no channels): " + why + "; " + env +
            (qel::machineRootIsDefault() ? " is not set, so the default root was opened" : " names it") + "; set " +
            env + " to the machine root the settings program configured");
}

}  // namespace

ServiceSound::ServiceSound() {
    waveOutCount_ = cfg::WaveOutDeviceCount();
    LoadLists();
}

ServiceSound::~ServiceSound() {
    StopAlarmMusic();
    music_.Join();
    StopDevices(false);
    // The library changes nothing of the device records; it only makes the stored channel total
    // count the stored list (which the settings program may have saved meanwhile). A failed
    // engine read nothing and writes nothing. Opening writes nothing at all, and where no store
    // is there the library makes none (nor the machine root).
    std::error_code ec;
    if (!failed_ && std::filesystem::exists(StorePath(), ec)) cfg::SaveChannelTotal();
    std::lock_guard lock(playMutex_);
    delete play_;
    play_ = nullptr;
}

void ServiceSound::LoadLists() {
    const bool inOk = inputs_.Load();
    const bool outOk = outputs_.Load();
    if (!inOk || !outOk) {
        // A failed engine runs as an empty configuration: the host is not held up by a store that
        // cannot be read now (another program may hold it); the engine made after a close reads
        // it again.
        failed_ = true;
        const qel::RegistryStatus store = qel::CheckRegistry();
        LogLine("the configuration could not be read" + (store.problem.empty() ? "" : " (" + store.problem + ")") +
                ": no channels until the library is closed and opened again");
        return;
    }
    if (inputs_.size() == 0) SayRootWithoutConfiguration();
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
    // The host's table lists the channels in record order up to its size.
    if (!failed_) runner_.Start(inputs_, selectedOut_, ChannelTable::kMaxChannels);
    if (hasPlay()) ApplyVolume(selectedOut_ ? cfg::OutVolume(selectedOut_) : kUnselectedVolume, false);
    started_ = true;
}

void ServiceSound::BuildChannelTable() {
    auto table = std::make_unique<ChannelTable>();
    for (std::size_t n = 0; n < inputs_.size() && !failed_ && table->count < ChannelTable::kMaxChannels; ++n) {
        const SoundDevPar* rec = inputs_.at(n);
        if (!rec || !cfg::SwitchedOn(rec)) continue;
        const int channels = cfg::ChannelCount(rec);
        for (int i = 0; i < channels && table->count < ChannelTable::kMaxChannels; ++i)
            if (cfg::ChanEnabled(rec, i)) table->numbers[table->count++] = cfg::ChanNumber(rec, i);
    }
    const ChannelTable* current = table_.load(std::memory_order_acquire);
    if (current && current->count == table->count &&
        std::equal(current->numbers, current->numbers + current->count, table->numbers))
        return;
    table_.store(table.get(), std::memory_order_release);
    tables_.push_back(std::move(table));
}

const ChannelTable& ServiceSound::table() const {
    static const ChannelTable kEmpty;
    const ChannelTable* t = table_.load(std::memory_order_acquire);
    return t ? *t : kEmpty;
}

int ServiceSound::GlobalOfIndex(int idx) const {
    const ChannelTable& t = table();
    if (idx < 1 || idx > t.count) return 0;
    return t.numbers[idx - 1];
}

void ServiceSound::StopDevices(bool reselect) {
    if (!started_) return;
    started_ = false;
    {
        std::lock_guard lock(playMutex_);
        outDeviceId_ = -1;
        PlayLockHolder hold;
        delete play_;
        play_ = nullptr;
    }
    runner_.Stop();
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
    return started_ ? runner_.Find(global, chanIndex) : nullptr;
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

void ServiceSound::SetVolume(int percent) { ApplyVolume(percent, true); }

void ServiceSound::ApplyVolume(int percent, bool store) {
    std::lock_guard lock(playMutex_);
    if (!play_) return;
    play_->SetVolume(percent);
    // Without a selected card there is no record to keep the value in; the volume a start sets is
    // the stored one.
    if (selectedOut_ && store) {
        cfg::SetOutVolume(selectedOut_, percent);
        cfg::SaveOutputVolume(selectedOut_);  // the volume alone, into the stored record
    }
}

int ServiceSound::PlayData(const void* block) { return PlayCall(block, nullptr, false); }
int ServiceSound::PlayDataEX(const void* block, char* pcmOut) { return PlayCall(block, pcmOut, true); }

int ServiceSound::PlayCall(const void* block, char* pcmOut, bool ex) {
    std::unique_lock lock(playMutex_);
    if (!play_ && waveOutCount_ != 0) play_ = new TPlay(-1, kDefaultPlayVolume);
    TPlay* p = play_;
    const int device = outDeviceId_;
    if (!p) {
        lock.unlock();
        return PlayWithoutCard(block);
    }
    // The play lock is entered before the engine's mutex is left: whoever frees the playback
    // object takes both, so it waits until this call is done with it.
    PlayLockHolder hold;
    lock.unlock();
    return ex ? p->PlayEx(device, block, pcmOut) : p->Play(device, block);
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
    std::unique_lock lock(playMutex_);
    if (!play_) play_ = new TPlay(-1, kDefaultPlayVolume);
    TPlay* p = play_;
    PlayLockHolder hold;  // entered before the mutex is left, as in PlayCall
    lock.unlock();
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
    // Music that cannot be played leaves the output as it is.
    if (music_.Check(file) == 0) return 0;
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

bool ServiceSound::MusicBridge::TakesFormat(std::uint32_t rate, int bits) {
    int id;
    {
        std::lock_guard lock(e_.playMutex_);
        id = e_.outDeviceId_;
    }
    // Asked as the playback object opens the card: mono PCM on the selected device.
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 1;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = static_cast<WORD>(bits);
    f.nBlockAlign = static_cast<WORD>(bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return waveOutOpen(nullptr, id < 0 ? 0 : static_cast<UINT>(id), &f, 0, 0, WAVE_FORMAT_QUERY) == MMSYSERR_NOERROR;
}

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
