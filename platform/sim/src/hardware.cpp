/*
 * Reads the machine's hardware description, a text of [section] headers and key = value lines,
 * into sections of entries, and gathers what is wrong with it as "line N: what" strings. load
 * opens and reads only a regular file, parse splits the text into sections, then the checks for
 * unknown and repeated keys add their own mistakes, and ReportOnce passes each mistake of one
 * version of the file, once per process, to the sink given to setHardwareReportSink or to stderr.
 * SectionReader turns values into numbers and yes/no, reporting a bad value at its key's line and
 * using the fallback. hardwareFileStamp gives the stamp callers compare to tell that the file
 * changed.
 */
#include "sim/hardware.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "win/machine_root.h"

namespace qel::sim {

namespace {
// Beyond this the file is not a hardware description; the rest is ignored.
constexpr std::size_t kMaxFileBytes = 1 << 20;
// A longer line is reported as too long and skipped whole; it is not cut short.
constexpr std::size_t kMaxLineBytes = 4096;

// Atomic so the sink can be swapped while another thread reports; null means stderr.
std::atomic<HardwareReportSink> g_sink{nullptr};

void ReportToStderr(const std::string& message) { std::fprintf(stderr, "qel: %s\n", message.c_str()); }

// Reports the mistakes of one version of a file (its stamp: time and size) once per process,
// however many device kinds read it.
void ReportOnce(const std::filesystem::path& file, const std::vector<std::string>& errors) {
    // With no mistakes nothing is recorded, so a later version that has mistakes is still
    // reported.
    if (errors.empty()) return;
    std::error_code ec;
    // The version key is the path, then the write time and the size, each only where it can be
    // read; for a file that is gone it is the path alone.
    std::string version = file.string();
    const auto t = std::filesystem::last_write_time(file, ec);
    if (!ec) version.append("|").append(std::to_string(t.time_since_epoch().count()));
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec) version.append("|").append(std::to_string(size));
    // The set of reported keys lasts for the process and only grows; the mutex guards it because
    // calls can come from several threads.
    static std::mutex m;
    static std::set<std::string> reported;
    std::vector<std::string> fresh;
    {
        std::lock_guard lk(m);
        for (const auto& e : errors) {
            // "line N: what" becomes "FILE:N: what"; a mistake of the whole file "FILE: what".
            std::string message = file.string() + ": " + e;
            if (e.rfind("line ", 0) == 0) {
                const std::size_t colon = e.find(':');
                if (colon != std::string::npos)
                    message = file.string() + ":" + e.substr(5, colon - 5) + e.substr(colon);
            }
            // The key holds the version, so the same mistake in an edited file is reported again;
            // insert's second is false for a repeat.
            if (reported.insert(version + "|" + message).second) fresh.push_back(std::move(message));
        }
    }
    // Messages go out after the lock is released, so a slow sink does not hold up other threads'
    // reporting.
    HardwareReportSink sink = g_sink.load();
    for (const auto& message : fresh) (sink ? sink : ReportToStderr)(message);
}

// The sections the device kinds read, each with its keys; "source#8" stands for source0 to
// source7. A reader that takes a new key or section adds it here.
struct KnownSection {
    std::string_view name;
    std::vector<std::string_view> keys;
};

const std::vector<KnownSection>& KnownSections() {
    static const std::vector<KnownSection> known = {
        {"machine", {"real-cards"}},
        {"alsa", {"pcm", "name", "mixer", "channels", "input", "output", "config"}},
        {"soundcard",
         {"name", "channels", "rates", "bits", "duplex", "input", "output", "volume", "mixer", "mixer.selector",
          "mixer.capture", "mixer.playback", "source#8", "record"}},
        {"lineadapter", {"hwid", "lines", "version", "plugged", "vox", "source#8", "hook#8"}},
        {"voicerecorder", {"device", "id", "vendor", "product", "plugged", "source#12"}},
        {"tw6816", {"key", "level", "miss-interrupt", "dma-error"}},
        {"bt878", {"index", "express", "source", "readsize"}},
        {"ipcamera", {"name", "channels", "codec", "rate", "bits", "gain", "sound", "online", "source#16"}},
    };
    return known;
}

// A plain pattern must equal the key. "name#N" takes name followed by a decimal index below N, of
// one to three digits and with no leading zero: for "source#8", "source7" matches, while
// "source8", "source07" and "source" do not.
bool KeyMatches(std::string_view pattern, std::string_view key) {
    const std::size_t hash = pattern.find('#');
    if (hash == std::string_view::npos) return key == pattern;
    const std::string_view prefix = pattern.substr(0, hash);
    if (key.substr(0, prefix.size()) != prefix) return false;
    const std::string_view digits = key.substr(prefix.size());
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return false;
    int n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    int count = 0;
    // The count after '#' is read digit by digit; the table's patterns hold only digits there.
    for (char c : pattern.substr(hash + 1)) count = count * 10 + (c - '0');
    return n < count;
}

// Sections and keys no device kind reads: "line N: what".
void CheckKnown(const std::vector<HardwareSection>& sections, std::vector<std::string>& errors) {
    for (const auto& s : sections) {
        const KnownSection* known = nullptr;
        for (const auto& k : KnownSections())
            if (k.name == s.kind()) known = &k;
        if (!known) {
            std::string names;
            // The known names are listed in table order in the message, as "(sections: machine,
            // alsa, ...)".
            for (const auto& k : KnownSections()) names.append(names.empty() ? "" : ", ").append(k.name);
            errors.push_back("line " + std::to_string(s.line()) + ": unknown section [" + s.kind() + "] (sections: " +
                             names + ")");
            continue;
        }
        for (const auto& e : s.entries()) {
            bool ok = false;
            for (const auto& pattern : known->keys) ok = ok || KeyMatches(pattern, e.key);
            if (!ok) errors.push_back("line " + std::to_string(e.line) + ": [" + s.kind() + "] unknown key " + e.key);
        }
    }
}

// A key given twice in one section: the last one counts and is reported at its line, with the
// lines of the ones before ("line N: what").
void CheckRepeatedKeys(const std::vector<HardwareSection>& sections, std::vector<std::string>& errors) {
    for (const auto& s : sections) {
        // The map's keys are views into the section's entries, which outlive this loop; the map
        // orders keys by name, not by line, hence the sort below.
        std::map<std::string_view, std::vector<int>> lines;  // of each key, in file order
        for (const auto& e : s.entries()) lines[e.key].push_back(e.line);
        std::vector<std::pair<int, std::string>> repeated;  // at the line that counts
        for (const auto& [key, at] : lines) {
            if (at.size() < 2) continue;
            std::string before;
            constexpr std::size_t kListed = 5;
            // At most kListed earlier lines are named. Example: a key given seven times lists its
            // first five lines, then "and 1 more" (7 - 1 - 5).
            for (std::size_t i = 0; i + 1 < at.size() && i < kListed; ++i)
                before.append(i ? ", " : "").append(std::to_string(at[i]));
            if (at.size() - 1 > kListed) before.append(" and ").append(std::to_string(at.size() - 1 - kListed)).append(" more");
            repeated.emplace_back(at.back(), "line " + std::to_string(at.back()) + ": [" + s.kind() + "] " +
                                                 std::string(key) + " given again (also at line " + before +
                                                 "); this one is used");
        }
        // Pairs sort by the line that counts first, so a section's repeats are reported in file
        // order.
        std::sort(repeated.begin(), repeated.end());
        for (auto& r : repeated) errors.push_back(std::move(r.second));
    }
}

// When fstat fails st stays zeroed, and mode 0 falls through to "of another kind".
const char* FileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "of another kind";
}
}  // namespace

