// Simulated Bt878 boards behind the driver's device names (see sim/bt878.h).
#include "sim/bt878.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "described.h"
#include "win/clock.h"
#include "win/devio.h"
#include "win/machine_root.h"

namespace qel::sim {

namespace {

// The largest read a board is described with (hardware.ini's "readsize").
constexpr std::uint32_t kMaxReadSize = 1u << 24;

// Little-endian. Input too short for four bytes at `at` gives 0 instead of reading past the end;
// for example, bytes 01 02 00 00 give 0x201.
std::uint32_t U32(std::span<const std::uint8_t> in, std::size_t at) {
    if (in.size() < at + 4) return 0;
    return std::uint32_t(in[at]) | std::uint32_t(in[at + 1]) << 8 | std::uint32_t(in[at + 2]) << 16 |
           std::uint32_t(in[at + 3]) << 24;
}

void PutU32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string Upper(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return r;
}

}  // namespace

// Each section gives one board: index 0..99, and readsize 0..kMaxReadSize, where 0 leaves the size
// to Configure. A bad source is reported, but the board is still added with its default source.
// requestHistory is 0 because nothing reads back the described boards.
std::vector<Bt878BoardDesc> readBt878Boards(const HardwareDescription& hw, const std::filesystem::path& base,
                                            std::vector<std::string>& errors) {
    std::vector<Bt878BoardDesc> out;
    for (const HardwareSection* section : hw.sections("bt878")) {
        const SectionReader s(*section, &errors);
        Bt878BoardDesc d;
        d.index = static_cast<int>(s.getInt("index", 0, 0, 99));
        d.express = s.getBool("express", false);
        d.readSize = static_cast<std::uint32_t>(s.getInt("readsize", 0, 0, kMaxReadSize));
        d.requestHistory = 0;
        if (auto src = s.get("source")) {
            std::string error;
            d.source = SignalSource::parse(*src, base, error);
            if (!error.empty()) s.bad("source", "source: " + error);
        }
        out.push_back(std::move(d));
    }
    return out;
}

struct SimBt878Board::Impl {
    explicit Impl(Bt878BoardDesc d) : desc(std::move(d)) {}

    // Answers one request; runs under m.
    DWORD control(bool video, DWORD code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out,
                  DWORD& returned) {
        // Order of handling: record, count, injected failure, injected answer, then the board's
        // own handling. A failure wins over a queued answer, and that answer stays queued.
        returned = 0;
        if (desc.requestHistory > 0) {
            if (requests.size() >= desc.requestHistory) requests.pop_front();
            requests.push_back({video, code, std::vector<std::uint8_t>(in.begin(), in.end()),
                                static_cast<DWORD>(out.size()), qel::clock().monotonicNs()});
        }
        ++counts[code];
        if (auto f = failures.find(code); f != failures.end() && f->second > 0) {
            --f->second;
            return ERROR_GEN_FAILURE;
        }
        if (auto a = injected.find(code); a != injected.end() && !a->second.empty()) {
            std::vector<std::uint8_t> bytes = std::move(a->second.front());
            a->second.pop_front();
            // An injected answer is cut to the host's room, and its remaining bytes are dropped.
            const std::size_t n = std::min(bytes.size(), out.size());
            if (n) std::memcpy(out.data(), bytes.data(), n);
            returned = static_cast<DWORD>(n);
            return 0;
        }
        if (video) {
            // The video device takes only the route word, with at least 6 input bytes, and does
            // nothing else with it.
            if (code != kBt878RouteWord || in.size() < 6) return ERROR_INVALID_PARAMETER;
            return 0;
        }
        switch (code) {
        case kBt878Configure: return Configure(in, out, returned);
        case kBt878RouteInput: return in.size() >= 4 ? 0 : ERROR_INVALID_PARAMETER;
        case kBt878Read: return Read(out, returned);
        case kBt878Stop:
            running = false;
            return 0;
        default: return ERROR_INVALID_FUNCTION;
        }
    }

