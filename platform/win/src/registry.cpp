// The registry over SQLite. Each process keeps two connections to the machine root's database
// (reopened when the root changes or after a fork): one for reads and one for writes, each used
// under its own lock, so a read never queues behind a write that waits for another process.
// The database keeps its journal in WAL mode with full sync on commit: readers take no lock that a
// writer holds, and a write call runs in an immediate transaction, so concurrent writers in other
// processes wait on the busy time-out instead of failing. A store in rollback-journal mode (one
// restored from a copy) is read as it is, and its first writer that finds it free switches it to
// WAL; until then a reader that another process locks out (while a writer commits, or while a
// program holds the store exclusively) fails as busy after a short wait instead of waiting for it.
#include "win/registry.h"

#include <sqlite3.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <type_traits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kernel.h"
#include "win/machine_root.h"

namespace {
struct Transaction;
}

struct HKEY__ {
    std::int64_t id;
    REGSAM access;
    bool transacted;                        // opened in a transaction (which may have ended)
    std::weak_ptr<Transaction> transaction;
};

namespace {

constexpr std::int64_t kLocalMachineId = 1;
constexpr std::int64_t kCurrentUserId = 2;
constexpr int kBusyTimeoutMs = 30000;
// How long a read waits for another process's lock: long enough for a writer's commit in a
// rollback-journal store (readers of a WAL store meet no such lock), never for a program that
// holds the store.
constexpr int kReadWaitMs = 200;
constexpr size_t kMaxKeyNameLen = 255;
constexpr size_t kMaxValueNameLen = 16383;

std::mutex g_handleMutex;  // guards g_handles only, never held across a database call
std::unordered_set<HKEY> g_handles;

// Folds a name for comparison: ASCII letters and the Russian letters of Windows-1251 to lower case.
std::string fold(std::string_view s) {
    std::string r(s);
    for (char& ch : r) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
        else if (c >= 0xC0 && c <= 0xDF) c = static_cast<unsigned char>(c + 32);
        else if (c == 0xA8) c = 0xB8;  // YO
        ch = static_cast<char>(c);
    }
    return r;
}

// How long a call of this thread waits for another process's write lock, and whether a call of
// this thread failed because another process held it.
thread_local int t_waitLimitMs = kBusyTimeoutMs;
thread_local bool t_hitBusy = false;

// How long a call of this thread that writes (or only reads) waits for another process's lock.
int waitMs(bool write) { return write ? t_waitLimitMs : std::min(t_waitLimitMs, kReadWaitMs); }

bool isBusy(int rc) { return (rc & 0xFF) == SQLITE_BUSY || (rc & 0xFF) == SQLITE_LOCKED; }

// The last database error of this thread's current call (for the words of its failure).
struct LastError {
    int rc = SQLITE_OK;
    int sysErrno = 0;
};
thread_local LastError t_lastError;

// A result code, noting "busy" for the thread and an error for the call's failure. The call's
// first error is its reason: what fails after it (a rollback of a transaction that SQLite has
// already ended, say) only follows from it.
int noted(int rc, sqlite3* db = nullptr) {
    if (isBusy(rc)) t_hitBusy = true;
    if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE && t_lastError.rc == SQLITE_OK)
        t_lastError = {rc, db ? sqlite3_system_errno(db) : 0};
    return rc;
}

// Takes back the open transaction of db, if SQLite has not ended it already (as it does when a
// commit fails for a full disk).
void rollbackOpen(sqlite3* db) {
    if (db && !sqlite3_get_autocommit(db)) noted(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), db);
}

