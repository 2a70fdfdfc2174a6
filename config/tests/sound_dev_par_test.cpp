/*
 * Pins the byte layout of the six device-record kinds and of the output record. It checks each
 * field's offset and width, which kinds carry which field, and that accessors neither read nor
 * write past the blocks in use. It also covers captions, codec names, discovery defaults and
 * Normalize on short stored bytes. Records come from Create or MakeDefaultSoundDevPar and are
 * freed through RecDeleter. Raw bytes are read and written at fixed offsets with at and put, so a
 * layout change in the accessors shows up here as a wrong offset.
 */
#include "config/sound_dev_par.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "config/defaults.h"
#include "test_util.h"

using cfgtest::at;
using cfgtest::Cp1251;
using cfgtest::put;
using Rec = std::unique_ptr<SoundDevPar, cfgtest::RecDeleter>;

namespace {

// Per kind: record size, offset of the first channel block, block size, number of blocks, the
// capacity stored at byte 125, and the word that starts default names.
struct KindRow {
    int kind;
    DWORD size;
    DWORD firstChan;
    DWORD chanSize;
    int blocks;
    int maxChannels;
    const char* word;
};
// The table of kinds, as the record format fixes it.
const KindRow kKindRows[] = {
    {1, 900, 172, 52, 12, 2, "SoundBlaster"}, {2, 672, 128, 68, 8, 8, "VostrelLine"},
    {3, 848, 168, 48, 12, 12, "Dalmentrix"},  {4, 328, 172, 52, 1, 1, "Bt878"},
    {5, 512, 168, 60, 4, 4, "TW6816"},        {6, 948, 636, 52, 4, 4, "IPCamera"},
};

}  // namespace

// For every kind, checks the size, the first block's offset, the capacity byte, where each block
// sits, and that no block lies past the last one.
TEST(SoundDevParLayout, KindsHaveTheirSizesBlocksAndCapacity) {
    for (const auto& k : kKindRows) {
        Rec r(SoundDevPar::Create(k.kind));
        ASSERT_TRUE(r) << k.kind;
        EXPECT_EQ(SoundDevPar::GetRecordSize(r.get()), k.size);
        EXPECT_EQ(SoundDevPar::GetChanOffset(r.get()), k.firstChan);
        EXPECT_EQ(SoundDevPar::GetMaxChannels(r.get()), k.maxChannels);
        EXPECT_EQ(at<BYTE>(r.get(), 125), k.maxChannels);
        // Every block of the kind is reachable once ChannelCount allows it, and lies where the
        // format puts it; one more never is.
        SoundDevPar::SetChannelCount(r.get(), 255);
        // Block i starts at firstChan + i * chanSize; for kind 2, block 7 is at 128 + 7 * 68 =
        // 604.
        for (int i = 0; i < k.blocks; ++i)
            EXPECT_EQ(SoundDevPar::GetChanName(r.get(), i) - reinterpret_cast<char*>(r.get()),
                      static_cast<std::ptrdiff_t>(k.firstChan + i * k.chanSize));
        // Even with ChannelCount at 255, the index equal to the block count yields null.
        EXPECT_EQ(SoundDevPar::GetChanName(r.get(), k.blocks), nullptr);
        // Records end 104 bytes after their last block, except kind 2, which ends right at it:
        // kind 1 gives 172 + 12 * 52 + 104 = 900, kind 2 gives 128 + 8 * 68 = 672.
        EXPECT_EQ(k.firstChan + k.blocks * k.chanSize + (k.kind == 2 ? 0 : 104), k.size);
    }
    // Kind 7 is not in the table, so Create gives no record.
    EXPECT_EQ(SoundDevPar::Create(7), nullptr);
}

