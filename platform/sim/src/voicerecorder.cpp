/*
 * Simulates a USB voice recorder behind the EZ-USB driver's device names. It models a sample
 * clock, a device buffer that overflows, and fault injection for tests. Each SimVoiceRecorder owns
 * a shared Impl whose mutex m guards all device state; host handles, the pump thread and the
 * test-facing methods all lock it. A host opens a path through the registered namespace, which
 * finds a plugged Impl in the process-wide registry and returns a Handle bound to the current plug
 * session. Control calls go to Impl::control: vendor requests change the firmware state, and bulk
 * reads queue for the pump, which completes them in order as the clock makes their words.
 */
#include "sim/voicerecorder.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "described.h"
#include "win/clock.h"
#include "win/devio.h"
#include "win/ezusb.h"
#include "win/machine_root.h"

namespace qel::sim {

namespace {

// Vendor requests of the recorder's firmware.
constexpr std::uint8_t kReqParams = 0xC0;    // IN: value channels − 1, index 65536 − divisor
constexpr std::uint8_t kReqReadId = 0xC1;    // IN: the 21-byte identifier
constexpr std::uint8_t kReqWriteId = 0xC2;   // OUT: a new 21-byte identifier
constexpr std::uint8_t kReqLed = 0xC3;       // IN: value 0 or 1
constexpr std::size_t kIdBytes = 21;
// A bulk read must name this pipe; any other fails with ERROR_INVALID_PARAMETER before an injected
// failure or the script is used.
constexpr std::uint32_t kBulkPipe = 2;
constexpr std::uint32_t kDefaultDivisor = 250;  // 96000 words/s: 12 channels at 8000 Hz
// The firmware refuses a sample clock faster than this many words per second.
constexpr std::uint32_t kMaxWordRate = 96000;

// All stream timing goes through qel::clock(), the same clock the pump waits on in run().
std::int64_t NowNs() { return qel::clock().monotonicNs(); }

}  // namespace

// Shared by the SimVoiceRecorder and every Handle it opened, so a handle keeps it alive after the
// recorder is gone; open() relies on shared_from_this, so Impl must be owned by a shared_ptr.
struct SimVoiceRecorder::Impl : std::enable_shared_from_this<SimVoiceRecorder::Impl> {
    // A bulk read queued for the pump, with the plug session it arrived in.
    struct Waiting {
        std::shared_ptr<qel::devio::IoRequest> io;
        std::uint64_t session;
        std::uint64_t words;  // words it waits for (fewer than its room after shortRead)
    };

    // One open handle; it belongs to the plug-in session it was opened in.
    class Handle final : public qel::devio::DeviceFile {
    public:
        Handle(std::shared_ptr<Impl> owner, std::uint64_t session) : owner_(std::move(owner)), session_(session) {}
        // Plain reads and writes are refused; all driver traffic comes through control(), which
        // passes the handle's session so a stale handle is rejected there.
        void read(const std::shared_ptr<qel::devio::IoRequest>& io) override { io->fail(ERROR_INVALID_FUNCTION); }
        void write(const std::shared_ptr<qel::devio::IoRequest>& io) override { io->fail(ERROR_INVALID_FUNCTION); }
        void control(const std::shared_ptr<qel::devio::IoRequest>& io) override { owner_->control(session_, io); }

    private:
        std::shared_ptr<Impl> owner_;
        std::uint64_t session_;
    };

    // Clamps the config into range: the device number into 0..kDevices-1, the identifier to the 21
    // bytes the firmware reply holds, and the sources to one per input, padding with default
    // sources or dropping extras.
    explicit Impl(Config c) : config(std::move(c)) {
        config.device = std::clamp(config.device, 0, kDevices - 1);
        if (config.id.size() > kIdBytes) config.id.resize(kIdBytes);
        config.sources.resize(kInputs);
    }

