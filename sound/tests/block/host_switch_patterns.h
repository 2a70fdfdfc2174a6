// For tests: how hosts call a channel's switch. A host may call ChannelOn and ChannelOff as often
// as it likes; some re-assert the state at every poll. Each pattern says which calls the host
// makes in each millisecond of a run, and what state the host meant at each moment, so a test
// can compare the sound a channel delivered with the sound heard while the host had it on.
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace qel::sound::test {

struct HostSwitchPattern {
    const char* name;
    int everyMs;        // the host calls every this many milliseconds of the run
    int callsEach;      // this many calls each time
    int toggleEveryMs;  // 0: the host always means `on`; else it alternates off / on this often
    bool on;            // the state meant (the first, when alternating)

    // The state the host means at `ms` of the run.
    bool MeantAt(std::int64_t ms) const {
        if (toggleEveryMs == 0) return on;
        return ((ms / toggleEveryMs) % 2 == 0) == on;
    }
    // The calls the host makes at `ms` of the run (true: ChannelOn).
    std::vector<bool> CallsAt(std::int64_t ms) const {
        if (ms % everyMs != 0) return {};
        return std::vector<bool>(static_cast<std::size_t>(callsEach), MeantAt(ms));
    }
    // Milliseconds of [fromMs, toMs) of the run the host meant on.
    double OnMs(std::int64_t fromMs, std::int64_t toMs) const {
        double n = 0;
        for (std::int64_t t = fromMs; t < toMs; ++t) n += MeantAt(t) ? 1 : 0;
        return n;
    }
    // How many times the meaning changes in [fromMs, toMs).
    int Changes(std::int64_t fromMs, std::int64_t toMs) const {
        int n = 0;
        for (std::int64_t t = fromMs + 1; t < toMs; ++t) n += MeantAt(t) != MeantAt(t - 1);
        return n;
    }
};

// Hosts seen in the field and their neighbours.
inline const std::vector<HostSwitchPattern>& HostSwitchPatterns() {
    static const std::vector<HostSwitchPattern> patterns = {
        {"OnEvery5ms", 5, 1, 0, true},
        {"OnEvery1ms", 1, 1, 0, true},
        {"OnEvery100ms", 100, 1, 0, true},
        {"Burst20OnEvery100ms", 100, 20, 0, true},
        {"OffEveryPoll", 2, 1, 0, false},
        {"OffOnEvery1500msReassertedEvery5ms", 5, 1, 1500, false},
        {"OnOffEvery700msTwiceEach", 700, 2, 700, true},
    };
    return patterns;
}

inline std::string HostSwitchPatternName(const HostSwitchPattern& p) { return p.name; }
inline void PrintTo(const HostSwitchPattern& p, std::ostream* os) { *os << p.name; }

}  // namespace qel::sound::test
