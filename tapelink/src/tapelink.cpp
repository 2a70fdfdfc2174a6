// The voice-recorder library: listing, parameters, the ring of buffers and one capture thread
// per recording recorder, over the general-purpose USB driver's device files (win/ezusb.h).
#include "tapelink/tapelink.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tapelink_internal.h"
#include "win/clock.h"
#include "win/devio.h"
#include "win/ezusb.h"
#include "win/sync.h"
#include "win/thread.h"

namespace qel::tapelink {

namespace {

// ---- the recorder and its requests ----

constexpr std::uint16_t kVendorId = 0x10C4;
constexpr std::uint16_t kProductId = 0x4500;
constexpr std::uint8_t kReqParams = 0xC0;
constexpr std::uint8_t kReqReadId = 0xC1;
constexpr std::uint8_t kReqWriteId = 0xC2;
constexpr std::uint8_t kReqLed = 0xC3;
constexpr std::uint32_t kBulkPipe = 2;
constexpr std::uint32_t kSampleClock = 24'000'000;
constexpr std::uint32_t kDefaultChannels = 12;  // a recorder's firmware starts at 12 inputs of 8000 Hz
constexpr std::size_t kIdRoom = TAPELINK_ID_ROOM;
constexpr std::size_t kIdMax = kIdRoom - 1;
constexpr int kDevices = TAPELINK_MAX_RECORDERS;
constexpr int kSlots = 10;
constexpr const char* kDemoId = "01234567890";
constexpr std::uint32_t kStartTimeoutMs = 5000;
constexpr DWORD kReopenPauseMs = 100;  // between attempts to reach an unplugged recorder
constexpr DWORD kRetryPauseMs = 10;    // after a second failed read in a row
// What the capture thread keeps of a recorder while the caller's ring is full: about 1.4 s of
// 12 inputs at 8000 Hz (as much as a recorder's own buffer holds).
constexpr std::size_t kHeldWords = TAPELINK_HELD_WORDS;

constexpr std::uint8_t kRecording = TAPELINK_RECORDING;
constexpr std::uint8_t kStopped = TAPELINK_STOPPED;

// A caller's identifier as text; empty (no recorder can match) when null or longer than 20.
std::string IdText(const char* id) {
    if (!id) return {};
    const std::size_t n = strnlen(id, kIdRoom);
    return n <= kIdMax ? std::string(id, n) : std::string();
}

// Tells whether more than ms milliseconds have passed since a time taken earlier.
bool TimeoutElapsed(std::int64_t sinceNs, std::uint32_t ms) {
    return qel::clock().monotonicNs() - sinceNs > static_cast<std::int64_t>(ms) * 1'000'000;
}

// "\\.\ezusb-N", opened for writing with write sharing; INVALID_HANDLE_VALUE when absent.
HANDLE OpenEzusbDevice(int n) {
    const std::string path = "\\\\.\\ezusb-" + std::to_string(n);
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

bool IsRecorder(HANDLE h) {
    USB_DEVICE_DESCRIPTOR d{};
    DWORD got = 0;
    if (!DeviceIoControl(h, IOCTL_Ezusb_GET_DEVICE_DESCRIPTOR, &d, sizeof d, &d, sizeof d, &got, nullptr))
        return false;
    return got >= offsetof(USB_DEVICE_DESCRIPTOR, idProduct) + 2 && d.idVendor == kVendorId &&
           d.idProduct == kProductId;
}

BOOL VendorIn(HANDLE h, std::uint8_t request, std::uint16_t value, std::uint16_t index, std::uint16_t length,
              void* answer, DWORD room) {
    VENDOR_REQUEST_IN r{};
    r.bRequest = request;
    r.wValue = value;
    r.wIndex = index;
    r.wLength = length;
    r.direction = VENDOR_DIRECTION_IN;
    DWORD got = 0;
    return DeviceIoControl(h, IOCTL_Ezusb_VENDOR_REQUEST, &r, sizeof r, answer, room, &got, nullptr);
}

// Request 0xC0: channels - 1 and the sample clock's divisor.
BOOL SendParams(HANDLE h, std::uint16_t value, std::uint16_t index) {
    std::uint8_t answer = 0;
    return VendorIn(h, kReqParams, value, index, 1, &answer, 1);
}

// Request 0xC1. An identifier that does not end within its 21 bytes is refused.
bool ReadRecorderSerNum(HANDLE h, std::string& id) {
    char buf[kIdRoom] = {};
    if (!VendorIn(h, kReqReadId, 0, 0, kIdRoom, buf, sizeof buf)) return false;
    const std::size_t n = strnlen(buf, kIdRoom);
    if (n > kIdMax) return false;
    id.assign(buf, n);
    return true;
}

// The first recorder present whose identifier is id; INVALID_HANDLE_VALUE when none.
HANDLE OpenRecorder(const std::string& id) {
    for (int n = 0; n < kDevices; ++n) {
        HANDLE h = OpenEzusbDevice(n);
        if (h == INVALID_HANDLE_VALUE) continue;
        std::string got;
        if (IsRecorder(h) && ReadRecorderSerNum(h, got) && got == id) return h;
        CloseHandle(h);
    }
    return INVALID_HANDLE_VALUE;
}

// Opens the recorder, sends one request and closes it; 0 when the recorder is not found.
template <class F>
int WithRecorder(const char* id, F request) {
    if (!id) return 0;
    const std::string text = IdText(id);
    if (text.empty() && *id) return 0;  // longer than an identifier
    HANDLE h = OpenRecorder(text);
    if (h == INVALID_HANDLE_VALUE) return 0;
    const BOOL ok = request(h);
    CloseHandle(h);
    return ok ? 1 : 0;
}

// ---- the module's state ----

// One recording: the slot that its capture thread serves.
struct RecorderSlot {
    char SerNum[24] = {};                // the recorder it records
    qel::Thread Thread;                  // the capture thread
    DWORD ThreadId = 0;
    std::atomic<std::uint8_t> State{1};  // 1 stopped, 2 recording
    RecBufSet* Ring = nullptr;
    HANDLE StopEvent = nullptr;
    std::atomic<bool> Ended{false};      // the capture thread has left its body
    bool InUse = false;                  // under g_mutex: a recording holds the slot
    std::mutex Life;                     // a start and a stop of this slot run one at a time
};

std::mutex g_mutex;  // the listing and the slots' InUse, SerNum and Ring
std::vector<std::string> g_listed;
std::atomic<std::uint8_t> g_listedCount{0};
std::atomic<std::uint8_t> g_demo{0};
std::array<RecorderSlot, kSlots>& Slots() {
    static std::array<RecorderSlot, kSlots> s;
    return s;
}

// The parameters last taken by each recorder (under g_mutex), sent again when it is plugged in
// again: its firmware then starts at its defaults.
struct RecordParams {
    std::uint16_t value;  // channels - 1
    std::uint16_t index;  // 65536 - the sample clock's divisor
};
std::map<std::string, RecordParams> g_params;

std::mutex g_allocMutex;
std::function<void*(std::size_t, std::size_t)> g_alloc;

void* Alloc(std::size_t count, std::size_t size) {
    std::lock_guard<std::mutex> lk(g_allocMutex);
    return g_alloc ? g_alloc(count, size) : std::calloc(count, size);
}

bool IsListed(const std::string& id) {
    for (const auto& s : g_listed)
        if (s == id) return true;
    return false;
}

// The slot recording id (g_mutex held), or null.
RecorderSlot* FindRecording(const std::string& id) {
    for (auto& s : Slots())
        if (s.InUse && id == s.SerNum) return &s;
    return nullptr;
}

// Whether a recording fills the ring (g_mutex held).
bool RingInUse(const RecBufSet* set) {
    for (const auto& s : Slots())
        if (s.InUse && s.Ring == set) return true;
    return false;
}

// ---- the capture thread ----

// The ring's stamps, right behind its buffers' records in the same allocation.
RecBufStamp* Stamps(RecBufSet& ring) { return reinterpret_cast<RecBufStamp*>(ring.Bufs + ring.Count); }

std::uint8_t LoadIndex(std::uint8_t& i) { return std::atomic_ref<std::uint8_t>(i).load(std::memory_order_acquire); }
void StoreIndex(std::uint8_t& i, std::uint8_t v) { std::atomic_ref<std::uint8_t>(i).store(v, std::memory_order_release); }

// Waits ms on the slot's stop event; true when stopping.
bool Pause(RecorderSlot& slot, std::stop_token st, DWORD ms) {
    if (st.stop_requested()) return true;
    WaitForSingleObject(slot.StopEvent, ms);
    return st.stop_requested();
}

enum class ReadResult { Done, Failed, Gone, Stopped };

// One bulk read into buf, cancelled when the slot stops.
ReadResult BulkRead(HANDLE h, HANDLE readEvent, HANDLE stopEvent, RecBuf& buf, DWORD& bytes) {
    OVERLAPPED ov{};
    ov.hEvent = readEvent;
    ResetEvent(readEvent);
    BULK_TRANSFER_CONTROL pipe{kBulkPipe};
    bytes = 0;
    BOOL ok = DeviceIoControl(h, IOCTL_EZUSB_BULK_READ, &pipe, sizeof pipe, buf.Data,
                              static_cast<DWORD>(buf.Capacity) * 2, &bytes, &ov);
    if (!ok && GetLastError() == static_cast<DWORD>(ERROR_IO_PENDING)) {
        const HANDLE both[2] = {readEvent, stopEvent};
        for (;;) {
            if (WaitForMultipleObjects(2, both, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
                // When CancelIo returns the driver writes into the buffer no more.
                CancelIo(h);
                return ReadResult::Stopped;
            }
            ok = GetOverlappedResult(h, &ov, &bytes, FALSE);
            if (ok || GetLastError() != static_cast<DWORD>(ERROR_IO_INCOMPLETE)) break;
            // The event was set late by the transfer before this one. Clear it and look again:
            // a completion after the reset sets it anew, so none is missed. Leaving the read
            // pending here would let it write into a buffer and an OVERLAPPED that are gone.
            ResetEvent(readEvent);
            ok = GetOverlappedResult(h, &ov, &bytes, FALSE);
            if (ok || GetLastError() != static_cast<DWORD>(ERROR_IO_INCOMPLETE)) break;
        }
    }
    if (ok) return ReadResult::Done;
    const DWORD e = GetLastError();
    if (e == static_cast<DWORD>(ERROR_OPERATION_ABORTED)) return ReadResult::Stopped;
    if (e == static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED) || e == static_cast<DWORD>(ERROR_INVALID_HANDLE))
        return ReadResult::Gone;
    return ReadResult::Failed;
}

// The recorder's inputs at the parameters it last took: the words of one frame.
std::uint32_t FrameWords(const std::string& id) {
    std::lock_guard<std::mutex> lk(g_mutex);
    if (auto it = g_params.find(id); it != g_params.end()) return it->second.value + 1u;
    return kDefaultChannels;
}

// Reaches a recorder that was unplugged again by its identifier and gives it back the
// parameters it last took; INVALID_HANDLE_VALUE while it is absent or refuses them.
HANDLE Reconnect(const std::string& id) {
    HANDLE h = OpenRecorder(id);
    if (h == INVALID_HANDLE_VALUE) return h;
    std::optional<RecordParams> p;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        if (auto it = g_params.find(id); it != g_params.end()) p = it->second;
    }
    if (p && !SendParams(h, p->value, p->index)) {
        CloseHandle(h);
        return INVALID_HANDLE_VALUE;
    }
    return h;
}

void RecordThread(RecorderSlot& slot, std::string id, std::stop_token st) {
    HANDLE h = OpenRecorder(id);
    if (h == INVALID_HANDLE_VALUE) {
        slot.Ended.store(true);
        return;
    }
    HANDLE readEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    RecBufSet& ring = *slot.Ring;
    RecBufStamp* stamps = Stamps(ring);
    const std::uint16_t capacity = ring.Bufs[0].Capacity;
    // While the ring is full the recorder is read on all the same: a recorder left unread loses
    // what overflows its own buffer, and nobody could tell how much. What it sends is kept, a
    // buffer's worth at a time, up to kHeldWords, and goes to the ring first once it has room;
    // beyond that it is read into the spare buffer (whole frames) and dropped, and counted.
    struct Held {
        std::vector<std::uint16_t> data;
        std::uint16_t filled = 0;
        RecBufStamp stamp{};
    };
    std::deque<Held> held;
    std::vector<Held> unused;  // kept for the next time the ring is full
    const std::size_t maxHeld = (kHeldWords + capacity - 1) / capacity;
    std::vector<std::uint16_t> spare(capacity);
    std::uint64_t words = 0;    // read since the start, those dropped included
    std::uint64_t dropped = 0;  // dropped since the last buffer read that was kept
    slot.State.store(kRecording);
    int failures = 0;
    while (!st.stop_requested()) {
        const std::uint8_t w = LoadIndex(ring.WriteIndex);
        const std::uint8_t next = static_cast<std::uint8_t>((w + 1) % ring.Count);
        const bool full = next == LoadIndex(ring.ReadIndex);
        if (!full && !held.empty()) {
            // What was kept goes first, in order.
            Held& k = held.front();
            std::memcpy(ring.Bufs[w].Data, k.data.data(), std::size_t(k.filled) * 2);
            stamps[w] = k.stamp;
            ring.Bufs[w].Filled = k.filled;
            StoreIndex(ring.WriteIndex, next);
            unused.push_back(std::move(k));
            held.pop_front();
            continue;
        }
        if (h == INVALID_HANDLE_VALUE) {
            h = Reconnect(id);
            if (h == INVALID_HANDLE_VALUE && Pause(slot, st, kReopenPauseMs)) break;
            continue;
        }
        RecBuf spareBuf{spare.data(), capacity, 0};
        Held* keep = nullptr;
        if (full && held.size() < maxHeld) {
            if (unused.empty()) unused.push_back({std::vector<std::uint16_t>(capacity), 0, {}});
            held.push_back(std::move(unused.back()));
            unused.pop_back();
            keep = &held.back();
            spareBuf.Data = keep->data.data();
        } else if (full) {
            const std::uint32_t frame = FrameWords(id);
            if (capacity >= frame) spareBuf.Capacity = static_cast<std::uint16_t>(capacity / frame * frame);
        }
        RecBuf& buf = full ? spareBuf : ring.Bufs[w];
        DWORD bytes = 0;
        const ReadResult r = BulkRead(h, readEvent, slot.StopEvent, buf, bytes);
        if (keep && r != ReadResult::Done) {
            unused.push_back(std::move(held.back()));
            held.pop_back();
        }
        if (r == ReadResult::Stopped) break;
        if (r == ReadResult::Done) {
            failures = 0;
            const auto n = static_cast<std::uint16_t>(std::min<DWORD>(bytes / 2, buf.Capacity));
            const RecBufStamp stamp{words, dropped, qel::clock().monotonicNs()};
            if (keep) {
                keep->filled = n;
                keep->stamp = stamp;
                dropped = 0;
            } else if (full) {
                dropped += n;
            } else {
                stamps[w] = stamp;
                dropped = 0;
                buf.Filled = n;
                StoreIndex(ring.WriteIndex, next);
            }
            words += n;
        } else if (r == ReadResult::Gone) {
            // Unplugged: reach it again by its identifier once it is back.
            CloseHandle(h);
            h = INVALID_HANDLE_VALUE;
        } else if (++failures > 1 && Pause(slot, st, kRetryPauseMs)) {
            break;
        }
    }
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    CloseHandle(readEvent);
    slot.State.store(kStopped);
    slot.Ended.store(true);
}

// Ends the slot's recording (its Life held) and frees the slot.
void StopSlot(RecorderSlot& slot) {
    slot.State.store(kStopped);
    slot.Thread.requestStop();
    if (slot.StopEvent) SetEvent(slot.StopEvent);
    slot.Thread.join();
    if (slot.StopEvent) CloseHandle(slot.StopEvent);
    slot.StopEvent = nullptr;
    slot.ThreadId = 0;
    std::lock_guard<std::mutex> lk(g_mutex);
    slot.InUse = false;
    slot.Ring = nullptr;
    slot.SerNum[0] = 0;
}

}  // namespace

void SetAllocatorForTests(std::function<void*(std::size_t, std::size_t)> alloc) {
    std::lock_guard<std::mutex> lk(g_allocMutex);
    g_alloc = std::move(alloc);
}

void ResetForTests() {
    for (auto& s : Slots()) {
        std::lock_guard<std::mutex> life(s.Life);
        bool inUse;
        {
            std::lock_guard<std::mutex> lk(g_mutex);
            inUse = s.InUse;
        }
        if (inUse) StopSlot(s);
    }
    std::lock_guard<std::mutex> lk(g_mutex);
    g_listed.clear();
    g_params.clear();
    g_listedCount = 0;
    g_demo = 0;
}

}  // namespace qel::tapelink