    // Input words: 0 is the mode (1 means express), 4 the sample bits, 8 the rate. Express always
    // uses 2-byte samples; plain uses 1 byte for 8 bits and 2 otherwise. A readsize of 0 gives
    // rawRate * width / 10, a tenth of a second. The answer is a zero word, then readSize.
    DWORD Configure(std::span<const std::uint8_t> in, std::span<std::uint8_t> out, DWORD& returned) {
        if (in.size() < 24 || out.size() < 8) return ERROR_INVALID_PARAMETER;
        expressStream = U32(in, 0) == 1;
        const std::uint32_t bits = U32(in, 4);
        width = expressStream ? 2 : bits == 8 ? 1 : 2;
        rawRate = expressStream ? kBt878ExpressRawRate : kBt878PlainRawRate;
        readSize = desc.readSize ? desc.readSize : rawRate * width / 10;
        // The board holds each sample of the configured rate over the raw samples up to the
        // next: the signal is worked out at that rate, not at the raw one.
        const std::uint32_t rate = U32(in, 8);
        // With a raw rate of 48000, a rate of 8000 gives hold 6. A rate of 0, above the raw rate,
        // or not dividing it evenly gives 1.
        hold = rate && rate <= rawRate && rawRate % rate == 0 ? rawRate / rate : 1;
        // Configuring again restarts the stream, and delivered goes back to 0.
        startNs = qel::clock().monotonicNs();
        delivered = 0;
        running = true;
        std::memset(out.data(), 0, 8);
        PutU32(out.data() + 4, readSize);
        returned = 8;
        return 0;
    }

    // The head holds the bytes given and the bytes still due after this read (capped at 32 bits).
    // A stopped board answers the head alone.
    DWORD Read(std::span<std::uint8_t> out, DWORD& returned) {
        if (out.size() < 8) return ERROR_INSUFFICIENT_BUFFER;
        std::uint64_t due = 0;
        if (running) {
            const std::int64_t elapsed = std::max<std::int64_t>(0, qel::clock().monotonicNs() - startNs);
            // Nanoseconds are cut to microseconds before multiplying. Example: 500,000 µs at a raw
            // rate of 50,000 gives 25,000 samples.
            const std::uint64_t produced = static_cast<std::uint64_t>(elapsed) / 1000 * rawRate / 1'000'000;
            // The driver's ring holds one second; older samples are lost.
            if (produced > delivered + rawRate) delivered = produced - rawRate;
            due = produced - delivered;
        }
        // Room counted in samples: the smaller of readSize and the space after the head.
        const std::uint64_t room = std::min<std::uint64_t>(readSize, out.size() - 8) / width;
        const std::uint64_t n = std::min(due, room);
        std::uint8_t* p = out.data() + 8;
        // One sample of the signal per held run of raw samples.
        for (std::uint64_t i = 0; i < n;) {
            const std::uint64_t frame = delivered + i;
            // The run lasts to the next hold boundary. With hold 6 at frame 10, run is 2, and the
            // sample is taken at frame 6.
            const std::uint64_t run = std::min<std::uint64_t>(hold - frame % hold, n - i);
            const std::int16_t s = desc.source.sample(frame - frame % hold, rawRate);
            if (width == 1) {
                // An 8-bit sample is the signal's top byte, stored as a signed byte.
                std::memset(p + i, static_cast<std::uint8_t>(static_cast<std::int8_t>(s >> 8)), run);
            } else {
                // Express samples are halved.
                const std::int16_t v = expressStream ? static_cast<std::int16_t>(s / 2) : s;
                const std::uint8_t lo = static_cast<std::uint8_t>(v & 0xFF), hi = static_cast<std::uint8_t>((v >> 8) & 0xFF);
                for (std::uint64_t k = i; k < i + run; ++k) {
                    p[2 * k] = lo;
                    p[2 * k + 1] = hi;
                }
            }
            i += run;
        }
        delivered += n;
        PutU32(out.data(), static_cast<std::uint32_t>(n * width));
        PutU32(out.data() + 4, static_cast<std::uint32_t>(std::min<std::uint64_t>((due - n) * width, 0xFFFFFFFFu)));
        returned = static_cast<DWORD>(8 + n * width);
        return 0;
    }

