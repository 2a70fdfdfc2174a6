// Hosts that call a phone line's switch as often as they like (host_switch_patterns.h), through
// the exports, with the simulated adapter on the test's running clock: the line delivers the
// sound heard while the host had it on, and nothing heard while it had it off, however often
// the host repeats a call.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "../block/host_switch_patterns.h"
#include "line_host.h"

namespace qel::sound::test {
namespace {

class LineSwitchPatterns : public LineCaptureOwned, public ::testing::WithParamInterface<HostSwitchPattern> {};

TEST_P(LineSwitchPatterns, DeliversWhatWasHeardWhileTheHostHadTheLineOn) {
    const HostSwitchPattern p = GetParam();
    auto adapter = PlugAdapter("5&calls&0&1", 1, 800);
    LineRecord rec(0, "5&calls&0&1", {{0, true, 1, "", 9}});
    StoreLineConfig(rec);
    RunningClock& running = Run();
    int* count = _QelSound_Open();
    ASSERT_NE(count, nullptr);
    ASSERT_EQ(*count, 1);
    std::map<int, LineTake> before;
    PollLines(running, 1, 1500, before);  // the line runs
    ASSERT_GE(before[1].blocks, 1);

    // The host's calls, made in each millisecond of the run as the clock passes it, while it
    // takes the line's blocks; it goes on calling after the judged span, so the blocks of the
    // span's last second come in.
    constexpr std::int64_t kJudgedMs = 8000, kTailMs = 3000;
    const double t0 = clock_.localDateTime();
    const double m0 = running.ms();
    LineTake take;
    std::vector<std::uint8_t> buf(66 + 32000);
    for (std::int64_t next = 0; next < kJudgedMs + kTailMs;) {
        const auto now = static_cast<std::int64_t>(running.ms() - m0);
        for (; next <= now && next < kJudgedMs + kTailMs; ++next)
            for (bool on : p.CallsAt(next)) on ? _QelSound_ChannelOn(1) : _QelSound_ChannelOff(1);
        double start = 0;
        unsigned seconds = 0, size = 0;
        while (_QelSound_GetData(1, &start, &seconds, buf.data(), &size))
            CheckPhoneBlock(buf.data(), size, start, seconds, take);
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }

    // The records heard in the judged span, by the adapter's stamps, against what the host
    // meant when each began (the host's call comes a little after the millisecond it belongs to).
    double onMs = 0, offMs = 0;
    for (const auto& r : take.records) {
        VoiceBlockHeader h;
        std::memcpy(&h, r.data(), sizeof h);
        const double at = (line::FileTimeToDateTime(h.StartTime) - t0) * kMsPerDay;
        if (at < 0 || at >= kJudgedMs) continue;
        const auto ms = static_cast<std::int64_t>(at);
        (p.MeantAt(ms) || p.MeantAt(ms - 20) ? onMs : offMs) += static_cast<double>(h.Duration) / 10'000.0;
    }
    const double wantMs = p.OnMs(0, kJudgedMs);
    // Each change of state may take or leave one record (100 ms) across it, and the calls lag.
    const double tolMs = 110.0 + 130.0 * p.Changes(0, kJudgedMs);
    EXPECT_NEAR(onMs, wantMs, tolMs) << onMs / 1000 << " s delivered of " << wantMs / 1000 << " s heard while on";
    EXPECT_LE(offMs, tolMs) << offMs / 1000 << " s delivered of " << (kJudgedMs - wantMs) / 1000
                            << " s heard while off";
}

INSTANTIATE_TEST_SUITE_P(Hosts, LineSwitchPatterns, ::testing::ValuesIn(HostSwitchPatterns()),
                         [](const auto& i) { return HostSwitchPatternName(i.param); });

}  // namespace
}  // namespace qel::sound::test