    // Guards every field below; the pump waits on cv with it, and every change the pump must see
    // (a new read, quit, unplug) notifies cv after m is released.
    mutable std::mutex m;
    std::condition_variable cv;
    Config config;
    bool isPlugged = false;
    bool quit = false;
    // plug() increments it; control() rejects a handle whose session differs.
    std::uint64_t session = 0;
    // Firmware state.
    int chans = SimVoiceRecorder::kInputs;
    std::uint32_t div = kDefaultDivisor;
    bool ledOn = false;
    // Origin of the sample clock: words due at a time are counted from here, and delivered of them
    // are already consumed.
    std::int64_t streamStartNs = 0;
    std::uint64_t delivered = 0;  // words since the stream started (lost words included)
    std::uint64_t overflowed = 0;  // of them, words the device's buffer lost
    std::uint64_t handed = 0;     // words handed to the host
    // Bulk reads completed, whether from the stream or from bulkScript.
    std::uint64_t reads = 0;
    // Faults.
    std::vector<std::pair<int, int>> failing;  // request (-1 any), times left
    // Bulk reads still to fail with ERROR_GEN_FAILURE, as set by failReads().
    int readFailures = 0;
    // One-shot cap on the next stream read's words; 0 means none.
    std::uint32_t shortWords = 0;
    std::map<int, std::vector<std::uint8_t>> replies;  // kDescriptorReply or a vendor request
    // Byte blocks that answer bulk reads verbatim, ahead of the stream and without consuming its
    // words.
    std::deque<std::vector<std::uint8_t>> bulkScript;
    std::deque<Waiting> waiting;
    std::deque<Request> record;  // the most recent config.requestHistory
    std::thread pump;

    void start() {
        // The thread keeps a raw pointer, so stop() must join it before Impl is destroyed;
        // destroying a joinable std::thread would also terminate the process.
        pump = std::thread([self = this] { self->run(); });
    }
    // Queued reads fail before the join so no host waits on a read the pump will never serve; quit
    // ends run()'s loop once it wakes.
    void stop() {
        {
            std::lock_guard<std::mutex> lk(m);
            quit = true;
            endWaiting(ERROR_DEVICE_NOT_CONNECTED);
        }
        cv.notify_all();
        if (pump.joinable()) pump.join();
    }

    std::string path() const { return std::string(kEzusbPathPrefix) + std::to_string(config.device); }

    // Resets the clock origin and the consumed count, but not overflowed or handed, which count
    // over the recorder's life.
    void restartStream() {
        streamStartNs = NowNs();
        delivered = 0;
    }

    // Words the sample clock has made since the stream started.
    std::uint64_t dueWords(std::int64_t now) const {
        const std::int64_t ns = std::max<std::int64_t>(0, now - streamStartNs);
        // Ticks per microsecond times nanoseconds gives ticks times 1000, and each word takes div
        // ticks. With 24 ticks per microsecond and div 250, 1 ms gives 1,000,000 × 24 / 250,000 =
        // 96 words.
        return static_cast<std::uint64_t>(ns) * (kSampleClock / 1'000'000) / (1000ull * div);
    }
    // The first time at which the sample clock has made `words` words.
    std::int64_t timeOfWord(std::uint64_t words) const {
        const std::uint64_t num = words * 1000ull * div;
        const std::uint64_t per = kSampleClock / 1'000'000;
        // Rounds up, so the result is the smallest time at which dueWords() reaches words;
        // rounding down would wake the pump before the words are due.
        return streamStartNs + static_cast<std::int64_t>((num + per - 1) / per);
    }
    // Words waiting in the device's buffer; what overflowed it is lost.
    std::uint64_t available(std::int64_t now) {
        const std::uint64_t due = dueWords(now);
        // Example: with chans 4, delivered 0 and due kFifoWords + 5, lost is 5, rounded up to 8,
        // so delivered becomes 8 and kFifoWords − 3 words remain.
        if (due > delivered + kFifoWords) {
            // Whole frames are lost, so the interleaving keeps its order.
            std::uint64_t lost = due - kFifoWords - delivered;
            // Rounding lost up to a multiple of chans leaves delivered % chans unchanged, so the
            // next word still belongs to the channel the host expects.
            lost += (chans - lost % chans) % chans;
            delivered += lost;
            overflowed += lost;
        }
        return due > delivered ? due - delivered : 0;
    }