// Each head setter must write its value little-endian over exactly its width at its offset, in
// every kind, and leave every other byte of the record as it was.
TEST(SoundDevParLayout, HeadFieldsSitAtTheirOffsets) {
    struct Field {
        const char* name;
        size_t off;
        int width;
        std::function<void(SoundDevPar*, DWORD)> set;
        std::function<DWORD(const SoundDevPar*)> get;
    };
    const Field fields[] = {
        {"Kind", 0, 2, [](SoundDevPar* r, DWORD v) { SoundDevPar::SetKind(r, static_cast<int>(v)); },
         [](const SoundDevPar* r) { return static_cast<DWORD>(SoundDevPar::GetKind(r)); }},
        {"CapFlags", 100, 4, SoundDevPar::SetCapFlags, SoundDevPar::GetCapFlags},
        {"UseFlags", 104, 4, SoundDevPar::SetUseFlags, SoundDevPar::GetUseFlags},
        {"HwIndex", 108, 2, [](SoundDevPar* r, DWORD v) { SoundDevPar::SetHwIndex(r, static_cast<int>(v)); },
         [](const SoundDevPar* r) { return static_cast<DWORD>(SoundDevPar::GetHwIndex(r)); }},
        {"DevNumber", 110, 2, [](SoundDevPar* r, DWORD v) { SoundDevPar::SetDevNumber(r, static_cast<int>(v)); },
         [](const SoundDevPar* r) { return static_cast<DWORD>(SoundDevPar::GetDevNumber(r)); }},
        {"FirstChannel", 112, 2,
         [](SoundDevPar* r, DWORD v) { SoundDevPar::SetFirstChannel(r, static_cast<int>(v)); },
         [](const SoundDevPar* r) { return static_cast<DWORD>(SoundDevPar::GetFirstChannel(r)); }},
        {"Rate", 116, 4, SoundDevPar::SetRate, SoundDevPar::GetRate},
        {"Bits", 120, 1, [](SoundDevPar* r, DWORD v) { SoundDevPar::SetBits(r, static_cast<int>(v)); },
         [](const SoundDevPar* r) { return static_cast<DWORD>(SoundDevPar::GetBits(r)); }},
        {"FormatTag", 122, 2, [](SoundDevPar* r, DWORD v) { SoundDevPar::SetFormatTag(r, static_cast<int>(v)); },
         [](const SoundDevPar* r) { return static_cast<DWORD>(SoundDevPar::GetFormatTag(r)); }},
        {"ChannelCount", 124, 1,
         [](SoundDevPar* r, DWORD v) { SoundDevPar::SetChannelCount(r, static_cast<int>(v)); },
         [](const SoundDevPar* r) { return static_cast<DWORD>(SoundDevPar::GetChannelCount(r)); }},
        {"MaxChannels", 125, 1,
         [](SoundDevPar* r, DWORD v) { SoundDevPar::SetMaxChannels(r, static_cast<int>(v)); },
         [](const SoundDevPar* r) { return static_cast<DWORD>(SoundDevPar::GetMaxChannels(r)); }},
        {"ExtraByte", 126, 1, [](SoundDevPar* r, DWORD v) { SoundDevPar::SetExtraByte(r, static_cast<int>(v)); },
         [](const SoundDevPar* r) { return static_cast<DWORD>(at<BYTE>(r, 126)); }},
    };
    for (const auto& k : kKindRows) {
        for (const auto& f : fields) {
            Rec r(SoundDevPar::Create(k.kind));
            std::vector<BYTE> before(SoundDevPar::Bytes(r.get()), SoundDevPar::Bytes(r.get()) + k.size);
            // The values have a distinct pattern in each byte, so a shifted or swapped byte shows
            // up as a mismatch.
            const DWORD v = f.width == 1 ? 0xA5 : f.width == 2 ? 0xA55A : 0xA55A3CC3;
            f.set(r.get(), v);
            const BYTE* b = SoundDevPar::Bytes(r.get());
            for (size_t i = 0; i < k.size; ++i) {
                if (i >= f.off && i < f.off + static_cast<size_t>(f.width))
                    EXPECT_EQ(b[i], static_cast<BYTE>(v >> (8 * (i - f.off)))) << f.name << " kind " << k.kind;
                else
                    EXPECT_EQ(b[i], before[i]) << f.name << " touched byte " << i << " kind " << k.kind;
            }
            // Kind is checked only through its bytes, because 0xA55A is not a kind the table
            // knows.
            if (f.off != 0) {
                EXPECT_EQ(f.get(r.get()), v) << f.name;
            }
        }
        // The name starts at byte 2 and the caption at byte 34, 32 bytes later.
        Rec r(SoundDevPar::Create(k.kind));
        SoundDevPar::SetName(r.get(), "Name");
        SoundDevPar::SetCaption(r.get(), "Caption");
        EXPECT_STREQ(reinterpret_cast<const char*>(SoundDevPar::Bytes(r.get()) + 2), "Name");
        EXPECT_STREQ(reinterpret_cast<const char*>(SoundDevPar::Bytes(r.get()) + 34), "Caption");
    }
}

// For each kind, places every channel field in the last block and checks its offset within that
// block and that no byte outside the block moves.
TEST(SoundDevParLayout, ChannelFieldsSitAtTheirOffsetsForEachKind) {
    struct ChanRow {
        int kind;
        size_t threshold;
        int thresholdWidth;
        size_t gain;
        size_t word;
        // Offsets within a block: the threshold (one or two bytes wide), the gain float, a word,
        // and a 4-byte field present only in some kinds.
        int longAt;  // -1: none
    };
    const ChanRow rows[] = {
        {1, 46, 2, 48, 44, 40}, {2, 62, 1, 64, 40, -1}, {3, 42, 1, 44, 40, -1},
        {4, 46, 1, 48, 44, 40}, {5, 44, 1, 52, 42, -1}, {6, 42, 1, 48, 40, -1},
    };
    for (const auto& row : rows) {
        const KindRow& k = kKindRows[row.kind - 1];
        Rec r(SoundDevPar::Create(row.kind));
        // The last block is used so that a field placed one block too far would land in the tail
        // or outside the record.
        const int i = k.blocks - 1;  // the last block
        SoundDevPar::SetChannelCount(r.get(), k.blocks);
        const size_t b = k.firstChan + static_cast<size_t>(i) * k.chanSize;
        // For a two-byte threshold, its high byte is preset to 0x77; the check below shows
        // SetChanThreshold writes zero there. For one-byte kinds this writes zeros.
        put<WORD>(r.get(), b + row.threshold + 1, row.thresholdWidth == 2 ? 0x7777 : 0);
        SoundDevPar::SetChanName(r.get(), i, "Chan");
        SoundDevPar::SetChanIndex(r.get(), i, 0x1234);
        SoundDevPar::SetChanNumber(r.get(), i, 0x2345);
        // The flag word goes to offset 38; 0x0215 includes the bits that the enabled, alarm and
        // gain-on tests read, and not the live bit.
        SoundDevPar::ChangeChanFlags(r.get(), i, 0x0215, 1);
        SoundDevPar::SetChanThreshold(r.get(), i, 77);
        SoundDevPar::SetChanGain(r.get(), i, 2.5f);
        SoundDevPar::SetChanWord(r.get(), i, 0x3456);
        SoundDevPar::SetChanLong(r.get(), i, 0x01020304);
        EXPECT_STREQ(reinterpret_cast<const char*>(SoundDevPar::Bytes(r.get()) + b), "Chan");
        EXPECT_EQ(at<WORD>(r.get(), b + 32), 0x1234);
        EXPECT_EQ(at<WORD>(r.get(), b + 34), 0x2345);
        EXPECT_EQ(at<WORD>(r.get(), b + 38), 0x0215);
        EXPECT_EQ(at<BYTE>(r.get(), b + row.threshold), 77) << row.kind;
        if (row.thresholdWidth == 2) {
            EXPECT_EQ(at<BYTE>(r.get(), b + row.threshold + 1), 0);
        }
        EXPECT_EQ(at<float>(r.get(), b + row.gain), 2.5f) << row.kind;
        EXPECT_EQ(at<WORD>(r.get(), b + row.word), 0x3456) << row.kind;
        if (row.longAt >= 0) {
            EXPECT_EQ(at<LONG>(r.get(), b + static_cast<size_t>(row.longAt)), 0x01020304);
        }
        EXPECT_EQ(SoundDevPar::GetChanThreshold(r.get(), i), 77);
        EXPECT_EQ(SoundDevPar::GetChanGain(r.get(), i), 2.5f);
        EXPECT_TRUE(SoundDevPar::IsChanEnabled(r.get(), i));
        EXPECT_TRUE(SoundDevPar::IsChanAlarmOn(r.get(), i));
        EXPECT_TRUE(SoundDevPar::IsChanGainOn(r.get(), i));
        EXPECT_FALSE(SoundDevPar::IsChanLive(r.get(), i));
        // Nothing outside the block moved.
        const BYTE* bytes = SoundDevPar::Bytes(r.get());
        for (size_t o = 0; o < k.size; ++o)
            if (o < b || o >= b + k.chanSize) {
                // Create leaves every byte zero except the kind at 0, the count at 124 (set just
                // above) and the capacity at 125.
                const int want = o == 0 ? row.kind : o == 124 ? k.blocks : o == 125 ? k.maxChannels : 0;
                EXPECT_EQ(bytes[o], want) << o;
            }
    }
}

