// Test helpers: a fresh host folder for the logs, and probe classes that stand in for the
// adapters (a card with a worker thread and eight lines that raises events to its channels, and
// a plain block without a thread).
#pragma once
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' count of the heap bytes handed out and not yet freed.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "uBlock.h"
#include "uRoot.h"

namespace qel::linehw::test {

class TempHostFolder {
public:
    TempHostFolder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "linehw-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
        SetHostFolder(path_.string());
    }
    ~TempHostFolder() {
        SetHostFolder("");
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path logs() const { return path_ / "LOGS"; }

private:
    std::filesystem::path path_;
};

// A buffer of n bytes whose last byte lies right before a page that may not be touched: a write
// past its end faults at once instead of landing in the next heap object.
class GuardedBuffer {
public:
    explicit GuardedBuffer(std::size_t n) : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
        if (n > page_) std::abort();
        void* m = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (m == MAP_FAILED) std::abort();
        base_ = static_cast<std::uint8_t*>(m);
        if (mprotect(base_ + page_, page_, PROT_NONE) != 0) std::abort();
        data_ = base_ + page_ - n;
        size_ = n;
        Fill('#');
    }
    ~GuardedBuffer() { munmap(base_, 2 * page_); }
    GuardedBuffer(const GuardedBuffer&) = delete;
    GuardedBuffer& operator=(const GuardedBuffer&) = delete;
    std::uint8_t* data() { return data_; }
    std::size_t size() const { return size_; }
    void Fill(char c) { std::memset(data_, c, size_); }
    std::string Text() const { return std::string(reinterpret_cast<const char*>(data_), size_); }

private:
    std::size_t page_;
    std::uint8_t* base_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Bytes of heap the process holds now (the sanitizer's allocator when there is one).
inline std::int64_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const struct mallinfo2 m = mallinfo2();
    return static_cast<std::int64_t>(m.uordblks + m.hblkhd);
#endif
}

inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// Holds a thread once, when armed, at the point where it passes: a test then acts while it
// stands still, and releases it.
struct StepHold {
    std::mutex m;
    std::condition_variable cv;
    bool armed = false, inside = false, go = false;
    void pass() {
        std::unique_lock<std::mutex> lk(m);
        if (!armed) return;
        armed = false;
        inside = true;
        cv.notify_all();
        cv.wait_for(lk, std::chrono::seconds(20), [&] { return go; });
    }
    void arm() {
        std::lock_guard<std::mutex> lk(m);
        armed = true, inside = false, go = false;
    }
    bool held() {
        std::lock_guard<std::mutex> lk(m);
        return inside;
    }
    void release() {
        std::lock_guard<std::mutex> lk(m);
        armed = false, go = true;
        cv.notify_all();
    }
};

// A card with a worker thread and 8 line slots. Every tick raises, to each line that has a
// channel, a voice block from its pool (when voice is on) and a ring (when rings are on).
class TProbeCard : public TBlock {
public:
    static constexpr const char* kClassName = "TProbeCard";
    static constexpr bool kCard = true;
    static inline std::atomic<bool> voice{false};
    static inline std::atomic<bool> rings{false};
    static inline std::atomic<int> alive{0};

    TProbeCard() : TBlock(kClassName) { ++alive; }
    ~TProbeCard() override { --alive; }
    bool NeedsLock() override { return true; }
    bool NeedsThread() override { return true; }
    bool CanGrowChildren() override { return false; }
    void Init(const std::string& propText, const TBlockLinks& links) override {
        TBlock::Init(propText, links);
        SetChildSlots(8);
    }
    std::string GetDebugText() override { return " "; }
    void WorkerStarted() override { starts.fetch_add(1); }
    void Tick() override {
        ticks.fetch_add(1);
        TBlock::Tick();
        for (std::int32_t line = 0; line < 8; ++line) {
            if (!Child(line)) continue;
            if (voice) {
                std::uint8_t* b = pool[line];
                std::memset(b, 0, sizeof pool[line]);
                b[0] = 1;  // taken from the pool
                b[13] = 1;  // DataFormat 1
                std::int32_t size = kVoiceBlockSize;
                ChildAct(line, evVoiceBlock, b, &size);
                if (b[0] == 0) released.fetch_add(1);
            }
            if (rings) {
                std::int32_t size = 0;
                ChildAct(line, evRing, nullptr, &size);
            }
        }
    }
    std::int32_t DoAction(std::int32_t code, void* data, std::int32_t* size) override {
        const std::int32_t generic = TBlock::DoAction(code, data, size);
        if (code == actChanFormat && data && size && *size >= 6) {
            std::uint32_t line;
            std::uint16_t format;
            std::memcpy(&line, data, 4);
            std::memcpy(&format, static_cast<std::uint8_t*>(data) + 4, 2);
            Guard g(this);
            formats.push_back({line, format});
            return 1;
        }
        return generic;
    }

