// The registry: keys and typed values under HKEY_LOCAL_MACHINE (and HKEY_CURRENT_USER), kept in
// the SQLite database "registry.db" of the machine root. Several processes may read and write at
// once; a write is on disk when its call returns, and a read never waits for a writer. Key and
// value names are compared without regard to case (ASCII and Windows-1251 Cyrillic letters), and a
// path may begin with a backslash.
//
// Transactions (the transacted keys of the Windows registry): keys opened with
// RegOpenKeyTransactedA or RegCreateKeyTransactedA, and every key opened below them, act inside
// the transaction. Its changes are seen by nobody else until CommitTransaction, and all of them
// together or none (also when the process dies first); its reads see one snapshot of the store,
// taken at its first read, and wait for no writer. A transaction that begins by writing takes the
// store's write lock at once (other writers queue on the busy time-out); one that began by reading
// and then writes may fail with ERROR_CANTWRITE when another process wrote meanwhile (roll back and
// try again). A call that fails inside a transaction takes back only its own changes. Closing the
// transaction's handle (CloseHandle) rolls back what was not committed; its keys then answer
// ERROR_TRANSACTION_NOT_ACTIVE.
//
// A store whose journal is a rollback journal (one restored from a copy) is read in that mode;
// the first write that finds nobody else using it switches it to WAL. Until then another process
// may lock readers out (while it commits, or while it holds the store exclusively): a read waits
// for that at most 200 ms and then fails as busy (ERROR_CANTREAD), and CheckRegistry names the
// process. In WAL mode no reader waits for a writer.
//
// A store that is not there reads as an empty registry, and reading makes nothing: the first
// write makes the store (and the machine root's folder). A store that cannot be read in place (in
// WAL mode on a disk with no room left for SQLite's shared-memory file) is read from a copy taken
// while no other process has it open; writes to it fail as they did.
//
// Only "busy" is waited for (30 s, or the limit a RegistryWaitLimit sets): a file that is not a
// registry database makes every call answer ERROR_BADDB at once and is never written; a store on a
// read-only file system (or one this process may not write) is read, and every write answers
// ERROR_WRITE_PROTECT at once. Each such finding is written once to stderr as a line
// "qel registry: <file> <what is wrong>", and RegistryStatus gives it to a program that shows it.
#pragma once
#include <stdexcept>
#include <string>

#include "win/types.h"

namespace qel {

// The store's file in the machine root.
inline constexpr const char* kRegistryFileName = "registry.db";

// The machine root's store as the last call found it.
struct RegistryStatus {
    bool readable = true;
    bool writable = true;
    // Another process holds the store so that it cannot be read now (problem names the file and
    // the process).
    bool busy = false;
    std::string problem;  // names the file and says what is wrong; empty when nothing is
};
// Opens the store of the current machine root (when not yet open) and says how it is.
QEL_PLATFORM_API RegistryStatus CheckRegistry();

// Why the last registry call of this thread failed with rc, in words for a person: the store's
// file and what kept the call from it, as "<file> is locked by process N (name)" or "<file>
// cannot be written: database or disk is full (No space left on device)".
QEL_PLATFORM_API std::string DescribeRegistryFailure(LONG rc);

// While an object lives, the registry calls of the thread that made it wait at most ms (instead
// of 30 s) for another process's write lock; a write that did not get it fails (ERROR_CANTWRITE,
// or ERegistryException from TRegistry) and has changed nothing. Objects nest.
class QEL_PLATFORM_API RegistryWaitLimit {
public:
    explicit RegistryWaitLimit(int ms);
    ~RegistryWaitLimit();
    RegistryWaitLimit(const RegistryWaitLimit&) = delete;
    RegistryWaitLimit& operator=(const RegistryWaitLimit&) = delete;
    // Whether a call of this thread failed, while the object lived, because another process held
    // the write lock (so that trying again later may succeed).
    bool hitBusy() const;

private:
    int previous_;
    bool previousBusy_;
};

}  // namespace qel

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;

#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr LONG ERROR_BADDB = 1009;         // the store's file is damaged (not a registry database)
constexpr LONG ERROR_BADKEY = 1010;
constexpr LONG ERROR_CANTREAD = 1012;
constexpr LONG ERROR_CANTWRITE = 1013;
constexpr LONG ERROR_KEY_DELETED = 1018;
constexpr LONG ERROR_TRANSACTION_NOT_ACTIVE = 6701;

extern "C" {
QEL_PLATFORM_API LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                                    PHKEY phkResult);
QEL_PLATFORM_API LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass,
                                      DWORD dwOptions, REGSAM samDesired,
                                      LPVOID lpSecurityAttributes, PHKEY phkResult,
                                      LPDWORD lpdwDisposition);