// The output record is 116 bytes. The index goes into the default name and into the word at 108;
// the caption is at 34.
TEST(SoundDevParLayout, OutputRecordFieldsSitAtTheirOffsets) {
    SoundDevOutPar* o = MakeDefaultSoundDevOutPar(3, "Speakers", 0xFFFF, true, true);
    const auto* b = reinterpret_cast<const BYTE*>(o);
    EXPECT_EQ(sizeof(SoundDevOutPar), 116u);
    EXPECT_EQ(b[0] | b[1] << 8, 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 2), "OutputDevice3");
    EXPECT_STREQ(reinterpret_cast<const char*>(b + 34), "Speakers");
    EXPECT_EQ(b[100] | b[101] << 8, 0x182);
    EXPECT_EQ(b[104], 1);
    EXPECT_EQ(b[108] | b[109] << 8, 3);
    EXPECT_EQ(b[110] | b[111] << 8, 70);
    EXPECT_EQ(b[114], 2);
    // The output record is released with free, not through RecDeleter.
    std::free(o);
}

// Null records give neutral values: kind -1, null text, zero numbers and an empty caption. Setters
// on null do nothing.
TEST(SoundDevParAccess, NullRecordsAndIndexesOutsideTheBlocksInUseAreIgnored) {
    EXPECT_EQ(SoundDevPar::GetKind(nullptr), -1);
    EXPECT_EQ(SoundDevPar::GetName(nullptr), nullptr);
    EXPECT_EQ(SoundDevPar::GetRate(nullptr), 0u);
    EXPECT_EQ(SoundDevPar::GetRecordSize(nullptr), 0u);
    EXPECT_EQ(SoundDevPar::GetChanName(static_cast<SoundDevPar*>(nullptr), 0), nullptr);
    EXPECT_EQ(SoundDevPar::GetChanGain(nullptr, 0), 0.0f);
    SoundDevPar::SetName(nullptr, "x");
    SoundDevPar::SetChanEnabled(nullptr, 0, 1);
    EXPECT_EQ(SoundDevPar::MakeDevCaption(nullptr, 2), "");

    // A sound card with one channel: only block 0 is reachable, although the record has 12.
    Rec sb(SoundDevPar::Create(kKindSoundCard));
    // With a count of 1, writes to block 1 or block -1 do nothing, so block 1's flag word at 172 +
    // 52 + 38 stays zero.
    SoundDevPar::SetChannelCount(sb.get(), 1);
    SoundDevPar::SetChanEnabled(sb.get(), 1, 1);
    SoundDevPar::SetChanGain(sb.get(), 1, 3.0f);
    SoundDevPar::SetChanGain(sb.get(), -1, 3.0f);
    EXPECT_EQ(at<WORD>(sb.get(), 172 + 52 + 38), 0);
    EXPECT_EQ(SoundDevPar::GetChanGain(sb.get(), 1), 0.0f);
    EXPECT_EQ(SoundDevPar::GetChanNumber(sb.get(), 1), 0);

    // A count above the kind's blocks stops at the blocks (a Bt878 board has one).
    Rec bt(SoundDevPar::Create(kKindBt878));
    // The count is capped at the kind's block count, so only one channel is counted and block 1
    // has no name.
    SoundDevPar::SetChannelCount(bt.get(), 200);
    SoundDevPar::SetChanEnabled(bt.get(), 0, 1);
    SoundDevPar::SetChanEnabled(bt.get(), 1, 1);
    EXPECT_EQ(SoundDevPar::CountEnabledChannels(bt.get()), 1);
    EXPECT_EQ(SoundDevPar::GetChanName(bt.get(), 1), nullptr);

    // Kind 7 has no size and no channels.
    SoundDevPar::SetKind(bt.get(), 7);
    EXPECT_EQ(SoundDevPar::GetRecordSize(bt.get()), 0u);
    EXPECT_EQ(SoundDevPar::GetChanName(bt.get(), 0), nullptr);
}

