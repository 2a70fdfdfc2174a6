/*
 * Wraps the registry API around one open current key, held in current_ with its path from the root
 * in currentPath_. Key names are relative to the current key, or to RootKey when they start with a
 * backslash or no key is open. Opening replaces the current key only on success. Value calls act
 * on the current key and throw ERegistryException on failure, while key calls return false. A set
 * Transaction makes opens and deletes that start from RootKey part of it.
 */
#include <string>

#include "win/registry.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& name) {
    throw ERegistryException(std::string(what) + " '" + name + "'");
}

bool isAbsolute(const std::string& key) { return !key.empty() && key[0] == '\\'; }

std::string joinPath(const std::string& base, const std::string& rel) {
    std::string r = base;
    size_t b = rel.find_first_not_of('\\');
    if (b == std::string::npos) return r;
    std::string tail = rel.substr(b);
    while (!tail.empty() && tail.back() == '\\') tail.pop_back();
    if (!tail.empty()) r += (r.empty() ? "" : "\\") + tail;
    return r;
}

}  // namespace

// Defaults to full access on HKEY_CURRENT_USER with no key open.
TRegistry::TRegistry() : TRegistry(KEY_ALL_ACCESS) {}

TRegistry::TRegistry(REGSAM access) : RootKey(HKEY_CURRENT_USER), Access(access) {}

TRegistry::~TRegistry() { CloseKey(); }

HKEY TRegistry::baseFor(const std::string& key, std::string& rel) const {
    rel = key;
    if (isAbsolute(key) || !current_) return RootKey;
    return current_;
}

bool TRegistry::OpenKey(const std::string& key, bool canCreate) {
    std::string rel;
    HKEY base = baseFor(key, rel);
    HKEY h = nullptr;
    // A key below the current key inherits its transaction; one from the root takes ours.
    const bool transacted = Transaction && base == RootKey;
    // Without canCreate a missing key fails the open. With it, a missing key is created and an
    // existing one opened.
    LONG rc = canCreate ? (transacted ? RegCreateKeyTransactedA(base, rel.c_str(), 0, nullptr,
                                                                REG_OPTION_NON_VOLATILE, Access,
                                                                nullptr, &h, nullptr, Transaction,
                                                                nullptr)
                                      : RegCreateKeyExA(base, rel.c_str(), 0, nullptr,
                                                        REG_OPTION_NON_VOLATILE, Access, nullptr,
                                                        &h, nullptr))
                        : (transacted ? RegOpenKeyTransactedA(base, rel.c_str(), 0, Access, &h,
                                                              Transaction, nullptr)
                                      : RegOpenKeyExA(base, rel.c_str(), 0, Access, &h));
    if (rc != ERROR_SUCCESS) return false;
    // The path is built before CloseKey, which clears currentPath_. A failed open above leaves the
    // previous key open and unchanged.
    std::string path = (base == current_) ? joinPath(currentPath_, rel) : joinPath("", rel);
    CloseKey();
    current_ = h;
    currentPath_ = path;
    return true;
}

bool TRegistry::OpenKeyReadOnly(const std::string& key) {
    REGSAM saved = Access;
    // Access is swapped only for this open and restored whether it succeeded or not.
    Access = KEY_READ;
    bool ok = OpenKey(key, false);
    Access = saved;
    return ok;
}

void TRegistry::CloseKey() {
    if (current_) RegCloseKey(current_);
    current_ = nullptr;
    currentPath_.clear();
}

