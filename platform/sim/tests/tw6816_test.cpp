// The simulated TW6816 card's register-write history, which tests read back: bounded over a
// long run, and not kept at all for the cards of the machine description.
#include "sim/tw6816.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "sim/hardware.h"

namespace qel::sim {
namespace {

constexpr ULONG kRateIncrement = 0x34;  // a plain read-write register of every function

std::unique_ptr<Tw6816Card> CardWithHistory(std::size_t history) {
    Tw6816Config c;
    c.writeHistory = history;
    return std::make_unique<Tw6816Card>(c);
}

TEST(Tw6816Sim, RegisterWriteHistoryKeepsOnlyTheMostRecentWrites) {
    struct Case {
        std::string name;
        std::unique_ptr<Tw6816Card> card;
        std::size_t kept;  // writes a function holds after a long run
    };
    std::vector<Case> cases;
    cases.push_back({"a test's card", std::make_unique<Tw6816Card>(Tw6816Config{}), kTw6816WriteHistory});
    cases.push_back({"a short history", CardWithHistory(16), 16});
    cases.push_back({"no history", CardWithHistory(0), 0});
    auto described = Tw6816Card::fromDescription(HardwareDescription::parse("[tw6816]\nkey = 3\n"));
    ASSERT_EQ(described.size(), 1u);
    EXPECT_EQ(described[0]->config().key, 3u);
    cases.push_back({"a card of the machine description", std::move(described[0]), 0});

    const ULONG sent = 3 * kTw6816WriteHistory + 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& f : {c.card->video(), c.card->audio(0), c.card->audio(3)}) {
            for (ULONG i = 0; i < sent; ++i) f->writeRegister(kRateIncrement, 4, i);
            EXPECT_EQ(f->readRegister(kRateIncrement, 4), sent - 1) << "every write still takes effect";
            const auto w = f->writes();
            ASSERT_EQ(w.size(), c.kept);
            for (std::size_t k = 0; k < w.size(); ++k) {
                ASSERT_EQ(w[k].first, kRateIncrement);
                ASSERT_EQ(w[k].second, sent - c.kept + k) << "oldest first, the newest last";
            }
        }
    }
}

}  // namespace
}  // namespace qel::sim
