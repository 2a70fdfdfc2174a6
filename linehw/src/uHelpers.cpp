/*
 * Gives a shared set of helpers for trimming and case, hexadecimal text, strict number parsing, a
 * printf-style formatter over FmtArg values, paths, folder creation and file appends, tick
 * windows, and conversion between calendar dates, day-count doubles (days since 1899-12-30) and
 * FILETIME counts. The strict parsers TryTextToInt64 and TryTextToFloat feed the lenient TextTo*
 * forms, which in turn feed the key-value readers that cut ";"-separated items out of a caller's
 * text. Every date text is built by turning a day-count double into parts through SplitDateTime
 * and CivilFromDays. The host folder override is heap state that is never destroyed and is read
 * and written under a mutex; LogFolder builds on it.
 */
#include "uHelpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "win/clock.h"

namespace qel::linehw {

namespace {
// Treats every control character, as well as space, as blank, so tabs, CR and LF are all trimmed.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }
// Only ASCII a-z change; bytes above 127 stay as they are.
char UpChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
const char kHexDigits[] = "0123456789ABCDEF";

// Compares only the first prefix.size() characters, ignoring ASCII case; a text shorter than the
// prefix never matches.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (UpChar(s[i]) != UpChar(prefix[i])) return false;
    return true;
}
}  // namespace

std::string_view TrimView(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    // When every character is blank, b meets e and the result is an empty view.
    return s.substr(b, e - b);
}

std::string TrimText(std::string_view s) { return std::string(TrimView(s)); }

std::string UpperText(std::string_view s) {
    std::string r(s);
    for (char& c : r) c = UpChar(c);
    return r;
}

// Only the last two decimal digits are kept, so 7 gives "07" and 123 gives "23".
std::string Dec2(std::uint8_t v) {
    v %= 100;
    return {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
}

// Fills the string from the right one nibble at a time, so HexN(0xAB, 4) gives "00AB"; higher bits
// beyond the digit count are dropped.
static std::string HexN(std::uint64_t v, int digits) {
    std::string r(static_cast<std::size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, v >>= 4) r[static_cast<std::size_t>(i)] = kHexDigits[v & 15];
    return r;
}
std::string Hex2(std::uint8_t v) { return HexN(v, 2); }
std::string Hex4(std::uint16_t v) { return HexN(v, 4); }
std::string Hex8(std::uint32_t v) { return HexN(v, 8); }

std::string BytesToHex(const std::uint8_t* bytes, std::size_t n) {
    std::string r;
    // A null buffer gives an empty string even when n is nonzero.
    if (!bytes) return r;
    r.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) r += HexN(bytes[i], 2);
    return r;
}

static int HexValue(char c) {  // upper-case digits only
    const char* p = std::strchr(kHexDigits, c);
    // strchr also finds the terminating zero, so c == 0 has to be excluded here or it would read
    // as the digit 16.
    return (c != 0 && p) ? static_cast<int>(p - kHexDigits) : -1;
}