// ChangeChanFlags sets the bits on 1 and clears them on 0; any other value, such as 2 or -1 for
// ChangeUseFlags, leaves the flags as they were.
TEST(SoundDevParAccess, ChangeOperationsTakeOnlyZeroOrOne) {
    Rec r(SoundDevPar::Create(kKindTw6816));
    SoundDevPar::SetChannelCount(r.get(), 4);
    SoundDevPar::ChangeChanFlags(r.get(), 2, CHAN_ENABLED | CHAN_ALARM, 1);
    SoundDevPar::ChangeChanFlags(r.get(), 2, CHAN_ENABLED, 2);
    EXPECT_EQ(SoundDevPar::GetChanFlags(r.get(), 2), CHAN_ENABLED | CHAN_ALARM);
    SoundDevPar::ChangeChanFlags(r.get(), 2, CHAN_ENABLED, 0);
    EXPECT_EQ(SoundDevPar::GetChanFlags(r.get(), 2), CHAN_ALARM);
    // TestChanFlags is true when any of the given bits is set: only ALARM is set here.
    EXPECT_TRUE(SoundDevPar::TestChanFlags(r.get(), 2, CHAN_ENABLED | CHAN_ALARM));
    SoundDevPar::SetEnabled(r.get(), 1);
    SoundDevPar::SetFullDuplex(r.get(), 1);
    SoundDevPar::SetUseFlag16(r.get(), 1);
    SoundDevPar::ChangeUseFlags(r.get(), USE_ENABLED, -1);
    // SetEnabled and SetUseFlag16 write the use flags at 104; SetFullDuplex writes the capability
    // flags at 100.
    EXPECT_EQ(at<DWORD>(r.get(), 104), USE_ENABLED | USE_FLAG16);
    EXPECT_EQ(at<DWORD>(r.get(), 100), CAP_FULL_DUPLEX);
    EXPECT_TRUE(SoundDevPar::IsEnabled(r.get()));
    EXPECT_TRUE(SoundDevPar::IsFullDuplex(r.get()));
}

// Names keep 31 characters, captions 63, each followed by a zero. The area is first filled with
// 'x' so a missing terminator would show.
TEST(SoundDevParAccess, TextsAreCutToTheirFields) {
    Rec r(SoundDevPar::Create(kKindSoundCard));
    SoundDevPar::SetChannelCount(r.get(), 1);
    const std::string forty(40, 'n'), thirtyOne(31, 'm'), seventy(70, 'c');
    std::memset(SoundDevPar::Bytes(r.get()) + 2, 'x', 32 + 64);
    SoundDevPar::SetName(r.get(), forty.c_str());
    EXPECT_EQ(std::string(SoundDevPar::GetName(r.get())), std::string(31, 'n'));
    SoundDevPar::SetName(r.get(), thirtyOne.c_str());
    EXPECT_EQ(std::string(SoundDevPar::GetName(r.get())), thirtyOne);
    SoundDevPar::SetCaption(r.get(), seventy.c_str());
    EXPECT_EQ(std::string(SoundDevPar::GetCaption(r.get())), std::string(63, 'c'));
    SoundDevPar::SetChanName(r.get(), 0, forty.c_str());
    EXPECT_EQ(std::string(SoundDevPar::GetChanName(r.get(), 0)), std::string(31, 'n'));
    // Byte 32 of the block holds ChanIndex, which the cut name must not spill into.
    EXPECT_EQ(at<BYTE>(r.get(), 172 + 32), 0);  // ChanIndex untouched
}

// The caption is the device number, then the range of enabled channels in brackets, then the
// caption text. The range starts at FirstChannel, padded to width w, and runs to FirstChannel +
// enabled - 1.
TEST(Captions, DeviceCaptionShowsTheChannelRangeOfASwitchedOnDevice) {
    struct Case {
        bool on;
        std::vector<int> enabled;
        int first;
        int w;
        const char* want;
    };
    // One enabled channel shows one number ("  5" with w = 3); two give 12..13. With no enabled
    // channel, or with the device off, the brackets are left out.
    const Case cases[] = {
        {true, {0}, 5, 3, "2 (  5) : Card"},
        {true, {0, 1}, 12, 2, "2 (12..13) : Card"},
        {true, {1}, 7, 0, "2 (7) : Card"},
        {true, {}, 7, 2, "2 : Card"},
        {false, {0, 1}, 9, 2, "2 : Card"},
    };
    for (const auto& c : cases) {
        Rec r(SoundDevPar::Create(kKindSoundCard));
        SoundDevPar::SetChannelCount(r.get(), 2);
        SoundDevPar::SetDevNumber(r.get(), 2);
        SoundDevPar::SetCaption(r.get(), "Card");
        SoundDevPar::SetEnabled(r.get(), c.on ? 1 : 0);
        SoundDevPar::SetFirstChannel(r.get(), c.first);
        for (int i : c.enabled) SoundDevPar::SetChanEnabled(r.get(), i, 1);
        EXPECT_EQ(SoundDevPar::MakeDevCaption(r.get(), c.w), c.want);
        char buf[kDevCaptionSize];
        // The buffer form gives the same text as the string form.
        SoundDevPar::MakeDevCaption(buf, r.get(), c.w);
        EXPECT_STREQ(buf, c.want);
    }
}

