// The description of this machine's simulated hardware: a small text file, "hardware.ini", in the
// machine root. It is shared by every kind of simulated device; each kind reads its own sections.
//
//   # comment (also ';')
//   [soundcard]          one section per device; sections of one kind keep their file order
//   name = Sim Card A    key = value; keys are case-insensitive, values are trimmed
//
// Reading is defensive: an unreadable file is an empty machine, and a malformed line is skipped
// and listed in errors() with its line number; nothing in the file can crash the reader. Reading a
// file (load, loadMachine: what every device kind uses) reads only a regular file, without waiting
// on it (anything else, a directory or a FIFO, is an empty machine and reported as "FILE: not a
// regular file (a FIFO): ..."), also checks its sections and keys against those the device kinds
// read (an unknown one is listed too, and a key given twice in a section at the line of the one
// used) and reports each of its mistakes once per version of the file, as "FILE:LINE: what is
// wrong", to the report sink: stderr unless the process sets another one
// (setHardwareReportSink). The device kinds' readers report the values they cannot take the same
// way, at the line of the key (SectionReader).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win/types.h"

namespace qel::sim {

// File name of the description inside the machine root.
inline constexpr const char* kHardwareFileName = "hardware.ini";

class QEL_PLATFORM_API HardwareSection {
public:
    struct Entry {
        std::string key;  // lower case
        std::string value;
        int line = 0;     // in the file
    };
    HardwareSection(std::string kind, int line) : kind_(std::move(kind)), line_(line) {}
    // Section name in lower case ("soundcard").
    const std::string& kind() const { return kind_; }
    // Line of the section header in the file.
    int line() const { return line_; }
    // The value of the last occurrence of key, if any.
    std::optional<std::string> get(std::string_view key) const;
    std::string get(std::string_view key, std::string_view fallback) const;
    // The line of the last occurrence of key (the one that counts); the section's line without one.
    int lineOf(std::string_view key) const;
    const std::vector<Entry>& entries() const { return entries_; }
    void add(std::string key, std::string value, int line);

private:
    std::string kind_;
    int line_;
    std::vector<Entry> entries_;
};

// A section as its device kind reads it: a value the kind cannot take is noted in errors (when
// given) as "line N: [kind] what is wrong", N the line of its key, and the fallback is used. Pass
// the result to reportHardwareMistakes.
class QEL_PLATFORM_API SectionReader {
public:
    SectionReader(const HardwareSection& section, std::vector<std::string>* errors)
        : s_(section), errors_(errors) {}
    const HardwareSection& section() const { return s_; }
    std::optional<std::string> get(std::string_view key) const { return s_.get(key); }
    std::string get(std::string_view key, std::string_view fallback) const { return s_.get(key, fallback); }
    // An integer value (decimal or 0x hexadecimal) within [lo, hi]; fallback when missing. Any
    // other value: "KEY = VALUE: takes a whole number from LO to HI; FALLBACK is used".
    std::int64_t getInt(std::string_view key, std::int64_t fallback, std::int64_t lo, std::int64_t hi) const;
    // yes/no, on/off, true/false, 1/0; fallback when missing. Any other value: "KEY = VALUE:
    // takes yes or no; FALLBACK is used".
    bool getBool(std::string_view key, bool fallback) const;
    // Notes what is wrong with the value of key, at the key's line.
    void bad(std::string_view key, const std::string& what) const;

private:
    const HardwareSection& s_;
    std::vector<std::string>* errors_;
};

class QEL_PLATFORM_API HardwareDescription {
public:
    HardwareDescription() = default;
    // Parses text (the whole file).
    static HardwareDescription parse(std::string_view text);
    // Reads a regular file; a missing or unreadable file, or one of another kind, gives an empty
    // description. Reports the file's mistakes once per version of the file (see above).
    static HardwareDescription load(const std::filesystem::path& file);
    // Reads the machine root's hardware.ini.
    static HardwareDescription loadMachine();

    // Every section of a kind (lower case), in file order.
    std::vector<const HardwareSection*> sections(std::string_view kind) const;
    // What the sections of a kind say, without comments, blank lines or line numbers ("[kind]",
    // then "key=value" lines, in file order): equal when the kind's devices are described alike.
    std::string sectionsText(std::string_view kind) const;
    const std::vector<HardwareSection>& all() const { return sections_; }
    // One text per skipped line: "line N: reason".
    const std::vector<std::string>& errors() const { return errors_; }

private:
    std::vector<HardwareSection> sections_;
    std::vector<std::string> errors_;
};

// Where the mistakes of a hardware description read from a file go, one message at a time; null
// restores the default (stderr). May be called at any time from any thread.
using HardwareReportSink = void (*)(const std::string& message);
QEL_PLATFORM_API void setHardwareReportSink(HardwareReportSink sink);
// Reports the mistakes a device kind's reader found in the values of a file's sections ("line N:
// what", as SectionReader notes them) the same way: once per version of the file, to the sink.
QEL_PLATFORM_API void reportHardwareMistakes(const std::filesystem::path& file, const std::vector<std::string>& errors);

// A stamp of a machine root's hardware.ini (the root, the file's time and size): a device kind
// reads its sections again only when the stamp differs from the one it read them under.
QEL_PLATFORM_API std::string hardwareFileStamp(const std::filesystem::path& machineRoot);

// Helpers shared by the device kinds' readers.
QEL_PLATFORM_API std::string toLower(std::string_view s);
QEL_PLATFORM_API std::string trim(std::string_view s);
// Splits on any of the separator characters, dropping empty items.
QEL_PLATFORM_API std::vector<std::string> splitItems(std::string_view s, std::string_view seps);
// Strict number parsing: the whole text must be a number.
QEL_PLATFORM_API std::optional<std::int64_t> parseInt(std::string_view s);
QEL_PLATFORM_API std::optional<double> parseDouble(std::string_view s);

}  // namespace qel::sim
