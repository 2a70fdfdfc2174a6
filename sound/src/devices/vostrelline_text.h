// What the phone-line device tells the adapter library: the structure text that creates an
// adapter object and one recording-channel object per active line, and the action records of a
// line's settings. Every host numbers the objects alike: adapter h is index h in the adapters'
// category, its line k is index h × 8 + k in the channels' category; the structure text, the
// actions and the events all use that number.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::sound::line {

constexpr int kLinesPerAdapter = 8;
// The largest HwIndex whose line objects all get an index below 0xFFFF (which the library reads
// as "the first free index").
constexpr int kMaxHwIndex = (0xFFFF - kLinesPerAdapter) / kLinesPerAdapter;

// The number of line k of adapter h in the channels' category.
constexpr std::uint32_t LineObjectIndex(int hwIndex, int local) {
    return static_cast<std::uint32_t>(hwIndex) * kLinesPerAdapter + static_cast<std::uint32_t>(local);
}

// The hardware identifier carried by an adapter record's caption ("VostrelLine-" and the id):
// the caption from its 13th character on, at most to the end of the 64-byte field.
std::string HwIdOfCaption(const char* caption, std::size_t room);
// False for an identifier that could add an item to a structure line or steer a device path:
// one holding ';', a line break, '\', '/', '"' or any other control character.
bool IsSafeHwId(std::string_view id);

// The hardware identifier that puts a record on the library's emulated recording card instead of
// a USB adapter: "TCardEmul", or "TCardEmul-" and a tag so that several records can each have
// their own card (the caption identifies a record's adapter). The form is reserved: an adapter
// reporting such an identifier would be taken for the card.
constexpr std::string_view kEmulatedCardId = "TCardEmul";
bool NamesEmulatedCard(std::string_view hwId);

// One line of the structure text each, ended by CR LF, numbers in hexadecimal. The adapter line
// creates the emulated card when the identifier names it (the card takes no hardware identifier),
// a USB analog adapter otherwise.
std::string AdapterStructureLine(int hwIndex, std::string_view hwId);
std::string ChannelStructureLine(int hwIndex, int local);

// Action records of one line, as the adapter library reads them (little-endian, packed). The
// first word is the line; the recording-channel object overwrites it with its own slot.
#pragma pack(push, 1)
struct FormatRecord {  // 448 actChanFormat
    std::uint32_t Line;
    std::uint16_t Format;  // DataFormat
};
struct EnableRecord {  // 449 actChanEnable
    std::uint32_t Line;
    std::uint8_t Enable;
};
struct GainRecord {  // 452 actChanGain
    std::uint32_t Line;
    std::uint8_t Agc;         // automatic gain control on
    float GainNoAgc;
    float GainHw;
    float GainProg;
    std::uint32_t AgcTime;
};
struct PhantomRecord {  // 462 actChanPhantomPower
    std::uint32_t Line;
    std::uint8_t On;
};
#pragma pack(pop)
static_assert(sizeof(FormatRecord) == 6 && offsetof(FormatRecord, Format) == 4);
static_assert(sizeof(EnableRecord) == 5 && offsetof(EnableRecord, Enable) == 4);
static_assert(sizeof(GainRecord) == 21 && offsetof(GainRecord, Agc) == 4);
static_assert(offsetof(GainRecord, GainNoAgc) == 5 && offsetof(GainRecord, GainHw) == 9);
static_assert(offsetof(GainRecord, GainProg) == 13 && offsetof(GainRecord, AgcTime) == 17);
static_assert(sizeof(PhantomRecord) == 5 && offsetof(PhantomRecord, On) == 4);

// DataFormat codes of voice records that reach the host: those the decoder library decodes
// (G.726 at 16, 24 and 32 kbit/s, A-law) and 16-bit linear sound, which hosts copy.
bool IsHostVoiceFormat(std::uint16_t format);

// FILETIME (100-ns units since 1601-01-01, UTC) as a local date-time value.
double FileTimeToDateTime(std::uint64_t fileTime);

}  // namespace qel::sound::line