// The channel caption is kChannelCaption, then the number only when the channel is enabled, then
// the index in brackets. Channel 11 is disabled, so its stored 18 does not show.
TEST(Captions, ChannelCaptionIsTheRussianWordNumberAndIndex) {
    Rec r(SoundDevPar::Create(kKindVoiceRecorder));
    SoundDevPar::SetChannelCount(r.get(), 12);
    SoundDevPar::SetChanIndex(r.get(), 0, 0);
    SoundDevPar::SetChanNumber(r.get(), 0, 17);
    SoundDevPar::SetChanEnabled(r.get(), 0, 1);
    SoundDevPar::SetChanIndex(r.get(), 11, 11);
    SoundDevPar::SetChanNumber(r.get(), 11, 18);
    EXPECT_EQ(SoundDevPar::MakeChanCaption(r.get(), 0), Cp1251(" Канал 17 [0]"));
    EXPECT_EQ(SoundDevPar::MakeChanCaption(r.get(), 11), Cp1251(" Канал  [11]"));
    // Index 12 is past the count of 12, so the caption is empty.
    EXPECT_EQ(SoundDevPar::MakeChanCaption(r.get(), 12), "");
    char buf[kChanCaptionSize];
    SoundDevPar::MakeChanCaption(buf, r.get(), 0);
    EXPECT_EQ(std::string(buf), Cp1251(" Канал 17 [0]"));
}

// A camera keeps a format count at 308 and 64-byte entries from 312. Each entry's first field is a
// codec code, whose name comes from the texts table; unknown codes give an empty name.
TEST(Captions, CameraCodecNamesAndTheFiveEntryBound) {
    const std::pair<int, const char*> names[] = {
        {1, "PCM"}, {5, "ADPCM"}, {10, "a-law"}, {11, "u-law"}, {20, "G711 a-law"}, {21, "G711 u-law"},
        {30, "G721"}, {40, "G723"}, {41, "G723 24 kбит/сек"}, {42, "G723 40 kбит/сек"},
        {44, "G723.1 5.6 kбит/сек"}, {46, "G723.1 6.3 kбит/сек"}, {50, "G726"},
        {51, "G726 16 кбит/сек"}, {52, "G726 24 кбит/сек"}, {53, "G726 32 кбит/сек"},
        {54, "G726 40 кбит/сек"}, {60, "G729"}, {70, "AAC"}, {2, ""}, {-1, ""}};
    Rec cam(SoundDevPar::Create(kKindIpCamera));
    put<LONG>(cam.get(), 308, 2);
    for (const auto& [code, name] : names) {
        // This is entry 1's code, at 312 + 64.
        put<LONG>(cam.get(), 312 + 64, code);
        EXPECT_EQ(SoundDevPar::GetCamCodecName(cam.get(), 1), Cp1251(name)) << code;
    }
    char buf[kCodecNameSize];
    SoundDevPar::GetCamCodecName(cam.get(), 1, buf);
    EXPECT_STREQ(buf, "");
    put<LONG>(cam.get(), 312, 41);
    SoundDevPar::GetCamCodecName(cam.get(), 0, buf);
    EXPECT_EQ(std::string(buf), Cp1251("G723 24 kбит/сек"));
    // Entries at or past the format count, or past the five entries, have no name.
    EXPECT_EQ(SoundDevPar::GetCamCodecName(cam.get(), 2), "");
    // A count of 1000 still allows only five entries, so entry 5 has no name, even with code 1 in
    // the bytes after them.
    put<LONG>(cam.get(), 308, 1000);
    put<LONG>(cam.get(), 312 + 5 * 64, 1);  // the bytes after the entries
    EXPECT_EQ(SoundDevPar::GetCamCodecName(cam.get(), 5), "");
    EXPECT_EQ(SoundDevPar::GetCamCodecName(cam.get(), -1), "");
    Rec sb(SoundDevPar::Create(kKindSoundCard));
    // Non-camera kinds have no codec names.
    EXPECT_EQ(SoundDevPar::GetCamCodecName(sb.get(), 0), "");
}