void HexToBytes(std::string_view text, std::uint8_t* bytes, std::size_t n) {
    if (!bytes) return;
    // Zeroing first means any bytes left unread after an early stop stay 0, e.g. "1G34" with n = 2
    // gives {0x00, 0x00}, since the first pair is rejected.
    std::memset(bytes, 0, n);
    for (std::size_t i = 0; i < n; ++i) {
        // Stops when the pair for byte i would run past the end of the text, so an odd trailing
        // digit is ignored.
        if (2 * i + 1 >= text.size()) return;
        int hi = HexValue(text[2 * i]), lo = HexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return;
        bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
}

std::string IntText(std::int32_t v) { return std::to_string(v); }
std::string Int64Text(std::int64_t v) { return std::to_string(v); }

std::string FloatText(double v) {
    if (std::isnan(v)) return "NAN";
    if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
    char buf[64];
    // For 1234.5 this gives "1.23450000000000E+03"; the mantissa and exponent are then taken apart
    // and rebuilt.
    std::snprintf(buf, sizeof buf, "%.14E", v);  // [-]d.ddddddddddddddE[+-]dd[d]
    std::string s(buf);
    std::size_t e = s.find('E');
    std::string mant = s.substr(0, e);
    char esign = s[e + 1];
    int exp = std::atoi(s.c_str() + e + 2);
    // Positive numbers get a leading blank so that negative and positive texts have the same
    // width.
    if (mant[0] != '-') mant = " " + mant;
    char ebuf[16];
    // The exponent is widened to four digits, so 1234.5 ends up as " 1.23450000000000E+0003".
    std::snprintf(ebuf, sizeof ebuf, "E%c%04d", esign, exp);
    return mant + ebuf;
}

bool TryTextToInt64(std::string_view s, std::int64_t& out) {
    bool neg = false;
    std::size_t i = 0;
    // One leading sign is accepted before the optional "$" or "0x" prefix, e.g. "-$10" is read as
    // hexadecimal with a minus sign.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    int base = 10;
    if (i < s.size() && s[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // A sign or prefix with no digits after it, and an empty text, fail.
    if (i >= s.size()) return false;
    std::uint64_t v = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        if (base == 16) {
            // A set top nibble means the next multiply by 16 would overflow, so seventeen
            // significant digits are refused.
            if (v >> 60) return false;  // more than 16 hexadecimal digits
            v = v * 16 + static_cast<std::uint64_t>(d);
        } else {
            // Checks before multiplying so v * 10 + d cannot wrap past UINT64_MAX.
            if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / 10) return false;
            v = v * 10 + static_cast<std::uint64_t>(d);
        }
    }
    if (base == 10) {
        // A negative decimal may reach 2^63 so that "-9223372036854775808" parses; one more either
        // way fails.
        if (neg ? v > 0x8000000000000000ull : v > 0x7FFFFFFFFFFFFFFFull) return false;
        // Negating in unsigned arithmetic before the cast avoids signed overflow for the minimum
        // value.
        out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
    } else {
        // Hexadecimal numbers give the bit pattern, as the system's conversion does.
        out = static_cast<std::int64_t>(neg ? 0 - v : v);
    }
    return true;
}

std::int64_t TextToInt64(std::string_view s) {
    std::int64_t v = 0;
    // Any text that fails to parse gives 0, which the caller cannot tell apart from "0".
    return TryTextToInt64(s, v) ? v : 0;
}

std::int32_t TextToInt(std::string_view s) {
    std::int64_t v = 0;
    if (!TryTextToInt64(s, v)) return 0;
    // After a successful parse a "$", "x" or "X" can only be the hexadecimal prefix, so searching
    // the whole text is enough to find the base.
    bool hex = s.find('$') != std::string_view::npos || s.find('x') != std::string_view::npos ||
               s.find('X') != std::string_view::npos;
    if (hex) {
        // Up to 8 hexadecimal digits give the 32-bit pattern.
        std::uint64_t u = static_cast<std::uint64_t>(v);
        // An unsigned hexadecimal value above 32 bits gives 0; "$FFFFFFFF" passes and becomes -1,
        // and with a leading "-", as in "-$1", the wide pattern is simply truncated to -1.
        if (s.size() && s[0] != '-' && (u >> 32)) return 0;
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(u));
    }
    // Decimal values outside the int32 range give 0 rather than being cut.
    if (v < INT32_MIN || v > INT32_MAX) return 0;
    return static_cast<std::int32_t>(v);
}

bool TryTextToFloat(std::string_view s, double& out) {
    if (s.empty()) return false;
    std::size_t i = 0;
    // from_chars does not take a leading "+", so it is skipped here and the rest is handed over.
    if (s[0] == '+') i = 1;
    // The first character must be a digit, "-" or ".", which refuses leading blanks and the texts
    // "inf" and "nan".
    if (i >= s.size() || !(std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == '.'))
        return false;
    // "+-5" would otherwise pass, because from_chars accepts the "-" left after the skipped "+".
    if (s[0] == '+' && s[i] == '-') return false;
    double v = 0;
    auto r = std::from_chars(s.data() + i, s.data() + s.size(), v, std::chars_format::general);
    // The whole text must be consumed, so "1.5x" fails, and an out-of-range value fails through ec
    // or isfinite.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return false;
    out = v;
    return true;
}

