/*
 * Runs the stored input devices and plays one monitored channel through a single playback object.
 * The constructor reads both stored lists, and SelectOutput then builds a playback object for the
 * first selected output record, or one without a device. The monitor thread pops blocks with
 * NextBlock under a shared lock on devicesMutex_ and passes them to PlayData, which enters the
 * play lock before handing them over. GUI calls such as volume, pause and the test tone go through
 * playMutex_. Freeing the playback object takes both playMutex_ and the play lock, so it waits for
 * any PlayData still inside it.
 */
#include "test_engine.h"

#include <climits>
#include <new>

#include "config/sound_lists.h"
#include "engine/device_dispatch.h"
#include "program_hooks.h"
#include "read_buttons.h"
#include "play/play_lock.h"
#include "test_play.h"

using qel::sound::AudioBlockPtr;
using qel::sound::PlayLockHolder;
using qel::sound::QueuedBlock;
using qel::sound::RunningDevice;
namespace cfg = qel::sound::cfg;

ServiceSound* TestEngine = nullptr;

namespace {

constexpr int kDefaultPlayVolume = 75;  // a playback object made by a play call
constexpr int kUnselectedVolume = 70;   // volume set at start when no card is selected

}  // namespace

ServiceSound::ServiceSound() {
    waveOutCount_ = cfg::WaveOutDeviceCount();
    // Both Load calls always run: the input result is taken first and the output load sits on the
    // left of &&, so a failed input list cannot skip reading the outputs.
    const bool inputsRead = inputs_.Load();
    loaded_ = outputs_.Load() && inputsRead;
    // started_ is still false here, so this only runs ReplacePlay and makes the first playback
    // object.
    SelectOutput();
}

ServiceSound::~ServiceSound() {
    // StopDevices deletes the playback object only when devices were running; the DeletePlay after
    // it covers the case where they were not.
    StopDevices(false);
    DeletePlay();
}

bool ServiceSound::SaveLists() {
    // Lists that could not be read are empty here: writing them would wipe the stored ones.
    if (!loaded_) return false;
    // One transaction: whatever happens to the program meanwhile, the store holds both old lists
    // or both new ones.
    return SaveSoundConfig(&inputs_.list(), &outputs_.list());
}

unsigned ServiceSound::ListsUnstored() {
    // Lists that were not read at the start are never saved, so nothing is reported as unstored.
    if (!loaded_) return 0;
    SoundDevList storedDevs;
    SoundDevOutList storedOuts;
    const bool read = LoadSoundDevList(&storedDevs) && LoadSoundDevOutList(&storedOuts);
    // Records are compared as raw bytes wrapped in strings, so any changed field counts as a
    // difference.
    auto bytes = [](const void* r, std::size_t size) { return std::string(static_cast<const char*>(r), size); };
    auto sameDevs = [&](const SoundDevList& a, const SoundDevList& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            // Device records have variable size. A null entry in either list, or a size mismatch,
            // counts as a difference: two lists of three records whose second records differ in
            // size set kSavedDevices.
            const std::size_t size = a[i] ? SoundDevPar::GetRecordSize(a[i]) : 0;
            if (!a[i] || !b[i] || size != SoundDevPar::GetRecordSize(b[i]) || bytes(a[i], size) != bytes(b[i], size))
                return false;
        }
        return true;
    };
    auto sameOuts = [&](const SoundDevOutList& a, const SoundDevOutList& b) {
        if (a.size() != b.size()) return false;
        // Output records have a fixed size, so they are compared over sizeof(SoundDevOutPar).
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!a[i] || !b[i] || bytes(a[i], sizeof(SoundDevOutPar)) != bytes(b[i], sizeof(SoundDevOutPar)))
                return false;
        return true;
    };
    unsigned differ = 0;
    // If the store cannot be read now, both bits are set, since SaveLists would then have to write
    // both lists.
    if (!read || !sameDevs(inputs_.list(), storedDevs)) differ |= kSavedDevices;
    if (!read || !sameOuts(outputs_.list(), storedOuts)) differ |= kSavedOutputs;
    // The freshly read copies are freed on every path once the comparison is done.
    FreeParList(&storedDevs);
    FreeParList(&storedOuts);
    return differ;
}

SoundDevList& ServiceSound::devices() { return inputs_.list(); }
SoundDevOutList& ServiceSound::outputs() { return outputs_.list(); }
bool ServiceSound::started() const { return started_.load(); }

TPlay* ServiceSound::play() {
    std::lock_guard lock(playMutex_);
    return play_;
}

void ServiceSound::DeletePlay() {
    std::lock_guard lock(playMutex_);
    DeletePlayLocked();
}

void ServiceSound::DeletePlayLocked() {
    if (!play_) return;
    // The id drops to -1 before the object is freed, so PlayData and PlayTestSound calls that come
    // later see no device.
    outDeviceId_ = -1;
    PlayLockHolder hold;  // no play call is inside the object
    delete play_;
    play_ = nullptr;
}

void ServiceSound::ReplacePlay() {
    std::lock_guard lock(playMutex_);
    DeletePlayLocked();
    selectedOut_ = nullptr;
    // Only the first selected output record in list order is used; any later selected records are
    // ignored.
    for (std::size_t i = 0; i < outputs_.size(); ++i) {
        SoundDevOutPar* o = outputs_.at(i);
        if (o && cfg::OutSelected(o)) {
            selectedOut_ = o;
            break;
        }
    }
    // The playback object reads the flag when it is made.
    NoOutputCard = selectedOut_ ? 0 : 1;
    if (selectedOut_) {
        outDeviceId_ = cfg::OutDeviceId(selectedOut_);
        play_ = new TPlay(outDeviceId_, cfg::OutVolume(selectedOut_));
    } else {
        play_ = new TPlay(0, 0);  // runs without a device; the output device id stays -1
    }
    // The oscilloscope given earlier through SetViewerBuffers is attached again, so replacing the
    // playback object keeps the display fed.
    if (viewer_) play_->SetViewer(viewer_, viewerAreas_);
}