// MakeDefaultSoundDevPar gives each kind its name (kind word plus hwIndex), rate, bits, tag,
// count, flag words and kind-specific values at their offsets.
TEST(Defaults, EachKindGetsItsDiscoveryDefaultsAtTheirOffsets) {
    struct Row {
        int kind;
        int channels;
        DWORD rate;
        int bits;
        int tag;
        int count;
        DWORD cap;
        DWORD use;
        std::vector<std::pair<size_t, DWORD>> words;  // offset, 16-bit value
    };
    const Row rows[] = {
        {1, 0xFFFF, 16000, 16, 17, 2, 2 | 8 | 16 | 512, 8, {{164, 2 | 4 << 8}, {166, 1010}, {168, 80}}},
        {2, 6, 0, 0, 0, 6, 4 | 16, 8 | 16, {}},
        {3, 0, 8000, 16, 17, 12, 4 | 16 | 512, 8 | 16, {{165, 4}, {166, 1010}}},
        {4, 0, 8000, 8, 17, 1, 4 | 8 | 16 | 512, 8 | 16, {{128, 2}, {132, 8000}, {136, 16000}, {165, 4}, {166, 1010}, {168, 80}}},
        {5, 0, 8000, 8, 17, 4, 4 | 16 | 512, 8 | 16, {{128, 2}, {132, 8000}, {136, 16000}, {165, 4}, {166, 1010}}},
        {6, 9, 8000, 8, 17, 4, 4 | 16 | 512, 8 | 16, {{633, 4}, {634, 1010}}},
    };
    for (const auto& row : rows) {
        SoundDevDefaults d;
        d.kind = row.kind;
        d.hwIndex = 3;
        d.devNumber = 5;
        d.channels = row.channels;
        d.caption = "Cap";
        Rec r(MakeDefaultSoundDevPar(d));
        ASSERT_TRUE(r);
        EXPECT_EQ(std::string(SoundDevPar::GetName(r.get())), std::string(kKindRows[row.kind - 1].word) + "3");
        EXPECT_EQ(at<DWORD>(r.get(), 116), row.rate) << row.kind;
        EXPECT_EQ(at<BYTE>(r.get(), 120), row.bits) << row.kind;
        EXPECT_EQ(at<WORD>(r.get(), 122), row.tag) << row.kind;
        EXPECT_EQ(at<BYTE>(r.get(), 124), row.count) << row.kind;
        EXPECT_EQ(at<DWORD>(r.get(), 100), row.cap) << row.kind;
        EXPECT_EQ(at<DWORD>(r.get(), 104), row.use) << row.kind;
        EXPECT_EQ(at<WORD>(r.get(), 108), 3);
        EXPECT_EQ(at<WORD>(r.get(), 110), 5);
        // Offsets 165 and 633 hold single bytes; the other listed offsets hold 16-bit words.
        for (const auto& [off, v] : row.words)
            EXPECT_EQ(off == 165 || off == 633 ? at<BYTE>(r.get(), off) : at<WORD>(r.get(), off), v)
                << row.kind << " +" << off;
        // Each default channel has index i and is disabled. Channels are live except in kind 1,
        // and the gain is 1.0 except in kind 2, where it is 0.
        for (int i = 0; i < row.count; ++i) {
            EXPECT_EQ(SoundDevPar::GetChanIndex(r.get(), i), i);
            EXPECT_FALSE(SoundDevPar::IsChanEnabled(r.get(), i));
            EXPECT_EQ(SoundDevPar::IsChanLive(r.get(), i), row.kind != 1);
            EXPECT_EQ(SoundDevPar::GetChanGain(r.get(), i), row.kind == 2 ? 0.0f : 1.0f);
        }
    }
    // A sound card's source format: its channel count, 8 bits, the first rate it accepts.
    struct CardRow {
        int channels;
        DWORD firstRate;
        int srcChannels;
        DWORD srcRate;
    } cards[] = {{1, 16000, 1, 16000}, {2, 8000, 2, 8000}, {0xFFFF, 0, 2, 8000}, {0, 11025, 1, 11025}};
    for (const auto& c : cards) {
        SCOPED_TRACE("channels " + std::to_string(c.channels) + " first rate " + std::to_string(c.firstRate));
        SoundDevDefaults card;
        card.channels = c.channels;
        card.firstRate = c.firstRate;
        Rec r(MakeDefaultSoundDevPar(card));
        ASSERT_NE(SoundDevPar::GetSrcFormat(r.get()), nullptr);
        const size_t src = SoundDevPar::GetSrcFormat(r.get()) - SoundDevPar::Bytes(r.get());
        EXPECT_EQ(at<WORD>(r.get(), src), WAVE_FORMAT_PCM);
        EXPECT_EQ(at<WORD>(r.get(), src + 2), c.srcChannels);
        EXPECT_EQ(at<DWORD>(r.get(), src + 4), c.srcRate);
        // At 8 bits, a sample is one byte per channel, so 2 channels at 8000 give 16000 bytes per
        // second.
        EXPECT_EQ(at<DWORD>(r.get(), src + 8), c.srcRate * c.srcChannels);
        EXPECT_EQ(at<WORD>(r.get(), src + 14), 8);
        EXPECT_EQ(SoundDevPar::GetChannelCount(r.get()), c.srcChannels);
        EXPECT_EQ(SoundDevPar::GetRate(r.get()), 16000u) << "the capture rate is not the source format's";
    }
    // The phone-line block defaults and the source and target formats of a Bt878 board.
    SoundDevDefaults line;
    line.kind = kKindPhoneLine;
    line.channels = 1;
    Rec l(MakeDefaultSoundDevPar(line));
    // Block 0 of a phone line starts at 128: a 1.6 float at +52, 100 at +56 and 2 at +60.
    EXPECT_EQ(at<float>(l.get(), 128 + 52), 1.6f);
    EXPECT_EQ(at<LONG>(l.get(), 128 + 56), 100);
    EXPECT_EQ(at<WORD>(l.get(), 128 + 60), 2);
    SoundDevDefaults bt;
    bt.kind = kKindBt878;
    bt.express = true;
    Rec b(MakeDefaultSoundDevPar(bt));
    EXPECT_EQ(at<DWORD>(b.get(), 104), USE_BT_EXPRESS);
    EXPECT_EQ(at<BYTE>(b.get(), 120), 16);
    // The source format sits right after block 0, at 172 + 52 = 224, and the target format 20
    // bytes further on.
    EXPECT_EQ(at<WORD>(b.get(), 224), 1);      // source: PCM
    EXPECT_EQ(at<WORD>(b.get(), 224 + 14), 8);
    EXPECT_EQ(at<WORD>(b.get(), 244), 17);     // target: IMA ADPCM
    EXPECT_EQ(at<LONG>(b.get(), 172 + 40), 100);
}

