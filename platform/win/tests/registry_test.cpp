#include "win/registry.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "win/machine_root.h"
#include "win/sync.h"
#include "win/test_registry_lock.h"
#include "win/test_root.h"
#include "win/test_store_file.h"

namespace {

// Written by this test program when it runs as the second process of the concurrency test.
constexpr const char* kWriterEnv = "QEL_TEST_REGISTRY_WRITER";
constexpr int kValuesPerProcess = 150;

std::string blobFor(const std::string& who, int i) {
    std::string s = who + ":" + std::to_string(i) + ":";
    while (s.size() < 300) s += static_cast<char>('a' + (i + s.size()) % 26);
    return s;
}

// Writes its own values and one shared value many times, reading back as it goes.
int runWriter(const std::string& who) {
    for (int i = 0; i < kValuesPerProcess; ++i) {
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        if (!reg.OpenKey("\\Software\\Race", true)) return 2;
        std::string own = blobFor(who, i);
        reg.WriteBinaryData(who + std::to_string(i), own.data(), static_cast<int>(own.size()));
        std::string shared = blobFor("shared-" + who, i);
        reg.WriteBinaryData("Shared", shared.data(), static_cast<int>(shared.size()));
        std::string back(own.size(), '\0');
        if (reg.ReadBinaryData(who + std::to_string(i), back.data(), static_cast<int>(back.size())) !=
                static_cast<int>(own.size()) ||
            back != own)
            return 3;
    }
    return 0;
}

[[maybe_unused]] const int g_writerMode = [] {
    if (const char* who = std::getenv(kWriterEnv)) {
        int rc = 1;
        try {
            rc = runWriter(who);
        } catch (...) {
            rc = 4;
        }
        std::_Exit(rc);
    }
    return 0;
}();

class Registry : public ::testing::Test {
protected:
    qel::test::TempMachineRoot root;
};

using WriteLockHolder = qel::test::RegistryWriteLock;

// Runs f in a child process of its own (so with a new registry connection); its result is the
// child's exit code.
template <class F>
int inChildProcess(F f) {
    pid_t pid = fork();
    if (pid == 0) _exit(f());
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string readText(const char* key, const char* name) {
    TRegistry reg(KEY_READ);
    reg.RootKey = HKEY_LOCAL_MACHINE;
    if (!reg.OpenKeyReadOnly(key)) return "<no key>";
    return reg.ReadString(name);
}

// "State" under "\\Software\\Lock".
void storeState(const char* state) {
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_TRUE(reg.OpenKey("\\Software\\Lock", true));
    reg.WriteString("State", state);
}

HKEY create(HKEY base, const char* path, DWORD* disp = nullptr) {
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExA(base, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, disp),
              ERROR_SUCCESS);
    return h;
}

}  // namespace