    // Makes the next `words` words of the stream into out as little-endian 16-bit values and
    // consumes them; the caller must have checked available() first.
    void fill(std::vector<std::uint8_t>& out, std::uint64_t words) {
        // The per-channel sample rate passed to the sources; the max keeps it at 1 when the
        // integer division truncates to 0.
        const std::uint32_t rate = std::max<std::uint32_t>(1, kSampleClock / div / static_cast<std::uint32_t>(chans));
        out.resize(words * 2);
        // Word k is channel k % chans of frame k / chans: each channel's run in one go.
        std::vector<std::int16_t> pcm(static_cast<std::size_t>(words));
        const auto n = static_cast<std::uint64_t>(chans);
        for (std::uint64_t c = 0; c < n; ++c) {
            // Example: n 3 and delivered 7 give first 2 for channel 0, 0 for channel 1 and 1 for
            // channel 2, since word 7 is channel 1.
            const std::uint64_t first = (c + n - delivered % n) % n;  // offset of its first word
            if (first >= words) continue;
            // Each source writes its channel's words into pcm with a stride of n, starting at the
            // frame of that first word; the count rounds up, so words 5, n 3, first 2 gives 1.
            config.sources[static_cast<std::size_t>(c)].fill((delivered + first) / n, rate, pcm.data() + first,
                                                             static_cast<std::size_t>((words - first + n - 1) / n),
                                                             static_cast<std::size_t>(n));
        }
        for (std::uint64_t i = 0; i < words; ++i) {
            const std::uint64_t k = delivered + i;
            const int ch = static_cast<int>(k % static_cast<std::uint64_t>(chans));
            const std::int16_t s = pcm[i];
            // The sample's top 12 bits stay and its low four are replaced by the channel number,
            // so the host can tell which input each word came from.
            const std::uint16_t w = static_cast<std::uint16_t>((static_cast<std::uint16_t>(s) & 0xFFF0u) | ch);
            out[2 * i] = static_cast<std::uint8_t>(w);
            out[2 * i + 1] = static_cast<std::uint8_t>(w >> 8);
        }
        // delivered also counts lost words and restarts with the stream; handed counts only these,
        // and wordsDelivered() reports it.
        delivered += words;
        handed += words;
    }

    // The pump: completes the waiting bulk reads, in order, as their words come due.
    void run() {
        // run() holds m except while waiting, so completions never interleave with control() or
        // the test-facing methods.
        std::unique_lock<std::mutex> lk(m);
        std::vector<std::uint8_t> out;
        while (!quit) {
            while (!waiting.empty() && !waiting.front().io->pending()) waiting.pop_front();
            if (waiting.empty()) {
                cv.wait(lk, [&] { return quit || !waiting.empty(); });
                continue;
            }
            Waiting& w = waiting.front();
            const std::int64_t now = NowNs();
            // Only the front read is served, so reads complete in arrival order and a later,
            // smaller read never overtakes it.
            if (available(now) >= w.words) {
                fill(out, w.words);
                ++reads;
                // The io is moved out before pop_front because w refers into the deque;
                // completeRead then runs with m still held.
                auto io = std::move(w.io);
                waiting.pop_front();
                io->completeRead(out);
                continue;
            }
            // The time at which the front read's last word comes due; if that time has already
            // passed, the loop comes straight back and serves the read.
            const std::int64_t deadline = timeOfWord(delivered + w.words);
            const std::size_t n = waiting.size();
            const auto front = waiting.front().io;
            // Wakes at the deadline, for a new read, or when stopping. A cancel ends the read in the
            // file layer at once; the pump only drops it from its list when it next looks.
            qel::clock().waitUntil(lk, cv, deadline, [&] {
                // Any change in the queue's size or front may mean a different front read, so the
                // pump wakes to recompute its deadline.
                return quit || waiting.size() != n || waiting.empty() || waiting.front().io != front ||
                       !front->pending();
            });
        }
    }

    // Runs under m; fails every queued read, cancelled ones included, and empties the queue.
    void endWaiting(DWORD error) {
        for (auto& w : waiting) w.io->fail(error);
        waiting.clear();
    }

    // The first rule that matches the request, or is -1, and has times left decides; a negative
    // count never runs down, so it fails forever, and a spent rule at 0 is passed over. Example:
    // failRequest(kReqReadId, 2) fails two identifier reads; the third succeeds.
    bool takeFailure(int request) {
        for (auto& [req, times] : failing) {
            if ((req == request || req == -1) && times != 0) {
                if (times > 0) --times;
                return true;
            }
        }
        return false;
    }