using namespace qel::tapelink;

extern "C" {

int _LedLight(const char* id, uint8_t on) {
    if (g_demo.load()) return 1;
    return WithRecorder(id, [&](HANDLE h) {
        std::uint8_t answer = 0;
        return VendorIn(h, kReqLed, on ? 1 : 0, 0, 1, &answer, 1);
    });
}

int _PrepareRecBufs(RecBufSet* set, uint32_t words, uint8_t count) {
    if (!set || words == 0 || words > TAPELINK_MAX_BUFFER_WORDS || count == 0) return 0;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        if (RingInUse(set)) return 0;
    }
    // The buffers' records and, right behind them, their stamps (TapelinkStamp).
    static_assert(sizeof(RecBuf) % alignof(RecBufStamp) == 0);
    auto* bufs = static_cast<RecBuf*>(Alloc(count, sizeof(RecBuf) + sizeof(RecBufStamp)));
    if (!bufs) return 0;
    for (int i = 0; i < count; ++i) {
        bufs[i].Data = static_cast<std::uint16_t*>(Alloc(words, 2));
        if (!bufs[i].Data) {
            // Nothing half made is kept: the ring stays as it was.
            for (int j = 0; j < i; ++j) std::free(bufs[j].Data);
            std::free(bufs);
            return 0;
        }
        bufs[i].Capacity = static_cast<std::uint16_t>(words);
        bufs[i].Filled = 0;
    }
    {
        // A ring that a recording fills keeps its buffers: its capture thread writes into them.
        std::lock_guard<std::mutex> lk(g_mutex);
        if (!RingInUse(set)) {
            set->Bufs = bufs;
            set->Count = count;
            StoreIndex(set->WriteIndex, 0);
            StoreIndex(set->ReadIndex, 0);
            return 1;
        }
    }
    for (int i = 0; i < count; ++i) std::free(bufs[i].Data);
    std::free(bufs);
    return 0;
}