TEST_F(Registry, PathsIgnoreLeadingAndTrailingBackslashesAndCase) {
    DWORD disp = 0;
    HKEY a = create(HKEY_LOCAL_MACHINE, "\\Software\\zq\\qel\\QEL_Sound", &disp);
    EXPECT_EQ(disp, REG_CREATED_NEW_KEY);
    RegCloseKey(a);
    for (const char* p : {"Software\\zq\\qel\\QEL_Sound", "\\SOFTWARE\\ZQ\\QEL\\qel_sound\\",
                          "software\\\\zq\\qel\\QEL_Sound"}) {
        HKEY h = nullptr;
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, p, 0, KEY_READ, &h), ERROR_SUCCESS) << p;
        RegCloseKey(h);
    }
    HKEY again = create(HKEY_LOCAL_MACHINE, "software\\ZQ", &disp);
    EXPECT_EQ(disp, REG_OPENED_EXISTING_KEY);
    RegCloseKey(again);
    HKEY h = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\zq\\other", 0, KEY_READ, &h),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(h, nullptr);
    // The two roots are apart.
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\zq", 0, KEY_READ, &h), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, ValuesKeepTheirTypeAndBytesAndReportSizes) {
    HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\T");
    const BYTE bin[5] = {0, 1, 0xFF, 0, 7};
    ASSERT_EQ(RegSetValueExA(k, "Bin", 0, REG_BINARY, bin, 5), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(k, "Text", 0, REG_SZ, reinterpret_cast<const BYTE*>("ab"), 3),
              ERROR_SUCCESS);
    DWORD dw = 0x12345678;
    ASSERT_EQ(RegSetValueExA(k, "Num", 0, REG_DWORD, reinterpret_cast<BYTE*>(&dw), 4), ERROR_SUCCESS);

    DWORD type = 0, size = 0;
    ASSERT_EQ(RegQueryValueExA(k, "bin", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(size, 5u);
    BYTE small[2];
    size = sizeof small;
    EXPECT_EQ(RegQueryValueExA(k, "Bin", nullptr, &type, small, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 5u);
    BYTE out[8] = {};
    size = sizeof out;
    ASSERT_EQ(RegQueryValueExA(k, "Bin", nullptr, &type, out, &size), ERROR_SUCCESS);
    EXPECT_EQ(0, std::memcmp(out, bin, 5));
    size = sizeof out;
    ASSERT_EQ(RegQueryValueExA(k, "TEXT", nullptr, &type, out, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_SZ);
    EXPECT_STREQ(reinterpret_cast<char*>(out), "ab");
    size = sizeof out;
    ASSERT_EQ(RegQueryValueExA(k, "Num", nullptr, &type, out, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(0, std::memcmp(out, &dw, 4));
    // Overwriting with another type replaces the value; deleting it makes it missing.
    ASSERT_EQ(RegSetValueExA(k, "num", 0, REG_BINARY, bin, 2), ERROR_SUCCESS);
    size = 0;
    ASSERT_EQ(RegQueryValueExA(k, "Num", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_BINARY);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(RegDeleteValueA(k, "NUM"), ERROR_SUCCESS);
    EXPECT_EQ(RegQueryValueExA(k, "Num", nullptr, &type, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueA(k, "Num"), ERROR_FILE_NOT_FOUND);

    char name[16];
    DWORD cch = sizeof name;
    ASSERT_EQ(RegEnumValueA(k, 0, name, &cch, nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Bin");
    cch = sizeof name;
    ASSERT_EQ(RegEnumValueA(k, 1, name, &cch, nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_STREQ(name, "Text");
    cch = sizeof name;
    EXPECT_EQ(RegEnumValueA(k, 2, name, &cch, nullptr, &type, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    RegCloseKey(k);
}

TEST_F(Registry, ReadOnlyHandlesRefuseWritesAndBadHandlesFail) {
    RegCloseKey(create(HKEY_LOCAL_MACHINE, "Software\\T"));
    HKEY ro = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\T", 0, KEY_READ, &ro), ERROR_SUCCESS);
    const BYTE b = 1;
    EXPECT_EQ(RegSetValueExA(ro, "x", 0, REG_BINARY, &b, 1), ERROR_ACCESS_DENIED);
    RegCloseKey(ro);
    EXPECT_EQ(RegSetValueExA(ro, "x", 0, REG_BINARY, &b, 1), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(ro), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegSetValueExA(nullptr, "x", 0, REG_BINARY, &b, 1), ERROR_INVALID_HANDLE);
    std::string longName(300, 'k');
    HKEY h = nullptr;
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, longName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &h, nullptr),
              ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, KeysWithSubkeysAreDeletedOnlyAsATree) {
    HKEY leaf = create(HKEY_LOCAL_MACHINE, "Software\\A\\B");
    const BYTE b = 1;
    ASSERT_EQ(RegSetValueExA(leaf, "v", 0, REG_BINARY, &b, 1), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\A"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, "Software\\a"), ERROR_SUCCESS);
    // A handle to a deleted key fails cleanly, and a new key of the same name starts empty.
    EXPECT_EQ(RegSetValueExA(leaf, "v", 0, REG_BINARY, &b, 1), ERROR_KEY_DELETED);
    RegCloseKey(leaf);
    HKEY fresh = create(HKEY_LOCAL_MACHINE, "Software\\A\\B");
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(fresh, "v", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(fresh);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\A\\B"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Software\\A\\B"), ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, NamesMatchWithoutRegardToCaseOfRussianLetters) {
    HKEY k = create(HKEY_LOCAL_MACHINE, "Software\\\xCA\xE0\xED\xE0\xEB");  // "Канал"
    const BYTE b = 5;
    ASSERT_EQ(RegSetValueExA(k, "\xC8\xEC\xFF", 0, REG_BINARY, &b, 1), ERROR_SUCCESS);  // "Имя"
    RegCloseKey(k);
    HKEY h = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\\xEA\xC0\xCD\xC0\xCB", 0, KEY_READ, &h),
              ERROR_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(h, "\xE8\xCC\xDF", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
    RegCloseKey(h);
}

TEST_F(Registry, TRegistryFollowsTheVclRules) {
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    EXPECT_FALSE(reg.OpenKey("\\Software\\zq\\qel", false));
    ASSERT_TRUE(reg.OpenKey("\\Software\\zq\\qel", true));
    EXPECT_EQ(reg.CurrentPath(), "Software\\zq\\qel");
    // A relative path goes below the open key.
    ASSERT_TRUE(reg.OpenKey("QEL_Sound", true));
    EXPECT_EQ(reg.CurrentPath(), "Software\\zq\\qel\\QEL_Sound");
    EXPECT_TRUE(reg.KeyExists("\\Software\\zq\\qel\\QEL_Sound"));

    EXPECT_EQ(reg.GetDataSize("List"), -1);
    EXPECT_EQ(reg.ReadString("List"), "");
    EXPECT_THROW(reg.ReadInteger("Missing"), ERegistryException);
    reg.WriteString("List", "SoundBlaster0,Bt8781");
    EXPECT_EQ(reg.GetDataType("List"), REG_SZ);
    EXPECT_EQ(reg.GetDataSize("List"), 21);
    EXPECT_EQ(reg.ReadString("list"), "SoundBlaster0,Bt8781");
    reg.WriteInteger("Key", -5);
    EXPECT_EQ(reg.ReadInteger("Key"), -5);
    EXPECT_THROW(reg.ReadString("Key"), ERegistryException);
    char rec[10] = {1, 2, 3};
    reg.WriteBinaryData("Rec", rec, 10);
    char back[10] = {};
    EXPECT_EQ(reg.ReadBinaryData("Rec", back, 10), 10);
    EXPECT_EQ(0, std::memcmp(rec, back, 10));
    EXPECT_THROW(reg.ReadBinaryData("Rec", back, 4), ERegistryException);
    EXPECT_THROW(reg.ReadInteger("Rec"), ERegistryException);
    EXPECT_THROW(reg.ReadBinaryData("List", back, 10), ERegistryException);
    EXPECT_TRUE(reg.DeleteValue("Rec"));
    EXPECT_FALSE(reg.ValueExists("Rec"));

    TRegistry ro;
    ro.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_TRUE(ro.OpenKeyReadOnly("\\Software\\zq\\qel\\QEL_Sound"));
    EXPECT_EQ(ro.ReadInteger("Key"), -5);
    EXPECT_THROW(ro.WriteInteger("Key", 1), ERegistryException);

    reg.CloseKey();
    EXPECT_TRUE(reg.DeleteKey("\\Software\\zq\\qel"));
    EXPECT_FALSE(reg.KeyExists("\\Software\\zq\\qel\\QEL_Sound"));
    EXPECT_TRUE(reg.KeyExists("\\Software\\zq"));
}

TEST_F(Registry, TwoProcessesWritingAtOnceLoseNothing) {
    std::vector<pid_t> kids;
    for (const char* who : {"first", "second"}) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv(kWriterEnv, who, 1);
            execl("/proc/self/exe", "registry-writer", static_cast<char*>(nullptr));
            _exit(127);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    ASSERT_TRUE(reg.OpenKeyReadOnly("\\Software\\Race"));
    for (std::string who : {"first", "second"}) {
        for (int i = 0; i < kValuesPerProcess; ++i) {
            std::string want = blobFor(who, i);
            std::string got(want.size(), '\0');
            ASSERT_EQ(reg.ReadBinaryData(who + std::to_string(i), got.data(),
                                         static_cast<int>(got.size())),
                      static_cast<int>(want.size()));
            EXPECT_EQ(got, want);
        }
    }
    // The value both wrote holds the last write of one of them, whole.
    std::string shared(300, '\0');
    ASSERT_EQ(reg.ReadBinaryData("Shared", shared.data(), 300), 300);
    EXPECT_TRUE(shared == blobFor("shared-first", kValuesPerProcess - 1) ||
                shared == blobFor("shared-second", kValuesPerProcess - 1));
}

// A process that only reads never waits for another process's write: neither when it first
// connects to the registry nor when it reads; and inside one process a read does not queue behind
// a write that is waiting for the other process.
TEST_F(Registry, ReadsDoNotWaitForAWriterThatHoldsTheStore) {
    storeState("before");
    WriteLockHolder holder;
    ASSERT_TRUE(holder.held());

    // A fresh process (its own new connection) reads what was stored.
    EXPECT_EQ(inChildProcess([] { return readText("\\Software\\Lock", "State") == "before" ? 0 : 1; }), 0);

    // A thread of this process starts a write, which waits for the holder; reads go on meanwhile.
    std::thread writer([] {
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        if (reg.OpenKey("\\Software\\Lock", true)) reg.WriteString("State", "after");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(readText("\\Software\\Lock", "State"), "before");
    holder.release();
    writer.join();
    EXPECT_EQ(readText("\\Software\\Lock", "State"), "after");
}

// A transaction's changes are seen by nobody until it commits, then all at once; a rollback or a
// closed handle leaves nothing; a reading transaction keeps its snapshot.
TEST_F(Registry, TransactionsCommitWholeAndReadOneSnapshot) {
    const auto value = [](const char* name) { return readText("\\Software\\Txn", name); };
    HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    ASSERT_NE(tx, INVALID_HANDLE_VALUE);
    {
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        reg.Transaction = tx;
        ASSERT_TRUE(reg.OpenKey("\\Software\\Txn", true));
        reg.WriteString("A", "1");
        ASSERT_TRUE(reg.OpenKey("Sub", true));  // below a transacted key: the same transaction
        reg.WriteString("B", "2");
        EXPECT_FALSE(reg.DeleteValue("Missing"));  // a failed call keeps what came before
        EXPECT_EQ(reg.ReadString("B"), "2");      // the transaction sees its own changes
    }
    EXPECT_EQ(value("A"), "<no key>");  // nobody else does yet
    ASSERT_TRUE(CommitTransaction(tx));
    EXPECT_EQ(value("A"), "1");
    EXPECT_EQ(readText("\\Software\\Txn\\Sub", "B"), "2");
    EXPECT_FALSE(CommitTransaction(tx));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_TRANSACTION_NOT_ACTIVE));
    CloseHandle(tx);

    for (bool rollback : {true, false}) {
        tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
        HKEY k = nullptr;
        ASSERT_EQ(RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Txn", 0, KEY_ALL_ACCESS, &k, tx,
                                        nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExA(k, "A", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2), ERROR_SUCCESS);
        if (rollback) {
            EXPECT_TRUE(RollbackTransaction(tx));
        }
        CloseHandle(tx);  // without a commit: rolled back
        EXPECT_EQ(value("A"), "1") << rollback;
        EXPECT_EQ(RegSetValueExA(k, "A", 0, REG_SZ, reinterpret_cast<const BYTE*>("y"), 2),
                  ERROR_TRANSACTION_NOT_ACTIVE);
        RegCloseKey(k);
    }

    // A reading transaction keeps the snapshot of its first read while others write.
    tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    TRegistry snap(KEY_READ);
    snap.RootKey = HKEY_LOCAL_MACHINE;
    snap.Transaction = tx;
    ASSERT_TRUE(snap.OpenKeyReadOnly("\\Software\\Txn"));
    {
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        ASSERT_TRUE(reg.OpenKey("\\Software\\Txn", true));
        reg.WriteString("A", "changed");
    }
    EXPECT_EQ(snap.ReadString("A"), "1");
    EXPECT_EQ(value("A"), "changed");
    EXPECT_TRUE(CommitTransaction(tx));
    CloseHandle(tx);
    HKEY k = nullptr;
    EXPECT_EQ(RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &k, tx, nullptr),
              ERROR_INVALID_HANDLE);
}

// A key deleted and written again inside a transaction: others see the old key until the commit,
// and a transaction closed without one leaves the old key as it was.
TEST_F(Registry, KeysDeletedInATransactionGoWithIt) {
    const auto value = [](const char* name) -> std::string {
        TRegistry reg(KEY_READ);
        reg.RootKey = HKEY_LOCAL_MACHINE;
        if (!reg.OpenKeyReadOnly("\\Software\\Replace\\Sub")) return "<no key>";
        return reg.ValueExists(name) ? reg.ReadString(name) : "<no value>";
    };
    {
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        ASSERT_TRUE(reg.OpenKey("\\Software\\Replace\\Sub", true));
        reg.WriteString("Old", "1");
    }
    for (bool commit : {false, true}) {
        HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
        ASSERT_NE(tx, INVALID_HANDLE_VALUE);
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        reg.Transaction = tx;
        ASSERT_TRUE(reg.DeleteKey("\\Software\\Replace\\Sub"));
        ASSERT_TRUE(reg.OpenKey("\\Software\\Replace\\Sub", true));
        reg.WriteString("New", "2");
        EXPECT_FALSE(reg.ValueExists("Old"));
        reg.CloseKey();
        EXPECT_EQ(value("Old"), "1") << commit;  // not yet seen
        if (commit) {
            ASSERT_TRUE(CommitTransaction(tx));
        }
        CloseHandle(tx);
        EXPECT_EQ(value("Old"), commit ? "<no value>" : "1");
        EXPECT_EQ(value("New"), commit ? "2" : "<no value>");
    }
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    reg.Transaction = tx;
    EXPECT_FALSE(reg.DeleteKey("\\Software"));  // a top-level key is never deleted
    EXPECT_FALSE(reg.DeleteKey("\\Software\\Missing\\Key"));
    CloseHandle(tx);
}

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string fileBytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Stores a value from a process of its own and closes the store cleanly, as a program that ends
// normally does: the last connection's close folds the WAL file back and removes it.
void storeAndCloseCleanly(const std::filesystem::path& root) {
    ASSERT_EQ(inChildProcess([] {
                  TRegistry reg;
                  reg.RootKey = HKEY_LOCAL_MACHINE;
                  if (!reg.OpenKey("\\Software\\Kept", true)) return 1;
                  reg.WriteString("Name", "stored");
                  return 0;
              }),
              0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((root / "registry.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    ASSERT_FALSE(std::filesystem::exists(root / "registry.db-wal"));
    ASSERT_FALSE(std::filesystem::exists(root / "registry.db-shm"));
}

// What a process finds in a store it can only read: 0 when it reads the stored value, refuses a
// write at once with ERROR_WRITE_PROTECT, and says that the file cannot be written.
int checkReadOnlyStore(const std::string& dbPath) {
    const auto t0 = Clock::now();
    if (readText("\\Software\\Kept", "Name") != "stored") return 10;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kept", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return 11;
    const char v[] = "x";
    const LONG set = RegSetValueExA(key, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(v), sizeof v);
    RegCloseKey(key);
    if (set != ERROR_WRITE_PROTECT) return 12;
    HKEY created = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created,
                        nullptr) != ERROR_WRITE_PROTECT)
        return 13;
    const qel::RegistryStatus st = qel::CheckRegistry();
    if (!st.readable || st.writable) return 14;
    if (st.problem.find(dbPath) == std::string::npos || st.problem.find("read-only") == std::string::npos) return 15;
    if (readText("\\Software\\Kept", "Name") != "stored") return 16;
    return secondsSince(t0) < 2.0 ? 0 : 17;
}

}  // namespace

// A file that is not a registry (here 20,000 random bytes) makes every call fail at once with
// ERROR_BADDB instead of waiting for it to become one; the file is never written, and the problem,
// naming the file, is written to stderr once and given by CheckRegistry.
TEST_F(Registry, DamagedFileFailsEveryCallAtOnceAndIsLeftAsItIs) {
    const auto db = root.path() / "registry.db";
    {
        std::mt19937 gen(7);
        std::string junk(20000, '\0');
        for (char& c : junk) c = static_cast<char>(gen());
        std::ofstream(db, std::ios::binary) << junk;
    }
    const std::string before = fileBytes(db);
    testing::internal::CaptureStderr();
    const auto t0 = Clock::now();
    HKEY key = nullptr;
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &key), ERROR_BADDB);
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  nullptr),
                  ERROR_BADDB);
        const DWORD one = 1;
        EXPECT_EQ(RegSetValueExA(HKEY_LOCAL_MACHINE, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
                  ERROR_BADDB);
        HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
        EXPECT_EQ(RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &key, tx, nullptr), ERROR_BADDB);
        CloseHandle(tx);
    }
    const double took = secondsSince(t0);
    const qel::RegistryStatus st = qel::CheckRegistry();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_LT(took, 2.0) << "a damaged file is not waited for";
    EXPECT_EQ(fileBytes(db), before) << "the damaged file was written";
    EXPECT_FALSE(std::filesystem::exists(root.path() / "registry.db-wal"));
    EXPECT_FALSE(st.readable);
    EXPECT_NE(st.problem.find(db.string()), std::string::npos) << st.problem;
    EXPECT_NE(st.problem.find("not a registry database"), std::string::npos) << st.problem;
    const std::string line = "qel registry: " + st.problem + "\n";
    EXPECT_EQ(err, line) << "reported once, however often it is met";

    // Replaced by a good store, the file is used again.
    std::filesystem::remove(db);
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_TRUE(qel::CheckRegistry().problem.empty());
}

// A machine root on a read-only file system, closed cleanly (no WAL files to read through): the
// store is read, and writes are refused at once. Forced by QEL_MACHINE_ROOT_READONLY (tests run as
// root, whom file modes do not stop); and, where this process may make a mount namespace, on a
// real read-only bind mount of the root, which the code finds by itself.
TEST_F(Registry, ReadOnlyRootIsReadAndRefusesWritesAtOnce) {
    storeAndCloseCleanly(root.path());
    const std::string db = (root.path() / "registry.db").string();
    EXPECT_EQ(inChildProcess([&] {
                  setenv(qel::kMachineRootReadOnlyEnv, "1", 1);
                  return checkReadOnlyStore(db);
              }),
              0)
        << "forced read-only";

    const int real = inChildProcess([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(root.path().c_str(), root.path().c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            mount(nullptr, root.path().c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return 77;
        if (!qel::machineRootReadOnly()) return 20;
        return checkReadOnlyStore(db);
    });
    if (real == 77) GTEST_SKIP() << "no read-only bind mount here; checked only as forced";
    EXPECT_EQ(real, 0) << "a real read-only bind mount";
}

// The thread's wait limit bounds how long a write waits for another process's write lock, and
// says that the lock was the reason; reads never wait; once the lock is free the write succeeds.
TEST_F(Registry, WaitLimitBoundsTheWaitForAnotherWriter) {
    storeState("before");
    WriteLockHolder holder;
    ASSERT_TRUE(holder.held());
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Lock", 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
    const char v[] = "after";
    {
        qel::RegistryWaitLimit limit(100);
        const auto t0 = Clock::now();
        EXPECT_EQ(RegSetValueExA(key, "State", 0, REG_SZ, reinterpret_cast<const BYTE*>(v), sizeof v), ERROR_CANTWRITE);
        EXPECT_LT(secondsSince(t0), 5.0);
        EXPECT_TRUE(limit.hitBusy());
        EXPECT_EQ(readText("\\Software\\Lock", "State"), "before");
    }
    {
        qel::RegistryWaitLimit limit(100);
        EXPECT_EQ(readText("\\Software\\Lock", "State"), "before");
        EXPECT_FALSE(limit.hitBusy()) << "a read is no busy failure";
    }
    holder.release();
    qel::RegistryWaitLimit limit(100);
    EXPECT_EQ(RegSetValueExA(key, "State", 0, REG_SZ, reinterpret_cast<const BYTE*>(v), sizeof v), ERROR_SUCCESS);
    EXPECT_FALSE(limit.hitBusy());
    RegCloseKey(key);
    EXPECT_EQ(readText("\\Software\\Lock", "State"), "after");
}

// A store in rollback-journal mode (restored from a copy) under another process's lock. Readers
// take no lock from a writer that only prepares its transaction and read the store as it is; a
// pending or exclusive lock keeps every reader out (SQLite lets nobody read then), so a read fails
// at once as busy, and the store's state names the file and the process that holds it. Reading
// leaves the file in rollback mode.
TEST_F(Registry, RollbackJournalStoreIsReadAsItIsUnderAForeignLock) {
    storeAndCloseCleanly(root.path());
    const std::filesystem::path db = root.path() / "registry.db";
    ASSERT_TRUE(qel::test::RestoreAsRollbackStore(db));
    ASSERT_EQ(qel::test::StoreJournalVersion(db), 1);
    struct Case {
        const char* what;
        qel::test::StoreLock lock;
        bool readable;
    } cases[] = {
        {"a writer preparing its transaction", qel::test::StoreLock::Reserved, true},
        {"a writer waiting for its readers to leave", qel::test::StoreLock::Pending, false},
        {"an exclusive transaction", qel::test::StoreLock::Exclusive, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qel::test::ForeignStoreLock holder(db, c.lock);
        ASSERT_TRUE(holder.held());
        const pid_t holderPid = holder.pid();
        // A process that starts now, as a host that opens the library does.
        const auto t0 = Clock::now();
        const int rc = inChildProcess([&] {
            const bool read = readText("\\Software\\Kept", "Name") == "stored";
            const qel::RegistryStatus st = qel::CheckRegistry();
            if (read != c.readable) return 10;
            if (st.readable != c.readable) return 11;
            if (c.readable) return st.problem.empty() ? 0 : 12;
            // Who keeps the readers out: the file and the process.
            if (st.problem.find(db.string()) == std::string::npos) return 13;
            if (st.problem.find("process " + std::to_string(holderPid)) == std::string::npos) return 14;
            return 0;
        });
        const double took = secondsSince(t0);
        RecordProperty(std::string("seconds_") + std::to_string(int(c.lock)), std::to_string(took));
        EXPECT_EQ(rc, 0);
        // The fault was a wait for the whole lock, 30 s and more; the bound only shows none.
        EXPECT_LT(took, 5.0) << "the read waited for the other process";
        EXPECT_EQ(qel::test::StoreJournalVersion(db), 1) << "a reader changed the journal mode";
    }
}

// A writer switches a rollback-journal store to WAL (in which no reader waits for a writer) once
// the store is free: while another process holds it the write waits as any write does, up to the
// thread's limit, and leaves the file as it was.
TEST_F(Registry, WriterSwitchesARollbackStoreToWalWhenFree) {
    storeAndCloseCleanly(root.path());
    const std::filesystem::path db = root.path() / "registry.db";
    ASSERT_TRUE(qel::test::RestoreAsRollbackStore(db));
    // In a process of its own (this one may not open the restored file): 0 when the write
    // succeeded and reads back, 1 when it failed as busy.
    const auto write = [](const char* state, int waitMs) {
        return inChildProcess([state, waitMs] {
            qel::RegistryWaitLimit limit(waitMs);
            HKEY key = nullptr;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kept", 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
                return 10;
            const LONG rc = RegSetValueExA(key, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(state),
                                           static_cast<DWORD>(std::strlen(state) + 1));
            RegCloseKey(key);
            if (rc != ERROR_SUCCESS) return rc == ERROR_CANTWRITE && limit.hitBusy() ? 1 : 11;
            return readText("\\Software\\Kept", "Name") == state ? 0 : 12;
        });
    };
    {
        qel::test::ForeignStoreLock holder(db, qel::test::StoreLock::Reserved);
        ASSERT_TRUE(holder.held());
        EXPECT_EQ(write("held", 200), 1);
        EXPECT_EQ(qel::test::StoreJournalVersion(db), 1) << "switched while another process held the store";
    }
    EXPECT_EQ(write("free", 200), 0);
    EXPECT_EQ(qel::test::StoreJournalVersion(db), 2);
    EXPECT_EQ(inChildProcess([] { return readText("\\Software\\Kept", "Name") == "free" ? 0 : 1; }), 0);
}

// A store on a disk with no room left, when no process has it open: SQLite cannot make the
// shared-memory file that WAL mode reads through. The store is still read, as it is stored (also
// by a transaction, as configurations are loaded), in WAL mode as in rollback-journal mode, and
// every write is refused as before, the store saying why. While another process has the store open
// (it holds a lock on it) the file is not read past SQLite, as it might change under the read. In a mount namespace
// of its own with a small in-memory file system; skipped where none can be made.
TEST_F(Registry, StoreOnAFullDiskIsReadWhenNoOtherProcessHasItOpen) {
    const int rc = inChildProcess([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", root.path().c_str(), "tmpfs", 0, "size=256k") != 0)
            return 77;
        struct Case {
            const char* what;
            bool rollback;
            bool foreignLock;
            bool readable;
        } cases[] = {{"WAL", false, false, true},
                     {"rollback journal", true, false, true},
                     {"WAL, another process holds a lock", false, true, false}};
        int n = 0;
        for (const Case& c : cases) {
            const auto dir = root.path() / ("store" + std::to_string(n++));
            std::filesystem::create_directories(dir);
            setenv("QEL_MACHINE_ROOT", dir.c_str(), 1);
            const auto db = dir / "registry.db";
            storeAndCloseCleanly(dir);
            if (::testing::Test::HasFailure()) return 10;
            if (c.rollback && !qel::test::RestoreAsRollbackStore(db)) return 11;
            if (std::filesystem::exists(db.string() + "-shm") || std::filesystem::exists(db.string() + "-wal"))
                return 12;
            // The disk fills up.
            {
                std::ofstream fill(root.path() / ("fill" + std::to_string(n)), std::ios::binary);
                const std::string block(4096, 'x');
                while (fill.write(block.data(), block.size())) {
                }
            }
            // A process that has the store open holds a shared lock on it (and keeps nobody out).
            std::optional<qel::test::ForeignStoreLock> holder;
            if (c.foreignLock) {
                holder.emplace(db, qel::test::StoreLock::Shared);
                if (!holder->held()) return 13;
            }
            const int got = inChildProcess([&] {
                if (readText("\\Software\\Kept", "Name") != (c.readable ? "stored" : "<no key>")) return 20;
                // A load as the configuration's: one snapshot in a transaction.
                HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
                HKEY key = nullptr;
                const LONG opened = RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Kept", 0, KEY_READ, &key, tx,
                                                          nullptr);
                if (key) RegCloseKey(key);
                CloseHandle(tx);
                if ((opened == ERROR_SUCCESS) != c.readable) return 21;
                // Where the store could not be read in place, the state says so and why.
                const qel::RegistryStatus st = qel::CheckRegistry();
                if (st.readable != c.readable) return 22;
                if (!c.rollback && (st.writable || st.problem.find(db.string()) == std::string::npos)) return 23;
                if (!c.rollback && st.problem.find("No space left on device") == std::string::npos) return 24;
                // Writes are refused as they were.
                HKEY w = nullptr;
                if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &w,
                                    nullptr) != ERROR_CANTWRITE)
                    return 25;
                if (c.readable && readText("\\Software\\Kept", "Name") != "stored") return 26;
                return 0;
            });
            if (got != 0) return 100 * n + got;
            holder.reset();
            std::filesystem::remove(root.path() / ("fill" + std::to_string(n)));
        }
        return 0;
    });
    if (rc == 77) GTEST_SKIP() << "no file system can be mounted here";
    EXPECT_EQ(rc, 0);
}

namespace {

// Fills the file system of dir to the last byte with the file name (which frees it again when
// removed).
void fillDisk(const std::filesystem::path& file) {
    std::ofstream fill(file, std::ios::binary);
    const std::string block(4096, 'x');
    while (fill.write(block.data(), block.size())) {
    }
    fill.clear();
    fill.write("x", 1);  // the last part block
}

// Stores Name under "\\Software\\Kept" the way the given caller does: a plain value write, or one
// registry transaction (as the configuration's saves do). The value is large enough to need room
// that a full disk does not have.
LONG storeKept(bool transacted, const std::string& text) {
    std::string value = text;
    value.resize(64 * 1024, '.');
    if (!transacted) {
        HKEY key = nullptr;
        LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Kept", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr);
        if (rc != ERROR_SUCCESS) return rc;
        rc = RegSetValueExA(key, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>(value.size() + 1));
        RegCloseKey(key);
        return rc;
    }
    HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    HKEY key = nullptr;
    LONG rc = RegCreateKeyTransactedA(HKEY_LOCAL_MACHINE, "Software\\Kept", 0, nullptr, 0, KEY_ALL_ACCESS,
                                      nullptr, &key, nullptr, tx, nullptr);
    if (rc == ERROR_SUCCESS)
        rc = RegSetValueExA(key, "Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>(value.size() + 1));
    if (key) RegCloseKey(key);
    if (rc == ERROR_SUCCESS && !CommitTransaction(tx)) rc = ERROR_CANTWRITE;
    CloseHandle(tx);
    return rc;
}

std::string keptPrefix(size_t n) {
    const std::string v = readText("\\Software\\Kept", "Name");
    return v.substr(0, std::min(n, v.size()));
}

}  // namespace

// A disk that fills up and is freed again while a process runs, for both journal modes, for a
// process that wrote before (its connection and the store's -wal and -shm files are there) and for
// one whose first write meets the full disk, and for a plain write as for a transaction. Every
// refused write says the disk's reason, naming the file; the first write after room is freed is
// stored, in the same process. In a mount namespace of its own with a small in-memory file system;
// skipped where none can be made.
TEST_F(Registry, FullDiskRefusesWritesWithTheDisksReasonAndTheFirstWriteAfterItIsFreedIsStored) {
    struct Case {
        const char* what;
        bool rollback;
        bool wroteBefore;
        bool transacted;
    } cases[] = {
        {"WAL, first write on the full disk, plain", false, false, false},
        {"WAL, first write on the full disk, transaction", false, false, true},
        {"WAL, wrote before, plain", false, true, false},
        {"WAL, wrote before, transaction", false, true, true},
        {"rollback journal, first write on the full disk, plain", true, false, false},
        {"rollback journal, first write on the full disk, transaction", true, false, true},
    };
    const int rc = inChildProcess([&] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", root.path().c_str(), "tmpfs", 0, "size=2m") != 0)
            return 77;
        int n = 0;
        for (const Case& c : cases) {
            ++n;
            const auto dir = root.path() / ("store" + std::to_string(n));
            std::filesystem::create_directories(dir);
            setenv("QEL_MACHINE_ROOT", dir.c_str(), 1);
            const auto db = dir / "registry.db";
            storeAndCloseCleanly(dir);
            if (::testing::Test::HasFailure()) return 100 * n + 1;
            if (c.rollback && !qel::test::RestoreAsRollbackStore(db)) return 100 * n + 2;
            const auto fill = root.path() / "fill";
            // One process of its own per case, as a host or the settings program is.
            const int got = inChildProcess([&] {
                if (c.wroteBefore && storeKept(c.transacted, "before") != ERROR_SUCCESS) return 10;
                fillDisk(fill);
                for (int i = 0; i < 3; ++i) {
                    const LONG refused = storeKept(c.transacted, "full");
                    if (refused == ERROR_SUCCESS) return 11;
                    const std::string why = qel::DescribeRegistryFailure(refused);
                    if (i == 0) std::fprintf(stderr, "  [%s] refused: %s\n", c.what, why.c_str());
                    if (why.find(db.string()) == std::string::npos) return 12;
                    if (why.find("disk is full") == std::string::npos &&
                        why.find("No space left on device") == std::string::npos)
                        return 13;
                }
                std::filesystem::remove(fill);
                const LONG stored = storeKept(c.transacted, "freed");
                if (stored != ERROR_SUCCESS) {
                    std::fprintf(stderr, "  [%s] after freeing: %s\n", c.what,
                                 qel::DescribeRegistryFailure(stored).c_str());
                    return 14;
                }
                return keptPrefix(5) == "freed" ? 0 : 15;
            });
            std::filesystem::remove(fill);
            if (got != 0) return 100 * n + got;
            // Another process reads what was stored.
            if (inChildProcess([] { return keptPrefix(5) == "freed" ? 0 : 1; }) != 0) return 100 * n + 50;
            std::filesystem::remove_all(dir);
        }
        return 0;
    });
    if (rc == 77) GTEST_SKIP() << "no file system can be mounted here";
    EXPECT_EQ(rc, 0) << "case " << rc / 100 << " step " << rc % 100;
}

// A transaction whose first call could not begin it (another process held the write lock until
// the call's wait ran out) is refused whole: its later calls answer at once, without a wait of
// their own, and it does not commit, even when the lock has gone meanwhile. Committing the calls
// that came after the refused one would store a save without its first step (a delete of the old
// records, say). Every later refusal names the holder.
TEST_F(Registry, ATransactionThatCouldNotBeginIsRefusedWholeWithOneWait) {
    storeState("before");
    std::optional<WriteLockHolder> holder;
    holder.emplace();
    ASSERT_TRUE(holder->held());
    const pid_t holderPid = holder->pid();
    qel::RegistryWaitLimit limit(1000);
    HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    reg.Transaction = tx;
    const auto t0 = Clock::now();
    EXPECT_FALSE(reg.DeleteKey("\\Software\\Lock\\Old"));
    EXPECT_TRUE(limit.hitBusy());
    // Later calls: no further wait for the lock.
    const auto t1 = Clock::now();
    EXPECT_FALSE(reg.OpenKey("\\Software\\Lock", true));
    EXPECT_FALSE(reg.OpenKey("\\Software\\Other", true));
    const double later = secondsSince(t1);
    RecordProperty("seconds_first", std::to_string(secondsSince(t0) - later));
    RecordProperty("seconds_later", std::to_string(later));
    EXPECT_LT(later, 0.9) << "a later call of the refused transaction waited for the lock again";
    // Its commit fails, naming the holder.
    EXPECT_FALSE(CommitTransaction(tx));
    const std::string why = qel::DescribeRegistryFailure(ERROR_CANTWRITE);
    EXPECT_NE(why.find("process " + std::to_string(holderPid)), std::string::npos) << why;
    // The lock goes; the transaction stays refused.
    holder.reset();
    EXPECT_FALSE(reg.OpenKey("\\Software\\Lock", true));
    EXPECT_FALSE(CommitTransaction(tx));
    CloseHandle(tx);
    EXPECT_EQ(readText("\\Software\\Lock", "State"), "before");
    // A new transaction goes on as usual.
    HANDLE tx2 = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    reg.Transaction = tx2;
    ASSERT_TRUE(reg.OpenKey("\\Software\\Lock", true));
    reg.WriteString("State", "after");
    reg.CloseKey();
    EXPECT_TRUE(CommitTransaction(tx2));
    CloseHandle(tx2);
    EXPECT_EQ(readText("\\Software\\Lock", "State"), "after");
}

// The same in a store in rollback-journal mode (restored from a copy) under each lock another
// writer may hold: one wait, then every later call and the commit are refused at once, naming the
// holder, and nothing is stored.
TEST_F(Registry, ATransactionThatCouldNotBeginIsRefusedWholeInARollbackStore) {
    storeAndCloseCleanly(root.path());
    const std::filesystem::path db = root.path() / "registry.db";
    ASSERT_TRUE(qel::test::RestoreAsRollbackStore(db));
    for (const auto lock : {qel::test::StoreLock::Reserved, qel::test::StoreLock::Exclusive}) {
        SCOPED_TRACE(int(lock));
        qel::test::ForeignStoreLock holder(db, lock);
        ASSERT_TRUE(holder.held());
        const pid_t holderPid = holder.pid();
        // In a process of its own (this one may not open the restored file).
        EXPECT_EQ(inChildProcess([holderPid] {
                      qel::RegistryWaitLimit limit(1000);
                      HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
                      TRegistry reg;
                      reg.RootKey = HKEY_LOCAL_MACHINE;
                      reg.Transaction = tx;
                      if (reg.DeleteKey("\\Software\\Kept")) return 10;
                      if (!limit.hitBusy()) return 11;
                      const auto t1 = Clock::now();
                      if (reg.OpenKey("\\Software\\Kept", true) || reg.OpenKey("\\Software\\Other", true)) return 12;
                      if (CommitTransaction(tx)) return 13;
                      const std::string why = qel::DescribeRegistryFailure(ERROR_CANTWRITE);
                      CloseHandle(tx);
                      if (why.find("process " + std::to_string(holderPid)) == std::string::npos) return 14;
                      return secondsSince(t1) < 0.9 ? 0 : 15;
                  }),
                  0);
    }
    EXPECT_EQ(inChildProcess([] { return readText("\\Software\\Kept", "Name") == "stored" ? 0 : 1; }), 0);
}

namespace {

// Run as a process of its own (this test program started again with the variable set): stores
// Name = "exited" as a plain write or in a transaction, then ends as a program does, with exit().
constexpr const char* kExitWriterEnv = "QEL_TEST_REGISTRY_EXIT_WRITER";

[[maybe_unused]] const int g_exitWriterMode = [] {
    if (const char* how = std::getenv(kExitWriterEnv)) {
        const bool transacted = std::string(how) == "transaction";
        std::exit(storeKept(transacted, "exited") == ERROR_SUCCESS ? 0 : 1);
    }
    return 0;
}();

// Starts this test program as the exit writer on the machine root dir; its exit code.
int runExitWriter(const std::filesystem::path& dir, bool transacted) {
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("QEL_MACHINE_ROOT", dir.c_str(), 1);
        setenv(kExitWriterEnv, transacted ? "transaction" : "plain", 1);
        char self[] = "registry_exit_writer";
        char* argv[] = {self, nullptr};
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace

// What a program stored is in the store's file itself once the program has ended: a copy of
// registry.db alone (as a backup or a restore takes it) holds it, in WAL mode as in rollback mode,
// whether or not another process still has the store open (a host that keeps reading it).
TEST_F(Registry, WhatAProgramStoredIsInTheStoreFileOnceItEnds) {
    struct Case {
        const char* what;
        bool rollback;
        bool otherOpen;
        bool transacted;
    } cases[] = {
        {"WAL, plain write", false, false, false},
        {"WAL, transaction", false, false, true},
        {"WAL, another process has the store open, plain write", false, true, false},
        {"WAL, another process has the store open, transaction", false, true, true},
        {"rollback journal, transaction", true, false, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto dir = root.path() / ("store" + std::to_string(++n));
        std::filesystem::create_directories(dir);
        setenv("QEL_MACHINE_ROOT", dir.c_str(), 1);
        storeAndCloseCleanly(dir);
        const auto db = dir / "registry.db";
        if (c.rollback) {
            ASSERT_TRUE(qel::test::RestoreAsRollbackStore(db));
        }
        std::optional<qel::test::HoldingProcess> other;
        if (c.otherOpen) {
            other.emplace([&db] {
                sqlite3* reader = nullptr;
                const bool ok =
                    sqlite3_open_v2(db.c_str(), &reader, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
                    sqlite3_exec(reader, "SELECT count(*) FROM reg_keys", nullptr, nullptr, nullptr) == SQLITE_OK;
                return ok;
            });
            ASSERT_TRUE(other->held());
        }
        ASSERT_EQ(runExitWriter(dir, c.transacted), 0);
        const auto copyDir = dir / "copy";
        std::filesystem::create_directories(copyDir);
        std::filesystem::copy_file(db, copyDir / "registry.db");
        other.reset();
        EXPECT_EQ(inChildProcess([&] {
                      setenv("QEL_MACHINE_ROOT", copyDir.c_str(), 1);
                      return keptPrefix(6) == "exited" ? 0 : 1;
                  }),
                  0)
            << "the copy of registry.db lacks what the program stored";
    }
}