void setHardwareReportSink(HardwareReportSink sink) { g_sink.store(sink); }

void reportHardwareMistakes(const std::filesystem::path& file, const std::vector<std::string>& errors) {
    ReportOnce(file, errors);
}

// Lowered byte by byte; the cast keeps bytes above 0x7F from reaching tolower as negative values.
// Both parse and the lookups lower names, so sections and keys match whatever their case.
std::string toLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// Splits at any of seps, trims each item and drops empty ones: "a, ,b" with "," gives {"a", "b"}.
std::vector<std::string> splitItems(std::string_view s, std::string_view seps) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t j = s.find_first_of(seps, i);
        if (j == std::string_view::npos) j = s.size();
        std::string item = trim(s.substr(i, j - i));
        if (!item.empty()) out.push_back(std::move(item));
        i = j + 1;
    }
    return out;
}

// Base 0, so "0x10" reads as 16 and "010" as 8. Trailing text, values out of range (errno set) and
// more than 24 characters give nullopt.
std::optional<std::int64_t> parseInt(std::string_view s) {
    std::string t = trim(s);
    if (t.empty() || t.size() > 24) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(t.c_str(), &end, 0);
    if (errno != 0 || end != t.c_str() + t.size()) return std::nullopt;
    return v;
}

// Besides trailing text and overflow, "inf" and "nan" are refused by the isfinite check.
std::optional<double> parseDouble(std::string_view s) {
    std::string t = trim(s);
    if (t.empty() || t.size() > 32) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (errno != 0 || end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Searched from the back, so of a repeated key the last counts, as CheckRepeatedKeys reports.
std::optional<std::string> HardwareSection::get(std::string_view key) const {
    std::string k = toLower(key);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        if (it->key == k) return it->value;
    return std::nullopt;
}

std::string HardwareSection::get(std::string_view key, std::string_view fallback) const {
    auto v = get(key);
    return v ? *v : std::string(fallback);
}

// A key that is absent is placed at the section's header line, so reports about it still point
// into the file.
int HardwareSection::lineOf(std::string_view key) const {
    std::string k = toLower(key);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
        if (it->key == k) return it->line;
    return line_;
}

namespace {
std::optional<bool> ParseBool(std::string_view text) {
    const std::string t = toLower(text);
    if (t == "yes" || t == "on" || t == "true" || t == "1") return true;
    if (t == "no" || t == "off" || t == "false" || t == "0") return false;
    return std::nullopt;
}
}  // namespace

void HardwareSection::add(std::string key, std::string value, int line) {
    entries_.push_back({std::move(key), std::move(value), line});
}

// With no error list set, mistakes are dropped and only the fallback is seen.
void SectionReader::bad(std::string_view key, const std::string& what) const {
    if (errors_) errors_->push_back("line " + std::to_string(s_.lineOf(key)) + ": [" + s_.kind() + "] " + what);
}

// A missing key quietly gives fallback; text that is not a number, or lies outside lo to hi, is
// reported first. Example: lo 1, hi 8, fallback 2, "channels = 9" gives "channels = 9: takes a
// whole number from 1 to 8; 2 is used".
std::int64_t SectionReader::getInt(std::string_view key, std::int64_t fallback, std::int64_t lo,
                                   std::int64_t hi) const {
    const auto v = s_.get(key);
    if (!v) return fallback;
    const auto n = parseInt(*v);
    if (n && *n >= lo && *n <= hi) return *n;
    bad(key, std::string(key) + " = " + *v + ": takes a whole number from " + std::to_string(lo) + " to " +
                 std::to_string(hi) + "; " + std::to_string(fallback) + " is used");
    return fallback;
}

bool SectionReader::getBool(std::string_view key, bool fallback) const {
    const auto v = s_.get(key);
    if (!v) return fallback;
    if (const auto b = ParseBool(*v)) return *b;
    bad(key, std::string(key) + " = " + *v + ": takes yes or no; " + (fallback ? "yes" : "no") + " is used");
    return fallback;
}

HardwareDescription HardwareDescription::parse(std::string_view text) {
    HardwareDescription d;
    // Only the first 1 MiB is parsed, so a line crossing the limit is read cut short.
    if (text.size() > kMaxFileBytes) {
        d.errors_.push_back("file larger than 1 MiB: the rest is ignored");
        text = text.substr(0, kMaxFileBytes);
    }
    int lineNo = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view raw = text.substr(pos, nl - pos);
        // After the last line pos passes the end and the loop stops; a final line with no newline
        // is still read, and a trailing newline adds no empty line.
        pos = nl + 1;
        ++lineNo;
        auto bad = [&](const char* why) {
            d.errors_.push_back("line " + std::to_string(lineNo) + ": " + why);
        };
        if (raw.size() > kMaxLineBytes) {
            bad("line too long");
            continue;
        }
        std::string line = trim(raw);
        // Comments are whole lines starting with # or ; after trimming; inside a value they are
        // kept as text.
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        bool printable = true;
        for (unsigned char c : line)
            if (c < 0x20 && c != '\t') printable = false;
        if (!printable) {
            bad("control character");
            continue;
        }
        if (line[0] == '[') {
            if (line.back() != ']') {
                bad("section header without ']'");
                continue;
            }
            // "[ Alsa ]" gives "alsa". A name given twice opens a second section of the same kind;
            // sections() returns both.
            std::string name = toLower(trim(line.substr(1, line.size() - 2)));
            if (name.empty()) {
                bad("empty section name");
                continue;
            }
            d.sections_.emplace_back(name, lineNo);
            continue;
        }
        // Split at the first '=', so a value may itself hold '='.
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) {
            bad("expected key = value");
            continue;
        }
        std::string key = toLower(trim(line.substr(0, eq)));
        std::string value = trim(line.substr(eq + 1));
        if (key.empty()) {
            bad("empty key");
            continue;
        }
        // A key before any header is reported and dropped.
        if (d.sections_.empty()) {
            bad("key outside a section");
            continue;
        }
        d.sections_.back().add(std::move(key), std::move(value), lineNo);
    }
    return d;
}