class Stmt {
public:
    // Prepares sql and binds args to its parameters in order: numbers as integers, texts as blobs.
    template <class... Args>
    Stmt(sqlite3* db, const char* sql, const Args&... args) {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
        [[maybe_unused]] int i = 0;
        (bindArg(++i, args), ...);
    }
    ~Stmt() { sqlite3_finalize(st_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    bool ok() const { return st_ != nullptr; }
    Stmt& bind(int i, std::int64_t v) {
        if (st_) sqlite3_bind_int64(st_, i, v);
        return *this;
    }
    Stmt& bindBlob(int i, std::string_view v) {
        if (st_) sqlite3_bind_blob(st_, i, v.empty() ? "" : v.data(), static_cast<int>(v.size()),
                                   SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return st_ ? noted(sqlite3_step(st_), sqlite3_db_handle(st_)) : SQLITE_ERROR; }
    bool row() { return step() == SQLITE_ROW; }
    bool done() { return step() == SQLITE_DONE; }
    std::int64_t colInt(int i) { return sqlite3_column_int64(st_, i); }
    std::string colBlob(int i) {
        const void* p = sqlite3_column_blob(st_, i);
        int n = sqlite3_column_bytes(st_, i);
        return p && n > 0 ? std::string(static_cast<const char*>(p), static_cast<size_t>(n))
                          : std::string();
    }

private:
    void bindArg(int i, std::string_view v) { bindBlob(i, v); }
    void bindArg(int i, const std::string& v) { bindBlob(i, v); }
    template <class N>
        requires std::is_integral_v<N>
    void bindArg(int i, N v) {
        bind(i, static_cast<std::int64_t>(v));
    }
    sqlite3_stmt* st_ = nullptr;
};

bool exec(sqlite3* db, const char* sql) {
    return noted(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db) == SQLITE_OK;
}


// What is wrong with the store of each database path, as reported once to stderr.
std::mutex g_problemMutex;
std::map<std::string, std::string> g_problems;

void reportProblem(const std::string& path, const std::string& text) {
    std::lock_guard<std::mutex> lk(g_problemMutex);
    auto& known = g_problems[path];
    if (known == text) return;
    known = text;
    std::fprintf(stderr, "qel registry: %s\n", text.c_str());
    std::fflush(stderr);
}

void clearProblem(const std::string& path) {
    std::lock_guard<std::mutex> lk(g_problemMutex);
    g_problems.erase(path);
}

std::string problemOf(const std::string& path) {
    std::lock_guard<std::mutex> lk(g_problemMutex);
    auto it = g_problems.find(path);
    return it == g_problems.end() ? std::string() : it->second;
}

// Whether the tables and the two root keys are there: SQLITE_OK, SQLITE_NOTFOUND when they are
// not (a new file), or the error of the read (which waits for a lock no longer than the
// connection's busy time-out).
int schemaState(sqlite3* db) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db,
                                "SELECT (SELECT count(*) FROM sqlite_master WHERE type='table' AND"
                                " name IN ('reg_keys','reg_values')) = 2"
                                " AND (SELECT count(*) FROM reg_keys WHERE id IN (1,2)) = 2",
                                -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        rc = rc == SQLITE_ROW ? (sqlite3_column_int(st, 0) == 1 ? SQLITE_OK : SQLITE_NOTFOUND) : rc;
    } else if (!isBusy(rc) && (rc & 0xFF) == SQLITE_ERROR) {
        rc = SQLITE_NOTFOUND;  // without the tables the statement does not even prepare
    }
    if (rc != SQLITE_NOTFOUND) noted(rc, db);  // a new store is no failure
    sqlite3_finalize(st);
    return rc;
}

// The journal mode of the connection: SQLITE_OK with the mode, or the error of the read.
int journalMode(sqlite3* db, std::string& mode) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(st);
        if (rc == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            mode = t ? reinterpret_cast<const char*>(t) : "";
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(st);
    return rc;
}

// Switches a store in rollback-journal mode to WAL when nobody else has it open; otherwise it
// stays as it is (the switch waits for nobody, and a failed one is no failure of the caller).
void switchToWalWhenFree(sqlite3* db, int busyMs) {
    std::string mode;
    if (journalMode(db, mode) != SQLITE_OK || mode == "wal" || mode == "memory") return;
    sqlite3_busy_timeout(db, 0);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    sqlite3_busy_timeout(db, busyMs);
}

// A database that could not be made ready: why, for the message, and the result code.
struct OpenFailure {
    int rc = SQLITE_OK;
    std::string why;
};

std::string describe(int rc, sqlite3* db) {
    switch (rc & 0xFF) {
    case SQLITE_NOTADB:
        return "is not a registry database (the file is damaged); it is left as it is";
    case SQLITE_CORRUPT:
        return "is damaged (the database is corrupt); it is left as it is";
    case SQLITE_READONLY:
        return "cannot be written (read-only)";
    case SQLITE_CANTOPEN: {
        const int e = db ? sqlite3_system_errno(db) : 0;
        return std::string("cannot be opened") + (e ? std::string(": ") + std::strerror(e) : std::string());
    }
    default: {
        const int e = db ? sqlite3_system_errno(db) : 0;
        return std::string("cannot be used: ") + sqlite3_errstr(rc) + (e ? std::string(" (") + std::strerror(e) + ")" : "");
    }
    }
}

// The tables and the two root keys of a new store.
constexpr const char* kSchemaSql =
    "CREATE TABLE IF NOT EXISTS reg_keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT, parent INTEGER NOT NULL,"
    " name BLOB NOT NULL, fold BLOB NOT NULL, UNIQUE(parent, fold));"
    "CREATE TABLE IF NOT EXISTS reg_values("
    " key INTEGER NOT NULL, name BLOB NOT NULL, fold BLOB NOT NULL,"
    " type INTEGER NOT NULL, data BLOB NOT NULL, PRIMARY KEY(key, fold));"
    "INSERT OR IGNORE INTO reg_keys(id, parent, name, fold) VALUES"
    " (1, 0, X'484B45595F4C4F43414C5F4D414348494E45', X'00'),"
    " (2, 0, X'484B45595F43555252454E545F55534552', X'01');";

// Makes the database ready for use. An existing registry is only read here, in the journal mode
// it has; the write lock is taken only to create what is missing (a new machine root, which gets a
// WAL journal). The connection's busy time-out bounds every wait for another process; any other
// error ends at once, and nothing is written into a file that is not a registry.
OpenFailure initSchema(sqlite3* db, bool readOnly) {
    const int state = schemaState(db);
    // (The sync setting reads the schema too: set after it, it waits for nobody.)
    if (state == SQLITE_OK || state == SQLITE_NOTFOUND)
        if (!readOnly) exec(db, "PRAGMA synchronous=FULL");
    if (state == SQLITE_OK) return {};
    if (state != SQLITE_NOTFOUND) return {state, isBusy(state) ? std::string("is busy") : describe(state, db)};
    if (readOnly) return {SQLITE_READONLY, "holds no registry and cannot be written to make one (read-only)"};
    // A new store: nobody can be reading it yet, so it starts in WAL mode. Making it is a write,
    // which waits as writes do.
    sqlite3_busy_timeout(db, t_waitLimitMs);
    switchToWalWhenFree(db, t_waitLimitMs);
    if (int rc = noted(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db); rc != SQLITE_OK)
        return {rc, isBusy(rc) ? std::string("is busy") : describe(rc, db)};
    int rc = sqlite3_exec(db, kSchemaSql, nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        noted(rc, db);
        OpenFailure failed{rc, describe(rc, db)};
        rollbackOpen(db);
        return failed;
    }
    return {};
}

// Which other process holds a lock on the store that keeps others out: the file the lock is on
// and the process, from the kernel's table of locks (the file is not opened: closing it would let
// go of the locks this process's connections hold). Empty when no such lock is found. With
// anyLock, any lock of another process on the database file or its shared-memory file, which
// every process that has the store open in WAL mode holds.
struct Holder {
    std::string file;
    long pid = 0;
};
Holder findHolder(const std::string& dbPath, bool anyLock = false) {
    struct Range {
        std::string file;
        unsigned long long from, to;  // inclusive
    };
    // SQLite's lock bytes: on the database file the pending, reserved and shared bytes (a write
    // lock there is a writer's), in WAL mode also the write, checkpoint and recovery locks of the
    // shared-memory file.
    const Range writerRanges[] = {{dbPath, 0x40000000ULL, 0x40000000ULL + 2 + 510 - 1}, {dbPath + "-shm", 120, 122}};
    const Range wholeFiles[] = {{dbPath, 0, ~0ULL}, {dbPath + "-shm", 0, ~0ULL}};
    const auto& ranges = anyLock ? wholeFiles : writerRanges;
    std::ifstream locks("/proc/locks");
    std::vector<std::string> lines;
    for (std::string line; std::getline(locks, line);) lines.push_back(line);
    for (const Range& r : ranges) {
        struct stat st {};
        if (::stat(r.file.c_str(), &st) != 0) continue;
        for (const std::string& line : lines) {
            // "1: POSIX  ADVISORY  WRITE 4242 08:01:1234 1073741824 1073741825"; waiters have "->".
            std::istringstream in(line);
            std::string id, type, mode, access, dev, from, to;
            long pid = 0;
            if (!(in >> id >> type) || type == "->" || !(in >> mode >> access >> pid >> dev >> from >> to)) continue;
            if ((!anyLock && access != "WRITE") || pid <= 0 || pid == getpid()) continue;
            unsigned maj = 0, min = 0;
            unsigned long long ino = 0;
            if (std::sscanf(dev.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
            if (maj != major(st.st_dev) || min != minor(st.st_dev) || ino != st.st_ino) continue;
            const unsigned long long a = std::strtoull(from.c_str(), nullptr, 10);
            const unsigned long long b = to == "EOF" ? ~0ULL : std::strtoull(to.c_str(), nullptr, 10);
            if (a <= r.to && b >= r.from) return {r.file, pid};
        }
    }
    return {};
}

// What a store that could not be read because another process locks it says: the file and who.
std::string describeBusy(const std::string& dbPath) {
    const Holder h = findHolder(dbPath);
    if (h.pid == 0) return dbPath + " is locked by another process";
    std::string name;
    std::ifstream(std::string("/proc/") + std::to_string(h.pid) + "/comm") >> name;
    return h.file + " is locked by process " + std::to_string(h.pid) + (name.empty() ? "" : " (" + name + ")");
}

// What identifies the file at a path for as long as nobody changes it (all zero when missing).
struct FileStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp stampOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return {st.st_dev, st.st_ino, st.st_size,
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

// A file that is no registry or is damaged, and how it looked then: it is not tried again (nor
// reported again) until it changes. Other failures (a full disk, a folder that cannot be written)
// depend on more than the file and are tried again at the next call, so that a write succeeds as
// soon as their cause has gone.
struct FailedOpen {
    FileStamp stamp;
    LONG error;    // what a call answers
    int rc;        // SQLite's code
    std::string why;
};
std::mutex g_failedMutex;
std::map<std::string, FailedOpen> g_failed;

// A URI that opens path read-only and without locks: on a read-only file system nobody can change
// the file, and SQLite could not create the shared-memory file that WAL mode reads through.
std::string immutableUri(const std::string& path) {
    std::string uri = "file:";
    for (unsigned char c : path) {
        if (c == '?' || c == '#' || c == '%' || c < 0x20) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            uri += hex;
        } else {
            uri += static_cast<char>(c);
        }
    }
    return uri + "?immutable=1";
}

// What openDatabase answers when another process kept it from reading the store.
constexpr LONG kOpenBusy = 170;  // ERROR_BUSY

// Connections that stand in for the store's file where it cannot be read in place: an empty
// registry where the store is not there (reading makes neither a store nor a machine root; the
// first write makes them), and a copy of the store where SQLite cannot read it in place (no room
// on the disk for the shared-memory file of WAL mode), taken while no other process had it open.
// Both are in memory and refuse writes; each serves until the files it stands for change.
enum class StandIn { None, Empty, Snapshot };
struct StandInInfo {
    StandIn kind;
    FileStamp db, wal;  // the store's files when it was made
};
std::mutex g_standInMutex;
std::map<sqlite3*, StandInInfo> g_standIns;

StandIn standInOf(sqlite3* db) {
    std::lock_guard<std::mutex> lk(g_standInMutex);
    auto it = g_standIns.find(db);
    return it == g_standIns.end() ? StandIn::None : it->second.kind;
}

// Whether db stands in for the store at path, which has changed since (or appeared).
bool standInOutdated(sqlite3* db, const std::string& path) {
    std::lock_guard<std::mutex> lk(g_standInMutex);
    auto it = g_standIns.find(db);
    return it != g_standIns.end() && (stampOf(path) != it->second.db || stampOf(path + "-wal") != it->second.wal);
}

// Copies what the store's WAL file holds into the store's file (a checkpoint), so that the file
// itself holds every committed setting. It waits for nobody: readers and writers of other
// processes go on, and pages a reader still needs stay in the WAL file for a later fold. Only for
// a connection to the file that is not in a transaction.
void foldWal(sqlite3* db) {
    if (sqlite3_db_readonly(db, "main") != 0 || !sqlite3_get_autocommit(db)) return;
    sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

// Closes a connection; one to the store's file first folds the WAL file back (the last
// connection of all processes also removes it, as SQLite does at every close).
void closeConnection(sqlite3* db) {
    bool file = true;
    {
        std::lock_guard<std::mutex> lk(g_standInMutex);
        file = g_standIns.erase(db) == 0;
    }
    if (file && db) foldWal(db);
    sqlite3_close(db);
}

sqlite3* standIn(sqlite3* db, StandIn kind, const FileStamp& dbStamp, const FileStamp& walStamp) {
    if (sqlite3_exec(db, "PRAGMA query_only=1", nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    std::lock_guard<std::mutex> lk(g_standInMutex);
    g_standIns[db] = {kind, dbStamp, walStamp};
    return db;
}

// An empty registry, for a store that is not there.
sqlite3* emptyStandIn() {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, kSchemaSql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return nullptr;
    }
    return standIn(db, StandIn::Empty, {}, {});
}

// A copy of the store at path as its file holds it, taken only while no other process has the
// store open (none holds a lock on its files, and its WAL file holds nothing), so that nothing
// changes the file under the copy; null when that is not so or the copy fails.
sqlite3* snapshotStandIn(const std::string& path) {
    const FileStamp dbStamp = stampOf(path), walStamp = stampOf(path + "-wal");
    if (dbStamp == FileStamp{} || walStamp.size != 0 || findHolder(path, true).pid != 0) return nullptr;
    sqlite3* file = nullptr;
    sqlite3* copy = nullptr;
    bool ok = sqlite3_open_v2(immutableUri(path).c_str(), &file,
                              SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
              sqlite3_open_v2(":memory:", &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_backup* b = sqlite3_backup_init(copy, "main", file, "main");
        ok = b && sqlite3_backup_step(b, -1) == SQLITE_DONE;
        ok = sqlite3_backup_finish(b) == SQLITE_OK && ok;
    }
    sqlite3_close(file);
    ok = ok && stampOf(path) == dbStamp && stampOf(path + "-wal") == walStamp && schemaState(copy) == SQLITE_OK;
    if (!ok) {
        sqlite3_close(copy);
        return nullptr;
    }
    return standIn(copy, StandIn::Snapshot, dbStamp, walStamp);
}

// A new connection to the database at path, ready for use, whose first reads waited at most
// busyMs for another process's lock; null when it cannot be opened, with *error set to what a call
// answers (ERROR_BADDB for a damaged file, kOpenBusy when another process holds the store). A
// failure other than "busy" is reported once, naming the file. A connection for writing makes the
// store (and its folder, the machine root) when missing; one for reading gets a stand-in for a
// store that is not there, or that cannot be read in place while no other process has it open.
sqlite3* openDatabase(const std::string& path, bool write, int busyMs, LONG* error = nullptr) {
    LONG dummy = 0;
    if (!error) error = &dummy;
    const FileStamp stamp = stampOf(path);
    if (!write && stamp == FileStamp{}) {
        std::error_code ec;
        if (!std::filesystem::exists(path, ec) && !ec) {
            if (sqlite3* db = emptyStandIn()) return db;
        }
    }
    // A store SQLite cannot read in place (an I/O error, such as no room for the shared-memory
    // file of WAL mode) is read from a copy while no other process has it open.
    const auto readCopy = [&](int rc, const std::string& why) -> sqlite3* {
        if (write || ((rc & 0xFF) != SQLITE_IOERR && (rc & 0xFF) != SQLITE_CANTOPEN)) return nullptr;
        sqlite3* copy = snapshotStandIn(path);
        if (copy)
            reportProblem(path, path + " " + why +
                                    ": it is read as stored (no other process has it open), and nothing can be"
                                    " written to it");
        return copy;
    };
    {
        std::unique_lock<std::mutex> lk(g_failedMutex);
        if (auto it = g_failed.find(path); it != g_failed.end()) {
            if (it->second.stamp == stamp) {
                const FailedOpen failed = it->second;
                lk.unlock();
                if (sqlite3* copy = readCopy(failed.rc, failed.why)) return copy;
                *error = failed.error;
                return nullptr;
            }
            g_failed.erase(it);
        }
    }
    const bool rootReadOnly = qel::machineRootReadOnly();
    sqlite3* db = nullptr;
    OpenFailure failure;
    const auto open = [&](const std::string& name, int flags) {
        int rc = sqlite3_open_v2(name.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            failure = {rc, rootReadOnly && stamp == FileStamp{}
                               ? std::string("cannot be created: the machine root is on a read-only file system")
                               : describe(rc, db)};
            return;
        }
        sqlite3_busy_timeout(db, busyMs);
        failure = initSchema(db, sqlite3_db_readonly(db, "main") == 1);
    };
    if (!rootReadOnly) {
        if (write) {
            std::error_code ec;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
        }
        open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    } else {
        // Read through the WAL files when they are there; without them (the store was closed
        // cleanly) SQLite cannot make its shared-memory file here, and the file alone is read.
        open(path, SQLITE_OPEN_READONLY);
        if ((failure.rc & 0xFF) == SQLITE_CANTOPEN && stamp != FileStamp{}) {
            sqlite3_close(db);
            db = nullptr;
            open(immutableUri(path), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
        }
    }
    if (failure.rc == SQLITE_OK) {
        if (sqlite3_db_readonly(db, "main") == 1)
            reportProblem(path, path + " cannot be written" +
                                    (rootReadOnly ? " (read-only file system)" : " (no write permission)") +
                                    ": the registry is only read");
        else
            clearProblem(path);
        return db;
    }
    sqlite3_close(db);
    db = nullptr;
    const int primary = failure.rc & 0xFF;
    if (sqlite3* copy = readCopy(failure.rc, failure.why)) return copy;
    *error = primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT ? ERROR_BADDB
             : isBusy(failure.rc)                                  ? kOpenBusy
                                                                   : ERROR_CANTREAD;
    if (!isBusy(failure.rc)) {
        reportProblem(path, path + " " + failure.why);
        if (*error == ERROR_BADDB) {
            std::lock_guard<std::mutex> lk(g_failedMutex);
            g_failed[path] = {stamp, *error, failure.rc, failure.why};
        }
    }
    return nullptr;
}

// The store of the current machine root; naming it makes nothing (a write makes it).
std::string databasePath() { return (qel::machineRootPath() / qel::kRegistryFileName).string(); }

// One of the process's two connections, used only under its lock.
struct Connection {
    explicit Connection(bool w) : write(w) {}
    const bool write;  // the writing connection (which waits as writes do)
    std::mutex mutex;
    sqlite3* db = nullptr;
    std::string path;
    pid_t pid = 0;

    // The connection for the current machine root, or null (with *error what a call answers)
    // when the database cannot be opened. Caller holds mutex.
    sqlite3* get(LONG* error = nullptr) {
        std::string p = databasePath();
        if (db && pid != getpid()) db = nullptr;  // inherited over fork: leave it
        if (db && path == p && !standInOutdated(db, p)) return db;
        if (db) closeConnection(db);
        db = openDatabase(p, write, waitMs(write), error);
        path = db ? p : std::string();
        pid = getpid();
        return db;
    }
};
Connection g_reader{false};
Connection g_writer{true};

// Closes every connection of the process that is not in use now, folding back what it wrote:
// at the process's end the store's file holds every committed setting (a copy of registry.db
// alone is the whole registry). A connection another thread still uses is left to it.
void closeIdleConnections();
struct CloseAtExit {
    ~CloseAtExit() { closeIdleConnections(); }
} g_closeAtExit;  // after the two connections: ends before them

// Connections that ended transactions leave for the next ones (opening one costs more than a
// small transaction), for the database they were opened on.
class SparePool {
public:
    sqlite3* take(const std::string& path, bool write, LONG* error) {
        std::lock_guard<std::mutex> lk(mutex_);
        if (pid_ != getpid()) {  // inherited over fork: leave them
            spare_.clear();
            pid_ = getpid();
        }
        for (size_t i = 0; i < spare_.size(); ++i) {
            if (spare_[i].path != path) continue;
            sqlite3* db = spare_[i].db;
            spare_.erase(spare_.begin() + static_cast<std::ptrdiff_t>(i));
            return db;
        }
        return openDatabase(path, write, waitMs(write), error);
    }
    // Closes the connections left for reuse.
    void closeAll() {
        std::lock_guard<std::mutex> lk(mutex_);
        if (pid_ != getpid()) return;
        for (const Spare& s : spare_) closeConnection(s.db);
        spare_.clear();
    }
    void give(sqlite3* db, const std::string& path) {
        std::lock_guard<std::mutex> lk(mutex_);
        if (pid_ == getpid() && spare_.size() < kMaxSpare && sqlite3_get_autocommit(db) &&
            standInOf(db) == StandIn::None) {
            spare_.push_back({db, path});
            return;
        }
        closeConnection(db);
    }

private:
    static constexpr size_t kMaxSpare = 4;
    struct Spare {
        sqlite3* db;
        std::string path;
    };
    std::mutex mutex_;
    std::vector<Spare> spare_;
    pid_t pid_ = 0;
};
// Never destroyed: a transaction may end while the process exits.
SparePool& spare() {
    static auto* pool = new SparePool;
    return *pool;
}

void closeIdleConnections() {
    for (Connection* c : {&g_reader, &g_writer}) {
        std::unique_lock<std::mutex> lk(c->mutex, std::try_to_lock);
        if (!lk.owns_lock() || !c->db || c->pid != getpid()) continue;
        closeConnection(c->db);
        c->db = nullptr;
        c->path.clear();
    }
    spare().closeAll();
}

// A registry transaction: a connection of its own, begun at its first use (immediate when that
// use writes, so writers queue on the busy time-out; deferred when it reads, so it reads one
// snapshot and waits for nobody). Every call inside it is a savepoint, so a failed call takes back
// only its own changes. The handle table holds it; keys opened in it hold it weakly, so closing
// its handle ends it, and what was not committed is rolled back. A transaction that could not
// begin (another process held the store until the call's wait ran out, or the store failed) or
// that SQLite gave up is refused whole: its later calls and its commit fail at once with the
// same reason, so that a save never waits more than once, nor commits without its first steps.
struct Transaction : qel::kernel::Object {
    enum class State { Unused, Reading, Writing, Ended };
    std::mutex mutex;
    sqlite3* db = nullptr;
    std::string path;
    State state = State::Unused;
    LastError failure;  // why it was refused (SQLITE_OK: it was not)

    bool ready(DWORD) override { return false; }
    ~Transaction() override { end(false); }

    // Caller holds mutex. Ends the transaction for the reason this thread's call failed (none
    // when the store refused no statement: another process wrote to a store made meanwhile).
    void refuse() {
        if (failure.rc == SQLITE_OK) failure = t_lastError;
        end(false);
    }
    // Caller holds mutex. Makes the reason it was refused this thread's call's failure again.
    void recall() const {
        if (failure.rc == SQLITE_OK) return;
        t_lastError = failure;
        if (isBusy(failure.rc)) t_hitBusy = true;
    }

    // Caller holds mutex. Commits (or rolls back) and lets the connection go.
    bool end(bool commit) {
        bool ok = true;
        if (db && (state == State::Reading || state == State::Writing)) {
            ok = commit && exec(db, "COMMIT");
            if (!ok) {
                if (commit && failure.rc == SQLITE_OK) failure = t_lastError;
                rollbackOpen(db);
            }
            if (!commit) ok = true;
        }
        if (db) spare().give(db, path);
        db = nullptr;
        state = State::Ended;
        return ok;
    }
};

std::shared_ptr<Transaction> findTransaction(HANDLE h) {
    std::lock_guard<std::mutex> lk(qel::kernel::lock());
    return std::dynamic_pointer_cast<Transaction>(qel::kernel::find(h));
}

// A transaction that has not ended, held under its lock (the lock goes first).
struct ActiveTransaction {
    std::shared_ptr<Transaction> txn;
    std::unique_lock<std::mutex> lock;
};
// The transaction of a handle while it is active; none (with the last error set) otherwise.
ActiveTransaction activeTransaction(HANDLE h) {
    ActiveTransaction active{findTransaction(h), {}};
    if (!active.txn) {
        SetLastError(ERROR_INVALID_HANDLE);
        return {};
    }
    active.lock = std::unique_lock<std::mutex>(active.txn->mutex);
    if (active.txn->state == Transaction::State::Ended) {
        active.txn->recall();
        SetLastError(ERROR_TRANSACTION_NOT_ACTIVE);
        return {};
    }
    return active;
}

// What a handle stands for, copied out under the handle lock so that no call holds it longer.
struct KeyRef {
    std::int64_t id = 0;
    REGSAM access = 0;
    bool transacted = false;
    std::weak_ptr<Transaction> transaction;
};

// Key of a handle; false for an unknown handle.
bool lookup(HKEY h, KeyRef& out) {
    if (h == HKEY_LOCAL_MACHINE || h == HKEY_CURRENT_USER) {
        out.id = h == HKEY_LOCAL_MACHINE ? kLocalMachineId : kCurrentUserId;
        out.access = KEY_ALL_ACCESS;
        return true;
    }
    std::lock_guard<std::mutex> lk(g_handleMutex);
    if (!h || !g_handles.count(h)) return false;
    out.id = h->id;
    out.access = h->access;
    out.transacted = h->transacted;
    out.transaction = h->transaction;
    return true;
}

// One call's work on the database: on the reading or the writing connection of the process, in a
// transaction of its own held under that connection's lock; or, for a key opened in a registry
// transaction, as a savepoint of that transaction under its lock. Rolled back unless committed.
class Session {
public:
    // beginsWrite: a transaction that this call begins is begun for writing (a key opened for
    // writing in a transaction that has not yet been used).
    Session(const KeyRef& key, bool write, bool beginsWrite = false) : key_(key.id) {
        t_lastError = {};
        if (!key.transacted) {
            Connection& conn = write ? g_writer : g_reader;
            lock_ = std::unique_lock<std::mutex>(conn.mutex);
            LONG openError = ERROR_CANTREAD;
            db_ = conn.get(&openError);
            if (!db_) {
                error_ = openError == ERROR_BADDB ? ERROR_BADDB : write ? ERROR_CANTWRITE : ERROR_CANTREAD;
                return;
            }
            if (write && sqlite3_db_readonly(db_, "main") == 1) {
                error_ = ERROR_WRITE_PROTECT;
                return;
            }
            sqlite3_busy_timeout(db_, waitMs(write));
            if (write) switchToWalWhenFree(db_, waitMs(write));
            ok_ = exec(db_, write ? "BEGIN IMMEDIATE" : "BEGIN");
            if (!ok_) error_ = write ? ERROR_CANTWRITE : ERROR_CANTREAD;
            return;
        }
        txn_ = key.transaction.lock();
        error_ = ERROR_TRANSACTION_NOT_ACTIVE;
        if (!txn_) return;
        lock_ = std::unique_lock<std::mutex>(txn_->mutex);
        if (txn_->state == Transaction::State::Ended) {
            txn_->recall();
            return;
        }
        error_ = write ? ERROR_CANTWRITE : ERROR_CANTREAD;
        if (!txn_->db) {
            txn_->path = databasePath();
            LONG openError = ERROR_CANTREAD;
            txn_->db = spare().take(txn_->path, write || beginsWrite, &openError);
            if (!txn_->db) {
                if (openError == ERROR_BADDB) error_ = ERROR_BADDB;
                if (openError == kOpenBusy) {
                    t_lastError = {SQLITE_BUSY, 0};
                    t_hitBusy = true;
                }
                txn_->refuse();
                return;
            }
        }
        db_ = txn_->db;
        const bool w = write || (txn_->state == Transaction::State::Unused && beginsWrite);
        if (w && standInOf(db_) != StandIn::None) {
            // A transaction that read a store that was not there writes to the store made now,
            // while it is still as empty as the reads saw it; a copy of a store is never written.
            if (standInOf(db_) != StandIn::Empty) return;
            if (!writeToNewStore()) {
                txn_->refuse();
                return;
            }
            db_ = txn_->db;
        }
        if (w && sqlite3_db_readonly(db_, "main") == 1) {
            error_ = ERROR_WRITE_PROTECT;
            return;
        }
        sqlite3_busy_timeout(db_, waitMs(w));
        if (txn_->state == Transaction::State::Unused) {
            if (w) switchToWalWhenFree(db_, waitMs(w));
            if (!exec(db_, w ? "BEGIN IMMEDIATE" : "BEGIN")) {
                txn_->refuse();
                return;
            }
            txn_->state = w ? Transaction::State::Writing : Transaction::State::Reading;
        }
        ok_ = exec(db_, "SAVEPOINT call");
    }
    ~Session() {
        if (!ok_ || done_) return;
        if (!txn_) {
            rollbackOpen(db_);
        } else if (!exec(db_, "ROLLBACK TO call") || !exec(db_, "RELEASE call") ||
                   sqlite3_get_autocommit(db_)) {
            txn_->refuse();  // SQLite gave up the whole transaction: nothing of it can commit
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    bool ok() const { return ok_; }
    // What a call answers when the session could not begin.
    LONG error() const { return error_; }
    sqlite3* db() const { return db_; }
    // The key the call works on.
    std::int64_t key() const { return key_; }
    bool commit() {
        done_ = true;
        if (txn_) {
            if (exec(db_, "RELEASE call") && !sqlite3_get_autocommit(db_)) {
                if (txn_->state == Transaction::State::Reading) txn_->state = Transaction::State::Writing;
                return true;
            }
            txn_->refuse();
            return false;
        }
        if (exec(db_, "COMMIT")) return true;
        rollbackOpen(db_);
        return false;
    }

private:
    // Replaces the transaction's stand-in for a missing store with the store, made now and begun
    // for writing; false (with error_ set) when it cannot be made, or another process has written
    // to it meanwhile. Caller holds the transaction's lock.
    bool writeToNewStore() {
        LONG openError = ERROR_CANTWRITE;
        sqlite3* db = openDatabase(txn_->path, true, waitMs(true), &openError);
        if (!db) {
            error_ = openError == ERROR_BADDB ? ERROR_BADDB : ERROR_CANTWRITE;
            return false;
        }
        sqlite3_busy_timeout(db, waitMs(true));
        switchToWalWhenFree(db, waitMs(true));
        bool ok = exec(db, "BEGIN IMMEDIATE");
        if (ok) {
            Stmt empty(db, "SELECT (SELECT count(*) FROM reg_keys) = 2 AND NOT EXISTS (SELECT 1 FROM reg_values)");
            ok = empty.row() && empty.colInt(0) == 1;
            if (!ok) rollbackOpen(db);
        }
        if (!ok) {
            closeConnection(db);
            error_ = ERROR_CANTWRITE;
            return false;
        }
        closeConnection(txn_->db);
        txn_->db = db;
        txn_->state = Transaction::State::Writing;
        return true;
    }

    std::int64_t key_;
    std::shared_ptr<Transaction> txn_;
    std::unique_lock<std::mutex> lock_;
    sqlite3* db_ = nullptr;
    bool ok_ = false;
    bool done_ = false;
    LONG error_ = ERROR_CANTREAD;
};

std::vector<std::string> splitPath(std::string_view p) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find('\\', i);
        if (j == std::string_view::npos) j = p.size();
        if (j > i) parts.emplace_back(p.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

bool validPath(const std::vector<std::string>& parts) {
    for (const auto& s : parts)
        if (s.size() > kMaxKeyNameLen) return false;
    return true;
}

bool keyExists(sqlite3* db, std::int64_t id) {
    if (id == kLocalMachineId || id == kCurrentUserId) return true;
    return Stmt(db, "SELECT 1 FROM reg_keys WHERE id=?", id).row();
}

std::optional<std::int64_t> childId(sqlite3* db, std::int64_t parent, const std::string& name) {
    Stmt s(db, "SELECT id FROM reg_keys WHERE parent=? AND fold=?", parent, fold(name));
    if (s.row()) return s.colInt(0);
    return std::nullopt;
}

// A key opened below a transacted key belongs to the same transaction.
HKEY newHandle(std::int64_t id, REGSAM access, const KeyRef& parent) {
    HKEY h = new HKEY__{id, access, parent.transacted, parent.transaction};
    std::lock_guard<std::mutex> lk(g_handleMutex);
    g_handles.insert(h);
    return h;
}

bool hasChildren(sqlite3* db, std::int64_t id) {
    return Stmt(db, "SELECT 1 FROM reg_keys WHERE parent=? LIMIT 1", id).row();
}

bool deleteKeyRow(sqlite3* db, std::int64_t id) {
    return Stmt(db, "DELETE FROM reg_values WHERE key=?", id).done() &&
           Stmt(db, "DELETE FROM reg_keys WHERE id=?", id).done();
}

bool deleteChildren(sqlite3* db, std::int64_t id) {
    std::vector<std::int64_t> kids;
    {
        Stmt s(db, "SELECT id FROM reg_keys WHERE parent=?", id);
        while (s.row()) kids.push_back(s.colInt(0));
    }
    for (auto k : kids)
        if (!deleteChildren(db, k) || !deleteKeyRow(db, k)) return false;
    return true;
}

std::string valueName(LPCSTR n) { return n ? std::string(n) : std::string(); }

// The key below id that the path names; ERROR_FILE_NOT_FOUND when a part is missing.
LONG descend(sqlite3* db, std::int64_t& id, const std::vector<std::string>& parts) {
    for (const auto& p : parts) {
        auto c = childId(db, id, p);
        if (!c) return ERROR_FILE_NOT_FOUND;
        id = *c;
    }
    return ERROR_SUCCESS;
}

// A call's work on a key: its session begun and the key found still there, then body(session)
// gives the call's answer (a writing body commits the session itself).
template <class Body>
LONG inSession(const KeyRef& key, bool write, bool beginsWrite, Body body) {
    Session t(key, write, beginsWrite);
    if (!t.ok()) return t.error();
    if (!keyExists(t.db(), key.id)) return ERROR_KEY_DELETED;
    return body(t);
}

// The same for the key a handle names, which must have been opened with the access needed (none:
// 0).
template <class Body>
LONG onHandle(HKEY hKey, REGSAM needed, bool write, Body body) {
    KeyRef key;
    if (!lookup(hKey, key)) return ERROR_INVALID_HANDLE;
    if (needed && !(key.access & needed)) return ERROR_ACCESS_DENIED;
    return inSession(key, write, false, body);
}

// A value's type and data into the caller's places (each may be null); ERROR_MORE_DATA when the
// data does not fit, with its size in *lpcbData.
LONG giveValue(DWORD type, const std::string& data, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpType) *lpType = type;
    LONG rc = ERROR_SUCCESS;
    if (lpData) {
        if (*lpcbData < data.size()) rc = ERROR_MORE_DATA;
        else if (!data.empty()) std::memcpy(lpData, data.data(), data.size());
    }
    if (lpcbData) *lpcbData = static_cast<DWORD>(data.size());
    return rc;
}

// The commit of a writing call: its answer.
LONG committed(Session& t) { return t.commit() ? ERROR_SUCCESS : ERROR_CANTWRITE; }

LONG openKey(const KeyRef& key, LPCSTR lpSubKey, REGSAM samDesired, PHKEY phkResult) {
    auto parts = splitPath(lpSubKey ? lpSubKey : "");
    if (!validPath(parts)) return ERROR_INVALID_PARAMETER;
    const bool forWriting = (samDesired & (KEY_SET_VALUE | KEY_CREATE_SUB_KEY)) != 0;
    return inSession(key, false, forWriting, [&](Session& t) {
        std::int64_t id = key.id;
        if (LONG rc = descend(t.db(), id, parts); rc != ERROR_SUCCESS) return rc;
        *phkResult = newHandle(id, samDesired, key);
        return ERROR_SUCCESS;
    });
}

LONG createKey(const KeyRef& key, LPCSTR lpSubKey, REGSAM samDesired, PHKEY phkResult,
               LPDWORD lpdwDisposition) {
    auto parts = splitPath(lpSubKey ? lpSubKey : "");
    if (!validPath(parts)) return ERROR_INVALID_PARAMETER;
    return inSession(key, true, false, [&](Session& t) {
        sqlite3* db = t.db();
        std::int64_t id = key.id;
        DWORD disposition = REG_OPENED_EXISTING_KEY;
        for (const auto& p : parts) {
            auto c = childId(db, id, p);
            if (!c) {
                if (!Stmt(db, "INSERT INTO reg_keys(parent, name, fold) VALUES(?,?,?)", id, p, fold(p)).done())
                    return ERROR_CANTWRITE;
                c = sqlite3_last_insert_rowid(db);
                disposition = REG_CREATED_NEW_KEY;
            }
            id = *c;
        }
        if (!t.commit()) return ERROR_CANTWRITE;
        *phkResult = newHandle(id, samDesired, key);
        if (lpdwDisposition) *lpdwDisposition = disposition;
        return ERROR_SUCCESS;
    });
}

// The base key of a transacted open: hKey, but in the given transaction.
LONG transactedBase(HKEY hKey, HANDLE hTransaction, KeyRef& key) {
    if (!lookup(hKey, key)) return ERROR_INVALID_HANDLE;
    auto txn = findTransaction(hTransaction);
    if (!txn) return ERROR_INVALID_HANDLE;
    key.transacted = true;
    key.transaction = txn;
    return ERROR_SUCCESS;
}

}  // namespace

extern "C" {

LONG RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    KeyRef key;
    if (!lookup(hKey, key)) return ERROR_INVALID_HANDLE;
    return openKey(key, lpSubKey, samDesired, phkResult);
}

LONG RegOpenKeyTransactedA(HKEY hKey, LPCSTR lpSubKey, DWORD, REGSAM samDesired, PHKEY phkResult,
                           HANDLE hTransaction, PVOID) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    KeyRef key;
    if (LONG rc = transactedBase(hKey, hTransaction, key); rc != ERROR_SUCCESS) return rc;
    return openKey(key, lpSubKey, samDesired, phkResult);
}

LONG RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM samDesired, LPVOID,
                     PHKEY phkResult, LPDWORD lpdwDisposition) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    KeyRef key;
    if (!lookup(hKey, key)) return ERROR_INVALID_HANDLE;
    return createKey(key, lpSubKey, samDesired, phkResult, lpdwDisposition);
}

LONG RegCreateKeyTransactedA(HKEY hKey, LPCSTR lpSubKey, DWORD, LPSTR, DWORD, REGSAM samDesired,
                             LPVOID, PHKEY phkResult, LPDWORD lpdwDisposition, HANDLE hTransaction,
                             PVOID) {
    if (!phkResult) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    KeyRef key;
    if (LONG rc = transactedBase(hKey, hTransaction, key); rc != ERROR_SUCCESS) return rc;
    return createKey(key, lpSubKey, samDesired, phkResult, lpdwDisposition);
}

HANDLE CreateTransaction(LPVOID, LPVOID, DWORD, DWORD, DWORD, DWORD, LPVOID) {
    auto txn = std::make_shared<Transaction>();
    std::lock_guard<std::mutex> lk(qel::kernel::lock());
    return qel::kernel::insert(std::move(txn));
}

BOOL CommitTransaction(HANDLE hTransaction) {
    t_lastError = {};
    ActiveTransaction active = activeTransaction(hTransaction);
    if (!active.txn) return FALSE;
    if (!active.txn->end(true)) {
        SetLastError(ERROR_CANTWRITE);
        return FALSE;
    }
    return TRUE;
}

BOOL RollbackTransaction(HANDLE hTransaction) {
    ActiveTransaction active = activeTransaction(hTransaction);
    if (!active.txn) return FALSE;
    active.txn->end(false);
    return TRUE;
}

LONG RegCloseKey(HKEY hKey) {
    if (hKey == HKEY_LOCAL_MACHINE || hKey == HKEY_CURRENT_USER) return ERROR_SUCCESS;
    std::lock_guard<std::mutex> lk(g_handleMutex);
    if (!hKey || !g_handles.erase(hKey)) return ERROR_INVALID_HANDLE;
    delete hKey;
    return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD, LPDWORD lpType, LPBYTE lpData,
                      LPDWORD lpcbData) {
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    return onHandle(hKey, KEY_QUERY_VALUE, false, [&](Session& t) {
        Stmt s(t.db(), "SELECT type, data FROM reg_values WHERE key=? AND fold=?", t.key(),
               fold(valueName(lpValueName)));
        if (!s.row()) return ERROR_FILE_NOT_FOUND;
        return giveValue(static_cast<DWORD>(s.colInt(0)), s.colBlob(1), lpType, lpData, lpcbData);
    });
}

LONG RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD, DWORD dwType, const BYTE* lpData,
                    DWORD cbData) {
    if (!lpData && cbData) return ERROR_INVALID_PARAMETER;
    std::string name = valueName(lpValueName);
    if (name.size() > kMaxValueNameLen) return ERROR_INVALID_PARAMETER;
    return onHandle(hKey, KEY_SET_VALUE, true, [&](Session& t) {
        const std::string_view data(reinterpret_cast<const char*>(lpData), lpData ? cbData : 0);
        if (!Stmt(t.db(), "INSERT OR REPLACE INTO reg_values(key, name, fold, type, data) VALUES(?,?,?,?,?)",
                  t.key(), name, fold(name), dwType, data)
                 .done())
            return ERROR_CANTWRITE;
        return committed(t);
    });
}

LONG RegDeleteValueA(HKEY hKey, LPCSTR lpValueName) {
    return onHandle(hKey, KEY_SET_VALUE, true, [&](Session& t) {
        if (!Stmt(t.db(), "DELETE FROM reg_values WHERE key=? AND fold=?", t.key(), fold(valueName(lpValueName)))
                 .done())
            return ERROR_CANTWRITE;
        if (sqlite3_changes(t.db()) == 0) return ERROR_FILE_NOT_FOUND;
        return committed(t);
    });
}

namespace {
LONG deleteKeyImpl(HKEY hKey, LPCSTR lpSubKey, bool tree) {
    KeyRef key;
    if (!lookup(hKey, key)) return ERROR_INVALID_HANDLE;
    auto parts = splitPath(lpSubKey ? lpSubKey : "");
    if (!validPath(parts)) return ERROR_INVALID_PARAMETER;
    if (parts.empty() && !tree) return ERROR_INVALID_PARAMETER;
    return inSession(key, true, false, [&](Session& t) {
        sqlite3* db = t.db();
        std::int64_t id = key.id;
        if (LONG rc = descend(db, id, parts); rc != ERROR_SUCCESS) return rc;
        if (tree) {
            if (!deleteChildren(db, id)) return ERROR_CANTWRITE;
            const bool gone = parts.empty() ? Stmt(db, "DELETE FROM reg_values WHERE key=?", id).done()
                                            : deleteKeyRow(db, id);
            if (!gone) return ERROR_CANTWRITE;
        } else {
            if (hasChildren(db, id)) return ERROR_ACCESS_DENIED;
            if (!deleteKeyRow(db, id)) return ERROR_CANTWRITE;
        }
        return committed(t);
    });
}

// Copies a name into a caller's buffer of *cch characters (with the terminator).
LONG copyName(const std::string& name, LPSTR out, LPDWORD cch) {
    if (!out || !cch) return ERROR_INVALID_PARAMETER;
    if (*cch < name.size() + 1) {
        return ERROR_MORE_DATA;
    }
    std::memcpy(out, name.c_str(), name.size() + 1);
    *cch = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}
}  // namespace

LONG RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey) { return deleteKeyImpl(hKey, lpSubKey, false); }
LONG RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey) { return deleteKeyImpl(hKey, lpSubKey, true); }

LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD,
                   LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData) {
    if (lpData && !lpcbData) return ERROR_INVALID_PARAMETER;
    return onHandle(hKey, KEY_QUERY_VALUE, false, [&](Session& t) {
        Stmt s(t.db(), "SELECT name, type, data FROM reg_values WHERE key=? ORDER BY fold LIMIT 1 OFFSET ?",
               t.key(), dwIndex);
        if (!s.row()) return ERROR_NO_MORE_ITEMS;
        if (LONG rc = copyName(s.colBlob(0), lpValueName, lpcchValueName); rc != ERROR_SUCCESS) return rc;
        return giveValue(static_cast<DWORD>(s.colInt(1)), s.colBlob(2), lpType, lpData, lpcbData);
    });
}

LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD, LPSTR lpClass,
                   LPDWORD lpcchClass, LPVOID) {
    return onHandle(hKey, KEY_ENUMERATE_SUB_KEYS, false, [&](Session& t) {
        Stmt s(t.db(), "SELECT name FROM reg_keys WHERE parent=? ORDER BY fold LIMIT 1 OFFSET ?", t.key(), dwIndex);
        if (!s.row()) return ERROR_NO_MORE_ITEMS;
        if (lpClass && lpcchClass && *lpcchClass) {
            lpClass[0] = 0;
            *lpcchClass = 0;
        }
        return copyName(s.colBlob(0), lpName, lpcchName);
    });
}

}  // extern "C"

