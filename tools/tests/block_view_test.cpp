/*
 * Checks that BlockRoom leaves room for the largest block of any device in a stored list, and that
 * NoteBlock reads both header sizes into a ChannelReport that renderTable then shows.
 */
#include "block_view.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/defaults.h"

namespace qel::centre {
namespace {

// Each minimum is the 72-byte header plus 2 bytes per sample for the block's length. At 16000 Hz
// and 1010 ms that is 16000*2*1010/1000 = 32320, plus 72 = 32392.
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
        // Only the first device carries the case's rate and block length; the phone-line device
        // added after it must not lower the result.
        SoundDevPar::SetRate(devices[0], c.rate);
        SoundDevPar::SetBlockMs(devices[0], c.blockMs);
        d.kind = kKindPhoneLine;  // no rate: needs no more than the floor
        devices.push_back(MakeDefaultSoundDevPar(d));
        EXPECT_GE(BlockRoom(devices), c.atLeast);
        FreeParList(&devices);
    }
    // An empty list still gets the floor of 48000 Hz and 65535 ms.
    const SoundDevList none;
    EXPECT_GE(BlockRoom(none), 72 + std::size_t(48000) * 2 * 65535 / 1000) << "the floor";
}

TEST(NoteBlock, PhoneLineBlocksShowTheirVoiceRecordsAndDecodeAt8000Hz) {
    struct Case {
        std::uint16_t headerSize;
        bool sound;
        const char* shown;
    } cases[] = {{72, true, "IMA ADPCM 16000 Hz"}, {66, true, "3 voice records"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.headerSize);
        std::vector<std::uint8_t> block(128, 0xA5);  // what follows a short header is not its own
        QelSoundBlockHeader h{};
        h.header_size = c.headerSize;
        h.level = 120;
        // The 66-byte header fills record_count; the 72-byte header fills the pcm fields.
        if (c.headerSize == 66) {
            h.device_kind = 2;
            h.u.record_count = 3;
            std::memcpy(block.data(), &h, 66);
        } else {
            h.device_kind = 1;
            h.u.pcm.sample_rate = 16000;
            h.u.pcm.bits_per_sample = 16;
            h.u.pcm.format_tag = 17;
            std::memcpy(block.data(), &h, 72);
        }
        ChannelReport r;
        r.idx = 1;
        EXPECT_EQ(NoteBlock(r, block.data()), c.sound);
        // The 66-byte header sets no sample rate, yet the report must hold 8000, while the 72-byte
        // header's 16000 is taken as stored.
        EXPECT_EQ(r.rate, c.headerSize == 66 ? 8000u : 16000u);
        EXPECT_EQ(r.blocks, 1u);
        EXPECT_EQ(r.lastLevel, 120);
        const std::string table = renderTable({r}, 1.0);
        EXPECT_NE(table.find(c.shown), std::string::npos) << table;
    }
}

}  // namespace
}  // namespace qel::centre