bool TRegistry::KeyExists(const std::string& key) {
    std::string rel;
    HKEY base = baseFor(key, rel);
    HKEY h = nullptr;
    // Probes with a read-only open that is neither transacted nor kept, so the current key stays
    // as it is.
    if (RegOpenKeyExA(base, rel.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
    RegCloseKey(h);
    return true;
}

bool TRegistry::CreateKey(const std::string& key) {
    std::string rel;
    HKEY base = baseFor(key, rel);
    HKEY h = nullptr;
    if (RegCreateKeyExA(base, rel.c_str(), 0, nullptr, 0, Access, nullptr, &h, nullptr) !=
        ERROR_SUCCESS)
        return false;
    // The created or existing key is closed at once; the current key does not move to it.
    RegCloseKey(h);
    return true;
}

bool TRegistry::DeleteKey(const std::string& key) {
    std::string rel;
    HKEY base = baseFor(key, rel);
    if (rel.find_first_not_of('\\') == std::string::npos) return false;  // never the base itself
    // RegDeleteTreeA removes the key together with everything below it.
    if (!Transaction || base != RootKey) return RegDeleteTreeA(base, rel.c_str()) == ERROR_SUCCESS;
    // In a transaction the key goes from its parent opened in the transaction, so that the delete
    // is part of it (a key below the current key already is).
    std::string path = joinPath("", rel);
    // Splits at the last backslash: Software\App\Old gives parent Software\App and child Old.
    const std::size_t cut = path.rfind('\\');
    if (cut == std::string::npos) return false;  // a top-level key is never deleted
    HKEY parent = nullptr;
    if (RegOpenKeyTransactedA(RootKey, path.substr(0, cut).c_str(), 0, KEY_ALL_ACCESS, &parent, Transaction,
                              nullptr) != ERROR_SUCCESS)
        return false;
    const bool ok = RegDeleteTreeA(parent, path.substr(cut + 1).c_str()) == ERROR_SUCCESS;
    RegCloseKey(parent);
    return ok;
}

bool TRegistry::ValueExists(const std::string& name) { return GetDataSize(name) >= 0; }

int TRegistry::GetDataSize(const std::string& name) {
    DWORD size = 0;
    if (RegQueryValueExA(current_, name.c_str(), nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS)
        return -1;
    return static_cast<int>(size);
}

DWORD TRegistry::GetDataType(const std::string& name) {
    DWORD type = REG_NONE;
    DWORD size = 0;
    // A missing value and one stored with type REG_NONE both give REG_NONE.
    if (RegQueryValueExA(current_, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return REG_NONE;
    return type;
}

bool TRegistry::DeleteValue(const std::string& name) {
    return RegDeleteValueA(current_, name.c_str()) == ERROR_SUCCESS;
}

int TRegistry::ReadBinaryData(const std::string& name, void* buffer, int bufSize) {
    DWORD type = REG_NONE;
    // A negative size counts as 0. A buffer smaller than the value makes the query fail, which
    // throws just as a wrong type does.
    DWORD size = bufSize > 0 ? static_cast<DWORD>(bufSize) : 0;
    LONG rc = RegQueryValueExA(current_, name.c_str(), nullptr, &type, static_cast<LPBYTE>(buffer),
                               &size);
    if (rc != ERROR_SUCCESS || (type != REG_BINARY && type != REG_NONE))
        fail("Invalid data type for", name);
    return static_cast<int>(size);
}

void TRegistry::WriteBinaryData(const std::string& name, const void* buffer, int bufSize) {
    // A negative size throws without writing anything.
    if (bufSize < 0 || RegSetValueExA(current_, name.c_str(), 0, REG_BINARY,
                                      static_cast<const BYTE*>(buffer),
                                      static_cast<DWORD>(bufSize)) != ERROR_SUCCESS)
        fail("Failed to set data for", name);
}

std::string TRegistry::ReadString(const std::string& name) {
    DWORD type = REG_NONE;
    DWORD size = 0;
    // A missing value gives an empty string rather than an exception, unlike ReadInteger.
    if (RegQueryValueExA(current_, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return std::string();
    if (type != REG_SZ && type != REG_EXPAND_SZ) fail("Invalid data type for", name);
    std::string buf(size, '\0');
    // The second query fills the buffer sized by the first and sets size to what it wrote.
    // REG_EXPAND_SZ text is returned as stored, without expansion.
    if (size && RegQueryValueExA(current_, name.c_str(), nullptr, &type,
                                 reinterpret_cast<LPBYTE>(buf.data()), &size) != ERROR_SUCCESS)
        fail("Failed to get data for", name);
    buf.resize(size);
    // The stored text ends at its first zero (a value written without one is taken whole).
    if (auto z = buf.find('\0'); z != std::string::npos) buf.resize(z);
    return buf;
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
    // The length counts the terminating zero, so "abc" is stored as 4 bytes.
    if (RegSetValueExA(current_, name.c_str(), 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1)) != ERROR_SUCCESS)
        fail("Failed to set data for", name);
}

int TRegistry::ReadInteger(const std::string& name) {
    DWORD type = REG_NONE;
    DWORD v = 0;
    DWORD size = sizeof v;
    LONG rc = RegQueryValueExA(current_, name.c_str(), nullptr, &type, reinterpret_cast<LPBYTE>(&v),
                               &size);
    if (rc != ERROR_SUCCESS) fail("Failed to get data for", name);
    // Only a REG_DWORD of exactly 4 bytes passes; a larger value already fails the query above.
    if (type != REG_DWORD || size != sizeof v) fail("Invalid data type for", name);
    // The DWORD converts bit for bit: 0xFFFFFFFF reads back as -1, and WriteInteger stores -1 as
    // 0xFFFFFFFF.
    return static_cast<int>(v);
}

void TRegistry::WriteInteger(const std::string& name, int value) {
    auto v = static_cast<DWORD>(value);
    if (RegSetValueExA(current_, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                       sizeof v) != ERROR_SUCCESS)
        fail("Failed to set data for", name);
}