int _FreeRecBufs(RecBufSet* set) {
    if (!set) return 0;
    // A recording that still fills this ring ends first.
    for (auto& s : Slots()) {
        std::lock_guard<std::mutex> life(s.Life);
        bool fills;
        {
            std::lock_guard<std::mutex> lk(g_mutex);
            fills = s.InUse && s.Ring == set;
        }
        if (fills) StopSlot(s);
    }
    if (set->Bufs)
        for (int i = 0; i < set->Count; ++i) std::free(set->Bufs[i].Data);
    std::free(set->Bufs);
    set->Bufs = nullptr;
    set->Count = 0;
    StoreIndex(set->WriteIndex, 0);
    StoreIndex(set->ReadIndex, 0);
    return 0;
}

uint8_t _GetRecordersCount(char ids[][TAPELINK_ID_ROOM]) {
    if (g_demo.load()) {
        if (ids) std::strcpy(ids[0], kDemoId);
        return 1;
    }
    std::vector<std::string> found;
    for (int n = 0; n < kDevices; ++n) {
        HANDLE h = OpenEzusbDevice(n);
        if (h == INVALID_HANDLE_VALUE) continue;
        std::string id;
        if (IsRecorder(h) && ids && ReadRecorderSerNum(h, id)) {
            std::memset(ids[found.size()], 0, kIdRoom);
            std::memcpy(ids[found.size()], id.data(), id.size());
            found.push_back(std::move(id));
        }
        CloseHandle(h);
    }
    std::lock_guard<std::mutex> lk(g_mutex);
    g_listed = std::move(found);
    g_listedCount = static_cast<std::uint8_t>(g_listed.size());
    return g_listedCount;
}

