// The USB phone-line adapters, one object shared by every adapter record of the process.
//
// The object is the host side of the adapter library (libVostrelHw.so): it initialises the
// library with its event procedure, describes each adapter and its active lines as structure
// text, starts the library, sends each line's settings as actions, and gathers the voice records
// that the library's worker threads deliver into blocks of the 66-byte header form: one block
// holds at most 1 s of records or 31934 bytes of them, starts 2 s after its first record and
// carries the largest voice-activity byte the adapter reported while it was being filled. The
// sound is not converted, and a line's blocks hold records of its own format only: the adapter
// gets a line's settings before it transmits the line (a channel reset is answered from the
// moment the line's object exists), and records of another format (what an adapter sends before
// its settings reach it, or one that cannot make the format) are dropped, with one line on
// stderr when they go on for a second. Records of a line's former format still come after a
// change, up to the first one of the new format. Voice-activity reports latch a line's alarm at
// its threshold. A record whose hardware identifier names the library's emulated recording card
// (line::NamesEmulatedCard) runs on that card instead of a USB adapter, with the same lines,
// actions and events.
//
// Threads: events arrive on the library's worker threads (one per adapter), the host's calls on
// its own threads. The adapter list only grows while the object lives (entries are never moved
// or freed before the destructor), so a line found under the list's shared lock stays valid. A
// line's block being filled belongs to its adapter's worker; its queue, latch and switches are
// shared as the block pipeline shares them (a lock per queue, the switch history's lock,
// atomics). The destructor ends the library, and with it every callback, before anything a
// callback touches is freed.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "block/audio_block_ptr.h"
#include "block/channel_queue.h"
#include "block/switch_history.h"
#include "devices/vostrelline_text.h"
#include "engine/capture_device.h"
#include "engine/config_bridge.h"
#include "linehw/vostrelhw.h"

namespace qel::sound {

// The adapter library's entry points, replaceable by tests that record what the device asks.
struct VostrelHwApi {
    std::int32_t (*Init)(const THwInitRec* init);
    std::int32_t (*Command)(std::uint16_t cat, std::uint16_t inCat, std::int32_t code, void* data,
                            std::int32_t* size);
    void (*Done)();
    // The library's list of present adapters (GetHwIdList); null: presence is not known.
    std::int32_t (*HwIdList)(char* buffer, std::int32_t* size) = nullptr;
};
// Null restores the library's own functions. Affects objects constructed afterwards.
void SetVostrelHwApiForTest(const VostrelHwApi* api);
// Replaces the allocation of the blocks being filled (null restores AllocAudioBlock), so that
// tests can make memory short.
using VostrelLineBlockAlloc = AudioBlockPtr (*)(std::size_t headerRoom, std::size_t dataSize);
void SetVostrelLineBlockAllocForTest(VostrelLineBlockAlloc alloc);

class TVostrelLine {
public:
    static constexpr ChannelAddress kChannelAddress = ChannelAddress::GlobalNumber;
    static constexpr bool kShared = true;

    // Bytes of the block being filled, of its header and of the records it may hold.
    static constexpr std::uint32_t kBlockBytes = 32000;
    static constexpr std::uint32_t kBlockRoom = kBlockBytes - kPhoneLineHeaderSize;  // 31934
    static constexpr std::uint64_t kBlockSpan100ns = 10'000'000;                     // 1 s
    static constexpr std::size_t kQueueBound = 4;
    static constexpr int kStartOffsetMs = 2000;

    TVostrelLine();
    ~TVostrelLine();
    TVostrelLine(const TVostrelLine&) = delete;
    TVostrelLine& operator=(const TVostrelLine&) = delete;

    // 1 when the record's adapter and its active lines run in the library with the record's
    // settings, 0 when the library is not initialised, the record cannot be described safely or
    // the library could not build or start the adapter. A record whose adapter is open already
    // (same caption) updates its settings and gives 1.
    int Open(SoundDevPar* rec);
    // Channel operations take the channel's global channel number.
    void ChannelOn(int chan);
    void ChannelOff(int chan);
    AudioBlockPtr PopBlock(int chan);
    int GetAlarm(int chan);
    void ClearAlarm(int chan);
    // Reads the alarm latch and clears it in one step.
    int TakeAlarm(int chan);

    // The library's event for a recording channel (its worker thread); always 0.
    std::int32_t OnHwEvent(std::uint32_t cat, std::uint32_t inCat, std::int32_t code, void* data, std::int32_t* size);