    // ---- the host's side ----

    std::shared_ptr<qel::devio::DeviceFile> open(DWORD& error) {
        // Checked again under m because OpenEzusbPath released it after finding the match; the
        // handle binds to the current session.
        std::lock_guard<std::mutex> lk(m);
        if (!isPlugged) {
            error = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        return std::make_shared<Handle>(shared_from_this(), session);
    }

    // Keeps a request for the tests to read back; runs under m.
    void keep(Request&& req) {
        // A requestHistory of 0 keeps nothing; otherwise the oldest entry drops out once the
        // history is full.
        if (config.requestHistory == 0) return;
        if (record.size() >= config.requestHistory) record.pop_front();
        record.push_back(std::move(req));
    }

    void control(std::uint64_t s, const std::shared_ptr<qel::devio::IoRequest>& io) {
        std::unique_lock<std::mutex> lk(m);
        // A handle from an earlier plug session stays rejected after a re-plug, since plug() moved
        // session on.
        if (!isPlugged || s != session) {
            io->fail(ERROR_DEVICE_NOT_CONNECTED);
            return;
        }
        const auto in = io->controlInput();
        // Each request is recorded before validation, so requests that then fail are kept too;
        // data stays empty except for vendor OUT requests.
        Request req{io->controlCode(), {in.begin(), in.end()}, {}, NowNs()};
        switch (io->controlCode()) {
            case IOCTL_Ezusb_GET_DEVICE_DESCRIPTOR: {
                keep(std::move(req));
                // A scripted kDescriptorReply replaces the generated descriptor and skips the
                // buffer-size check.
                if (auto it = replies.find(kDescriptorReply); it != replies.end()) {
                    io->completeRead(it->second);
                    return;
                }
                if (io->length() < sizeof(USB_DEVICE_DESCRIPTOR)) {
                    io->fail(ERROR_INSUFFICIENT_BUFFER);
                    return;
                }
                // Built from the config's vendor and product ids; the other fields are fixed.
                const USB_DEVICE_DESCRIPTOR d{18, 1, 0x0200, 0xFF, 0, 0, 64, config.vendor, config.product,
                                              0x0100, 1, 2, 0, 1};
                io->completeRead({reinterpret_cast<const std::uint8_t*>(&d), sizeof d});
                return;
            }
            case IOCTL_Ezusb_VENDOR_REQUEST:
                keep(std::move(req));
                vendorIn(io);
                return;
            case IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST: {
                // For a vendor OUT request the payload is in the output buffer, so it is recorded
                // with the request.
                const auto data = io->outputContents();
                req.data.assign(data.begin(), data.end());
                keep(std::move(req));
                vendorOut(io);
                return;
            }
            case IOCTL_EZUSB_BULK_READ: {
                keep(std::move(req));
                BULK_TRANSFER_CONTROL b{};
                if (in.size() < sizeof b) {
                    io->fail(ERROR_INVALID_PARAMETER);
                    return;
                }
                std::memcpy(&b, in.data(), sizeof b);
                if (b.pipeNum != kBulkPipe) {
                    io->fail(ERROR_INVALID_PARAMETER);
                    return;
                }
                // Injected read failures are consumed only after the pipe checks pass, and before
                // the script is used.
                if (readFailures > 0) {
                    --readFailures;
                    io->fail(ERROR_GEN_FAILURE);
                    return;
                }
                // A scripted block answers the read whatever its length and takes no words from
                // the stream.
                if (!bulkScript.empty()) {
                    const std::vector<std::uint8_t> bytes = std::move(bulkScript.front());
                    bulkScript.pop_front();
                    ++reads;
                    io->completeRead(bytes);
                    return;
                }
                // Two bytes per word; an odd last byte of the buffer goes unused.
                std::uint64_t words = io->length() / 2;
                if (words == 0) {
                    io->completeRead({});
                    return;
                }
                // The cap applies to the next stream read that gets here and is then cleared, even
                // if the buffer was already smaller.
                if (shortWords > 0) {
                    words = std::min<std::uint64_t>(words, shortWords);
                    shortWords = 0;
                }
                // Queued under m; the pump is notified after unlocking, so it can take m at once.
                waiting.push_back({io, s, words});
                lk.unlock();
                cv.notify_all();
                return;
            }
            default:
                keep(std::move(req));
                io->fail(ERROR_INVALID_FUNCTION);
                return;
        }
    }

    // Answers IN vendor requests: checks the setup packet, then returns a scripted reply or the
    // firmware's own answer, at most wLength bytes.
    void vendorIn(const std::shared_ptr<qel::devio::IoRequest>& io) {
        VENDOR_REQUEST_IN r{};
        const auto in = io->controlInput();
        if (in.size() < sizeof r) {
            io->fail(ERROR_INVALID_PARAMETER);
            return;
        }
        std::memcpy(&r, in.data(), sizeof r);
        // A wrong direction fails without consuming an injected failure, since takeFailure runs
        // only once the direction check passes.
        if (r.direction != VENDOR_DIRECTION_IN || takeFailure(r.bRequest)) {
            io->fail(ERROR_GEN_FAILURE);  // the control pipe stalls
            return;
        }
        // A scripted reply bypasses the firmware, so chans, div and the LED stay as they were.
        if (auto it = replies.find(r.bRequest); it != replies.end()) {
            io->completeRead(std::span<const std::uint8_t>(it->second).first(std::min<std::size_t>(it->second.size(), r.wLength)));
            return;
        }
        std::uint8_t answer[kIdBytes] = {};
        std::size_t n = 1;
        switch (r.bRequest) {
            case kReqParams: {
                // Example: wValue 11 asks for 12 channels and wIndex 65286 for divisor 250.
                const int c = r.wValue + 1;
                const std::uint32_t d = 65536u - r.wIndex;
                // The word rate is the clock over the divisor whatever the channel count; a rate
                // too fast stalls and changes nothing.
                if (c < 1 || c > kInputs || kSampleClock / d > kMaxWordRate) {
                    io->fail(ERROR_GEN_FAILURE);
                    return;
                }
                chans = c;
                div = d;
                // A successful change restarts the stream, so words are counted afresh from now at
                // the new rate.
                restartStream();
                answer[0] = 1;
                break;
            }
            case kReqReadId:
                // Zero-padded to 21 bytes; a host gets fewer only by asking for a wLength below
                // 21.
                std::memcpy(answer, config.id.data(), std::min(config.id.size(), kIdBytes));
                n = kIdBytes;
                break;
            case kReqLed:
                ledOn = r.wValue != 0;
                answer[0] = 1;
                break;
            default:
                io->fail(ERROR_GEN_FAILURE);
                return;
        }
        // Every answer is cut to wLength, so wLength 0 completes with no bytes but keeps the state
        // change.
        n = std::min<std::size_t>(n, r.wLength);
        io->completeRead({answer, n});
    }

    // Accepts only the identifier write with a payload of at least 21 bytes; anything else stalls
    // the pipe.
    void vendorOut(const std::shared_ptr<qel::devio::IoRequest>& io) {
        VENDOR_OR_CLASS_REQUEST_CONTROL r{};
        const auto in = io->controlInput();
        const auto data = io->outputContents();
        if (in.size() < sizeof r) {
            io->fail(ERROR_INVALID_PARAMETER);
            return;
        }
        std::memcpy(&r, in.data(), sizeof r);
        if (r.direction != 0 || r.requestType != 2 || r.recepient != 0 || r.request != kReqWriteId ||
            data.size() < kIdBytes || takeFailure(r.request)) {
            io->fail(ERROR_GEN_FAILURE);
            return;
        }
        const char* text = reinterpret_cast<const char*>(data.data());
        // The identifier ends at the first zero byte or after 21 bytes, so it can be one longer
        // than fromDescription allows.
        config.id.assign(text, strnlen(text, kIdBytes));
        // Reports 21 bytes transferred even when the payload was longer.
        io->completeTransferred(static_cast<DWORD>(kIdBytes));
    }
};

namespace {

// Every simulated recorder of the process, found by the driver's device names.
std::mutex& RegistryMutex() {
    // Allocated once and never freed, so recorders destroyed during static destruction can still
    // lock it.
    static auto* m = new std::mutex;
    return *m;
}
std::vector<std::weak_ptr<SimVoiceRecorder::Impl>>& Registry() {
    // Never freed, for the same reason as the mutex; expired entries are pruned when recorders are
    // built or destroyed.
    static auto* v = new std::vector<std::weak_ptr<SimVoiceRecorder::Impl>>;
    return *v;
}
// Accepts only the prefix followed by one digit below kDevices; the access and share flags are
// ignored.
std::shared_ptr<qel::devio::DeviceFile> OpenEzusbPath(const std::string& path, DWORD, DWORD, DWORD& error) {
    // Builds or updates the described machine's recorders first, so a device named in the
    // description can be opened without a test creating it.
    syncDescribedVoiceRecorders();
    error = ERROR_FILE_NOT_FOUND;
    const std::size_t prefix = std::strlen(kEzusbPathPrefix);
    if (path.size() != prefix + 1 || path[prefix] < '0' || path[prefix] >= '0' + SimVoiceRecorder::kDevices)
        return nullptr;
    const int device = path[prefix] - '0';
    std::vector<std::shared_ptr<SimVoiceRecorder::Impl>> all;
    {
        std::lock_guard<std::mutex> lk(RegistryMutex());
        for (auto& w : Registry())
            if (auto r = w.lock()) all.push_back(std::move(r));
    }
    for (auto& r : all) {
        bool match;
        {
            std::lock_guard<std::mutex> lk(r->m);
            match = r->config.device == device && r->isPlugged;
        }
        // The first plugged recorder with that device number wins; open() checks again and can
        // still fail if it was unplugged in between.
        if (match) return r->open(error);
    }
    return nullptr;
}

// The driver's device names are served from the start, so the described machine's recorders
// appear the first time a host opens one.
const int g_namespace = qel::devio::registerDeviceNamespace(kEzusbPathPrefix, OpenEzusbPath);

}  // namespace

// The pump starts before registration, so any recorder OpenEzusbPath finds already has one.
SimVoiceRecorder::SimVoiceRecorder(Config config) : impl_(std::make_shared<Impl>(std::move(config))) {
    impl_->start();
    std::lock_guard<std::mutex> lk(RegistryMutex());
    auto& r = Registry();
    r.erase(std::remove_if(r.begin(), r.end(), [](auto& w) { return w.expired(); }), r.end());
    r.push_back(impl_);
    (void)g_namespace;
}

// Unplugging first fails the queued reads and stop() joins the pump before the entry is removed;
// handles still held keep Impl alive but get ERROR_DEVICE_NOT_CONNECTED.
SimVoiceRecorder::~SimVoiceRecorder() {
    unplug();
    impl_->stop();
    std::lock_guard<std::mutex> lk(RegistryMutex());
    auto& r = Registry();
    r.erase(std::remove_if(r.begin(), r.end(), [&](auto& w) { return w.expired() || w.lock() == impl_; }), r.end());
}

std::vector<std::unique_ptr<SimVoiceRecorder>> SimVoiceRecorder::fromDescription(
    const HardwareDescription& d, const std::filesystem::path& base, std::vector<std::string>& errors) {
    std::vector<std::unique_ptr<SimVoiceRecorder>> out;
    for (const HardwareSection* section : d.sections("voicerecorder")) {
        const SectionReader s(*section, &errors);
        Config c;
        // The default device number is the section's position among voicerecorder sections,
        // limited to 0..kDevices-1.
        c.device = static_cast<int>(s.getInt("device", static_cast<std::int64_t>(out.size()), 0, kDevices - 1));
        c.id = s.get("id", "DR-" + std::to_string(1000 + c.device));
        // Twenty characters leave the last of the 21 reply bytes zero.
        if (c.id.size() > 20) {
            s.bad("id", "id cut to 20 characters");
            c.id.resize(20);
        }
        c.vendor = static_cast<std::uint16_t>(s.getInt("vendor", 0x10C4, 0, 0xFFFF));
        c.product = static_cast<std::uint16_t>(s.getInt("product", 0x4500, 0, 0xFFFF));
        // Described recorders keep no request history.
        c.requestHistory = 0;
        for (int ch = 0; ch < kInputs; ++ch) {
            const std::string key = "source" + std::to_string(ch);
            auto text = s.get(key);
            if (!text) {
                // A missing source key still takes a slot, so source N always drives input N.
                c.sources.emplace_back();
                continue;
            }
            std::string err;
            c.sources.push_back(SignalSource::parse(*text, base, err));
            // A parse error is reported, but the parsed source is still used.
            if (!err.empty()) s.bad(key, key + ": " + err);
        }
        auto r = std::make_unique<SimVoiceRecorder>(std::move(c));
        // Plugged unless the section says otherwise.
        if (s.getBool("plugged", true)) r->plug();
        out.push_back(std::move(r));
    }
    return out;
}

int SimVoiceRecorder::device() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->config.device;
}

std::string SimVoiceRecorder::path() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->path();
}