// Normalize pads short stored bytes with zeros and sizes the record by the kind those bytes give.
// Empty input becomes kind 0 with a 128-byte head; a lone 6 becomes a 948-byte camera record; an
// unknown kind 9 keeps 128 bytes but reports size 0.
TEST(SoundDevParAccess, NormalizeSizesByTheKindTheBytesGiveOnceExtended) {
    struct Case {
        std::vector<BYTE> bytes;
        int kind;
        DWORD size;
    };
    const Case cases[] = {
        {{}, 0, 128},            // nothing stored: an unknown kind with an empty head
        {{6}, 6, 948},           // one byte: a camera once the second byte is zero
        {{4, 0, 'B'}, 4, 328},
        {{9, 0, 'X', 'Y'}, 9, 128},
    };
    for (const auto& c : cases) {
        SoundDevPar* r = SoundDevPar::Allocate(c.bytes.size());
        if (!c.bytes.empty()) std::memcpy(SoundDevPar::Bytes(r), c.bytes.data(), c.bytes.size());
        Rec n(SoundDevPar::Normalize(r, c.bytes.size()));
        ASSERT_TRUE(n);
        EXPECT_EQ(SoundDevPar::GetKind(n.get()), c.kind);
        EXPECT_EQ(SoundDevPar::GetRecordSize(n.get()), c.kind <= 6 && c.kind >= 1 ? c.size : 0u);
        // Every byte up to the size is there to read (the sanitizer checks the reads).
        unsigned sum = 0;
        for (DWORD o = 0; o < c.size; ++o) sum += SoundDevPar::Bytes(n.get())[o];
        EXPECT_GE(sum, 0u);
        EXPECT_EQ(SoundDevPar::GetCamCodecName(n.get(), 0), "");
    }
}

// Each kind-specific setter writes its bytes only in kinds that carry the field and must leave any
// other kind's record byte for byte unchanged.
TEST(SoundDevParLayout, KindSpecificFieldsSitAtTheirOffsetsAndOtherKindsIgnoreThem) {
    struct Row {
        const char* name;
        int kind;
        size_t off;  // in the record, or in channel block 1
        bool chan;
        std::function<void(SoundDevPar*)> set;
        std::function<bool(const SoundDevPar*)> getOk;
        std::vector<BYTE> want;
    };
    auto le = [](unsigned v, int n) {
        std::vector<BYTE> b;
        for (int i = 0; i < n; ++i) b.push_back(static_cast<BYTE>(v >> (8 * i)));
        return b;
    };
    auto fl = [](float f) {
        std::vector<BYTE> b(4);
        std::memcpy(b.data(), &f, 4);
        return b;
    };
    using S = SoundDevPar;
    const Row rows[] = {
        {"CamCodec", 6, 128, false, [](S* r) { S::SetCamCodec(r, 0x1234); },
         [](const S* r) { return S::GetCamCodec(r) == 0x1234; }, le(0x1234, 2)},
        {"CamRate", 6, 132, false, [](S* r) { S::SetCamRate(r, 44100); },
         [](const S* r) { return S::GetCamRate(r) == 44100; }, le(44100, 4)},
        {"CamBits", 6, 136, false, [](S* r) { S::SetCamBits(r, 16); },
         [](const S* r) { return S::GetCamBits(r) == 16; }, le(16, 2)},
        {"CamExtra", 6, 140, false, [](S* r) { S::SetCamExtra(r, 32000); },
         [](const S* r) { return S::GetCamExtra(r) == 32000; }, le(32000, 4)},
        {"QueueDepth", 6, 633, false, [](S* r) { S::SetQueueDepth(r, 9); },
         [](const S* r) { return S::GetQueueDepth(r) == 9; }, le(9, 1)},
        {"BlockMs", 3, 166, false, [](S* r) { S::SetBlockMs(r, 960); },
         [](const S* r) { return S::GetBlockMs(r) == 960; }, le(960, 2)},
        {"InputLevel", 4, 168, false, [](S* r) { S::SetInputLevel(r, 55); },
         [](const S* r) { return S::GetInputLevel(r) == 55; }, le(55, 2)},
        {"BufferCount", 1, 164, false, [](S* r) { S::SetBufferCount(r, 3); },
         [](const S* r) { return S::GetBufferCount(r) == 3; }, le(3, 1)},
        {"ChanTag", 1, 36, true, [](S* r) { S::SetChanTag(r, 1, 0x4321); },
         [](const S* r) { return S::GetChanTag(r, 1) == 0x4321; }, le(0x4321, 2)},
        {"HwGain5", 5, 48, true, [](S* r) { S::SetChanHwGain(r, 1, 2.0f); },
         [](const S* r) { return S::GetChanHwGain(r, 1) == 2.0f; }, fl(2.0f)},
        {"HwGain6", 6, 44, true, [](S* r) { S::SetChanHwGain(r, 1, 3.0f); },
         [](const S* r) { return S::GetChanHwGain(r, 1) == 3.0f; }, fl(3.0f)},
        {"DriverWord", 5, 40, true, [](S* r) { S::SetChanDriverWord(r, 1, 3); },
         [](const S* r) { return S::GetChanDriverWord(r, 1) == 3; }, le(3, 2)},
        {"KaudcapNumber", 5, 58, true, [](S* r) { S::SetChanKaudcapNumber(r, 1, 6); },
         [](const S* r) { return S::GetChanKaudcapNumber(r, 1) == 6; }, le(6, 2)},
        {"GainNoAgc", 2, 44, true, [](S* r) { S::SetChanGainNoAgc(r, 1, 1.5f); },
         [](const S* r) { return S::GetChanGainNoAgc(r, 1) == 1.5f; }, fl(1.5f)},
        {"GainProg", 2, 48, true, [](S* r) { S::SetChanGainProg(r, 1, 6.0f); },
         [](const S* r) { return S::GetChanGainProg(r, 1) == 6.0f; }, fl(6.0f)},
        {"GainHw", 2, 52, true, [](S* r) { S::SetChanGainHw(r, 1, 24.1f); },
         [](const S* r) { return S::GetChanGainHw(r, 1) == 24.1f; }, fl(24.1f)},
        {"AgcTime", 2, 56, true, [](S* r) { S::SetChanAgcTime(r, 1, 1000); },
         [](const S* r) { return S::GetChanAgcTime(r, 1) == 1000; }, le(1000, 4)},
        {"ChanFormat", 2, 60, true, [](S* r) { S::SetChanFormat(r, 1, 9); },
         [](const S* r) { return S::GetChanFormat(r, 1) == 9; }, le(9, 2)},
    };
    for (const auto& row : rows) {
        for (int kind = 1; kind <= 6; ++kind) {
            Rec r(S::Create(kind));
            S::SetChannelCount(r.get(), 2);
            const size_t size = S::GetRecordSize(r.get());
            std::vector<BYTE> before(S::Bytes(r.get()), S::Bytes(r.get()) + size);
            row.set(r.get());
            std::vector<BYTE> after(S::Bytes(r.get()), S::Bytes(r.get()) + size);
            // The kinds whose records carry the field.
            const std::map<std::string, std::vector<int>> carriers = {
                {"QueueDepth", {1, 3, 4, 5, 6}}, {"BlockMs", {1, 3, 4, 5, 6}}, {"InputLevel", {1, 4}},
                {"ChanTag", {1, 2, 3, 4, 5, 6}}, {"HwGain5", {5, 6}}, {"HwGain6", {5, 6}}};
            auto c = carriers.find(row.name);
            const bool mine = c == carriers.end() ? kind == row.kind
                                                  : std::count(c->second.begin(), c->second.end(), kind) > 0;
            if (!mine) {
                EXPECT_EQ(after, before) << row.name << " changed kind " << kind;
                continue;
            }
            // Bytes are compared only for the row's own kind; other carriers are expected to
            // accept the write.
            if (kind != row.kind) continue;
            // Channel fields go into block 1: for GainHw in kind 2, that is 128 + 68 + 52 = 248.
            const size_t at = row.chan ? S::GetChanOffset(r.get()) + 1 * GetSoundDevKindInfo(kind)->chanSize + row.off
                                       : row.off;
            EXPECT_EQ(std::vector<BYTE>(after.begin() + static_cast<long>(at),
                                        after.begin() + static_cast<long>(at + row.want.size())),
                      row.want)
                << row.name;
            EXPECT_TRUE(row.getOk(r.get())) << row.name;
        }
    }
}