    bool initialised() const { return init_; }
    std::size_t queued(int chan);

private:
    // A line's action records.
    struct Settings {
        line::FormatRecord format{};
        line::EnableRecord enable{};
        line::GainRecord gain{};
        line::PhantomRecord phantom{};
    };
    // Run-time state of one line.
    struct Line {
        std::string structLine;
        std::uint32_t localIndex = 0;
        std::uint32_t key = 0;  // object index in the channels' category: HwIndex × 8 + local index
        std::atomic<bool> active{false};
        std::atomic<bool> described{false};  // its object exists in the library
        std::atomic<int> globalNumber{0};
        std::atomic<bool> alarmDetect{false};
        std::atomic<int> threshold{0};
        // The name and the action records, kept ready to send; a host's update writes them while
        // the adapter's worker may send them again after a reset.
        std::mutex mutex;
        char name[32] = {};
        Settings settings;
        // The format the line had before its last change, while no record of the new one has
        // come yet (0: none): records the adapter made before the change still arrive.
        std::uint16_t formerFormat = 0;
        ChannelQueue queue{kQueueBound};
        AlarmLatch alarm;
        // The block being filled (its adapter's worker only).
        AudioBlockPtr block;
        std::uint32_t used = 0;
        std::uint16_t records = 0;
        std::uint64_t duration100ns = 0;
        double firstTime = 0;
        std::uint8_t level = 0;
        // Records of another format dropped since the last one taken (its adapter's worker only).
        std::uint64_t foreign100ns = 0;
        bool foreignReported = false;
        // The host's switches of the line: a record counts by the state at the time it was
        // heard, and a block never runs across an off switch.
        SwitchHistory switches;
        double lastHeardEnd = 0;  // where the last record taken ended (its adapter's worker only)
    };
    // Run-time entry of one adapter.
    struct Adapter {
        std::string structLine;
        char caption[64] = {};
        std::uint16_t hwIndex = 0;
        int channelCount = 0;
        bool emulated = false;    // the library's emulated card stands in for a USB adapter
        bool structured = false;  // the library holds its objects
        bool built = false;       // and runs them
        std::array<std::unique_ptr<Line>, line::kLinesPerAdapter> lines;
        std::string who;                  // as the log names it
        std::atomic<bool> missing{false};  // said not connected, and no event of it came since
    };

    std::unique_ptr<Adapter> FillAdapter(const SoundDevPar* rec) const;
    // False with why set when the adapter could not be built.
    bool BuildAdapter(Adapter& a, std::string& why);
    // Sends a line's settings one after the other: the library only records what it is sent
    // and its adapter worker brings the device in line, so no pause is needed between them.
    void ConfigureLine(Line& l);
    void UpdateAdapter(Adapter& stored, const Adapter& wanted);
    bool DescribeLine(Line& l, bool emulated);
    bool ObjectExists(std::uint16_t cat, std::uint16_t inCat, bool emulated);
    void StartBlock(Line& l);
    void CloseBlock(Line& l);
    void OnVoiceRecord(Line& l, const std::uint8_t* data, std::int32_t size);
    // Whether a record of this format belongs in the line's blocks: the line's format, or its
    // former one until the first record of the new one came.
    bool TakesFormat(Line& l, std::uint16_t format, std::uint64_t duration100ns);
    // The host switches the line on or off now; a call that repeats the state changes nothing.
    static void Switch(Line& l, bool on);
    std::int32_t Send(Line& l, std::int32_t code, void* record, std::int32_t size, bool sleepFirst = true);
    Line* FindChannelByGlobalNumber(int global);
    Line* FindChannelByKey(std::uint32_t key);
    Adapter* FindAdapterByCaption(const char* caption);
    // Says once when a built adapter is not connected (its lines stay silent), and when it is
    // there again: at open by the library's list of present adapters, later by its lines'
    // events (HeardFrom, with the list lock held).
    void CheckPresent(Adapter& a);
    void HeardFrom(std::uint32_t key);

    const VostrelHwApi api_;
    std::atomic<bool> open_{false};
    std::atomic<int> missing_{0};  // adapters said not connected
    bool init_ = false;
    std::int32_t structureResult_ = 0;
    THwInitRec initRec_{};
    std::shared_mutex listMutex_;  // the adapter list; held shared by events and host calls
    std::vector<std::unique_ptr<Adapter>> adapters_;

public:
    // The settings program's pop: the oldest block of a line (by global number) with its marks.
    bool PopMarked(int chan, QueuedBlock& out);
};

static_assert(CaptureDevice<TVostrelLine>);

}  // namespace qel::sound
