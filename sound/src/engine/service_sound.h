// The capture library's engine: reads the stored configuration, selects the playback card,
// starts one device object per switched-on device with an enabled channel, lists the enabled
// channels to the host and routes every per-channel call to the device that owns the channel.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <memory>

#include "block/audio_block_ptr.h"
#include "engine/capture_device.h"
#include "engine/config_bridge.h"
#include "engine/device_runner.h"
#include "play/alarm_music.h"

namespace qel::sound {

class TPlay;

// The host's channel list: host index idx (1-based) selects entry idx.
struct ChannelTable {
    static constexpr int kMaxChannels = 150;
    std::int32_t count = 0;
    std::int32_t numbers[kMaxChannels] = {};
};

class ServiceSound {
public:
    ServiceSound();
    ~ServiceSound();
    ServiceSound(const ServiceSound&) = delete;
    ServiceSound& operator=(const ServiceSound&) = delete;

    void StartDevices();
    void StopDevices(bool reselect);
    // Builds the table aside and publishes it in one step, so host threads reading it meanwhile
    // see the old table or the new one whole; an unchanged table is not published again.
    void BuildChannelTable();
    // The published table (an empty one before the first build). It stays valid while the engine
    // lives.
    const ChannelTable& table() const;
    // The global number of table entry idx (1-based), or 0 when idx is outside 1..count.
    int GlobalOfIndex(int idx) const;

    // Per-channel calls by global channel number.
    void ChannelOn(int global);
    void ChannelOff(int global);
    AudioBlockPtr GetData(int global);
    // Reads the channel's alarm latch and clears it in the same step.
    int TakeAlarm(int global);

    int PlayData(const void* block);
    int PlayDataEX(const void* block, char* pcmOut);
    double GetPosition();
    void SetVolume(int percent);
    void CapturePlay(int on);
    void ResetSound();

    // 1 a WAV file started, 2 an MP3 file started; 0 without a wave-out device, while music
    // plays, or for a file that cannot be played (a line on stderr says why), -1 for a null name
    // or a missing file, -3 for a name with none of ".wav", ".WAV", ".mp3", ".MP3". Modes: 0
    // once, 1 value times, 2 until value seconds were played.
    int PlayAlarmMusic(const char* file, int mode, int value);
    // The music ends at its thread's next check.
    void StopAlarmMusic();
    bool alarmMusicPlaying() const { return music_.playing(); }

    bool started() const { return started_; }
    bool failed() const { return failed_; }
    bool hasPlay();
    const SoundDevOutPar* selectedOutput() const { return selectedOut_; }
    int outputDeviceId() const { return outDeviceId_; }
    const std::vector<RunningDevice>& running() const { return runner_.running(); }
    // Records whose device object was created and opened by the last start, opened or not.
    const std::vector<const SoundDevPar*>& startAttempts() const { return runner_.startAttempts(); }
    // The playback object's volume, -1 when there is none.
    int playVolume();

private:
    void LoadLists();
    // Sets the playback volume; with store, also into the selected card's stored record.
    void ApplyVolume(int percent, bool store);
    void SelectOutput(bool insideStop);
    // The record's device number and the block's ChanIndex for a global number, searched over all
    // records; 0 when no block carries it.
    int FindSettingsChannel(int global, int* chanIndex) const;
    const RunningDevice* FindRunningDevice(int global, int* chanIndex) const;
    int PlayCall(const void* block, char* pcmOut, bool ex);
    int PlayWithoutCard(const void* block);
    void RememberPlayWindow(double start, double durationDays, double now);

    std::atomic<const ChannelTable*> table_{nullptr};
    std::vector<std::unique_ptr<ChannelTable>> tables_;  // every table published, kept to the end
    SoundDevOutPar* selectedOut_ = nullptr;
    bool started_ = false;

    std::mutex playMutex_;  // guards the playback object's creation and destruction
    TPlay* play_ = nullptr;
    int outDeviceId_ = -1;

    // Alarm music: one music thread at a time, asked to end by its stop flag and joined. It
    // reaches the playback object only through this bridge, which looks the object up afresh
    // at every call (the output may be reselected while music plays).
    class MusicBridge final : public MusicOutput {
    public:
        explicit MusicBridge(ServiceSound& e) : e_(e) {}
        int TryPlay(const std::uint8_t* block) override;
        void SetPriority() override;
        void ClearPriority() override;
        int FreeBuffers() override;
        void DropQueued() override;
        bool TakesFormat(std::uint32_t rate, int bits) override;

    private:
        ServiceSound& e_;
        std::atomic<bool> priority_{false};  // the music asked for priority
    };
    MusicBridge musicBridge_{*this};
    AlarmMusic music_{musicBridge_};

    // The no-card window: the output is emulated as busy while a block plays.
    std::mutex windowMutex_;
    bool windowUsed_ = false;
    double lastStart_ = 0, lastEnd_ = 0, lastEnd2_ = 0, acceptedAt_ = 0, acceptedUntil_ = 0;

    unsigned waveOutCount_ = 0;
    bool failed_ = false;

    cfg::InputList inputs_;
    cfg::OutputList outputs_;
    DeviceRunner runner_;  // the device objects of the running start
};

// Copies a popped block (header and data) to dst and reports its start time, its duration in
// whole seconds ((ms + 500) / 1000) and its total size. Null out-pointers are skipped.
void CopyBlockOut(const std::uint8_t* block, double* start, unsigned* seconds, void* dst, unsigned* size);

// The channel name of a global number, read afresh from the stored configuration: at most 31
// characters and a terminating zero into out (room for 32); out[0] = 0 when none carries it.
void GlobalChannelName(int global, char* out);

}  // namespace qel::sound