QEL_PLATFORM_API LONG RegCloseKey(HKEY hKey);
QEL_PLATFORM_API LONG RegOpenKeyTransactedA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions,
                                            REGSAM samDesired, PHKEY phkResult,
                                            HANDLE hTransaction, PVOID pExtendedParameter);
QEL_PLATFORM_API LONG RegCreateKeyTransactedA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved,
                                              LPSTR lpClass, DWORD dwOptions, REGSAM samDesired,
                                              LPVOID lpSecurityAttributes, PHKEY phkResult,
                                              LPDWORD lpdwDisposition, HANDLE hTransaction,
                                              PVOID pExtendedParameter);
// The transaction manager's calls (ktmw32): the arguments other than the handle are ignored.
QEL_PLATFORM_API HANDLE CreateTransaction(LPVOID lpTransactionAttributes, LPVOID UOW,
                                          DWORD CreateOptions, DWORD IsolationLevel,
                                          DWORD IsolationFlags, DWORD Timeout, LPVOID Description);
QEL_PLATFORM_API BOOL CommitTransaction(HANDLE TransactionHandle);
QEL_PLATFORM_API BOOL RollbackTransaction(HANDLE TransactionHandle);
// lpData null: only the type and the size are given. A buffer too small: ERROR_MORE_DATA and the
// needed size in *lpcbData.
QEL_PLATFORM_API LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved,
                                       LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
QEL_PLATFORM_API LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
                                     const BYTE* lpData, DWORD cbData);
QEL_PLATFORM_API LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED otherwise), with its values.
QEL_PLATFORM_API LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
// Deletes a key with all its subkeys and values; with a null or empty lpSubKey, the subkeys and
// values of hKey itself.
QEL_PLATFORM_API LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);
// Values and subkeys in name order; ERROR_NO_MORE_ITEMS past the last one.
QEL_PLATFORM_API LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName,
                                    LPDWORD lpcchValueName, LPDWORD lpReserved, LPDWORD lpType,
                                    LPBYTE lpData, LPDWORD lpcbData);
QEL_PLATFORM_API LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName,
                                    LPDWORD lpReserved, LPSTR lpClass, LPDWORD lpcchClass,
                                    LPVOID lpftLastWriteTime);
}

// A VCL-like registry object: one current key below a root key. Reads of a value of the wrong
// type (and ReadInteger of a missing value) and failed writes throw ERegistryException, as the VCL
// class does.
class QEL_PLATFORM_API ERegistryException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class QEL_PLATFORM_API TRegistry {
public:
    TRegistry();
    explicit TRegistry(REGSAM access);
    ~TRegistry();
    TRegistry(const TRegistry&) = delete;
    TRegistry& operator=(const TRegistry&) = delete;

    // The root of the paths that begin with a backslash (and of all paths while no key is open).
    // Default HKEY_CURRENT_USER, as in the VCL.
    HKEY RootKey;
    REGSAM Access;
    // A registry transaction (CreateTransaction) in which the keys are opened from now on, or null.
    // Not a property of the VCL class: ours, for saving and loading a configuration as one unit.
    HANDLE Transaction = nullptr;

    HKEY CurrentKey() const { return current_; }
    const std::string& CurrentPath() const { return currentPath_; }

    // Opens key (relative to the current key unless it begins with a backslash or none is open),
    // creating the missing keys when canCreate. Closes the previous key on success.
    bool OpenKey(const std::string& key, bool canCreate);
    bool OpenKeyReadOnly(const std::string& key);
    void CloseKey();
    bool KeyExists(const std::string& key);
    bool DeleteKey(const std::string& key);  // with its subkeys and values
    bool CreateKey(const std::string& key);

    bool ValueExists(const std::string& name);
    // Size in bytes of the value's data; -1 when the value is missing.
    int GetDataSize(const std::string& name);
    DWORD GetDataType(const std::string& name);  // REG_NONE when missing
    bool DeleteValue(const std::string& name);

    // Reads a REG_BINARY (or untyped) value into buffer; the value must fit. Gives its size.
    int ReadBinaryData(const std::string& name, void* buffer, int bufSize);
    void WriteBinaryData(const std::string& name, const void* buffer, int bufSize);
    // A missing value reads as an empty text.
    std::string ReadString(const std::string& name);
    void WriteString(const std::string& name, const std::string& value);
    int ReadInteger(const std::string& name);
    void WriteInteger(const std::string& name, int value);

private:
    HKEY baseFor(const std::string& key, std::string& rel) const;
    HKEY current_ = nullptr;
    std::string currentPath_;
};