int _SetRecordParams(const char* id, uint8_t channels, uint16_t rate) {
    static constexpr std::uint16_t kRates[] = {8000, 11025, 16000, 22050, 32000, 44100};
    if (channels > 12) return 0;
    if (std::find(std::begin(kRates), std::end(kRates), rate) == std::end(kRates)) return 0;
    const std::uint32_t perSecond = static_cast<std::uint32_t>(channels) * rate;
    if (perSecond == 0 || perSecond > 96000) return 0;
    if (g_demo.load()) return 1;
    const RecordParams p{static_cast<std::uint16_t>(channels - 1),
                         static_cast<std::uint16_t>(65536u - kSampleClock / perSecond)};
    const int done = WithRecorder(id, [&](HANDLE h) { return SendParams(h, p.value, p.index); });
    if (done) {
        std::lock_guard<std::mutex> lk(g_mutex);
        g_params[IdText(id)] = p;
    }
    return done;
}

int _StartRecording(const char* id, RecBufSet* set) {
    if (g_demo.load()) return 0;
    const std::string text = IdText(id);
    if (text.empty() || !set || !set->Bufs || set->Count < 2) return 0;
    RecorderSlot* slot = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        if (!IsListed(text) || FindRecording(text)) return 0;
        if (RingInUse(set)) return 0;  // one ring, one writer
        for (auto& s : Slots())
            if (!s.InUse && !slot) slot = &s;
        if (!slot) return 0;
        slot->InUse = true;
        std::memset(slot->SerNum, 0, sizeof slot->SerNum);
        std::memcpy(slot->SerNum, text.data(), text.size());
        slot->Ring = set;
    }
    std::lock_guard<std::mutex> life(slot->Life);
    slot->State.store(kStopped);
    slot->Ended.store(false);
    slot->StopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    RecorderSlot& s = *slot;
    if (!s.StopEvent || !s.Thread.start([&s, text](std::stop_token st) { RecordThread(s, text, st); })) {
        StopSlot(s);
        return 0;
    }
    s.Thread.setPriority(THREAD_PRIORITY_TIME_CRITICAL);
    s.ThreadId = s.Thread.id();
    const std::int64_t since = qel::clock().monotonicNs();
    while (s.State.load() != kRecording && !s.Ended.load() && !TimeoutElapsed(since, kStartTimeoutMs)) Sleep(10);
    if (s.State.load() == kRecording) return 1;
    StopSlot(s);
    return 0;
}

