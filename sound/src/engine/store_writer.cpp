/*
 * Runs each store once on the caller's thread with a short wait for the registry lock, and gives
 * up at once with a log line when the write fails outright. A store that only found the registry
 * busy is parked in a map keyed by its name, and one worker thread, made on first need, keeps
 * retrying it. Everything shared with the worker sits under one mutex: the waiting writes, the
 * name being written, the worker and its owning process id, and the stop flag. The single writer
 * is a function-local static, so it is built on first use and torn down at exit.
 */
#include "engine/store_writer.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "engine/library_log.h"
#include "win/registry.h"

namespace qel::sound {

namespace {

enum class Outcome { Stored, Busy, Failed };

struct Tried {
    Outcome outcome;
    std::string why;  // for a failure: the file and its reason (the disk's, say)
};

// RegistryWaitLimit bounds how long this write waits for another process's lock. A thrown
// exception counts as a failed write. Busy and failed differ only by whether that limit was hit.
Tried tryStore(const std::function<bool()>& write, int waitMs) {
    qel::RegistryWaitLimit limit(waitMs);
    bool ok = false;
    try {
        ok = write();
    } catch (...) {
        ok = false;
    }
    if (ok) return {Outcome::Stored, {}};
    if (limit.hitBusy()) return {Outcome::Busy, {}};
    // Asked at once, while the failed call is this thread's last.
    return {Outcome::Failed, qel::DescribeRegistryFailure(ERROR_CANTWRITE)};
}

void logGivenUp(const std::string& what, const std::string& why) { LogLine(what + " was not stored: " + why); }

class Writer {
public:
    // Joins only a worker that this process made, because a fork child never owns its parent's
    // thread. Any write still waiting afterwards is logged as not stored.
    ~Writer() {
        std::unique_lock lk(mutex_);
        stop_ = true;
        cv_.notify_all();
        if (thread_ && pid_ == getpid()) {
            lk.unlock();
            thread_->join();
            lk.lock();
            delete thread_;
        }
        for (const auto& [what, write] : pending_) LogLine(what + " was not stored: the registry stayed busy");
    }

    void store(const std::string& what, std::function<bool()> write) {
        {
            std::lock_guard lk(mutex_);
            forgetAfterFork();
            // An older store of the same thing still waits or runs: this one goes after it.
            if (pending_.count(what) || running_ == what) {
                pending_[what] = std::move(write);
                cv_.notify_all();
                return;
            }
        }
        const Tried tried = tryStore(write, kStoreTryMs);
        switch (tried.outcome) {
        case Outcome::Stored:
            return;
        case Outcome::Failed:
            logGivenUp(what, tried.why);
            return;
        case Outcome::Busy:
            break;
        }
        LogLine(what + " waits: another program is writing the registry; it is stored when that ends");
        std::lock_guard lk(mutex_);
        // A newer store that arrived during this try is kept, so this older write does not replace
        // it.
        if (!pending_.count(what)) pending_[what] = std::move(write);
        if (!thread_) {
            pid_ = getpid();
            thread_ = new std::thread([this] { run(); });
        }
        cv_.notify_all();
    }

    bool idle(int timeoutMs) {
        std::unique_lock lk(mutex_);
        return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs),
                            [&] { return pending_.empty() && running_.empty(); });
    }

private:
    // A child of fork has none of the parent's threads: its worker is made anew when needed.
    void forgetAfterFork() {
        if (thread_ && pid_ != getpid()) {
            // The pointer is dropped rather than deleted, since destroying a still-joinable
            // std::thread object calls std::terminate.
            thread_ = nullptr;  // the parent's; never joined here
            pending_.clear();
            running_.clear();
        }
    }

    void run() {
        std::unique_lock lk(mutex_);
        while (!stop_) {
            if (pending_.empty()) {
                cv_.wait(lk, [&] { return stop_ || !pending_.empty(); });
                continue;
            }
            // The map hands out writes in name order, not in the order they arrived.
            auto job = pending_.begin();
            const std::string what = job->first;
            running_ = what;
            std::function<bool()> write = std::move(job->second);
            pending_.erase(job);
            lk.unlock();
            const Tried tried = tryStore(write, kStoreRetryMs);
            const Outcome outcome = tried.outcome;
            lk.lock();
            if (outcome == Outcome::Failed) {
                lk.unlock();
                logGivenUp(what, tried.why);
                lk.lock();
            } else if (outcome == Outcome::Busy && !pending_.count(what)) {
                pending_[what] = std::move(write);
            } else if (outcome == Outcome::Stored) {
                lk.unlock();
                LogLine(what + " stored");
                lk.lock();
            }
            const bool retry = outcome == Outcome::Busy;
            running_.clear();
            cv_.notify_all();
            // The lock is still held by the other program: give it a moment before the next try.
            if (retry) cv_.wait_for(lk, std::chrono::milliseconds(kStoreRetryMs), [&] { return stop_; });
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    // Keyed by name, so at most one write per thing ever waits.
    std::map<std::string, std::function<bool()>> pending_;
    std::string running_;
    std::thread* thread_ = nullptr;
    // The process that made thread_, compared with getpid() to tell a fork child.
    pid_t pid_ = 0;
    bool stop_ = false;
};

Writer& writer() {
    static Writer w;
    return w;
}

}  // namespace

void StoreSoon(const std::string& what, std::function<bool()> write) { writer().store(what, std::move(write)); }

bool StoreIdle(int timeoutMs) { return writer().idle(timeoutMs); }

}  // namespace qel::sound
