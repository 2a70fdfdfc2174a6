/*
 * Turns polled blocks into what the channel table shows. BlockRoom sizes the one buffer that
 * runCentre polls into, NoteBlock reads each block's header into its channel's report, and
 * renderTable draws those reports as text lines.
 */
#include "block_view.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace qel::centre {

namespace {

constexpr std::uint16_t kPhoneHeaderSize = QELSOUND_PHONE_HEADER_BYTES;

const char* formatName(int tag) {
    switch (tag) {
        case 1: return "PCM";
        case 17: return "IMA ADPCM";
        case 34: return "TrueSpeech";
        case 49: return "GSM 6.10";
        case 85: return "MP3";
        default: return "?";
    }
}

std::string pad(std::string s, std::size_t width) {
    // Width in characters of UTF-8 text.
    std::size_t chars = 0;
    // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "Канал" (10 bytes, 5
    // characters) padded to 13 gets 8 spaces. Text already wider than width is left whole, not
    // cut.
    for (unsigned char c : s) chars += (c & 0xC0) != 0x80;
    if (chars < width) s.append(width - chars, ' ');
    return s;
}

}  // namespace

std::size_t BlockRoom(const SoundDevList& devices) {
    // Every block of a machine capturing at up to 48000 Hz, and each device's own largest block.
    std::uint64_t room = QELSOUND_MAX_BLOCK_BYTES;
    for (const SoundDevPar* rec : devices) {
        const std::uint32_t rate = SoundDevPar::GetRate(rec);
        // A device with no rate set adds nothing, so the fixed floor is what remains.
        if (rate == 0) continue;
        room = std::max(room, QelSound_BlockRoom(rate, static_cast<std::uint32_t>(SoundDevPar::GetBlockMs(rec))));
    }
    return static_cast<std::size_t>(room);
}

bool NoteBlock(ChannelReport& r, const std::uint8_t* block) {
    QelSoundBlockHeader h;
    // The header is copied out rather than read in place, so the block need not be aligned. The
    // caller's buffer must hold at least a full header.
    std::memcpy(&h, block, sizeof h);
    ++r.blocks;
    r.lastLevel = h.level;
    r.maxLevel = std::max<int>(r.maxLevel, h.level);
    // The header size decides which member of the union u is valid.
    if (h.header_size == kPhoneHeaderSize) {
        // Voice records of the phone-line adapter: no rate or format of their own; they decode
        // to 16-bit sound at 8000 Hz.
        r.voiceRecords = h.u.record_count;
        r.formatTag = 0;
        r.rate = 8000;
        // A phone block with no voice records is still counted and levelled, but it gives the
        // decoder nothing.
        return h.u.record_count > 0;
    }
    // A value of -1 tells renderTable that this is not a phone-line block.
    r.voiceRecords = -1;
    r.formatTag = h.u.pcm.format_tag;
    r.rate = h.u.pcm.sample_rate;
    return true;
}

std::string renderTable(const std::vector<ChannelReport>& channels, double elapsed) {
    std::string t;
    char line[256];
    std::snprintf(line, sizeof line, "  t = %5.1f s\n", elapsed);
    t += line;
    t += "  ch  name          on   level                            alarm   blocks  format\n";
    for (const auto& c : channels) {
        const int width = 24;
        // Scales a level of 0..255 to 24 cells: level 128 gives 128*24/255 = 12 filled cells, and
        // 255 fills all 24.
        int filled = c.lastLevel * width / 255;
        std::string bar(1, '[');
        bar.append(filled, '#').append(width - filled, '.').append(1, ']');
        // Voice records win over a format tag. A tag of 0, seen before any block or after a phone
        // block, shows "-".
        std::string fmt = c.voiceRecords >= 0 ? std::to_string(c.voiceRecords) + " voice records"
                          : c.formatTag       ? std::string(formatName(c.formatTag)) + " " + std::to_string(c.rate) + " Hz"
                                              : "-";
        std::snprintf(line, sizeof line, "  %2d  %s %-4s %s %3d  %-6s  %6u  %s\n", c.idx, pad(c.name, 13).c_str(),
                      c.on ? "on" : "off", bar.c_str(), c.lastLevel, c.alarmShown ? "ALARM" : "-", c.blocks,
                      fmt.c_str());
        t += line;
    }
    return t;
}

}  // namespace qel::centre