void ServiceSound::SelectOutput() {
    // The running state is restored after the output is reselected, so a change of output never
    // starts or stops the devices by itself.
    const bool wasRunning = started_.load();
    StopDevices(true);
    if (wasRunning) StartDevices();
}

void ServiceSound::StartDevices() {
    if (started_.load()) return;
    {
        // The exclusive lock keeps NextBlock, which pops under the shared lock, from seeing
        // runner_ halfway through starting.
        std::unique_lock lock(devicesMutex_);
        runner_.Start(inputs_, selectedOut_, INT_MAX);
        started_ = true;
    }
    bool havePlay;
    {
        std::lock_guard lock(playMutex_);
        havePlay = play_ != nullptr;
    }
    if (!havePlay) return;
    // With no selected output the playback gets 70. SetVolume then stores nothing, because
    // selectedOut_ is null.
    const int volume = selectedOut_ ? cfg::OutVolume(selectedOut_) : kUnselectedVolume;
    SetVolume(volume);
    if (MainParts.bar && MainParts.bar->volume)
        MainParts.bar->volume->SetPosition(volume);
}

void ServiceSound::StopDevices(bool reselect) {
    if (started_.load()) {
        // The playback object goes before the devices stop. Without running devices, only the
        // reselection below takes place.
        DeletePlay();
        std::unique_lock lock(devicesMutex_);
        started_ = false;
        runner_.Stop();
    }
    if (reselect) ReplacePlay();
}

void ServiceSound::SetVolume(int percent) {
    std::lock_guard lock(playMutex_);
    if (!play_) return;
    play_->SetVolume(percent);
    // An unchanged volume is not written again (reading starts by setting the stored one).
    if (NoOutputCard.load() == 1 || !selectedOut_ || cfg::OutVolume(selectedOut_) == percent) return;
    cfg::SetOutVolume(selectedOut_, percent);
    SaveStored(kSavedOutputs, [&] { return outputs_.Save(); });
}

void ServiceSound::ResetSound() {
    std::lock_guard lock(playMutex_);
    if (!play_) return;
    // The play lock keeps PlayData out while the buffers are cleared.
    PlayLockHolder hold;
    play_->ClearPlayBlocks();
}

void ServiceSound::Pause() {
    std::lock_guard lock(playMutex_);
    if (!play_) return;
    PlayLockHolder hold;
    // Pausing first stops the card before its queued buffers are dropped. ClearPlayBlocks lets
    // blocks be taken again, so Continue only has to restart the device.
    play_->Pause();
    play_->ClearPlayBlocks();
}

void ServiceSound::Continue() {
    std::lock_guard lock(playMutex_);
    if (play_) play_->Restart();
}

AudioBlockPtr ServiceSound::NextBlock(int global, BlockMarks& marks) {
    std::shared_lock lock(devicesMutex_);
    if (!started_.load()) return nullptr;
    int chanIndex = 0;
    // Find maps the global channel number to its running device and that device's channel index;
    // with no match, or when nothing is running, no block is returned.
    const RunningDevice* d = runner_.Find(global, &chanIndex);
    if (!d) return nullptr;
    const int chan = qel::sound::ChannelArgument(*d, chanIndex, global);
    QueuedBlock q;
    // WithDevice dispatches to the device's concrete type. When its queue for the channel is
    // empty, the caller gets null and marks stays unchanged.
    if (!qel::sound::WithDevice(*d, [&](auto& dev) { return dev.PopMarked(chan, q); })) return nullptr;
    marks.words[0] = q.marks;
    marks.words[1] = q.level;
    return std::move(q.block);
}

int ServiceSound::PlayData(AudioBlockPtr& block, const BlockMarks& marks) {
    std::unique_lock lock(playMutex_);
    // A block arriving while no playback object exists makes one with device id -1 and volume 75.
    // With no wave-out devices counted, the block is refused with -1.
    if (!play_ && waveOutCount_ != 0) play_ = new TPlay(-1, kDefaultPlayVolume);
    if (!play_) return -1;
    TPlay* p = play_;
    // The device id is read while playMutex_ is still held, so it matches the object that was
    // taken.
    const int device = outDeviceId_.load();
    // The play lock is entered before the engine's mutex is left: whoever frees the playback
    // object takes both, so it waits until this call is done with it.
    PlayLockHolder hold;
    lock.unlock();
    // Converting and copying the block runs without playMutex_, so GUI calls are not blocked
    // meanwhile.
    return p->Play(device, block, marks.words);
}

void ServiceSound::SetViewerBuffers(SoundViewer* viewer, std::uint8_t* buffers) {
    std::lock_guard lock(playMutex_);
    // The oscilloscope is kept so that ReplacePlay can attach it to each new playback object.
    viewer_ = viewer;
    viewerAreas_ = buffers;
    if (play_) play_->SetViewer(viewer, buffers);
}

void ServiceSound::PlayTestSound(const std::uint8_t* tone) {
    std::lock_guard lock(playMutex_);
    // The tone plays only when an output device id is set, which happens only for a selected
    // output record; a deviceless object, or one made by PlayData, stays silent.
    if (outDeviceId_.load() != -1 && play_) play_->PlayTestSound(tone);
}

void ServiceSound::StopTestSound() {
    std::lock_guard lock(playMutex_);
    if (play_) play_->StopTestSound();
}
