// For tests that move a manual clock while the library's threads follow it: before the clock moves
// on, every other thread of the process that could run (it had work) has run and gone to sleep
// again. A thread that is only late, starved of the processor on a loaded machine, then never
// finds the clock gone past what it had to do in time; a thread that waits (on the clock, a lock
// or an event) holds nothing up. Linux: the threads' states in /proc/self/task.
#pragma once
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qel::test {

class ThreadSettler {
public:
    // Waits until each other thread that is runnable now has run and slept at least once (or is
    // gone). A thread still runnable after `bound` is taken for one that never sleeps (it spins)
    // and is not waited for again.
    void Settle(std::chrono::milliseconds bound = std::chrono::milliseconds(1000)) {
        struct Runnable {
            std::filesystem::path dir;
            long long slept;
        };
        std::vector<Runnable> waiting;
        const std::string self = std::to_string(static_cast<long>(::syscall(SYS_gettid)));
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
            const std::string tid = e.path().filename().string();
            if (tid == self || spinning_.count(tid)) continue;
            if (State(e.path()) == 'R') waiting.push_back({e.path(), Slept(e.path())});
        }
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!waiting.empty()) {
            std::erase_if(waiting, [](const Runnable& r) { return State(r.dir) != 'R' || Slept(r.dir) != r.slept; });
            if (waiting.empty()) return;
            if (std::chrono::steady_clock::now() > end) {
                for (const auto& r : waiting) spinning_.insert(r.dir.filename().string());
                return;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }

private:
    // The thread's state letter ('R' runnable, 'S' asleep, ...); 0 when it is gone.
    static char State(const std::filesystem::path& dir) {
        std::ifstream f(dir / "stat");
        std::string text;
        std::getline(f, text);
        const std::size_t close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '\0';
    }
    // How often the thread went to sleep of its own accord; -1 when it is gone.
    static long long Slept(const std::filesystem::path& dir) {
        std::ifstream f(dir / "status");
        for (std::string line; std::getline(f, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stoll(line.substr(line.find(':') + 1));
        }
        return -1;
    }

    std::set<std::string> spinning_;
};

}  // namespace qel::test