    std::mutex m;
    // Kept across requests and only ever grown; a request uses only its first io->length() bytes.
    std::vector<std::uint8_t> answer;  // room for the answer being made
    Bt878BoardDesc desc;
    std::deque<Request> requests;    // the most recent ones
    // Not trimmed like requests, so counts cover every request since the last clearRequests.
    std::map<DWORD, int> counts;      // every request since the last clear, by code
    // Answers queued per code; each request of that code uses up the front one.
    std::map<DWORD, std::deque<std::vector<std::uint8_t>>> injected;
    // Failures still to come per code; failRequests sets the count rather than adding to it.
    std::map<DWORD, int> failures;
    bool running = false;
    bool expressStream = false;
    std::uint32_t width = 1;
    std::uint32_t rawRate = kBt878PlainRawRate;
    std::uint32_t readSize = 0;
    std::uint32_t hold = 1;  // raw samples per sample of the configured rate
    std::int64_t startNs = 0;
    std::uint64_t delivered = 0;
};

namespace {

constexpr std::size_t kLargestAnswer = 8 + kMaxReadSize;

class BoardFile final : public qel::devio::DeviceFile {
public:
    BoardFile(std::shared_ptr<SimBt878Board::Impl> board, bool video) : board_(std::move(board)), video_(video) {}
    // Boards answer only device-control requests.
    void read(const std::shared_ptr<qel::devio::IoRequest>& io) override { io->fail(ERROR_INVALID_FUNCTION); }
    void write(const std::shared_ptr<qel::devio::IoRequest>& io) override { io->fail(ERROR_INVALID_FUNCTION); }
    void control(const std::shared_ptr<qel::devio::IoRequest>& io) override {
        // A board answers at most its 8-byte head and its largest read: a request that claims
        // more room is refused before any of it is made, as a kernel refuses a system buffer
        // larger than the driver's largest.
        if (io->length() > kLargestAnswer) {
            io->fail(ERROR_NOT_ENOUGH_MEMORY);
            return;
        }
        DWORD returned = 0, error = 0;
        std::lock_guard<std::mutex> lk(board_->m);
        // The board's answer room is kept from request to request (a read answers kilobytes
        // a dozen times a second).
        std::vector<std::uint8_t>& answer = board_->answer;
        if (answer.size() < io->length()) answer.resize(io->length());
        const std::span<std::uint8_t> room(answer.data(), io->length());
        error = board_->control(video_, io->controlCode(), io->controlInput(), room, returned);
        if (error) {
            io->fail(error);
        } else {
            // returned is capped at the room, so a completion never reaches past the request's
            // share of answer.
            io->completeControl({answer.data(), std::min<std::size_t>(returned, room.size())});
        }
    }

private:
    std::shared_ptr<SimBt878Board::Impl> board_;
    bool video_;
};

// Allocated and never destroyed, so board destructors running at process exit can still lock it.
std::mutex& BoardsMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<std::weak_ptr<SimBt878Board::Impl>>& Boards() {
    static auto* v = new std::vector<std::weak_ptr<SimBt878Board::Impl>>;
    return *v;
}

// Syncs the description first, so described boards exist before the lookup. Only the prefix's
// length is used; the rest must be 1 to 3 decimal digits. "7" and "007" find board 7, while "+7"
// and "1000" are not found.
std::shared_ptr<qel::devio::DeviceFile> OpenBoard(const std::string& path, bool video, DWORD& error) {
    syncDescribedBt878Boards();
    const std::string prefix = Upper(video ? kBt878VideoPrefix : kBt878AudioPrefix);
    const std::string rest = path.substr(prefix.size());
    // The board index in decimal, nothing else.
    const auto n = parseInt(rest);
    error = ERROR_FILE_NOT_FOUND;
    if (rest.empty() || rest.size() > 3 || !n || *n < 0 || !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return nullptr;
    std::lock_guard<std::mutex> lk(BoardsMutex());
    for (auto& w : Boards()) {
        auto b = w.lock();
        // Boards() lists the newest board first, so the first match is the most recently made
        // board.
        if (!b || b->desc.index != *n) continue;
        if (video && !b->desc.express) return nullptr;  // plain boards have no video device
        return std::make_shared<BoardFile>(b, video);
    }
    return nullptr;
}

// The driver's device names exist from the platform's start; the boards behind them are found
// when a name is opened.
void RegisterNamespaces() {
    // The static initialiser registers only once, though both g_registered and every constructor
    // call this.
    static const bool once = [] {
        qel::devio::registerDeviceNamespace(
            kBt878AudioPrefix, [](const std::string& p, DWORD, DWORD, DWORD& e) { return OpenBoard(p, false, e); });
        qel::devio::registerDeviceNamespace(
            kBt878VideoPrefix, [](const std::string& p, DWORD, DWORD, DWORD& e) { return OpenBoard(p, true, e); });
        return true;
    }();
    (void)once;
}
// Registers the names during static initialisation, before any board exists.
[[maybe_unused]] const bool g_registered = (RegisterNamespaces(), true);

}  // namespace

// Expired entries are pruned first, so the list does not grow with boards already gone.
SimBt878Board::SimBt878Board(Bt878BoardDesc desc) : impl_(std::make_shared<Impl>(std::move(desc))) {
    std::lock_guard<std::mutex> lk(BoardsMutex());
    auto& v = Boards();
    v.erase(std::remove_if(v.begin(), v.end(), [](auto& w) { return w.expired(); }), v.end());
    // Of two boards with one index, the one made last is found.
    v.insert(v.begin(), impl_);
    RegisterNamespaces();
}

SimBt878Board::~SimBt878Board() {
    std::lock_guard<std::mutex> lk(BoardsMutex());
    auto& v = Boards();
    // Removes this board's entry together with any expired ones.
    v.erase(std::remove_if(v.begin(), v.end(), [&](auto& w) { return w.expired() || w.lock() == impl_; }), v.end());
}

int SimBt878Board::index() const { return impl_->desc.index; }
bool SimBt878Board::express() const { return impl_->desc.express; }

void SimBt878Board::injectAnswer(DWORD code, std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->injected[code].push_back(std::move(bytes));
}

void SimBt878Board::failRequests(DWORD code, int times) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->failures[code] = times;
}

std::vector<SimBt878Board::Request> SimBt878Board::requests() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return {impl_->requests.begin(), impl_->requests.end()};
}

int SimBt878Board::requestCount(DWORD code) const {
    std::lock_guard<std::mutex> lk(impl_->m);
    const auto c = impl_->counts.find(code);
    return c == impl_->counts.end() ? 0 : c->second;
}

// The per-code counts are cleared along with the recent requests.
void SimBt878Board::clearRequests() {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->requests.clear();
    impl_->counts.clear();
}

bool SimBt878Board::streaming() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->running;
}

std::uint64_t SimBt878Board::samplesDelivered() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->delivered;
}

void syncDescribedBt878Boards() {
    // Rebuilds the boards of the "bt878" sections through readBt878Boards, one SimBt878Board per
    // section.
    detail::SyncDescribed<SimBt878Board>("bt878",
        [](const HardwareDescription& d, const std::filesystem::path& root, std::vector<std::string>& errors) {
            std::vector<std::unique_ptr<SimBt878Board>> boards;
            for (auto& b : readBt878Boards(d, root, errors))
                boards.push_back(std::make_unique<SimBt878Board>(std::move(b)));
            return boards;
        });
}

}  // namespace qel::sim
