/*
 * Parses a registry path and a typed value from the command line, checks that a text survives the
 * round trip through Windows-1251, and reads or writes one value through the registry layer's
 * Win32-style calls. main parses the path and the value and rejects unstorable text before calling
 * getRegistryValue or setRegistryValue. Both of those first check that the machine root exists,
 * without creating it. They then bound the wait for another process's lock with a
 * RegistryWaitLimit that lasts until they return. Each failure prints "qelcentre: <path as typed>:
 * <reason>" on stderr and gives exit code 1.
 */
#include "registry_tool.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "win/codepage.h"
#include "win/machine_root.h"
#include "win/registry.h"

namespace qelcentre {

namespace {

// Bytes are cast to unsigned char before toupper, because a negative char is not a valid argument;
// only ASCII letters are folded, so "hklm\" matches "HKLM\".
bool startsWithNoCase(const std::string& s, const std::string& prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(s[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

HKEY hive(const RegistryPath& p) { return p.currentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// Always returns 1, so callers can write `return fail(...)` as their exit code.
int fail(const std::string& shown, const std::string& why) {
    std::fprintf(stderr, "qelcentre: %s: %s\n", shown.c_str(), why.c_str());
    return 1;
}

// How long the command waits for another process's lock on the store: as long as a read of the
// libraries does, then it says who holds it.
constexpr int kWaitMs = 200;

std::string errorText(LONG rc) {
    switch (rc) {
        case ERROR_FILE_NOT_FOUND: return "no such value";
        case ERROR_ACCESS_DENIED: return "access denied";
        default: return qel::DescribeRegistryFailure(rc);
    }
}

// Whether the machine root is there to read (a store in it) or to set a value in (its folder; a
// store is then made); says on stderr what is missing. Creates nothing: a mistyped --root must
// not become a new machine root.
bool machineRootIsThere(bool set) {
    const auto root = qel::machineRootPath();
    // The error_code overloads make an unreadable path count as "not there" instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_directory(root, ec)) {
        fail(root.string(), "no such folder, so no machine root");
        return false;
    }
    if (!set && !std::filesystem::exists(root / qel::kRegistryFileName, ec)) {
        fail(root.string(), std::string("no ") + qel::kRegistryFileName + ": nothing is stored in this machine root");
        return false;
    }
    return true;
}

}  // namespace

// Example: "hklm\Software\zq\qel\KeyDebugg" leaves rest "Software\zq\qel\KeyDebugg", whose last
// '\' is at index 15, so key becomes "\Software\zq\qel" and name becomes "KeyDebugg".
bool parseRegistryPath(const std::string& text, RegistryPath& out) {
    struct Hive {
        const char* prefix;
        bool user;
    } hives[] = {{"HKEY_LOCAL_MACHINE\\", false}, {"HKLM\\", false}, {"HKEY_CURRENT_USER\\", true}, {"HKCU\\", true}};
    for (const auto& h : hives) {
        if (!startsWithNoCase(text, h.prefix)) continue;
        const std::string rest = text.substr(std::string(h.prefix).size());
        const std::size_t last = rest.rfind('\\');
        // This rejects a path with no key ("HKLM\KeyDebugg" has no '\' after the hive), an empty
        // key (rest starts with '\') and an empty name (rest ends with '\').
        if (last == std::string::npos || last == 0 || last + 1 == rest.size()) return false;
        out.currentUser = h.user;
        out.key = std::string("\\").append(rest, 0, last);
        out.name = rest.substr(last + 1);
        return true;
    }
    return false;
}

bool parseRegistryValue(const std::string& text, RegistryValue& out) {
    // rfind(prefix, 0) == 0 is a prefix test; "sz:" alone gives an empty text.
    if (text.rfind("sz:", 0) == 0) {
        out.dword = false;
        out.text = text.substr(3);
        return true;
    }
    if (text.rfind("dword:", 0) != 0) return false;
    const std::string n = text.substr(6);
    // A leading digit is required because strtoull would otherwise accept spaces and a sign,
    // turning "-1" into a huge number. Base 0 reads "0x10" as 16.
    if (n.empty() || !std::isdigit(static_cast<unsigned char>(n[0]))) return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(n.c_str(), &end, 0);
    // errno catches overflow of unsigned long long, *end catches trailing characters, and the
    // bound keeps 32 bits, so "dword:4294967296" is rejected.
    if (errno || *end || v > 0xFFFFFFFFull) return false;
    out.dword = true;
    out.number = static_cast<unsigned long>(v);
    return true;
}

std::string unstorableText(const std::string& utf8) {
    // The sequence length is taken from the lead byte (1 to 4 bytes). Each sequence is converted
    // to Windows-1251 and back, and any difference means it cannot be stored as it is.
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t n = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        const std::string one = utf8.substr(i, n);
        if (qel::cp1251ToUtf8(qel::utf8ToCp1251(one)) != one) {
            char why[96];
            // This is reported as a bad byte when the lead is a lone non-ASCII byte, when the
            // sequence is cut off by the end of the text, or when the conversion does not give
            // exactly one byte.
            if (n == 1 || one.size() < n || qel::utf8ToCp1251(one).size() != 1) {
                std::snprintf(why, sizeof why, "byte 0x%02X is not UTF-8", lead);
                return why;
            }
            // The mask keeps the lead's 7-n payload bits, and each continuation byte adds 6. For
            // example, E2 82 AC gives 0x2, then 0x82, then 0x20AC.
            std::uint32_t c = lead & (0xFF >> (n + 1));
            for (std::size_t k = 1; k < n; ++k) c = c << 6 | (static_cast<unsigned char>(one[k]) & 0x3F);
            std::snprintf(why, sizeof why, " (U+%04X) is not in Windows-1251, the code page the registry keeps texts in",
                          static_cast<unsigned>(c));
            return one + why;
        }
        i += n;
    }
    return {};
}

int getRegistryValue(std::FILE* out, const std::string& shown, const RegistryPath& path) {
    if (!machineRootIsThere(false)) return 1;
    qel::RegistryWaitLimit wait(kWaitMs);
    HKEY k = nullptr;
    LONG rc = RegOpenKeyExA(hive(path), path.key.c_str(), 0, KEY_READ, &k);
    if (rc != ERROR_SUCCESS) return fail(shown, rc == ERROR_FILE_NOT_FOUND ? "no such key" : "not read: " + errorText(rc));
    DWORD type = 0, size = 0;
    // The first query, with no buffer, only learns the size. The buffer has one extra zero byte,
    // so a string stored without a terminator still ends.
    rc = RegQueryValueExA(k, path.name.c_str(), nullptr, &type, nullptr, &size);
    std::vector<BYTE> data(size + 1, 0);
    if (rc == ERROR_SUCCESS) rc = RegQueryValueExA(k, path.name.c_str(), nullptr, &type, data.data(), &size);
    // The key is closed before any result or failure is reported, so every path after the open
    // releases it.
    RegCloseKey(k);
    if (rc != ERROR_SUCCESS) return fail(shown, rc == ERROR_FILE_NOT_FOUND ? errorText(rc) : "not read: " + errorText(rc));
    if (type == REG_DWORD && size == 4) {
        DWORD v = 0;
        // The stored bytes are little-endian: 01 00 00 00 prints "dword:1".
        for (int i = 3; i >= 0; --i) v = (v << 8) | data[static_cast<std::size_t>(i)];
        std::fprintf(out, "dword:%lu\n", static_cast<unsigned long>(v));
    } else if (type == REG_SZ || type == REG_EXPAND_SZ) {
        std::string s(reinterpret_cast<const char*>(data.data()), size);
        // Only the text up to the first NUL is printed; it is converted from Windows-1251 to
        // UTF-8.
        if (const auto z = s.find('\0'); z != std::string::npos) s.resize(z);
        std::fprintf(out, "sz:%s\n", qel::cp1251ToUtf8(s).c_str());
    } else {
        // Any other type, or a DWORD that is not 4 bytes long, is printed as its type number and a
        // hex dump.
        std::fprintf(out, "type %lu, %lu bytes:", static_cast<unsigned long>(type), static_cast<unsigned long>(size));
        for (DWORD i = 0; i < size; ++i) std::fprintf(out, " %02X", data[i]);
        std::fprintf(out, "\n");
    }
    return 0;
}

int setRegistryValue(const std::string& shown, const RegistryPath& path, const RegistryValue& value) {
    if (!machineRootIsThere(true)) return 1;
    qel::RegistryWaitLimit wait(kWaitMs);
    HKEY k = nullptr;
    // This opens the key, or creates it together with any missing parent keys.
    LONG rc = RegCreateKeyExA(hive(path), path.key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    if (rc != ERROR_SUCCESS) return fail(shown, "not set: " + errorText(rc));
    if (value.dword) {
        const DWORD v = static_cast<DWORD>(value.number);
        rc = RegSetValueExA(k, path.name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    } else {
        const std::string s = qel::utf8ToCp1251(value.text);
        rc = RegSetValueExA(k, path.name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(s.c_str()),
                            static_cast<DWORD>(s.size() + 1));
    }
    RegCloseKey(k);
    return rc == ERROR_SUCCESS ? 0 : fail(shown, "not set: " + errorText(rc));
}

}  // namespace qelcentre