// Re-plugging resets the firmware state and the stream, but not wordsOverflowed(),
// readsCompleted(), the injected faults or the scripts.
void SimVoiceRecorder::plug() {
    std::lock_guard<std::mutex> lk(impl_->m);
    if (impl_->isPlugged) return;
    impl_->isPlugged = true;
    ++impl_->session;
    impl_->chans = kInputs;
    impl_->div = kDefaultDivisor;
    impl_->ledOn = false;
    impl_->restartStream();
}

// The session is left as it is; the next plug() advances it, so handles opened before stay
// rejected.
void SimVoiceRecorder::unplug() {
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        if (!impl_->isPlugged) return;
        impl_->isPlugged = false;
        impl_->endWaiting(ERROR_DEVICE_NOT_CONNECTED);
    }
    impl_->cv.notify_all();
}

bool SimVoiceRecorder::plugged() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->isPlugged;
}

std::string SimVoiceRecorder::id() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->config.id;
}

int SimVoiceRecorder::channels() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->chans;
}

std::uint32_t SimVoiceRecorder::divisor() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->div;
}

bool SimVoiceRecorder::led() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->ledOn;
}

// Reports handed, not delivered, which includes lost words and restarts with each stream.
std::uint64_t SimVoiceRecorder::wordsDelivered() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->handed;
}