    std::atomic<long> ticks{0};
    std::atomic<long> starts{0};
    std::atomic<long> released{0};
    std::vector<std::pair<std::uint32_t, std::uint16_t>> formats;
    std::uint8_t pool[8][kVoiceBlockSize]{};
};

// A block without a thread or lock of its own. Its action 900 writes one byte and then
// claims far more than it was given.
class TProbePlain : public TBlock {
public:
    static constexpr const char* kClassName = "TProbePlain";
    static constexpr std::int32_t kOverclaim = 900;
    TProbePlain() : TBlock(kClassName) {}
    std::string GetDebugText() override { return " plain"; }
    std::int32_t DoAction(std::int32_t code, void* data, std::int32_t* size) override {
        if (code != kOverclaim) return TBlock::DoAction(code, data, size);
        if (data && size && *size >= 1) static_cast<char*>(data)[0] = 'P';
        if (size) *size = 1'000'000;
        return 1;
    }
    void Tick() override {
        ticks.fetch_add(1);
        TBlock::Tick();
    }
    std::atomic<long> ticks{0};
};

// A block without a thread whose tick has no work of its own: it counts the ticks it gets.
class TProbeQuiet : public TBlock {
public:
    static constexpr const char* kClassName = "TProbeQuiet";
    TProbeQuiet() : TBlock(kClassName) {}
    std::string GetDebugText() override { return " quiet"; }
    bool HasTickWork() override { return false; }
    void Tick() override {
        ticks.fetch_add(1);
        TBlock::Tick();
    }
    std::atomic<long> ticks{0};
};

// A card whose tick fails.
class TThrowingCard : public TBlock {
public:
    static constexpr const char* kClassName = "TThrowingCard";
    TThrowingCard() : TBlock(kClassName) {}
    bool NeedsLock() override { return true; }
    bool NeedsThread() override { return true; }
    void Tick() override {
        ticks.fetch_add(1);
        throw TStrException("tick failed");
    }
    std::atomic<long> ticks{0};
};

// Registers the probe classes for every root made while it lives.
class ProbeClasses {
public:
    ProbeClasses() {
        AddLibraryClass(catRecCard, BlockClassOf<TProbeCard>());
        AddLibraryClass(catRecCard, BlockClassOf<TProbePlain>());
        AddLibraryClass(catRecCard, BlockClassOf<TThrowingCard>());
    }
    ~ProbeClasses() {
        RemoveLibraryClass(TProbeCard::kClassName);
        RemoveLibraryClass(TProbePlain::kClassName);
        RemoveLibraryClass(TThrowingCard::kClassName);
    }
};

// The structure text a host writes for card h (category 19, index h) with channels on the lines
// given: one object per CR LF line, numbers in hexadecimal, a line object at index h * 8 + k.
inline std::string StructureFor(int card, const std::vector<int>& lines, const char* cls = "TProbeCard") {
    char buf[512];
    std::snprintf(buf, sizeof buf, "CAT=13; INCAT=%x; ClassName=%s; ParentCat=0; ParentInCat=0; InParent=0; prmDebugMask=0;\r\n",
                  card, cls);
    std::string s = buf;
    for (int k : lines) {
        std::snprintf(buf, sizeof buf, "CAT=04; INCAT=%x; ClassName=TVhwRecChannel; ParentCat=13; ParentInCat=%x; InParent=%x;\r\n",
                      card * 8 + k, card, k);
        s += buf;
    }
    return s;
}

// The record of action 6 for a child of a class in a slot (-1: the first free one) at an address.
inline TChildCreateRec CreateRecord(std::int32_t index, const char* cls, std::uint16_t cat, std::uint16_t inCat) {
    TChildCreateRec r{};
    r.Index = index;
    r.ClassName[0] = static_cast<std::uint8_t>(std::strlen(cls));
    std::memcpy(r.ClassName + 1, cls, std::strlen(cls));
    r.Cat = cat;
    r.InCat = inCat;
    return r;
}

inline std::int32_t SendStructure(const std::string& text) {
    std::string copy = text;
    std::int32_t size = static_cast<std::int32_t>(copy.size());
    return CommandToHw(catRoot, 0, actSetStructure, copy.data(), &size);
}

template <class T>
T* Find(std::uint16_t cat, std::uint16_t inCat) {
    auto c = CurrentClassifier();
    return c ? dynamic_cast<T*>(c->Find(cat, inCat)) : nullptr;
}

// What the host's event procedure saw; a test may hook the procedure.
struct SeenEvent {
    std::uint32_t cat, inCat;
    std::int32_t code;
    std::int32_t size;
};
struct EventSink {
    std::mutex m;
    std::vector<SeenEvent> seen;
    std::atomic<long> count{0};
    std::function<std::int32_t(std::uint32_t, std::uint32_t, std::int32_t, void*, std::int32_t*)> hook;
    std::atomic<bool> keep{true};
    void Reset() {
        std::lock_guard<std::mutex> lk(m);
        seen.clear();
        count = 0;
        hook = nullptr;
        keep = true;
    }
    std::vector<SeenEvent> Seen() {
        std::lock_guard<std::mutex> lk(m);
        return seen;
    }
};
inline EventSink& Sink() {
    static EventSink s;
    return s;
}
inline std::int32_t HostEventProc(std::uint32_t cat, std::uint32_t inCat, std::int32_t code, void* data,
                                  std::int32_t* size) {
    EventSink& s = Sink();
    s.count.fetch_add(1);
    if (s.keep) {
        std::lock_guard<std::mutex> lk(s.m);
        if (s.seen.size() < 10000) s.seen.push_back({cat, inCat, code, size ? *size : -1});
    }
    return s.hook ? s.hook(cat, inCat, code, data, size) : 7;
}

// A host: the library initialised with the recording event procedure, probe classes
// registered, logs in a fresh folder; everything is done again at the end.
class HostFixture : public ::testing::Test {
protected:
    void SetUp() override {
        Sink().Reset();
        THwInitRec rec{&HostEventProc};
        ASSERT_EQ(InitVostrelHw(&rec), 0);
    }
    void TearDown() override {
        DoneVostrelHw();
        Sink().Reset();
        EXPECT_EQ(TProbeCard::alive.load(), 0);
        TProbeCard::voice = false;
        TProbeCard::rings = false;
    }
    // Waits (in real time, bounded) until pred holds.
    template <class Pred>
    static bool WaitFor(Pred pred, int seconds = 20) {
        for (int i = 0; i < seconds * 1000; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return pred();
    }
    TempHostFolder host_;
    ProbeClasses probes_;
};

}  // namespace qel::linehw::test
