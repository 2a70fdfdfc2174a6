// When samples were heard: a block's start follows the count of samples before it, whenever the
// samples were read, and moves only where sound was lost or the clocks parted.
#include "block/sample_clock.h"

#include <gtest/gtest.h>

#include <optional>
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
        {"700 ms lost, seen only as late reads: the gap once the lateness has lasted 2 s",
         {{500}, {1000}, {2200}, {2700}, {3200}, {3700}, {4200}, {4700}},
         {0, 500, 1000, 1500, 2000, 2500, 3700, 4200}},
        {"a first piece read 300 ms late: the next one moves back to its sound",
         {{800}, {1000}, {1500}},
         {300, 500, 1000}},
        {"buffers the driver reports written over: the next sample is that much later",
         {{500}, {1250, false, 2000}, {1750}},
         {0, 750, 1250}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SampleClock clock;
        clock.Start(kRate);
        std::vector<double> starts;
        for (const auto& d : c.deliveries) {
            if (d.lostBefore) clock.Lost(*d.lostBefore);
            const std::uint64_t first = clock.arrived();
            clock.Arrive(kPiece, At(d.heardByMs), d.exact);
            starts.push_back(Ms(clock.TimeOf(first)));
        }
        ASSERT_EQ(starts.size(), c.startsMs.size());
        for (std::size_t k = 0; k < starts.size(); ++k) EXPECT_NEAR(starts[k], c.startsMs[k], 0.001) << "piece " << k;
    }
}

// A device whose clock runs 0.1 % fast against the host's: its samples come ever earlier than
// their count says, and each time that passes the tolerance the stamps move back to the sound.
TEST(SampleClock, ClocksThatDriftApartAreFollowedWithinTheTolerance) {
    SampleClock clock;
    clock.Start(kRate);
    double worst = 0;
    for (int k = 0; k < 600; ++k) {  // 300 s of sound
        const std::uint64_t first = clock.arrived();
        const double heardBy = (k + 1) * 500 * 0.999;
        clock.Arrive(kPiece, At(heardBy), true);
        worst = std::max(worst, std::abs(Ms(clock.TimeOf(first)) - (heardBy - 500 * 0.999)));
    }
    EXPECT_LE(worst, SampleClock::kToleranceMs + 2.0);
    EXPECT_NEAR(Ms(clock.TimeOf(clock.arrived())), 600 * 500 * 0.999, SampleClock::kToleranceMs + 1.0);
}

}  // namespace
}  // namespace qel::sound
