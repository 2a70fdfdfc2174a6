// The sound card over the ALSA backend: ALSA's "file" plugin over a "null" device plays the part
// of the card, its input a tone that sox made.
#include <cstdlib>
#include <iterator>

#include "soundblaster_fixture.h"

namespace qel::sound::test {
namespace {

class AlsaSoundCard : public ::testing::Test {
protected:
    void SetUp() override {
        in = root.path() / "in.raw";
        std::string cmd = "sox -n -r 8000 -b 16 -c 1 -e signed-integer -t raw '" + in.string() +
                          "' synth 60 sine 440 vol 0.5 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "sox is not installed";
        std::ofstream(root.path() / "alsa.conf")
            << "pcm.qelcard {\n type file\n slave.pcm { type null }\n file \"/dev/null\"\n infile \""
            << in.string() << "\"\n format \"raw\"\n}\n";
        std::ofstream(root.path() / "hardware.ini")
            << "[machine]\nreal-cards = no\n[alsa]\npcm = qelcard\nconfig = alsa.conf\nname = File card\n"
               "channels = 1\noutput = no\n";
    }
    qel::test::TempMachineRoot root;
    std::filesystem::path in;
};

TEST_F(AlsaSoundCard, CapturesTheFileIntoBlocks) {
    auto rec = MakeCard({.queueDepth = 255});
    TSoundBlaster sb(0);
    ASSERT_EQ(sb.Open(rec->rec), 1);
    ASSERT_TRUE(WaitFor([&] { return sb.queued(0) >= 2; }));
    sb.ChannelOff(0);
    AudioBlockPtr b = sb.PopBlock(0);
    ASSERT_TRUE(b);
    const AudioBlockHeader* h = HeaderOf(b.get());
    EXPECT_EQ(h->DataSize, 16000u);
    EXPECT_EQ(h->DevKind, 1);
    EXPECT_NEAR(h->Level, ToneLevel(440, 0.5), 3);
    std::ifstream f(in, std::ios::binary);
    std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    ASSERT_GE(file.size(), 16000u);
    // The first block is the file's first second, untouched (the DC offset is measured later).
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 16000, b.get() + 72));
}

}  // namespace
}  // namespace qel::sound::test

#ifdef QEL_ALSA_PACED_PLUGIN
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "../block/block_checks.h"
#include "sim/test_alsa_paced.h"

namespace qel::sound::test {
namespace {

// Holds the card's capture thread before it handles a filled buffer while set.
struct CaptureGate {
    static std::mutex& m() {
        static std::mutex x;
        return x;
    }
    static std::condition_variable& cv() {
        static std::condition_variable x;
        return x;
    }
    static bool& closed() {
        static bool x = false;
        return x;
    }
    static void Hook(int) {
        std::unique_lock<std::mutex> lk(m());
        cv().wait(lk, [] { return !closed(); });
    }
    static void Set(bool close) {
        {
            std::lock_guard<std::mutex> lk(m());
            closed() = close;
        }
        cv().notify_all();
    }
};

// A sound card on a card that runs at a real card's pace and hears a 4 Hz sine of its own time:
// every block's stamp is checked against the time the card heard its first sample, known from
// the card's frame count (the sine's phase) and the card's clock.
class PacedAlsaSoundCard : public ::testing::Test {
protected:
    void SetUp() override {
        if (!card.loaded()) GTEST_SKIP() << "the paced ALSA card was not built";
        SetCaptureHookForTest(&CaptureGate::Hook);
        // Local date-time against the monotonic clock, from the readings taken closest together.
        double closest = 1e18;
        for (int i = 0; i < 10000 && closest > 20'000; ++i) {
            const double m0 = double(qel::test::PacedAlsaCard::monotonicNs());
            const double t = qel::clock().localDateTime();
            const double m1 = double(qel::test::PacedAlsaCard::monotonicNs());
            if (m1 - m0 >= closest) continue;
            closest = m1 - m0;
            dayAtMono = t - (m0 + m1) / 2 / 86'400e9;
        }
    }
    void TearDown() override {
        CaptureGate::Set(false);
        SetCaptureHookForTest(nullptr);
    }
    // How far (ms) a block's stamp is from the time the card heard its first sample.
    double StampErrorMs(const TakenBlock& b) const {
        const double rate = b.h.Pcm.SampleRate;
        const double origin = double(card.heardNs(0, rate));
        const double stampedFrame = ((b.h.StartTime - dayAtMono) * 86'400e9 - origin) * rate / 1e9;
        const double heardFrame = card.frameOfPhase(card.phaseAtFirst({b.x.begin(), b.x.end()}, rate), stampedFrame, rate);
        return (stampedFrame - heardFrame) / rate * 1000;
    }

    qel::test::TempMachineRoot root;
    qel::test::PacedAlsaCard card{root.path()};
    double dayAtMono = 0;
};

// On time and after the capture thread was held so long that the card overran: each block is
// stamped when its first sample was heard, the blocks run on where nothing was lost, and the
// loss is a gap at its place, of its length.
TEST_F(PacedAlsaSoundCard, StampsAreWhenTheCardHeardTheSound) {
    struct Case {
        DWORD rate;
        int bits;
        int channels;
    } cases[] = {{8000, 16, 1}, {22050, 8, 2}, {48000, 16, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.bits) + " bits, " +
                     std::to_string(c.channels) + " channels");
        qel::test::PacedAlsaCard cardOfCase(root.path(), 4, 0.5, c.channels);
        // Two whole periods of the sine in each 500 ms block; 4 buffers queued (2 s).
        auto rec = MakeCard({.channels = c.channels, .rate = c.rate, .bits = c.bits, .blockMs = 500,
                             .queueDepth = 100, .bufferCount = 4});
        TSoundBlaster sb(0);
        ASSERT_EQ(sb.Open(rec->rec), 1);
        const int last = c.channels - 1;
        ASSERT_TRUE(WaitFor([&] { return sb.queued(last) >= 3; }));
        // Held 3 s: the 2 s of queued buffers fill, then the card's ring, and then the card
        // overruns and loses about a second.
        CaptureGate::Set(true);
        std::this_thread::sleep_for(std::chrono::seconds(3));
        CaptureGate::Set(false);
        ASSERT_TRUE(WaitFor([&] { return sb.queued(last) >= 10; }));
        for (int u = 0; u < c.channels; ++u) {
            SCOPED_TRACE("channel " + std::to_string(u));
            std::vector<TakenBlock> blocks;
            while (AudioBlockPtr b = sb.PopBlock(u)) blocks.push_back({*HeaderOf(b.get()), PcmSamples(b.get())});
            ASSERT_GE(blocks.size(), 10u);
            // Every block, those cut short by a loss too.
            for (std::size_t k = 0; k < blocks.size(); ++k)
                EXPECT_NEAR(StampErrorMs(blocks[k]), 0.0, 3.0) << "block " << k;
            // Where nothing was lost the blocks run on; the overrun is a gap (a machine loaded so
            // much that the card overran again shows that loss too, each checked above by the
            // stamps of the blocks after it).
            const auto joins = JoinsMs(blocks);
            int gaps = 0;
            for (std::size_t k = 0; k < joins.size(); ++k) {
                EXPECT_GT(joins[k], -0.1) << "join " << k << " overlaps";
                if (joins[k] > 0.1) ++gaps;
            }
            EXPECT_GE(gaps, 1) << "the overrun shows as a gap";
        }
    }
}

}  // namespace
}  // namespace qel::sound::test
#endif
