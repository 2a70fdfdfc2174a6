// For tests: the registry's database file as other programs see and use it. A store restored the
// way a backup is restored (VACUUM INTO, which leaves the copy in rollback-journal mode), the
// journal mode written in the file, and another process that holds one of the file's locks, with
// its own SQLite connection (as the sqlite3 shell does) or on SQLite's lock bytes directly.
// Users link SQLite.
#pragma once
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "win/test_registry_lock.h"

namespace qel::test {

// Replaces the store file db with a copy made by VACUUM INTO, whose journal is a rollback
// journal. A process that has the store open goes on reading the file it opened: the copy is
// for processes that open it afterwards.
inline bool RestoreAsRollbackStore(const std::filesystem::path& db) {
    const std::filesystem::path copy = db.string() + ".restored";
    std::filesystem::remove(copy);
    sqlite3* c = nullptr;
    bool ok = sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_busy_timeout(c, 10000);
        const std::string sql = "VACUUM INTO '" + copy.string() + "'";
        ok = sqlite3_exec(c, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_close(c);
    if (!ok) return false;
    std::error_code ec;
    std::filesystem::rename(copy, db, ec);
    std::filesystem::remove(db.string() + "-wal");
    std::filesystem::remove(db.string() + "-shm");
    return !ec;
}

// The journal the file's header names (byte 18, its write version): 1 a rollback journal, 2 WAL;
// 0 when the file cannot be read.
inline int StoreJournalVersion(const std::filesystem::path& db) {
    std::ifstream f(db, std::ios::binary);
    char head[20] = {};
    if (!f.read(head, sizeof head)) return 0;
    return static_cast<unsigned char>(head[18]);
}

// The locks another process may hold on the store file.
enum class StoreLock {
    Shared,         // a process that has the store open: one byte of the shared range, taken
                    // without SQLite (so no -shm file is made); keeps nobody out
    Reserved,       // a writer preparing its transaction (BEGIN IMMEDIATE): readers go on
    Pending,        // a writer waiting for the readers to leave before it commits: new readers wait
    Exclusive,      // a writer committing, or holding BEGIN EXCLUSIVE in rollback mode: readers wait
    ExclusiveMode,  // a connection in exclusive locking mode (also on a WAL store): readers wait
};

// Another process that holds a lock of the store file until it is released or the object ends.
class ForeignStoreLock : public HoldingProcess {
public:
    ForeignStoreLock(const std::filesystem::path& db, StoreLock level)
        : HoldingProcess([&db, level] { return take(db, level); }) {}

private:
    // In the other process: takes the lock and keeps what holds it open.
    static bool take(const std::filesystem::path& db, StoreLock level) {
        if (level == StoreLock::Shared) {
            const int fd = open(db.c_str(), O_RDONLY);
            struct flock fl {};
            fl.l_type = F_RDLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = 0x40000002;  // SQLite's shared byte range begins after the pending and reserved bytes
            fl.l_len = 510;
            return fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0;
        }
        if (level == StoreLock::Pending) {
            // SQLite's pending byte, locked for writing as a committing writer locks it.
            const int fd = open(db.c_str(), O_RDWR);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = 0x40000000;
            fl.l_len = 1;
            return fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0;
        }
        sqlite3* c = nullptr;
        if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return false;
        sqlite3_busy_timeout(c, 10000);
        const char* sql = level == StoreLock::Reserved    ? "BEGIN IMMEDIATE"
                          : level == StoreLock::Exclusive ? "BEGIN EXCLUSIVE"
                                                          : "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"
                                                            " SELECT count(*) FROM sqlite_master";
        return sqlite3_exec(c, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
};

}  // namespace qel::test