HardwareDescription HardwareDescription::load(const std::filesystem::path& file) {
    // Only a regular file is read. It is opened without waiting (a FIFO would hold the opener
    // until someone writes to it) and looked at before a byte is read.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // A file that cannot be opened gives an empty description and is not reported.
    if (fd < 0) return {};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        HardwareDescription d;
        d.errors_.push_back(std::string("not a regular file (") + FileKind(st.st_mode) +
                            "): no simulated device is described");
        // Reported here because this path returns before the checks and the report at the end.
        ReportOnce(file, d.errors_);
        return d;
    }
    // At most one byte past the limit (parse reports a longer file), read in pieces: room for the
    // limit at every load would be a large block freed at once, after which malloc serves
    // blocks that size from the threads' arenas and keeps them there.
    std::string text;
    char piece[16384];
    // The loop stops once text is one byte past the limit; the clamp keeps it at most
    // kMaxFileBytes + 1, enough for parse to report the size. EINTR is retried; 0 (end of file) or
    // another error ends the read.
    while (text.size() <= kMaxFileBytes) {
        const ssize_t got = ::read(fd, piece, sizeof piece);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(piece, std::min(static_cast<std::size_t>(got), kMaxFileBytes + 1 - text.size()));
    }
    ::close(fd);
    HardwareDescription d = parse(text);
    // Parse's mistakes come first, then unknown sections and keys, then repeats; all go out in one
    // report.
    CheckKnown(d.sections_, d.errors_);
    CheckRepeatedKeys(d.sections_, d.errors_);
    ReportOnce(file, d.errors_);
    return d;
}

