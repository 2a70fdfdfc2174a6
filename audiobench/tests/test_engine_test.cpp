// The test engine's channel readout on a simulated machine: a channel of every source kind read
// through NextBlock with its marks, and the start counts of the sound card and the Bt878 board;
// the lists it stores at the program's end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <random>

#include "devices/bt878.h"
#include "devices/soundblaster.h"
#include "engine_fixture.h"
#include "qelsound/audio_block.h"

namespace engine_test {
namespace {

using qel::sound::AudioBlockPtr;

const qel::AudioBlockHeader& Header(const AudioBlockPtr& b) {
    return *reinterpret_cast<const qel::AudioBlockHeader*>(b.get());
}

struct KindCase {
    const char* name;
    int kind;
    const char* section;  // the simulated device
    int blockMs, queueDepth;
    ChanSetup chan;
    int limitMs;          // clock time within which a block must come
    std::uint16_t marks;  // the flag word the block carries
};

// Loud sources (80 %) with alarm detection at 30 % reach their threshold; the phone line's level
// is its voice activity (50 % tone); a channel without detection carries its threshold alone.
const KindCase kKinds[] = {
    {"SoundCard", kKindSoundCard, "[soundcard]\nname = Card\nchannels = 1\nsource0 = tone 440 80\n", 250, 4,
     {1, true, 30}, 3000, 0x300 + 30},
    {"PhoneLine", kKindPhoneLine, "[lineadapter]\nhwid = 5&e20&0&1\nlines = 1\nvox = 250\nsource0 = tone 600 50\n", 0,
     0, {2, true, 40}, 8000, 0x300 + 40},
    {"VoiceRecorder", kKindVoiceRecorder, "[voicerecorder]\ndevice = 0\nid = DR-0020\nsource0 = tone 600 80\n", 250,
     4, {3, false, 25}, 4000, 25},
    {"Bt878", kKindBt878, "[bt878]\nindex = 0\nsource = tone 600 80\n", 250, 8, {4, true, 30}, 4000, 0x300 + 30},
    {"Tw6816", kKindTw6816, "[tw6816]\nkey = 1\nlevel = 80\n", 256, 4, {5, true, 10}, 4000, 0x300 + 10},
    {"IpCamera", kKindIpCamera, "[ipcamera]\nname = Cam\nchannels = 1\ncodec = 21\nsource0 = tone 700 80\n", 250, 4,
     {6, true, 30}, 4000, 0x300 + 30},
};

class Readout : public EngineFixture, public ::testing::WithParamInterface<KindCase> {};

TEST_P(Readout, ABlockOfTheChannelComesWithItsMarks) {
    const KindCase& c = GetParam();
    Machine(c.section);
    StoreConfig({MakeDevice(c.kind, c.blockMs, c.queueDepth, c.chan, c.kind == kKindTw6816 ? 4 : 1)}, -1);
    Start();
    ASSERT_EQ(engine->running().size(), 1u) << "the device opened";
    BlockMarks marks;
    AudioBlockPtr block;
    ASSERT_TRUE(AdvanceUntil(c.limitMs, [&] { return (block = engine->NextBlock(c.chan.number, marks)) != nullptr; }));
    const auto& h = Header(block);
    EXPECT_EQ(h.DevKind, c.kind);
    EXPECT_EQ(h.GlobalChannel, c.chan.number);
    EXPECT_EQ(marks.words[1], h.Level) << "word 1 is the block's level";
    EXPECT_EQ(marks.words[0], c.marks) << "threshold in the low byte, 0x100 detection on, 0x200 reached";
    for (int w = 2; w < 11; ++w) EXPECT_EQ(marks.words[w], 0) << w;
    // Another channel number, or a stopped engine, gives nothing.
    EXPECT_EQ(engine->NextBlock(c.chan.number + 100, marks), nullptr);
    Stop();
    EXPECT_EQ(engine->NextBlock(c.chan.number, marks), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Readout, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// The sound card's first block comes only once two are queued, the Bt878 board's once five are;
// from then on every queued block is given at once.
struct CountCase {
    const char* name;
    int kind;
    const char* section;
    std::size_t heldBack;  // blocks queued that give nothing yet
};
const CountCase kCounts[] = {
    {"SoundCard", kKindSoundCard, "[soundcard]\nname = Card\nchannels = 1\nsource0 = tone 440 50\n", 1},
    {"Bt878", kKindBt878, "[bt878]\nindex = 0\nsource = tone 600 50\n", 4},
};

class StartCount : public EngineFixture, public ::testing::WithParamInterface<CountCase> {
protected:
    std::size_t Queued() {
        const auto& d = engine->running().front();
        return d.kind == kKindSoundCard ? static_cast<qel::sound::TSoundBlaster*>(d.device)->queued(0)
                                        : static_cast<qel::sound::TBt878*>(d.device)->queued(0);
    }
};

TEST_P(StartCount, FirstBlockWaitsForTheCount) {
    const CountCase& c = GetParam();
    Machine(c.section);
    StoreConfig({MakeDevice(c.kind, 250, 10, {1, false, 0})}, -1);
    Start();
    ASSERT_EQ(engine->running().size(), 1u);
    BlockMarks marks;
    // The capture thread may fall behind the clock on a busy machine and queue several blocks at
    // once, even between two calls here, so what is checked is what the count promises whatever
    // the pace: the first block given comes with more than the held-back count queued. The queue
    // only grows meanwhile, so what it held when the block was taken is at most what is left
    // after it, plus the block.
    AudioBlockPtr first;
    ASSERT_TRUE(AdvanceUntil(8000, [&] {
        first = engine->NextBlock(1, marks);
        if (first) {
            EXPECT_GT(Queued() + 1, c.heldBack) << "a block given with fewer than the count queued";
        }
        return first != nullptr;
    }));
    // Every block queued with it now comes at once, oldest first.
    std::size_t given = 1;
    double last = Header(first).StartTime;
    while (AudioBlockPtr b = engine->NextBlock(1, marks)) {
        EXPECT_GT(Header(b).StartTime, last);
        last = Header(b).StartTime;
        ++given;
    }
    EXPECT_GE(given, c.heldBack + 1) << "the first block came with the count queued";
    // After the first pop a single queued block is given.
    ASSERT_TRUE(AdvanceUntil(1000, [&] { return Queued() >= 1; }));
    EXPECT_NE(engine->NextBlock(1, marks), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StartCount, ::testing::ValuesIn(kCounts),
                         [](const auto& info) { return std::string(info.param.name); });

// The program stores the device list and the output list at its end as one unit: a process killed
// at any moment of it leaves the lists of one configuration, never new devices beside old outputs.
// A child saves two configurations by turns (a device's channel name with its output's volume)
// and is killed at a random moment, many times over.
TEST_F(EngineFixture, BothListsAreStoredAsOneUnit) {
    Machine("");
    StoreConfig({MakeDevice(kKindBt878, 250, 4, {1, false, 0})}, 0, 11);
    {
        SoundDevList devs;
        ASSERT_TRUE(LoadSoundDevList(&devs));
        SoundDevPar::SetChanName(devs[0], 0, "v11");  // the configuration stored first
        ASSERT_TRUE(SaveSoundDevList(&devs));
        FreeParList(&devs);
    }
    // Which configuration the store holds: the volume, when the channel name goes with it; -1 for a
    // mix.
    const auto stored = [] {
        StoredSoundConfig cfg;
        int which = -1;
        if (LoadStoredSoundConfig(&cfg) && cfg.devices.size() == 1 && cfg.outputs.size() == 1) {
            const int volume = cfg.outputs[0]->Volume;
            if (std::string(SoundDevPar::GetChanName(cfg.devices[0], 0)) == "v" + std::to_string(volume))
                which = volume;
        }
        FreeParList(&cfg.devices);
        FreeParList(&cfg.outputs);
        return which;
    };
    ASSERT_EQ(stored(), 11);
    std::mt19937 random(20240611);
    int mixed = 0;
    const int rounds = 60;
    for (int round = 0; round < rounds; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t child = fork();
        if (child == 0) {
            close(fds[0]);
            ServiceSound program;
            for (int i = 0;; ++i) {
                const int volume = i % 2 ? 33 : 22;
                SoundDevPar::SetChanName(program.devices()[0], 0, ("v" + std::to_string(volume)).c_str());
                program.outputs()[0]->Volume = static_cast<WORD>(volume);
                if (!program.SaveLists()) _exit(3);
                char c = 1;
                if (i == 0 && write(fds[1], &c, 1) != 1) _exit(4);
            }
        }
        close(fds[1]);
        char c = 0;
        ASSERT_EQ(read(fds[0], &c, 1), 1) << "the child saved nothing";
        close(fds[0]);
        // A random moment of the saves that follow (each takes a few milliseconds).
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        const int which = stored();
        if (which != 22 && which != 33) ++mixed;
    }
    RecordProperty("mixed_rounds", std::to_string(mixed) + " of " + std::to_string(rounds));
    EXPECT_EQ(mixed, 0) << "rounds that left the devices of one save beside the outputs of another";
}

}  // namespace
}  // namespace engine_test