double TextToFloat(std::string_view s) {
    double v = 0;
    return TryTextToFloat(s, v) ? v : 0;
}

void CopyTextLimited(char* dest, const char* src, std::size_t n) {
    if (!dest) return;
    std::size_t i = 0;
    // Copies at most n characters and then writes the terminator at dest[n] in the worst case, so
    // dest must hold n + 1 bytes.
    if (src)
        for (; i < n && src[i]; ++i) dest[i] = src[i];
    dest[i] = 0;
}

std::string WithTrailingBackslash(std::string_view path) {
    std::string r(path);
    // An empty path stays empty rather than becoming "/".
    if (!r.empty() && r.back() != '/') r += '/';
    return r;
}

std::string ExtractFolder(std::string_view path) {
    std::size_t p = path.rfind('/');
    // Keeps the trailing "/", so "a/b/c.log" gives "a/b/" and a bare "c.log" gives an empty
    // string.
    return p == std::string_view::npos ? std::string() : std::string(path.substr(0, p + 1));
}

bool FolderExists(const std::string& path) {
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts as a folder.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExistsAt(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool ForceFolders(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    // After trailing separators are dropped, paths of fewer than three characters, such as "/",
    // "." or "", count as done and return true without being checked.
    if (p.size() < 3) return true;
    std::error_code ec;
    // The error code is ignored; success is judged afterwards by whether the folder exists.
    std::filesystem::create_directories(p, ec);
    return FolderExists(p);
}

// With n == 0 the pointers are never touched, so null pointers are allowed for empty ranges.
bool SameBytes(const void* a, const void* b, std::size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

std::string GuidText(const TGuid& g) {
    std::string r(1, '{');
    r.append(Hex8(g.Data1)).append(1, '-').append(Hex4(g.Data2)).append(1, '-').append(Hex4(g.Data3));
    // Data4[0] and Data4[1] form the fourth group and the remaining six bytes the last group.
    r.append(1, '-').append(Hex2(g.Data4[0])).append(Hex2(g.Data4[1])).append(1, '-');
    for (int i = 2; i < 8; ++i) r += Hex2(g.Data4[i]);
    return r + "}";
}

std::string SysErrorText(int code) {
    char buf[256];
    // The GNU strerror_r may return a static string instead of filling buf, so its return value,
    // not buf, is used.
    std::string text = strerror_r(code, buf, sizeof buf);  // the GNU form gives the text
    if (text.size() > 256) text.resize(256);
    while (!text.empty() && (static_cast<unsigned char>(text.back()) <= 32 || text.back() == '.')) text.pop_back();
    return text + ": " + std::to_string(code);
}

std::int32_t CompareTextNoCase(std::string_view a, std::string_view b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        int ca = std::tolower(static_cast<unsigned char>(a[i])), cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    // When one text is a prefix of the other, the shorter one sorts first.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

namespace {
// The host folder is still read when the message log saves its ring at the end of the process,
// after statics made since start-up are destroyed; so this state never is.
struct HostFolderState {
    std::mutex mutex;
    std::string override;
};
HostFolderState& HostState() {
    // The state is allocated once and never freed, and creating the function-local static is
    // thread-safe in C++.
    static HostFolderState* s = new HostFolderState();
    return *s;
}

const std::string& DefaultHostFolder() {
    // Computed once on first use; a nonempty environment variable wins, otherwise the program's
    // folder from /proc/self/exe is used, with "./" if that link cannot be read.
    static const std::string* folder = new std::string([] {
        if (const char* env = std::getenv(kHostFolderEnv); env && *env) return WithTrailingBackslash(env);
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec) return std::string("./");
        return ExtractFolder(exe.string());
    }());
    return *folder;
}
}  // namespace

std::string HostFolder() {
    HostFolderState& s = HostState();
    {
        std::lock_guard<std::mutex> lk(s.mutex);
        // The mutex is held only while the override is read; the default needs no lock because its
        // static is set up once, under the language's thread-safe initialisation.
        if (!s.override.empty()) return s.override;
    }
    return DefaultHostFolder();
}

void SetHostFolder(const std::string& folder) {
    HostFolderState& s = HostState();
    std::lock_guard<std::mutex> lk(s.mutex);
    // An empty folder clears the override, so later calls fall back to the default.
    s.override = folder.empty() ? std::string() : WithTrailingBackslash(folder);
}

std::string LogFolder() { return HostFolder() + "LOGS/"; }

static void AppendRaw(const std::string& path, const char* data, std::size_t n) {
    if (n == 0) return;
    // The folder is created on every call before opening, so a log path in a new folder works on
    // the first append.
    ForceFolders(ExtractFolder(path));
    // O_APPEND places each write at the current end of the file; the 0644 mode applies only when
    // the file is created and is reduced by the umask.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write per line, so lines of concurrent writers stay whole.
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        // A failed or zero-length write ends the loop, so a partly written line is left as it is.
        if (w <= 0) break;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    ::close(fd);
}

void AppendLineToFile(const std::string& path, std::string_view text) {
    std::string line(text);
    // Any "\r\n" in the text, even one in the middle, stops the line end from being added.
    if (line.find("\r\n") == std::string::npos) line += "\r\n";
    AppendRaw(path, line.data(), line.size());
}

void AppendBytesToFile(const std::string& path, const void* bytes, std::size_t n) {
    // A null buffer writes nothing, and AppendRaw also skips n == 0 before touching any folder.
    if (bytes) AppendRaw(path, static_cast<const char*>(bytes), n);
}

bool TickInWindow(std::uint32_t start, std::uint32_t end, std::uint32_t now) {
    // For start 100 and end 200, the ticks 100 to 200 inclusive are inside.
    if (end >= start) return start <= now && now <= end;
    // For start 0xFFFFFFF0 and end 0x10, both 0xFFFFFFF8 and 5 count as inside.
    return now >= start || now <= end;  // the window wraps through 0
}

bool TickTimedOut(std::uint32_t start, std::uint32_t ms) {
    // start + ms wraps modulo 2^32, and TickInWindow then treats the window as wrapping through 0.
    return !TickInWindow(start, start + ms, GetTickCount());
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

static std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counts the year from March, so February's leap day falls at the end of the counted year.
    y -= m <= 2;
    // An era is 400 years, 146097 days; the subtraction makes the division round toward minus
    // infinity for negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 1970-01-01 gives 0; MakeDate then adds 25569, the number of days from 1899-12-30 to
    // 1970-01-01.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;  // days since 1970-01-01
}

static void CivilFromDays(std::int64_t z, int& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Year of the era, from 0 to 399, adjusted for the leap days that 4-, 100- and 400-year cycles
    // insert.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March, so the values 10 and 11 become January and February of the next
    // calendar year.
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

double MakeDate(int year, int month, int day) {
    static const int dim[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Invalid parts give 0, and the day is checked against the month length below, so 2023-02-29
    // gives 0 and 2024-02-29 does not.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return 0;
    int maxDay = dim[month - 1] + ((month == 2 && LeapYear(year)) ? 1 : 0);
    if (day > maxDay) return 0;
    return static_cast<double>(DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) + 25569);
}

double MakeTime(int hour, int minute, int second, int ms) {
    if (hour < 0 || hour >= 24 || minute < 0 || minute >= 60 || second < 0 || second >= 60 || ms < 0) return 0;
    // The result is a fraction of a day, so 12:00:00.000 gives 0.5.
    return (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + ms) / 86'400'000.0;
}

DateTimeParts SplitDateTime(double dt) {
    DateTimeParts p{};
    // Rounding to whole milliseconds first keeps 0.5 from splitting into 11:59:59.999 through
    // floating-point error.
    const std::int64_t total = std::llround(dt * 86'400'000.0);
    std::int64_t days = total / 86'400'000, msOfDay = total % 86'400'000;
    // Moves negative remainders into the previous day, so -0.25 gives day -1 at 18:00, that is,
    // 1899-12-29 18:00.
    if (msOfDay < 0) msOfDay += 86'400'000, --days;
    CivilFromDays(days - 25569, p.year, p.month, p.day);
    p.ms = static_cast<int>(msOfDay % 1000);
    p.second = static_cast<int>(msOfDay / 1000 % 60);
    p.minute = static_cast<int>(msOfDay / 60000 % 60);
    p.hour = static_cast<int>(msOfDay / 3'600'000);
    return p;
}

namespace {
constexpr std::int64_t kFileTimeEpochDiffSec = 11'644'473'600;  // 1601-01-01 .. 1970-01-01
std::int64_t LocalOffsetSec(std::time_t at) {
    std::tm tm{};
    localtime_r(&at, &tm);
    // tm_gmtoff holds the seconds east of UTC at that moment, including any daylight saving in
    // force.
    return tm.tm_gmtoff;
}
}  // namespace

std::uint64_t NowFileTime() {
    const double dt = qel::clock().localDateTime();
    // Day 25569 is 1970-01-01, so this gives local seconds since 1970.
    const double localSec = (dt - 25569.0) * 86400.0;
    // The offset is looked up with the local seconds passed as if they were a UTC time.
    const double utcSec = localSec - static_cast<double>(LocalOffsetSec(static_cast<std::time_t>(localSec)));
    // Shifts the epoch to 1601-01-01 and scales to 100-nanosecond units.
    const double ft = (utcSec + static_cast<double>(kFileTimeEpochDiffSec)) * 1e7;
    return ft <= 0 ? 0 : static_cast<std::uint64_t>(std::llround(ft));
}

double FileTimeToLocalDateTime(std::uint64_t ft) {
    // Whole seconds and the sub-second remainder are split so the large integer count is not
    // rounded by the conversion to double.
    const std::int64_t utcSec = static_cast<std::int64_t>(ft / 10'000'000) - kFileTimeEpochDiffSec;
    const double frac = static_cast<double>(ft % 10'000'000) / 1e7;
    const double local = static_cast<double>(utcSec + LocalOffsetSec(static_cast<std::time_t>(utcSec))) + frac;
    return local / 86400.0 + 25569.0;
}

static std::string Year4(int y) {
    char b[16];
    // Pads the year to four digits, so year 5 gives "0005".
    std::snprintf(b, sizeof b, "%04d", y);
    return b;
}

static std::string DatePart(const DateTimeParts& p) {
    return Year4(p.year) + Dec2(static_cast<std::uint8_t>(p.month)) + Dec2(static_cast<std::uint8_t>(p.day));
}

static std::string TimePart(const DateTimeParts& p, bool withMs, const char* sep) {
    std::string r = Dec2(static_cast<std::uint8_t>(p.hour));
    r.append(sep).append(Dec2(static_cast<std::uint8_t>(p.minute)));
    r.append(sep).append(Dec2(static_cast<std::uint8_t>(p.second)));
    if (withMs) {
        r.append(1, '.');
        // Writes the milliseconds as four digits: 7 gives "0007" and 123 gives "0123".
        r.append(Dec2(static_cast<std::uint8_t>(p.ms / 100))).append(Dec2(static_cast<std::uint8_t>(p.ms % 100)));
    }
    return r;
}

std::string DateText() { return DatePart(SplitDateTime(qel::clock().localDateTime())); }
std::string TimeText(bool withMs) { return TimePart(SplitDateTime(qel::clock().localDateTime()), withMs, ":"); }
std::string DateTimeText(bool withMs) {
    // One clock read feeds both the date and the time, so they always belong to the same instant.
    DateTimeParts p = SplitDateTime(qel::clock().localDateTime());
    return Dec2(static_cast<std::uint8_t>(p.day)) + "/" + Dec2(static_cast<std::uint8_t>(p.month)) + "/" +
           Year4(p.year) + " " + TimePart(p, withMs, ":");
}
std::string FileTimeDateText(std::uint64_t ft) { return DatePart(SplitDateTime(FileTimeToLocalDateTime(ft))); }
std::string FileTimeTimeText(std::uint64_t ft) {
    // A zero FILETIME gives "000000" directly instead of a converted 1601 time.
    if (ft == 0) return "000000";
    return TimePart(SplitDateTime(FileTimeToLocalDateTime(ft)), false, "");
}

// ---- formatting ----

std::string FormatText(std::string_view fmt, std::initializer_list<FmtArg> args) {
    // With no arguments the format is returned as written, up to 4095 characters, so "%%" stays
    // doubled.
    if (args.size() == 0) return std::string(fmt.substr(0, 4095));
    std::string out;
    const FmtArg* next = args.begin();
    for (std::size_t i = 0; i < fmt.size();) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        if (j < fmt.size() && fmt[j] == '%') {
            out += '%';
            i = j + 1;
            continue;
        }
        bool left = false, alt = false, zero = false;
        for (; j < fmt.size() && (fmt[j] == '-' || fmt[j] == '#' || fmt[j] == '0'); ++j) {
            if (fmt[j] == '-') left = true;
            if (fmt[j] == '#') alt = true;
            if (fmt[j] == '0') zero = true;
        }
        std::size_t width = 0, prec = SIZE_MAX;
        for (; j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j])); ++j)
            width = std::min<std::size_t>(width * 10 + static_cast<std::size_t>(fmt[j] - '0'), 1024);
        if (j < fmt.size() && fmt[j] == '.') {
            prec = 0;
            for (++j; j < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[j])); ++j)
                prec = std::min<std::size_t>(prec * 10 + static_cast<std::size_t>(fmt[j] - '0'), 1024);
        }
        while (j < fmt.size() && (fmt[j] == 'l' || fmt[j] == 'h' || fmt[j] == 'L')) ++j;
        if (j >= fmt.size()) {  // a lone "%" at the end stays as written
            out.append(fmt.substr(i));
            break;
        }
        char conv = fmt[j];
        i = j + 1;
        if (std::strchr("sSdiuxXc", conv) == nullptr) {
            out += conv;  // unknown conversions write their letter, as wvsprintf does
            continue;
        }
        std::string body, prefix;
        // A missing argument gives an empty body, which the width still pads.
        if (next == args.end()) {
            body.clear();
        } else {
            const auto& v = (next++)->value();
            if (const auto* sv = std::get_if<std::string_view>(&v)) {
                body = std::string(*sv);
                // For a text, the precision is the most characters written, so "%.2s" with "abc"
                // gives "ab".
                if (prec != SIZE_MAX && body.size() > prec) body.resize(prec);
            } else {
                const bool isSigned = std::holds_alternative<std::int64_t>(v);
                const std::int64_t sv64 = isSigned ? std::get<std::int64_t>(v) : 0;
                const std::uint64_t uv64 = isSigned ? static_cast<std::uint64_t>(sv64) : std::get<std::uint64_t>(v);
                // Values that fit 32 bits are shown as the 32-bit numbers they are.
                const bool fits32 = isSigned ? (sv64 >= INT32_MIN && sv64 <= static_cast<std::int64_t>(UINT32_MAX))
                                             : uv64 <= UINT32_MAX;
                // Signed values from INT32_MIN to UINT32_MAX are cut to 32 bits, so -1 written as
                // %x gives "ffffffff" and as %u gives "4294967295", while %d still gives "-1".
                const std::uint64_t bits = fits32 ? static_cast<std::uint32_t>(uv64) : uv64;
                char buf[32];
                switch (conv) {
                    case 'd':
                    case 'i':
                        if (isSigned) std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(sv64));
                        else std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(uv64));
                        break;
                    case 'u':
                        std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(bits));
                        break;
                    case 'x':
                    case 'X':
                        std::snprintf(buf, sizeof buf, conv == 'x' ? "%llx" : "%llX", static_cast<unsigned long long>(bits));
                        // The "0x" prefix is not added for zero, so "%#x" with 0 gives "0".
                        if (alt && bits != 0) prefix = conv == 'x' ? "0x" : "0X";
                        break;
                    case 'c':
                        buf[0] = static_cast<char>(uv64 & 0xFF);
                        buf[1] = 0;
                        break;
                    default:  // a number given for %s is written in decimal
                        if (isSigned) std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(sv64));
                        else std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(uv64));
                }
                body = buf;
                // For numbers the precision is the least number of digits, so "%.4d" with 7 gives
                // "0007".
                if (prec != SIZE_MAX && conv != 'c' && conv != 's' && conv != 'S' && body.size() < prec)
                    body.insert(0, prec - body.size(), '0');
            }
        }
        std::size_t len = prefix.size() + body.size();
        if (len >= width) {
            out += prefix + body;
        } else if (left) {
            out += prefix + body + std::string(width - len, ' ');
        } else if (zero && conv != 's' && conv != 'S' && conv != 'c') {
            // Zeros go between the prefix and the digits, so "%#010x" with 255 gives "0x000000ff".
            out += prefix + std::string(width - len, '0') + body;
        } else {
            out += std::string(width - len, ' ') + prefix + body;
        }
        // Stops once the output passes the cap, and the result is then cut to exactly 4095
        // characters.
        if (out.size() > 4095) break;
    }
    if (out.size() > 4095) out.resize(4095);
    return out;
}