std::uint64_t SimVoiceRecorder::wordsOverflowed() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->overflowed;
}

std::uint64_t SimVoiceRecorder::readsCompleted() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->reads;
}

// Cancelled reads stay queued until the pump drops them, so only pending ones are counted.
std::size_t SimVoiceRecorder::readsWaiting() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    std::size_t n = 0;
    for (const auto& w : impl_->waiting) n += w.io->pending() ? 1 : 0;
    return n;
}

// New rules go first, so they take precedence over older ones for the same request.
void SimVoiceRecorder::failRequest(int request, int times) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->failing.insert(impl_->failing.begin(), {request, times});
}

// Replaces the count left instead of adding to it.
void SimVoiceRecorder::failReads(int count) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->readFailures = count;
}

void SimVoiceRecorder::shortRead(std::uint32_t words) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->shortWords = words;
}

// Stays in effect for every later request of that kind until clearReplies().
void SimVoiceRecorder::setReply(int request, std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->replies[request] = std::move(bytes);
}

void SimVoiceRecorder::clearReplies() {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->replies.clear();
}

void SimVoiceRecorder::queueBulkBytes(std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->bulkScript.push_back(std::move(bytes));
}

std::size_t SimVoiceRecorder::bulkBytesQueued() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    std::size_t n = 0;
    for (const auto& b : impl_->bulkScript) n += b.size();
    return n;
}

std::vector<SimVoiceRecorder::Request> SimVoiceRecorder::requests() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return {impl_->record.begin(), impl_->record.end()};
}

void SimVoiceRecorder::clearRequests() {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->record.clear();
}

// OpenEzusbPath calls this before every lookup, passing the section name and factory to
// detail::SyncDescribed.
void syncDescribedVoiceRecorders() {
    detail::SyncDescribed<SimVoiceRecorder>("voicerecorder",
        [](const HardwareDescription& d, const std::filesystem::path& root, std::vector<std::string>& errors) {
            return SimVoiceRecorder::fromDescription(d, root, errors);
        });
}

}  // namespace qel::sim
