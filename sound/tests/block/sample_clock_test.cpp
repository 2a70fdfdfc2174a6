// When samples were heard: a block's start follows the count of samples before it, whenever the
// samples were read, and moves only where sound was lost or the clocks parted.
#include "block/sample_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "win/clock.h"

namespace qel::sound {
namespace {

constexpr double kBase = 46000.5;
constexpr std::uint32_t kRate = 8000;
constexpr std::uint64_t kPiece = 4000;  // 500 ms a delivery

double At(double ms) { return kBase + ms / kMsPerDay; }
double Ms(double dateTime) { return (dateTime - kBase) * kMsPerDay; }

TEST(SampleClock, StampsFollowTheCountUnlessSoundWasLostOrTheClocksPart) {
    struct Delivery {
        double heardByMs;   // when the device read it, less what it says still waits
        bool exact = false;
        std::optional<std::uint64_t> lostBefore{};  // samples the device reports lost first
    };
    struct Case {
        const char* what;
        std::vector<Delivery> deliveries;  // kPiece samples each
        std::vector<double> startsMs;      // the time of each delivery's first sample
    } cases[] = {
        {"read late by up to 90 ms: nothing moves",
         {{500}, {1040}, {1590}, {2010}, {2560}, {3000}},
         {0, 500, 1000, 1500, 2000, 2500}},
        {"a reader held up 0.9 s hands three pieces over at once: they follow the count",
         {{500}, {1000}, {2500}, {2500}, {2500}, {3000}, {3500}},
         {0, 500, 1000, 1500, 2000, 2500, 3000}},
        {"700 ms lost, the device handing over all it had: the gap at once",
         {{500}, {1000}, {2200, true}, {2700, true}},
         {0, 500, 1700, 2200}},
        {"a first piece read 300 ms late: the next one, heard earlier, takes the anchor back (nothing "
         "of it was handed on yet)",
         {{800}, {1000}, {1500}},
         {0, 500, 1000}},
        {"buffers the driver reports written over: the next sample is that much later",
         {{500}, {1250, false, 2000}, {1750}},
         {0, 750, 1250}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SampleClock clock;
        clock.Start(kRate);
        std::vector<std::uint64_t> firsts;
        for (const auto& d : c.deliveries) {
            if (d.lostBefore) clock.Lost(*d.lostBefore);
            firsts.push_back(clock.arrived());
            clock.Arrive(kPiece, At(d.heardByMs), d.exact);
        }
        ASSERT_EQ(firsts.size(), c.startsMs.size());
        for (std::size_t k = 0; k < firsts.size(); ++k)
            EXPECT_NEAR(Ms(clock.TimeOf(firsts[k])), c.startsMs[k], 0.001) << "piece " << k;
    }
}

// ---- the rules, over whole streams ----
//
// A device hears its stream (sample i at a true time), loses sound where a case says (counted:
// the device reports how many samples; or not), and a reader hands the samples over in pieces,
// each with what the device can say of when its last sample was heard. Blocks of one second are
// handed on as they fill, each cut where the clock took a new anchor inside it (a block never
// runs across a loss), and their stamps are taken at that moment, as a channel takes them. The
// checks are the rules' promises: no block begins before the end of the one before it, no join
// but at a loss, a loss at its place with its length.

constexpr std::uint64_t kBlock = 8000;
// A voice recorder's pieces: a ring buffer of 32000 words of 12 inputs.
constexpr std::uint64_t kRecorderPiece = 2667;
// What the recorder's own buffer holds while nobody reads it: 2^17 words of 12 inputs at 8 kHz.
constexpr double kRecorderHoldsMs = 131072.0 / 96.0;

struct Block {
    std::uint64_t first, count;
    double stampMs;  // as handed on
    double trueMs;   // when its first sample was heard
};

class Stream {
public:
    explicit Stream(std::uint32_t toleranceMs, double driftPpm = 0)
        : perSampleMs_(1000.0 / kRate * (1.0 - driftPpm * 1e-6)) {
        clock_.Start(kRate, toleranceMs);
        truth_.push_back({0, 0.0});
    }

    // True time of the next sample the device makes (and the end of what it made so far).
    double deviceMs() const { return nextMs_; }
    std::uint64_t index() const { return next_; }
    double readerMs() const { return readerMs_; }

    // Sound of lostMs is gone before the next sample; counted: the device says how many samples.
    void Lose(double lostMs, bool counted) {
        if (counted) {
            const auto n = static_cast<std::uint64_t>(std::llround(lostMs * kRate / 1000.0));
            clock_.Lost(n);
            lostMs = double(n) * 1000.0 / kRate;
        }
        nextMs_ += lostMs;
        truth_.push_back({next_, nextMs_});
    }
    // A piece of n samples read at readerMs (not before its last sample was made); holdMs: the
    // device says none of its samples waited longer than that; exact: it handed over all it had
    // and readerMs is when the last one was heard.
    void Read(std::uint64_t n, double readMs, std::optional<double> holdMs, bool exact = false) {
        const double endMs = nextMs_ + double(n) * perSampleMs_;
        readerMs_ = std::max(readMs, endMs);
        if (exact) {
            clock_.Arrive(n, At(readerMs_), true);
        } else if (holdMs) {
            clock_.ArriveBetween(n, At(readerMs_ - *holdMs + double(n) * 1000.0 / kRate), At(readerMs_));
        } else {
            clock_.Arrive(n, At(readerMs_), false);
        }
        next_ += n;
        nextMs_ = endMs;
        HandOn();
    }
    // Pieces read as they fill, each lateMs after its last sample was made.
    void Paced(int pieces, std::uint64_t n, std::optional<double> holdMs, double lateMs = 2, bool exact = false) {
        for (int k = 0; k < pieces; ++k) Read(n, nextMs_ + double(n) * perSampleMs_ + lateMs, holdMs, exact);
    }
    // Every whole piece made by readMs, read then.
    void Drain(std::uint64_t n, double readMs, std::optional<double> holdMs) {
        while (nextMs_ + double(n) * perSampleMs_ <= readMs) Read(n, readMs, holdMs);
    }

    const std::vector<Block>& blocks() const { return blocks_; }
    SampleClock& clock() { return clock_; }

    double TrueMs(std::uint64_t i) const {
        auto it = std::upper_bound(truth_.begin(), truth_.end(), i,
                                   [](std::uint64_t x, const std::pair<std::uint64_t, double>& s) { return x < s.first; });
        --it;
        return it->second + double(i - it->first) * perSampleMs_;
    }
    // Joins between blocks: start against the end of the one before, ms.
    std::vector<double> Joins() const {
        std::vector<double> j;
        for (std::size_t k = 1; k < blocks_.size(); ++k)
            j.push_back(blocks_[k].stampMs - (blocks_[k - 1].stampMs + double(blocks_[k - 1].count) * 1000.0 / kRate));
        return j;
    }

private:
    // Blocks that filled, cut at any new anchor inside them, stamped now.
    void HandOn() {
        while (clock_.arrived() >= block_ + kBlock) {
            std::uint64_t from = block_;
            const std::uint64_t end = block_ + kBlock;
            while (from < end) {
                std::uint64_t to = end;
                if (!clock_.RunsOn(from, end - 1)) {
                    std::uint64_t lo = from + 1, hi = end - 1;  // the first sample that starts anew
                    while (lo < hi) {
                        const std::uint64_t mid = lo + (hi - lo) / 2;
                        if (clock_.RunsOn(from, mid)) lo = mid + 1;
                        else hi = mid;
                    }
                    to = lo;
                }
                blocks_.push_back({from, to - from, Ms(clock_.TimeOf(from)), TrueMs(from)});
                from = to;
            }
            block_ = end;
            clock_.ForgetBefore(block_);
        }
    }

    SampleClock clock_;
    double perSampleMs_;
    std::uint64_t next_ = 0;
    double nextMs_ = 0;
    double readerMs_ = 0;
    std::uint64_t block_ = 0;
    std::vector<std::pair<std::uint64_t, double>> truth_;  // where the true time starts anew
    std::vector<Block> blocks_;
};

// What a stream's blocks must show: never a block that begins before the end of the one before;
// a gap only at the block that starts with the first sample after a loss (lossAt), of its
// length within gapTolMs; every other join exact; every block from `settledFrom` on stamped
// within stampTolMs of its sound.
struct Expect {
    std::optional<std::uint64_t> lossAt;
    double lossMs = 0;
    double gapTolMs = 0.01;
    double stampTolMs = 0.01;
    std::uint64_t settledFrom = 0;
};

void Check(const Stream& s, const Expect& e) {
    const auto& b = s.blocks();
    ASSERT_GE(b.size(), 2u);
    const auto joins = s.Joins();
    double worstOverlap = 0, worstJump = 0;
    bool gapSeen = false;
    for (std::size_t k = 0; k < joins.size(); ++k) {
        const std::uint64_t at = b[k + 1].first;
        worstOverlap = std::min(worstOverlap, joins[k]);
        if (e.lossAt && at == *e.lossAt) {
            gapSeen = true;
            EXPECT_NEAR(joins[k], e.lossMs, e.gapTolMs) << "the gap at sample " << at;
        } else if (std::abs(joins[k]) > 0.001) {
            worstJump = std::max(worstJump, std::abs(joins[k]));
            ADD_FAILURE() << "a join of " << joins[k] << " ms at sample " << at << " where nothing was lost";
        }
    }
    EXPECT_GE(worstOverlap, -0.001) << "a block began before the end of the one before it";
    if (e.lossAt && e.lossMs > 0) {
        EXPECT_TRUE(gapSeen) << "no block starts at the loss, sample " << *e.lossAt;
    }
    double worstStamp = 0;
    for (const Block& x : b)
        if (x.first >= e.settledFrom) worstStamp = std::max(worstStamp, std::abs(x.stampMs - x.trueMs));
    EXPECT_LE(worstStamp, e.stampTolMs) << "a block stamped away from its sound";
}

// A recorder whose reader (or whole process) stops for a while, at ~2.3 s into the stream. The
// recorder holds 1.37 s of its own; a whole process stopped longer loses the oldest words nobody
// counts. A capture thread stopped alone leaves the library reading the recorder: its buffers keep
// their read times, and what its ring cannot keep it drops and counts.
TEST(SampleClock, AStopOfTheReaderIsOneGapAtItsPlaceWithItsLength) {
    struct Case {
        double stopMs;
        bool wholeProcess;  // else the capture thread alone, the library counting what it drops
        double keptMs;      // capture thread alone: what the library keeps before it drops
    } cases[] = {{100, true, 0},   {300, true, 0},  {1400, true, 0},  {3000, true, 0}, {10000, true, 0},
                 {1400, false, 3000}, {3000, false, 3000}, {10000, false, 3000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stopMs) + " ms, " + (c.wholeProcess ? "the whole process" : "the capture thread"));
        Stream s(20);
        s.Paced(7, kRecorderPiece, kRecorderHoldsMs);
        const double stoppedAt = s.readerMs();
        const double resumed = stoppedAt + c.stopMs;
        Expect e;
        e.stampTolMs = 5;
        if (c.wholeProcess) {
            // The recorder keeps the newest 1.37 s; the reader, back, takes it all at once.
            const double held = resumed - s.deviceMs();
            if (held > kRecorderHoldsMs) {
                e.lossAt = s.index();
                e.lossMs = held - kRecorderHoldsMs;
                e.gapTolMs = 5;
                s.Lose(e.lossMs, false);
            }
            s.Drain(kRecorderPiece, resumed + 3, kRecorderHoldsMs);
        } else {
            // Read on time by the library, handed over late; beyond what it keeps, dropped.
            const double lostMs = std::max(0.0, c.stopMs - c.keptMs);
            const double keptTill = s.deviceMs() + c.keptMs;
            while (s.deviceMs() + kRecorderPiece / 8.0 <= keptTill) s.Read(kRecorderPiece, s.deviceMs() + kRecorderPiece / 8.0 + 2, kRecorderHoldsMs);
            if (lostMs > 0) {
                e.lossAt = s.index();
                e.lossMs = std::round(lostMs * 8) / 8;
                s.Lose(lostMs, true);
            }
        }
        s.Paced(12, kRecorderPiece, kRecorderHoldsMs);
        Check(s, e);
    }
}

// Lateness that only comes from the reader: on a starved machine the reads come late by 100 to
// 900 ms for seconds on end, in bursts, and no sound is lost. Nothing may move.
TEST(SampleClock, AReaderThatComesLateMovesNothing) {
    struct Case {
        const char* what;
        std::uint32_t toleranceMs;
        bool bounded;  // the device says how long its samples can have waited
        std::vector<double> lateMs;  // per piece, how long after its last sample it was read
    } cases[] = {
        {"a backlog draining", 20, true, {2, 2, 2, 900, 600, 300, 30, 2, 2, 2, 2, 2}},
        {"starved for 4 s, reads 150-900 ms late",
         20,
         true,
         {2, 2, 400, 150, 900, 700, 300, 600, 450, 200, 800, 350, 500, 250, 2, 2, 2, 2}},
        {"the same without a bound", 100, false, {2, 2, 400, 150, 900, 700, 300, 600, 450, 200, 800, 350, 500, 250, 2, 2, 2}},
        {"the first pieces read late, the next ones on time", 20, true, {300, 150, 2, 2, 2, 2, 2, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stream s(c.toleranceMs);
        std::optional<double> hold;
        if (c.bounded) hold = kRecorderHoldsMs;
        for (double late : c.lateMs) s.Paced(1, kRecorderPiece, hold, late);
        Expect e;
        e.stampTolMs = 2.5;
        Check(s, e);
    }
}

// A first block handed on before any observation showed its sound earlier: its stamp stays, and
// so do the stamps after it (no block steps back over one handed on); the next loss takes the
// difference back, so the blocks after it are at their sound again.
TEST(SampleClock, AnEarlierObservationAfterABlockWasHandedOnStepsNothingBack) {
    Stream s(20);
    for (int k = 0; k < 3; ++k) s.Paced(1, kRecorderPiece, kRecorderHoldsMs, 250);  // the whole first block late
    s.Paced(12, kRecorderPiece, kRecorderHoldsMs, 2);
    for (double j : s.Joins()) EXPECT_NEAR(j, 0, 0.001);
    ASSERT_GE(s.blocks().size(), 3u);
    EXPECT_NEAR(s.blocks()[0].stampMs - s.blocks()[0].trueMs, 250 - 2, 3) << "the first block's stamp as it was";
    EXPECT_NEAR(s.blocks().back().stampMs - s.blocks().back().trueMs, 250 - 2, 3) << "no step back";
    // 600 ms lost, counted: the gap is shorter by what the stamps ran late, and they are right after.
    const std::uint64_t at = s.index();
    s.Lose(600, false);
    s.Drain(kRecorderPiece, s.deviceMs() + kRecorderHoldsMs + 3, kRecorderHoldsMs);
    s.Paced(12, kRecorderPiece, kRecorderHoldsMs);
    const auto joins = s.Joins();
    for (std::size_t k = 0; k < joins.size(); ++k) {
        if (s.blocks()[k + 1].first == at) {
            EXPECT_NEAR(joins[k], 600 - 248, 6);
        } else {
            EXPECT_NEAR(joins[k], 0, 0.001) << "join at " << s.blocks()[k + 1].first;
        }
    }
    EXPECT_NEAR(s.blocks().back().stampMs, s.blocks().back().trueMs, 6);
}

// A device whose clock runs 100 ppm fast or slow against the host's, for an hour, read on time
// (exactly, as a sound card is, or late by up to 50 ms, as a recorder is). A slow device's
// samples come ever later than their count: each time that passes the tolerance the stamps move
// on by it (the clocks parted: a gap of at most the tolerance). A fast device's come ever
// earlier: no block may begin before the end of the one before, so the stamps stay behind by
// what the clocks parted (0.36 s in the hour), until a loss takes it back.
TEST(SampleClock, ClocksThatDriftApartNeverStepBack) {
    struct Case {
        double ppm;
        bool exact;
        std::uint32_t toleranceMs;
    } cases[] = {{100, true, 100}, {-100, true, 100}, {100, false, 20}, {-100, false, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.ppm) + " ppm, " + (c.exact ? "exact" : "late up to 50 ms"));
        Stream s(c.toleranceMs, c.ppm);
        const int pieces = int(3600.0 * kRate / kRecorderPiece);
        std::optional<double> hold;
        if (!c.exact) hold = kRecorderHoldsMs;
        for (int k = 0; k < pieces; ++k) s.Paced(1, kRecorderPiece, hold, c.exact ? 0 : 2 + (k * 37 % 49), c.exact);
        const auto joins = s.Joins();
        double worstOverlap = 0, worstGap = 0;
        int gaps = 0;
        for (double j : joins) {
            worstOverlap = std::min(worstOverlap, j);
            worstGap = std::max(worstGap, j);
            if (j > 0.001) ++gaps;
        }
        EXPECT_GE(worstOverlap, -0.001) << "a block began before the end of the one before it";
        double worstEarly = 0, worstLate = 0;
        for (const Block& b : s.blocks()) {
            worstEarly = std::max(worstEarly, b.trueMs - b.stampMs);
            worstLate = std::max(worstLate, b.stampMs - b.trueMs);
        }
        const double parted = 3600.0 * 100e-6 * 1000;  // ms in the hour
        if (c.ppm > 0) {
            EXPECT_EQ(gaps, 0);
            EXPECT_LE(worstLate, parted + 52);
            EXPECT_LE(worstEarly, 0.2) << "but the count of the first block, at the device's rate";
        } else {
            // A bound that only says the samples waited at most 1.37 s tells no drift: the upper
            // bounds do, beyond kToleranceMs.
            const double tol = c.exact ? c.toleranceMs : std::max<double>(c.toleranceMs, SampleClock::kToleranceMs);
            EXPECT_LE(worstGap, tol + 52.0);
            EXPECT_LE(worstEarly, tol + 52.0);
            EXPECT_LE(worstLate, 52.0);
            EXPECT_GE(gaps, 1);
        }
    }
}

// The paired bounds of a read (asked, answered) give where its samples were heard: a loss whose
// least length passes the tolerance is placed at once, right before the samples, at the least
// length; a later read that answers at once brings it to its length while none of the samples
// after it was handed on; once they were, it stays.
TEST(SampleClock, ABoundedReadPlacesALossAtOnceAndTheNextReadsTightenIt) {
    SampleClock clock;
    clock.Start(kRate, 5);
    clock.ArriveBetween(800, At(99), At(100));  // 100 ms, answered within 1 ms
    clock.ArriveBetween(800, At(199), At(200));
    const std::uint64_t at = clock.arrived();
    // 300 ms lost (the driver wrote over it): these samples were heard from 500 ms to 600 ms,
    // and the read took 40 ms to answer.
    clock.ArriveBetween(800, At(560), At(600));
    EXPECT_NEAR(Ms(clock.TimeOf(at)), 460, 0.001) << "the least the loss can be";
    EXPECT_FALSE(clock.RunsOn(at - 1, at));
    EXPECT_NEAR(Ms(clock.TimeOf(at - 1)), 199.875, 0.001) << "the samples before it as they were";
    clock.ArriveBetween(800, At(699), At(700));  // answered at once
    EXPECT_NEAR(Ms(clock.TimeOf(at)), 499, 0.001) << "the tighter read";
    clock.ForgetBefore(clock.arrived());
    clock.ArriveBetween(800, At(799.6), At(800));
    EXPECT_NEAR(Ms(clock.TimeOf(at)), 499, 0.001) << "handed on: it stays";
    // A read that came late beyond the tolerance, but could have come late only from its
    // answer, loses nothing.
    const std::uint64_t later = clock.arrived();
    clock.ArriveBetween(800, At(899), At(1400));
    EXPECT_TRUE(clock.RunsOn(at, later + 1));
    EXPECT_NEAR(Ms(clock.TimeOf(later)), 799, 0.001);
}

}  // namespace
}  // namespace qel::sound

namespace qel::sound {
namespace {

// The local clock of a machine whose wall clock is put back or forward while the monotonic one
// runs on.
class SteppedClock : public qel::ManualClock {
public:
    SteppedClock() : qel::ManualClock(kBase) {}
    double localDateTime() override { return qel::ManualClock::localDateTime() + stepMs / kMsPerDay; }
    double stepMs = 0;
};

TEST(SampleClock, AStepOfTheWallClockMovesTheNextStampsByTheStepAndNothingElse) {
    struct Case {
        const char* what;
        double stepMs;
        bool exact;
        bool takenBeforeTheStep;  // the device read the time before the step, gave it after
    } cases[] = {
        {"daylight saving ends, a device that hands over all it has", -3'600'000, true, false},
        {"daylight saving ends, a device read late", -3'600'000, false, false},
        {"daylight saving begins, a device that hands over all it has", 3'600'000, true, false},
        {"daylight saving begins, a device read late", 3'600'000, false, false},
        {"a fast clock put back 3 s", -3000, true, false},
        {"a fast clock put back 3 s, a device read late", -3000, false, false},
        {"a slow clock put forward 3 s", 3000, true, false},
        {"a slow clock put forward 3 s, a device read late", 3000, false, false},
        {"put back an hour between the device's reading and its delivery", -3'600'000, true, true},
        {"put forward an hour between the device's reading and its delivery", 3'600'000, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SteppedClock wall;
        qel::ScopedClock use(wall);
        SampleClock clock;
        clock.Start(kRate);
        std::vector<double> startsMs;
        for (int k = 0; k < 12; ++k) {
            wall.advanceMs(500);  // the piece was heard meanwhile
            double heardBy = wall.localDateTime();
            if (k == 6) {
                wall.stepMs = c.stepMs;
                if (!c.takenBeforeTheStep) heardBy = wall.localDateTime();
            }
            // A device read late gives its pieces 0-60 ms after their last sample.
            if (!c.exact) heardBy += (k * 37 % 61) / kMsPerDay;
            const std::uint64_t first = clock.arrived();
            clock.Arrive(kPiece, heardBy, c.exact);
            startsMs.push_back(Ms(clock.TimeOf(first)));
            clock.ForgetBefore(clock.arrived());  // handed on
        }
        for (int k = 0; k < 12; ++k)
            EXPECT_NEAR(startsMs[k], 500.0 * k + (k >= 6 ? c.stepMs : 0), 0.01) << "piece " << k;
    }
}

}  // namespace
}  // namespace qel::sound
