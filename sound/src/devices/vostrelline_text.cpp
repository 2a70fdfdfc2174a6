/*
 * Builds what the phone-line device hands the adapter library. It cuts the hardware identifier out
 * of an adapter caption and checks it, writes the CR LF-ended structure lines for an adapter and
 * its lines, and turns a FILETIME into a local date-time number. AdapterStructureLine chooses
 * between the emulated card and the USB adapter class through NamesEmulatedCard.
 * ChannelStructureLine numbers a line through LineObjectIndex, so both lines refer to the same
 * adapter index.
 */
#include "devices/vostrelline_text.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace qel::sound::line {

namespace {

// The identifier starts after this many caption characters, so a caption no longer than this
// yields an empty identifier.
constexpr std::size_t kCaptionIdOffset = 12;  // "VostrelLine-"

// Uppercase hexadecimal with no prefix or leading zeros, e.g. 10 gives "A"; 16 bytes hold any
// unsigned value's digits and the terminator.
std::string Hex(unsigned v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
}

}  // namespace

std::string HwIdOfCaption(const char* caption, std::size_t room) {
    if (!caption) return {};
    // strnlen stops at room, so a caption that fills its field without a terminator is read only
    // to the field's end; e.g. "VostrelLine-AB" gives "AB".
    const std::size_t len = strnlen(caption, room);
    return len > kCaptionIdOffset ? std::string(caption + kCaptionIdOffset, len - kCaptionIdOffset) : std::string();
}

bool IsSafeHwId(std::string_view id) {
    for (char ch : id) {
        const auto c = static_cast<unsigned char>(ch);
        // Bytes are compared as unsigned, so bytes above 127 pass.
        if (c < 32 || c == 127 || c == ';' || c == '\\' || c == '/' || c == '"') return false;
    }
    return true;
}

bool NamesEmulatedCard(std::string_view hwId) {
    if (!hwId.starts_with(kEmulatedCardId)) return false;
    const std::string_view rest = hwId.substr(kEmulatedCardId.size());
    // "TCardEmul" and "TCardEmul-x" match, but "TCardEmul2" does not, since the next character
    // must be '-'.
    return rest.empty() || rest.front() == '-';
}

std::string AdapterStructureLine(int hwIndex, std::string_view hwId) {
    const std::string h = Hex(static_cast<unsigned>(hwIndex));
    // The card's line has no prmDevHwId item.
    if (NamesEmulatedCard(hwId))
        return "CAT=13; INCAT=" + h + "; ClassName=TCardEmul; ParentCat=0; ParentInCat=0; InParent=" + h +
               "; prmDebugMask=0;\r\n";
    std::string s = "CAT=13; INCAT=" + h + "; ClassName=TRkUsbAnalog; ParentCat=0; ParentInCat=0; ";
    s += "InParent=" + h + "; prmDevHwId=";
    s.append(hwId);
    s += "; prmDebugMask=0;\r\n";
    return s;
}

std::string ChannelStructureLine(int hwIndex, int local) {
    // E.g. hwIndex 2, local 3: INCAT is Hex(19) = "13", ParentInCat "2", InParent "3".
    return "CAT=04; INCAT=" + Hex(LineObjectIndex(hwIndex, local)) +
           "; ClassName=TVhwRecChannel; ParentCat=13; ParentInCat=" + Hex(static_cast<unsigned>(hwIndex)) +
           "; InParent=" + Hex(static_cast<unsigned>(local)) + ";\r\n";
}

bool IsHostVoiceFormat(std::uint16_t format) {
    return format == 2 || format == 3 || format == 4 || format == 8 || format == 9;
}

double FileTimeToDateTime(std::uint64_t fileTime) {
    constexpr std::int64_t kEpochDiffSec = 11'644'473'600;  // 1601-01-01 .. 1970-01-01
    // The division drops the sub-second part; frac keeps it.
    const std::int64_t utcSec = static_cast<std::int64_t>(fileTime / 10'000'000) - kEpochDiffSec;
    std::tm tm{};
    const std::time_t at = static_cast<std::time_t>(utcSec);
    // localtime_r fills tm_gmtoff with the zone's offset at that instant, daylight saving
    // included.
    localtime_r(&at, &tm);
    const double frac = static_cast<double>(fileTime % 10'000'000) / 1e7;
    const double local = static_cast<double>(utcSec + tm.tm_gmtoff) + frac;
    // Days as a whole number with the time of day as the fraction; 25569 is the day number of the
    // Unix epoch on this scale, so second 0 at offset 0 gives 25569.0.
    return local / 86400.0 + 25569.0;
}

}  // namespace qel::sound::line
