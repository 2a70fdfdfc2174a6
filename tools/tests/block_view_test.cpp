#include "block_view.h"

#include <gtest/gtest.h>

#include "config/defaults.h"

namespace qel::centre {
namespace {

TEST(BlockRoom, HoldsTheLargestBlockOfAnyStoredDevice) {
    struct Case {
        const char* what;
        DWORD rate;
        int blockMs;
        std::size_t atLeast;  // header and data of one block
    } cases[] = {
        {"discovery defaults", 16000, 1010, 72 + 16000 * 2 * 1010 / 1000},
        {"96 kHz, longest block", 96000, 65535, 72 + std::size_t(96000) * 2 * 65535 / 1000},
        {"192 kHz, 40 s", 192000, 40000, 72 + std::size_t(192000) * 2 * 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SoundDevDefaults d;
        SoundDevList devices{MakeDefaultSoundDevPar(d)};
        SoundDevPar::SetRate(devices[0], c.rate);
        SoundDevPar::SetBlockMs(devices[0], c.blockMs);
        d.kind = kKindPhoneLine;  // no rate: needs no more than the floor
        devices.push_back(MakeDefaultSoundDevPar(d));
        EXPECT_GE(BlockRoom(devices), c.atLeast);
        FreeParList(&devices);
    }
    const SoundDevList none;
    EXPECT_GE(BlockRoom(none), 72 + std::size_t(48000) * 2 * 65535 / 1000) << "the floor";
}

}  // namespace
}  // namespace qel::centre