uint8_t _GetRecordStatus(const char* id) {
    if (g_demo.load()) return TAPELINK_RECORDING;
    const std::string text = IdText(id);
    std::lock_guard<std::mutex> lk(g_mutex);
    if (RecorderSlot* s = text.empty() ? nullptr : FindRecording(text)) return s->State.load();
    return !text.empty() && IsListed(text) ? TAPELINK_STOPPED : TAPELINK_NOT_LISTED;
}

int _StopRecording(const char* id) {
    if (g_demo.load()) return 1;
    const std::string text = IdText(id);
    if (text.empty()) return 1;
    RecorderSlot* slot;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        slot = FindRecording(text);
    }
    if (!slot) return 1;
    std::lock_guard<std::mutex> life(slot->Life);
    bool still;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        still = slot->InUse && text == slot->SerNum;
    }
    if (still) StopSlot(*slot);
    return 1;
}

int _ChangeSerNum(const char* id, const char newId[TAPELINK_ID_ROOM]) {
    if (g_demo.load()) return 1;
    if (!newId) return 0;
    const std::size_t n = strnlen(newId, kIdRoom);
    if (n == 0 || n > kIdMax) return 0;
    char data[kIdRoom] = {};
    std::memcpy(data, newId, n);
    return WithRecorder(id, [&](HANDLE h) {
        VENDOR_OR_CLASS_REQUEST_CONTROL r{};
        r.direction = 0;
        r.requestType = 2;
        r.recepient = 0;
        r.request = kReqWriteId;
        DWORD got = 0;
        return DeviceIoControl(h, IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST, &r, sizeof r, data, sizeof data, &got, nullptr);
    });
}

void _SetDemoMode(uint8_t on) { g_demo.store(on); }

}  // extern "C"