HardwareDescription HardwareDescription::loadMachine() {
    return load(machineRootPath() / kHardwareFileName);
}

// In file order. The pointers point into sections_ and stay valid only while this description is
// alive and unchanged.
std::vector<const HardwareSection*> HardwareDescription::sections(std::string_view kind) const {
    std::vector<const HardwareSection*> out;
    std::string k = toLower(kind);
    for (const auto& s : sections_)
        if (s.kind() == k) out.push_back(&s);
    return out;
}

// Rebuilds the kind's sections as bare "[kind]" and "key=value" lines, without comments, spacing
// or line numbers, so edits that touch only those leave the text the same; SyncDescribed compares
// it to decide whether to make the devices again. Example: "[alsa]\npcm=hw:0\n".
std::string HardwareDescription::sectionsText(std::string_view kind) const {
    std::string text;
    for (const HardwareSection* s : sections(kind)) {
        text.append("[").append(s->kind()).append("]\n");
        for (const auto& e : s->entries()) text.append(e.key).append("=").append(e.value).append("\n");
    }
    return text;
}

// Same form as ReportOnce's version key, but starting from the root: a missing file gives the root
// alone.
std::string hardwareFileStamp(const std::filesystem::path& machineRoot) {
    const auto file = machineRoot / kHardwareFileName;
    std::error_code ec;
    std::string k = machineRoot.string();
    const auto t = std::filesystem::last_write_time(file, ec);
    if (!ec) k.append("|").append(std::to_string(t.time_since_epoch().count()));
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec) k.append("|").append(std::to_string(size));
    return k;
}

}  // namespace qel::sim
