// The settings program's test engine: runs the configured devices with the capture library's
// device classes so that the operator hears and sees one channel while he configures it. It hands
// the monitor thread the oldest block of one channel with its marks, and plays blocks, the test
// tone and the oscilloscope's feed through the settings program's own playback.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#include "block/audio_block_ptr.h"
#include "config/sound_dev_par.h"
#include "engine/config_bridge.h"
#include "engine/device_runner.h"

class SoundViewer;
class TPlay;

// Handed with every block from the pop to the playback: word 0 the block's flag word (low byte
// the threshold percent, 0x100 alarm detection on, 0x200 the block reached the threshold), word 1
// its level 0..255; words 2..10 stay 0.
struct BlockMarks {
    std::uint16_t words[11] = {};
};

class ServiceSound {
public:
    // Loads the stored device and output lists and selects the output.
    ServiceSound();
    // Stops the devices (without reselection) and frees both lists.
    ~ServiceSound();
    ServiceSound(const ServiceSound&) = delete;
    ServiceSound& operator=(const ServiceSound&) = delete;

    // The program-wide lists: the settings controller edits these records in place; an applied
    // change is what the next StartDevices uses.
    SoundDevList& devices();
    SoundDevOutList& outputs();
    // Stores both lists as one unit (what the program leaves at its end); false, with nothing
    // written, when they could not be read at the start or cannot be written.
    bool SaveLists();
    // Which of the lists (kSavedDevices, kSavedOutputs) differ from what the store holds now, when
    // both were read at the start (a store that cannot be read now differs in both): what
    // SaveLists has to store.
    unsigned ListsUnstored();

    void StartDevices();
    void StopDevices(bool reselect);
    void SelectOutput();
    void SetVolume(int percent);
    void ResetSound();
    void Pause();
    void Continue();
    bool started() const;

    // Monitor thread: the oldest block of a global channel with its marks, or null.
    qel::sound::AudioBlockPtr NextBlock(int global, BlockMarks& marks);
    // Monitor thread: 1 the playback took the block (block is null afterwards), 0 not taken (the
    // caller keeps it), -1 conversion failed (block freed), -2 null block.
    int PlayData(qel::sound::AudioBlockPtr& block, const BlockMarks& marks);

    // The oscilloscope and its three 96000-byte sample areas (buffers, +96000, +2*96000).
    void SetViewerBuffers(SoundViewer* viewer, std::uint8_t* buffers);
    // 16000 bytes of 8-bit mono samples at 8000 Hz, looped until StopTestSound.
    void PlayTestSound(const std::uint8_t* tone);
    void StopTestSound();

    // Observers.
    TPlay* play();
    int outputDeviceId() const { return outDeviceId_; }
    const SoundDevOutPar* selectedOutput() const { return selectedOut_; }
    const std::vector<qel::sound::RunningDevice>& running() const { return runner_.running(); }

private:
    // Deletes the playback object and makes the one of the selected output record (one without
    // a device when none is selected).
    void ReplacePlay();
    void DeletePlay();
    void DeletePlayLocked();  // with playMutex_ held

    qel::sound::cfg::InputList inputs_;
    qel::sound::cfg::OutputList outputs_;
    SoundDevOutPar* selectedOut_ = nullptr;
    std::atomic<int> outDeviceId_{-1};
    std::atomic<bool> started_{false};
    unsigned waveOutCount_ = 0;
    bool loaded_ = false;  // both lists were read from the store

    // The device objects: replaced only under the exclusive lock, popped under the shared one.
    std::shared_mutex devicesMutex_;
    qel::sound::DeviceRunner runner_;

    std::mutex playMutex_;  // the playback object's creation and destruction
    TPlay* play_ = nullptr;
    SoundViewer* viewer_ = nullptr;
    std::uint8_t* viewerAreas_ = nullptr;
};

// The 16000 bytes of the playback-card test: two seconds of 8-bit mono sound at 8000 Hz whose
// pitch sweeps from 440 Hz up to three times that and back, twice.
void MakeTestSound(std::uint8_t* out);

// The one test engine of the program (null before it is made and after a reset deleted it).
extern ServiceSound* TestEngine;