// ---- key-value texts ----

bool TakeKey(std::string& text, std::string_view key, std::string& value) {
    std::size_t start = 0;
    // Using <= lets the loop visit the empty item after a trailing ";" before it ends.
    while (start <= text.size()) {
        std::size_t semi = text.find(';', start);
        std::size_t end = semi == std::string::npos ? text.size() : semi;
        std::string item = TrimText(std::string_view(text).substr(start, end - start));
        // A key matches only when "=" follows it after optional blanks, so the key "B" does not
        // take the item "BX=1"; an empty key never matches.
        if (!key.empty() && StartsWithNoCase(item, key)) {
            std::string rest = TrimText(std::string_view(item).substr(key.size()));
            if (!rest.empty() && rest[0] == '=') {
                value = TrimText(std::string_view(rest).substr(1));
                // Removes the item together with its ";", so "A=1; B = 2;C=3" with the key "b"
                // yields "2" and leaves "A=1;C=3".
                text.erase(start, (semi == std::string::npos ? text.size() : semi + 1) - start);
                return true;
            }
        }
        if (semi == std::string::npos) break;
        start = semi + 1;
    }
    return false;
}

std::string ReadKey(std::string& text, std::string_view key, std::string_view def) {
    std::string v;
    return TakeKey(text, key, v) ? v : std::string(def);
}

