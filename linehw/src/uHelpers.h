// Helpers of the phone-line library for texts, numbers, times, files and key-value texts.
// Texts are 8-bit; numbers little-endian. Paths use the platform's "/" separator.
#pragma once
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace qel::linehw {

std::string TrimText(std::string_view s);
// The same without a copy: a view into s.
std::string_view TrimView(std::string_view s);
std::string UpperText(std::string_view s);
std::string Dec2(std::uint8_t v);
std::string Hex2(std::uint8_t v);
std::string Hex4(std::uint16_t v);
std::string Hex8(std::uint32_t v);
std::string BytesToHex(const std::uint8_t* bytes, std::size_t n);
// Zeroes n bytes, then reads pairs of upper-case hexadecimal digits until one is incomplete
// or foreign.
void HexToBytes(std::string_view text, std::uint8_t* bytes, std::size_t n);
std::string IntText(std::int32_t v);
std::string Int64Text(std::int64_t v);
// The fixed real text: sign or blank, d.dddddddddddddd, "E", exponent sign and 4 digits.
std::string FloatText(double v);
// The number the whole text spells ("$" prefix: hexadecimal for the integers); 0 otherwise.
std::int32_t TextToInt(std::string_view s);
std::int64_t TextToInt64(std::string_view s);
double TextToFloat(std::string_view s);
bool TryTextToFloat(std::string_view s, double& out);
bool TryTextToInt64(std::string_view s, std::int64_t& out);
void CopyTextLimited(char* dest, const char* src, std::size_t n);
std::string WithTrailingBackslash(std::string_view path);  // adds the platform separator
std::string ExtractFolder(std::string_view path);          // up to and including the last "/"
bool FolderExists(const std::string& path);
bool FileExistsAt(const std::string& path);
bool ForceFolders(const std::string& path);
bool SameBytes(const void* a, const void* b, std::size_t n);

struct TGuid {
    std::uint32_t Data1;
    std::uint16_t Data2, Data3;
    std::uint8_t Data4[8];
};
// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, upper case.
std::string GuidText(const TGuid& g);
// The system's text for an error code, without trailing blanks and ".", then ": " and the code.
std::string SysErrorText(int code);
std::int32_t CompareTextNoCase(std::string_view a, std::string_view b);

// The host folder: the folder of the running program (with a trailing separator), found once.
// A library-level override (SetHostFolder) or the environment variable QEL_LINEHW_HOST_DIR,
// read at the first use, moves it (tests and installations that keep logs elsewhere).
std::string HostFolder();
void SetHostFolder(const std::string& folder);  // empty: back to the default
inline constexpr const char* kHostFolderEnv = "QEL_LINEHW_HOST_DIR";
std::string LogFolder();  // HostFolder() + "LOGS/"

// Appends text (plus CR LF unless it holds one) / raw bytes to a file, creating its folder.
void AppendLineToFile(const std::string& path, std::string_view text);
void AppendBytesToFile(const std::string& path, const void* bytes, std::size_t n);

bool TickInWindow(std::uint32_t start, std::uint32_t end, std::uint32_t now);
bool TickTimedOut(std::uint32_t start, std::uint32_t ms);

bool LeapYear(int year);
double MakeDate(int year, int month, int day);  // days since 1899-12-30, 0 when invalid
double MakeTime(int hour, int minute, int second, int ms);

struct DateTimeParts {
    int year, month, day, hour, minute, second, ms;
};
DateTimeParts SplitDateTime(double dt);
// FILETIME (100-ns units since 1601-01-01, UTC) and the local date-time double.
std::uint64_t NowFileTime();
double FileTimeToLocalDateTime(std::uint64_t ft);
std::string DateText();                    // local date yyyymmdd
std::string TimeText(bool withMs);         // HH:MM:SS[.mmmm]
std::string DateTimeText(bool withMs);     // DD/MM/YYYY HH:MM:SS[.mmmm]
std::string FileTimeDateText(std::uint64_t ft);
std::string FileTimeTimeText(std::uint64_t ft);

// Type-safe formatting with the wvsprintf conversions (%s %d %i %u %x %X %c %%, flags "-#0",
// width, precision, "l"/"h" size prefixes, which are accepted and ignored). Each argument is an
// integer or a text; an argument whose kind does not fit its conversion is written in its own
// form, never reinterpreted. Missing arguments give empty output.
class FmtArg {
public:
    FmtArg(int v) : v_(std::int64_t{v}) {}
    FmtArg(unsigned v) : v_(std::uint64_t{v}) {}
    FmtArg(long v) : v_(std::int64_t{v}) {}
    FmtArg(unsigned long v) : v_(std::uint64_t{v}) {}
    FmtArg(long long v) : v_(std::int64_t{v}) {}
    FmtArg(unsigned long long v) : v_(std::uint64_t{v}) {}
    FmtArg(short v) : v_(std::int64_t{v}) {}
    FmtArg(unsigned short v) : v_(std::uint64_t{v}) {}
    FmtArg(unsigned char v) : v_(std::uint64_t{v}) {}
    FmtArg(signed char v) : v_(std::int64_t{v}) {}
    FmtArg(char v) : v_(std::int64_t{v}) {}
    FmtArg(const char* s) : v_(std::string_view(s ? s : "")) {}
    FmtArg(const std::string& s) : v_(std::string_view(s)) {}
    FmtArg(std::string_view s) : v_(s) {}
    FmtArg(const void*) = delete;  // pointers have no text form here
    const std::variant<std::int64_t, std::uint64_t, std::string_view>& value() const { return v_; }

private:
    std::variant<std::int64_t, std::uint64_t, std::string_view> v_;
};
std::string FormatText(std::string_view format, std::initializer_list<FmtArg> args = {});

// Key-value texts: items key=value separated by ";". Each reader takes the first matching item
// out of the text.
std::string ReadKey(std::string& text, std::string_view key, std::string_view def);
bool TakeKey(std::string& text, std::string_view key, std::string& value);  // false when absent
std::int32_t ReadInt(std::string& text, std::string_view key, std::int32_t def);
std::int32_t ReadHex(std::string& text, std::string_view key, std::int32_t def);
std::int64_t ReadInt64(std::string& text, std::string_view key, std::int64_t def);
double ReadFloat(std::string& text, std::string_view key, double def);
std::string ReadTail(std::string& text, std::string_view key, std::string_view def);

}  // namespace qel::linehw