// Checks that rate and camera-format lists stay within their room, whatever count is stored.
TEST(SoundDevParAccess, RatesAndCameraFormatsStayInsideTheirRoom) {
    Rec tw(SoundDevPar::Create(kKindTw6816));
    const DWORD rates[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Only 8 rates fit: of 10 given, the count is 8 and the last sits at 132 + 7 * 4 = 160. Byte
    // 164 after them stays zero.
    SoundDevPar::SetRates(tw.get(), rates, 10);
    EXPECT_EQ(SoundDevPar::GetRateCount(tw.get()), 8);
    EXPECT_EQ(SoundDevPar::GetRateAt(tw.get(), 7), 8u);
    EXPECT_EQ(SoundDevPar::GetRateAt(tw.get(), 8), 0u);
    EXPECT_EQ(at<DWORD>(tw.get(), 132 + 28), 8u);
    EXPECT_EQ(at<BYTE>(tw.get(), 164), 0);  // the byte after the rates
    // A stored count of 500 still does not let GetRateAt read past the eighth rate.
    cfgtest::put<WORD>(tw.get(), 128, 500);  // a stored count past the room
    EXPECT_EQ(SoundDevPar::GetRateAt(tw.get(), 8), 0u);

    Rec cam(SoundDevPar::Create(kKindIpCamera));
    // The format count is clamped to 0..5: 77 gives 5, -3 gives 0. Format 4 is at 312 + 4 * 64 =
    // 568.
    cfgtest::put<LONG>(cam.get(), 308, 77);
    EXPECT_EQ(SoundDevPar::GetCamFormatCount(cam.get()), 5);
    EXPECT_EQ(reinterpret_cast<const BYTE*>(SoundDevPar::GetCamFormat(cam.get(), 4)) - SoundDevPar::Bytes(cam.get()),
              312 + 4 * 64);
    EXPECT_EQ(SoundDevPar::GetCamFormat(cam.get(), 5), nullptr);
    cfgtest::put<LONG>(cam.get(), 308, -3);
    EXPECT_EQ(SoundDevPar::GetCamFormatCount(cam.get()), 0);
    EXPECT_EQ(SoundDevPar::GetCamSoundPar(cam.get())->ChannelCount, 0);
    // A camera's source format is at 844 and its target format 20 bytes later, at 864.
    EXPECT_EQ(SoundDevPar::GetSrcFormat(cam.get()) - SoundDevPar::Bytes(cam.get()), 844);
    EXPECT_EQ(SoundDevPar::GetDstFormat(cam.get()) - SoundDevPar::Bytes(cam.get()), 864);
    Rec line(SoundDevPar::Create(kKindPhoneLine));
    // Phone-line records have neither a source format nor a camera sound block.
    EXPECT_EQ(SoundDevPar::GetSrcFormat(line.get()), nullptr);
    EXPECT_EQ(SoundDevPar::GetCamSoundPar(line.get()), nullptr);
}