std::int32_t ReadInt(std::string& text, std::string_view key, std::int32_t def) {
    std::string v;
    // An empty value gives the default, but text that does not parse gives 0 through TextToInt.
    if (!TakeKey(text, key, v) || v.empty()) return def;
    return TextToInt(v);
}

std::int32_t ReadHex(std::string& text, std::string_view key, std::int32_t def) {
    std::string v;
    if (!TakeKey(text, key, v) || v.empty()) return def;
    // The "$" makes the value hexadecimal, so "FF" gives 255 and "FFFFFFFF" gives -1.
    return TextToInt("$" + v);
}

std::int64_t ReadInt64(std::string& text, std::string_view key, std::int64_t def) {
    std::string v;
    if (!TakeKey(text, key, v) || v.empty()) return def;
    return TextToInt64(v);
}

double ReadFloat(std::string& text, std::string_view key, double def) {
    std::string v;
    if (!TakeKey(text, key, v) || v.empty()) return def;
    return TextToFloat(v);
}

std::string ReadTail(std::string& text, std::string_view key, std::string_view def) {
    std::string t = TrimText(text);
    std::string up = UpperText(t), ukey = UpperText(key);
    // The key is found anywhere in the text, ignoring case, and not only at the start of an item.
    std::size_t k = key.empty() ? std::string::npos : up.find(ukey);
    if (k == std::string::npos) return std::string(def);
    // Everything after the first "=" that follows the key is the value, ";" included.
    std::size_t eq = t.find('=', k + key.size());
    std::string value;
    if (eq == std::string::npos) {
        value = TrimText(std::string_view(t).substr(k + key.size()));
    } else {
        // A "=" at the very end gives the default and leaves the text unchanged.
        if (eq + 1 == t.size()) return std::string(def);
        value = TrimText(std::string_view(t).substr(eq + 1));
    }
    // The trimmed text is cut before the key, so "MODE=A;NAME=x;y" with the key "name" returns
    // "x;y" and leaves "MODE=A;".
    text = t.substr(0, k);
    return value;
}

}  // namespace qel::linehw