namespace qel {

RegistryStatus CheckRegistry() {
    RegistryStatus status;
    std::lock_guard<std::mutex> lk(g_reader.mutex);
    LONG error = ERROR_SUCCESS;
    sqlite3* db = g_reader.get(&error);
    status.readable = db != nullptr;
    const StandIn kind = db ? standInOf(db) : StandIn::None;
    status.writable = db && sqlite3_db_readonly(db, "main") == 0 && kind != StandIn::Snapshot &&
                      !(kind == StandIn::Empty && qel::machineRootReadOnly());
    status.busy = error == kOpenBusy;
    status.problem = status.busy ? describeBusy(databasePath()) : problemOf(databasePath());
    return status;
}

std::string DescribeRegistryFailure(LONG rc) {
    const std::string path = databasePath();
    if (rc == ERROR_CANTREAD || rc == ERROR_CANTWRITE) {
        if (isBusy(t_lastError.rc) || (t_lastError.rc == SQLITE_OK && rc == ERROR_CANTREAD && CheckRegistry().busy))
            return describeBusy(path);
        if (t_lastError.rc != SQLITE_OK) {
            const int e = t_lastError.sysErrno;
            return path + (rc == ERROR_CANTREAD ? " cannot be read: " : " cannot be written: ") +
                   sqlite3_errstr(t_lastError.rc) + (e ? std::string(" (") + std::strerror(e) + ")" : "");
        }
    }
    if (rc == ERROR_CANTREAD || rc == ERROR_CANTWRITE || rc == ERROR_BADDB || rc == ERROR_WRITE_PROTECT)
        if (std::string problem = problemOf(path); !problem.empty()) return problem;
    switch (rc) {
    case ERROR_BADDB: return path + " is damaged";
    case ERROR_WRITE_PROTECT: return path + " cannot be written";
    case ERROR_CANTREAD: return path + " could not be read";
    case ERROR_CANTWRITE: return path + " could not be written";
    case ERROR_TRANSACTION_NOT_ACTIVE: return "the transaction has ended";
    default: return "registry error " + std::to_string(rc);
    }
}

RegistryWaitLimit::RegistryWaitLimit(int ms) : previous_(t_waitLimitMs), previousBusy_(t_hitBusy) {
    t_waitLimitMs = ms < 0 ? 0 : ms;
    t_hitBusy = false;
}
RegistryWaitLimit::~RegistryWaitLimit() {
    t_waitLimitMs = previous_;
    t_hitBusy = t_hitBusy || previousBusy_;
}
bool RegistryWaitLimit::hitBusy() const { return t_hitBusy; }

}  // namespace qel
