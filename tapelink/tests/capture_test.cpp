// Capture threads against simulated recorders (the platform clock paces them: the real one, or a
// test's own): the words that reach the ring, stop, and the faults a recorder can show.
#include <chrono>
#include <thread>

#include "test_support.h"
#include "win/test_settle.h"

namespace qel::tapelink::test {
namespace {

using Clock = std::chrono::steady_clock;

class Capture : public TapelinkFixture {
protected:
    // Drains the ring until `words` words arrived or the time is up.
    static std::vector<std::uint16_t> Collect(RecBufSet& set, std::size_t words, int maxMs = 20000) {
        std::vector<std::uint16_t> out;
        const auto end = Clock::now() + std::chrono::milliseconds(maxMs);
        while (out.size() < words && Clock::now() < end) {
            if (!Drain(set, out)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return out;
    }
    // Checks that the words continue the recorder's stream from word `first` on: inputs in turn,
    // each word the input's source sample.
    static void ExpectStream(const std::vector<std::uint16_t>& w, const SimVoiceRecorder::Config& c, int channels,
                             std::uint32_t rate, std::uint64_t first = 0) {
        for (std::size_t i = 0; i < w.size(); ++i) {
            const std::uint64_t k = first + i;
            const int ch = static_cast<int>(k % static_cast<std::uint64_t>(channels));
            ASSERT_EQ(w[i] & 0xF, ch) << i;
            const auto want = static_cast<std::uint16_t>(c.sources[static_cast<std::size_t>(ch)].sample(k / channels, rate));
            ASSERT_EQ(w[i] & 0xFFF0, want & 0xFFF0) << i;
        }
    }
};

TEST_F(Capture, TwelveInputsReachTheRingInOrder) {
    Add(3, "DR-A");
    ASSERT_EQ(List().size(), 1u);
    ASSERT_EQ(_SetRecordParams("DR-A", 12, 8000), 1);
    RecBufSet set{};
    ASSERT_EQ(_PrepareRecBufs(&set, 960, 5), 1);
    ASSERT_EQ(_StartRecording("DR-A", &set), 1);
    const auto words = Collect(set, 9600);  // 100 ms
    EXPECT_EQ(_StopRecording("DR-A"), 1);
    ASSERT_GE(words.size(), 9600u);
    ExpectStream(words, ToneRecorder(3, "DR-A"), 12, 8000);
    _FreeRecBufs(&set);
}

TEST_F(Capture, TwoRecordersEachIntoItsRing) {
    Add(0, "DR-A");
    SimVoiceRecorder::Config cb = ToneRecorder(1, "DR-B");
    cb.sources[0] = SignalSource::tone(3000, 90);
    recs_.push_back(std::make_unique<SimVoiceRecorder>(cb));
    recs_.back()->plug();
    ASSERT_EQ(List().size(), 2u);
    ASSERT_EQ(_SetRecordParams("DR-B", 2, 44100), 1);
    RecBufSet a{}, b{};
    ASSERT_EQ(_PrepareRecBufs(&a, 1200, 3), 1);
    ASSERT_EQ(_PrepareRecBufs(&b, 1200, 3), 1);
    EXPECT_EQ(_StartRecording("DR-A", &a), 1);
    EXPECT_EQ(_StartRecording("DR-B", &a), 0);  // one ring, one recorder
    EXPECT_EQ(_StartRecording("DR-B", &b), 1);
    const auto wa = Collect(a, 4800);
    const auto wb = Collect(b, 4800);
    _StopRecording("DR-A");
    _StopRecording("DR-B");
    ExpectStream(wa, ToneRecorder(0, "DR-A"), 12, 8000);
    ExpectStream(wb, cb, 2, 24'000'000 / 272 / 2);
    _FreeRecBufs(&a);
    _FreeRecBufs(&b);
}

TEST_F(Capture, StopCancelsTheWaitingReadAndNothingIsWrittenAfter) {
    SimVoiceRecorder& rec = Add(0, "DR-A");
    ASSERT_EQ(List().size(), 1u);
    ASSERT_EQ(_SetRecordParams("DR-A", 1, 8000), 1);
    RecBufSet set{};
    ASSERT_EQ(_PrepareRecBufs(&set, 32000, 5), 1);  // four seconds per read
    ASSERT_EQ(_StartRecording("DR-A", &set), 1);
    const auto t0 = Clock::now();
    while (rec.readsWaiting() == 0 && Clock::now() - t0 < std::chrono::seconds(2))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(rec.readsWaiting(), 1u);
    const auto t1 = Clock::now();
    EXPECT_EQ(_StopRecording("DR-A"), 1);
    EXPECT_LT(Clock::now() - t1, std::chrono::milliseconds(1000));  // not the read's four seconds
    EXPECT_EQ(rec.readsCompleted(), 0u);                             // it was cancelled
    EXPECT_EQ(_GetRecordStatus("DR-A"), TAPELINK_STOPPED);
    for (int i = 0; i < set.Count; ++i) {
        std::fill(set.Bufs[i].Data, set.Bufs[i].Data + set.Bufs[i].Capacity, 0xBEEF);
        set.Bufs[i].Filled = 7;
    }
    const std::uint8_t w = set.WriteIndex;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the recorder goes on; nothing reaches the ring
    EXPECT_EQ(set.WriteIndex, w);
    for (int i = 0; i < set.Count; ++i) {
        EXPECT_EQ(set.Bufs[i].Filled, 7);
        for (std::uint16_t v : std::vector<std::uint16_t>(set.Bufs[i].Data, set.Bufs[i].Data + set.Bufs[i].Capacity))
            ASSERT_EQ(v, 0xBEEF);
    }
    _FreeRecBufs(&set);
}

TEST_F(Capture, FreeingARingStillFilledStopsItsRecordingFirst) {
    Add(0, "DR-A");
    ASSERT_EQ(List().size(), 1u);
    RecBufSet set{};
    ASSERT_EQ(_PrepareRecBufs(&set, 960, 4), 1);
    ASSERT_EQ(_StartRecording("DR-A", &set), 1);
    EXPECT_EQ(_FreeRecBufs(&set), 0);
    EXPECT_EQ(_GetRecordStatus("DR-A"), TAPELINK_STOPPED);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // AddressSanitizer sees any late write
}

TEST_F(Capture, ARingARecordingFillsIsNotPreparedAgain) {
    Add(0, "DR-A");
    ASSERT_EQ(List().size(), 1u);
    RecBufSet set{};
    ASSERT_EQ(_PrepareRecBufs(&set, 960, 5), 1);
    ASSERT_EQ(_StartRecording("DR-A", &set), 1);
    ASSERT_FALSE(Collect(set, 960).empty());
    RecBuf* const bufs = set.Bufs;
    // A smaller ring under the running capture thread would have it read and write past the new
    // array, and the old buffers would be lost.
    EXPECT_EQ(_PrepareRecBufs(&set, 100, 2), 0);
    EXPECT_EQ(set.Bufs, bufs);
    EXPECT_EQ(set.Count, 5);
    EXPECT_EQ(set.Bufs[0].Capacity, 960);
    const auto words = Collect(set, 4 * 960);
    EXPECT_GE(words.size(), 4u * 960) << "the recording goes on into its ring";
    EXPECT_EQ(_StopRecording("DR-A"), 1);
    _FreeRecBufs(&set);
    // Freed after its recording, the ring is prepared anew.
    EXPECT_EQ(_PrepareRecBufs(&set, 100, 2), 1);
    EXPECT_EQ(set.Count, 2);
    EXPECT_EQ(set.Bufs[1].Capacity, 100);
    _FreeRecBufs(&set);
}

// A full ring keeps the buffers the caller has not read. The recorder is read on meanwhile: the
// library keeps what it sends, up to TAPELINK_HELD_WORDS, and hands it over once the ring has
// room; beyond that it drops whole frames of the recorder's inputs, so the recorder never loses
// words of its own. The buffer after them says how many were dropped, and its words are the
// recorder's stream right after them. Several rates and input counts, with buffers that end
// inside a frame. The recorder runs on a clock of the test's that moves on only once every
// thread with work (the capture thread, the test's own reader) is done with it: a reader starved
// on a loaded machine falls behind in real time only, and the ring fills up no second time.
TEST_F(Capture, AFullRingKeepsItsBuffersThenWhatCameMeanwhileAndCountsWhatWasDropped) {
    qel::ManualClock clock;
    qel::ScopedClock scoped(clock);
    std::jthread ticker([&](std::stop_token st) {
        qel::test::ThreadSettler settler;
        while (!st.stop_requested()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            settler.Settle();
            clock.advanceMs(5);  // a buffer of the cases below at a time
        }
    });
    // Recordings and recorders end before the clock they run on.
    struct EndFirst {
        std::vector<std::unique_ptr<SimVoiceRecorder>>& recs;
        ~EndFirst() {
            ResetForTests();
            recs.clear();
        }
    } endFirst{recs_};
    const struct Case {
        std::uint8_t channels;
        std::uint16_t rate;
        std::uint32_t words;  // per buffer: about 5 ms
    } cases[] = {{12, 8000, 500}, {2, 44100, 881}, {5, 16000, 401}, {2, 22050, 221}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.channels) << " inputs at " << c.rate << " Hz");
        ResetForTests();
        recs_.clear();
        SimVoiceRecorder& rec = Add(0, "DR-A");
        ASSERT_EQ(List().size(), 1u);
        ASSERT_EQ(_SetRecordParams("DR-A", c.channels, c.rate), 1);
        // The recorder's own rate: its sample clock divided down.
        const std::uint32_t divisor = 24'000'000 / (c.channels * c.rate);
        const std::uint32_t rate = 24'000'000 / divisor / c.channels;
        RecBufSet set{};
        ASSERT_EQ(_PrepareRecBufs(&set, c.words, 4), 1);
        ASSERT_EQ(_StartRecording("DR-A", &set), 1);
        // Three buffers wait, in order; the capture thread stops before the one at ReadIndex
        // and reads on until the recorder has sent four buffers more than it keeps.
        const std::uint64_t keeps = (TAPELINK_HELD_WORDS + c.words - 1) / c.words;
        const auto t0 = Clock::now();
        while ((LoadWrite(set) != 3 || rec.wordsDelivered() < (3 + keeps + 4) * c.words) &&
               Clock::now() - t0 < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(LoadWrite(set), 3);
        // The three, what was kept, and three more.
        std::vector<TakenBuffer> got;
        const auto t1 = Clock::now();
        while (got.size() < 3 + keeps + 3 && Clock::now() - t1 < std::chrono::seconds(60))
            if (!DrainStamped(set, got)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        _StopRecording("DR-A");
        _FreeRecBufs(&set);
        ASSERT_GE(got.size(), 3 + keeps + 3);
        std::uint64_t at = 0;
        for (std::size_t i = 0; i < got.size(); ++i) {
            const RecBufStamp& s = got[i].stamp;
            if (i == 3 + keeps) {
                EXPECT_GE(s.Dropped, 4u * c.words - 4u * c.channels) << "dropped after what was kept";
                EXPECT_EQ(s.Dropped % c.channels, 0u) << "whole frames";
            } else {
                EXPECT_EQ(s.Dropped, 0u) << i;
            }
            at += s.Dropped;
            EXPECT_EQ(s.FirstWord, at) << i;
            ExpectStream(got[i].words, ToneRecorder(0, "DR-A"), c.channels, rate, at);
            if (i > 0) {
                EXPECT_LE(got[i - 1].stamp.ReadDoneNs, s.ReadDoneNs) << i;
            }
            at += got[i].words.size();
        }
        EXPECT_LE(got.back().stamp.ReadDoneNs, qel::clock().monotonicNs());
    }
}

TEST_F(Capture, FailedAndShortReadsAndUnpluggingAreSurvived) {
    SimVoiceRecorder& rec = Add(0, "DR-A");
    ASSERT_EQ(List().size(), 1u);
    RecBufSet set{};
    ASSERT_EQ(_PrepareRecBufs(&set, 960, 5), 1);
    rec.failReads(20);
    ASSERT_EQ(_StartRecording("DR-A", &set), 1);
    auto words = Collect(set, 2880);
    ASSERT_GE(words.size(), 2880u);
    ExpectStream(words, ToneRecorder(0, "DR-A"), 12, 8000);  // nothing lost to the failed reads

    // A short read gives a buffer with fewer words; the stream goes on after it.
    rec.shortRead(100);
    std::vector<std::uint16_t> more = Collect(set, 2880);
    std::vector<std::uint16_t> all = words;
    all.insert(all.end(), more.begin(), more.end());
    ExpectStream(all, ToneRecorder(0, "DR-A"), 12, 8000);

    // Unplugged: it waits for the recorder, which comes back with a fresh stream.
    rec.unplug();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(_GetRecordStatus("DR-A"), TAPELINK_RECORDING);
    // What it read before it went (also what it kept while the ring was full) still comes
    // first: drained until nothing more comes for a while.
    std::vector<std::uint16_t> stale;
    for (int quiet = 0; quiet < 50;) {  // half a second, past the 100 ms between its tries to reach it
        const std::size_t before = stale.size();
        Drain(set, stale);
        quiet = stale.size() == before ? quiet + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    rec.plug();
    const auto back = Collect(set, 2880);
    ASSERT_GE(back.size(), 2880u);
    EXPECT_EQ(back[0] & 0xF, 0);
    EXPECT_EQ(back[13] & 0xF, 1);
    EXPECT_EQ(_StopRecording("DR-A"), 1);
    _FreeRecBufs(&set);
}

TEST_F(Capture, ARecorderPluggedInAgainGetsItsParametersBack) {
    SimVoiceRecorder& rec = Add(0, "DR-A");
    ASSERT_EQ(List().size(), 1u);
    ASSERT_EQ(_SetRecordParams("DR-A", 2, 16000), 1);
    ASSERT_EQ(rec.channels(), 2);
    RecBufSet set{};
    ASSERT_EQ(_PrepareRecBufs(&set, 640, 5), 1);
    ASSERT_EQ(_StartRecording("DR-A", &set), 1);
    ExpectStream(Collect(set, 1280), ToneRecorder(0, "DR-A"), 2, 16000);

    // Plugged in again, the firmware starts at its defaults (12 inputs at 8000 Hz); every handle
    // and read of the old session fails from now on.
    rec.unplug();
    rec.plug();
    ASSERT_EQ(rec.channels(), 12);
    const auto back = Collect(set, 4 * 640);
    ASSERT_GE(back.size(), 4u * 640);
    EXPECT_EQ(rec.channels(), 2);
    EXPECT_EQ(rec.divisor(), 750u);
    for (std::size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i] & 0xF, static_cast<int>(i % 2)) << i;
    EXPECT_EQ(_StopRecording("DR-A"), 1);
    _FreeRecBufs(&set);
}

TEST_F(Capture, ARecorderThatCannotBeReadDoesNotStart) {
    SimVoiceRecorder& rec = Add(0, "DR-A");
    ASSERT_EQ(List().size(), 1u);
    RecBufSet set{};
    ASSERT_EQ(_PrepareRecBufs(&set, 960, 4), 1);
    rec.failRequest(0xC1, 1);  // the capture thread cannot find it by its identifier
    EXPECT_EQ(_StartRecording("DR-A", &set), 0);
    EXPECT_EQ(_GetRecordStatus("DR-A"), TAPELINK_STOPPED);
    EXPECT_EQ(_StartRecording("DR-A", &set), 1);
    _StopRecording("DR-A");
    _FreeRecBufs(&set);
}

}  // namespace
}  // namespace qel::tapelink::test
