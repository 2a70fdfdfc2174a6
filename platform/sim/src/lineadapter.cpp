#include "sim/lineadapter.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>

#include "win/clock.h"
#include "win/devio.h"
#include "win/machine_root.h"

namespace qel::sim {

namespace {

constexpr const char* kGuidText = "{0cc25180-67e9-11d5-a3ed-006052059de4}";
constexpr int kMaxLines = 256;
constexpr std::size_t kPacket = 64;
// A line keeps at most this many packets for a host that does not read; older ones are lost
// and the next packet carries the overflow flag.
constexpr std::int64_t kDeviceBacklog = 256;

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::int64_t NowNs() { return qel::clock().monotonicNs(); }

}  // namespace

std::uint32_t SimLineFormatRate(int code) {
    static const std::uint32_t rates[18] = {4000, 3000, 2000, 8000, 8000, 16000, 8000,  6000,  4000,
                                            8000, 16000, 32000, 5575, 4182, 2788, 8000, 11150, 22300};
    return code >= 0 && code < 18 ? rates[code] : 8000;
}

struct SimLineAdapter::Impl : std::enable_shared_from_this<SimLineAdapter::Impl> {
    struct Rule {
        int command;
        Reply reply;
        int times;
        std::uint32_t delayMs;
        std::uint8_t code;
    };
    struct Queued {
        std::int64_t dueNs;
        std::vector<std::uint8_t> bytes;
    };
    struct Line {
        std::uint8_t main[8] = {};
        std::uint8_t transmit = 0;
        std::uint8_t mode[16] = {};
        std::uint8_t power = 0;
        std::vector<std::uint8_t> dialled;
        std::int64_t startNs = 0;
        std::uint32_t seq = 0;  // packets made since transmission began
        std::uint32_t total = 0;
        bool overflow = false;
        int formatOverride = -1;
        std::int64_t gapFromSeq = -1;  // packets from this one on come gapNs later
        std::int64_t gapNs = 0;
    };

    static std::int64_t Interval(int code) {
        const std::size_t voice = (code == 1 || code == 7 || code == 13) ? 60 : 62;
        return static_cast<std::int64_t>(voice) * 1'000'000'000 / SimLineFormatRate(code & 0x1F);
    }
    // Packets of the line due by now.
    static std::int64_t Due(const Line& l, int code, std::int64_t now) {
        const std::int64_t interval = Interval(code);
        std::int64_t due = (now - l.startNs) / interval;
        if (l.gapFromSeq >= 0 && due > l.gapFromSeq)
            due = std::max(l.gapFromSeq, (now - l.startNs - l.gapNs) / interval);
        return due;
    }

    // One open endpoint; it belongs to the plug-in session it was opened in.
    class Endpoint final : public qel::devio::DeviceFile {
    public:
        Endpoint(std::shared_ptr<Impl> owner, int pipe, std::uint64_t session)
            : owner_(std::move(owner)), pipe_(pipe), session_(session) {}
        void read(const std::shared_ptr<qel::devio::IoRequest>& io) override { owner_->read(pipe_, session_, io); }
        void write(const std::shared_ptr<qel::devio::IoRequest>& io) override { owner_->write(pipe_, session_, io); }

    private:
        std::shared_ptr<Impl> owner_;
        int pipe_;
        std::uint64_t session_;
    };

    explicit Impl(Config c) : config(std::move(c)) {
        config.lines = std::clamp(config.lines, 0, kMaxLines);
        lines.resize(static_cast<std::size_t>(std::max(config.lines, 8)));
    }

    mutable std::mutex m;
    Config config;
    bool isPlugged = false;
    std::uint64_t session = 0;
    int nsId = 0;
    std::weak_ptr<Endpoint> open[4];
    std::vector<Rule> rules;
    std::deque<Queued> intIn;
    std::size_t chunk = 0;
    std::size_t truncateKeep = 0;
    bool truncatePending = false;
    bool stalled[4] = {};
    int failing[4] = {};
    std::vector<std::shared_ptr<qel::devio::IoRequest>> held;  // requests a stall keeps running
    std::vector<Line> lines;
    std::vector<Sent> record;
    int resetCount = 0;
    std::vector<std::uint8_t> fwHeader, fwImage;
    std::uint32_t fwLength = 0;
    std::size_t bulkCursor = 0;  // line the next bulk read starts with

    std::string path() const { return std::string(kLineAdapterPathPrefix) + config.hwId + "#" + kGuidText; }

    // ---- the host's side ----

    std::shared_ptr<qel::devio::DeviceFile> openPipe(const std::string& suffix, DWORD share, DWORD& error) {
        static const char* names[4] = {"\\81", "\\02", "\\83", "\\04"};
        std::lock_guard<std::mutex> lk(m);
        if (!isPlugged) {
            error = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        for (int p = 0; p < 4; ++p) {
            if (suffix != names[p]) continue;
            if (open[p].lock() && share == 0) {
                error = ERROR_SHARING_VIOLATION;
                return nullptr;
            }
            auto ep = std::make_shared<Endpoint>(shared_from_this(), p, session);
            open[p] = ep;
            return ep;
        }
        error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }

    bool alive(std::uint64_t s) const { return isPlugged && s == session; }

    void read(int pipe, std::uint64_t s, const std::shared_ptr<qel::devio::IoRequest>& io) {
        std::lock_guard<std::mutex> lk(m);
        if (!alive(s)) {
            io->fail(ERROR_DEVICE_NOT_CONNECTED);
            return;
        }
        if (stalled[pipe]) {
            held.push_back(io);
            return;
        }
        std::vector<std::uint8_t> out;
        if (pipe == IntIn) out = takeInterrupt(io->length());
        else if (pipe == BulkIn) out = takeBulk(io->length());
        io->completeRead(out);
    }

    void write(int pipe, std::uint64_t s, const std::shared_ptr<qel::devio::IoRequest>& io) {
        std::lock_guard<std::mutex> lk(m);
        if (!alive(s)) {
            io->fail(ERROR_DEVICE_NOT_CONNECTED);
            return;
        }
        if (stalled[pipe]) {
            held.push_back(io);
            return;
        }
        if (failing[pipe] > 0) {
            --failing[pipe];
            io->fail(ERROR_GEN_FAILURE);
            return;
        }
        const auto data = io->writeData();
        std::vector<std::uint8_t> bytes(data.begin(), data.end());
        record.push_back({pipe, bytes, NowNs()});
        io->completeWrite(static_cast<DWORD>(bytes.size()));
        if (pipe == IntOut) command(bytes);
    }

    // ---- interrupt stream ----

    void queue(std::vector<std::uint8_t> bytes, std::uint32_t delayMs = 0) {
        intIn.push_back({NowNs() + static_cast<std::int64_t>(delayMs) * 1'000'000, std::move(bytes)});
    }

    void queuePacket(std::uint8_t cmd, const std::vector<std::uint8_t>& data, bool wantAck, std::uint32_t delayMs) {
        std::vector<std::uint8_t> p{cmd, static_cast<std::uint8_t>((data.size() & 0x1F) | (wantAck ? 0x80 : 0))};
        p.insert(p.end(), data.begin(), data.end());
        queue(std::move(p), delayMs);
    }

    std::vector<std::uint8_t> takeInterrupt(std::size_t room) {
        std::vector<std::uint8_t> out;
        if (chunk) room = std::min(room, chunk);
        const std::int64_t now = NowNs();
        while (out.size() < room && !intIn.empty() && intIn.front().dueNs <= now) {
            auto& q = intIn.front().bytes;
            const std::size_t n = std::min(room - out.size(), q.size());
            out.insert(out.end(), q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
            q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(n));
            if (q.empty()) intIn.pop_front();
        }
        return out;
    }

    // ---- commands ----

    const Rule* ruleFor(int cmd) {
        for (auto it = rules.begin(); it != rules.end(); ++it) {
            if (it->command != cmd && it->command != -1) continue;
            if (it->times == 0) continue;
            if (it->times > 0) --it->times;
            return &*it;
        }
        return nullptr;
    }

    void command(const std::vector<std::uint8_t>& p) {
        if (p.size() < 2) return;
        const std::uint8_t cmd = p[0];
        if (cmd == 0xE0) return;  // the host acknowledges one of ours
        const bool wantAck = (p[1] & 0x80) != 0;
        const std::size_t len = std::min<std::size_t>(p[1] & 0x1F, p.size() - 2);
        const std::uint8_t* d = p.data() + 2;
        const Rule* r = ruleFor(cmd);
        const Reply reply = r ? r->reply : Reply::Normal;
        const std::uint32_t delay = (r && reply == Reply::Delay) ? r->delayMs : 0;
        switch (reply) {
            case Reply::Refuse:
                queuePacket(0xE8, {r->code}, false, 0);
                return;
            case Reply::RxError:
                queuePacket(0xEF, {}, false, 0);
                return;
            case Reply::Silence:
                return;
            default:
                break;
        }
        const int line = len >= 1 ? d[0] : -1;
        Line* ln = (line >= 0 && line < config.lines && static_cast<std::size_t>(line) < lines.size())
                       ? &lines[static_cast<std::size_t>(line)]
                       : nullptr;
        switch (cmd) {
            case 0xA5:  // reset
                ++resetCount;
                for (Line& l : lines) {
                    const int keep = l.formatOverride;
                    l = Line{};
                    l.formatOverride = keep;
                }
                intIn.clear();
                break;
            case 0x0F:  // version
                queuePacket(0x80, std::vector<std::uint8_t>(config.version, config.version + 7), false, delay);
                break;
            case 0x01:  // line count
                queuePacket(0x80, {static_cast<std::uint8_t>(config.lines), 0}, false, delay);
                break;
            case 0x14:  // line mode question
                if (ln) {
                    std::vector<std::uint8_t> a{static_cast<std::uint8_t>(line)};
                    a.insert(a.end(), config.lineMode, config.lineMode + 16);
                    queuePacket(0x80, a, false, delay);
                }
                break;
            case 0x10:
                if (ln && len >= 9) std::memcpy(ln->main, d + 1, 8);
                break;
            case 0x11:
                if (ln && len >= 2) {
                    if (d[1] && !ln->transmit) {
                        ln->startNs = NowNs();
                        ln->seq = 0;
                        ln->gapFromSeq = -1;
                    }
                    ln->transmit = d[1];
                }
                break;
            case 0x13:
                if (ln && len >= 17) std::memcpy(ln->mode, d + 1, 16);
                break;
            case 0xF5:
                if (ln && len >= 2) ln->power = d[1];
                break;
            case 0xD6:
                if (ln && len >= 2) ln->dialled.push_back(d[1]);
                break;
            case 0xD9:  // firmware start: the 9 header bytes
                fwHeader.assign(d, d + len);
                fwImage.clear();
                fwLength = len >= 7 ? static_cast<std::uint32_t>(d[6]) << 16 | static_cast<std::uint32_t>(d[4] | d[5] << 8)
                                    : 0;
                break;
            case 0xDA:
                fwImage.insert(fwImage.end(), d, d + len);
                break;
            default:
                break;
        }
        if (wantAck) queuePacket(0xE0, {}, false, delay);
    }

    // ---- bulk stream ----

    std::vector<std::uint8_t> takeBulk(std::size_t room) {
        std::vector<std::uint8_t> out;
        const std::int64_t now = NowNs();
        const std::size_t maxPackets = room / kPacket;
        const std::size_t n = lines.size();
        bool progress = true;
        while (out.size() / kPacket < maxPackets && progress) {
            progress = false;
            for (std::size_t k = 0; k < n && out.size() / kPacket < maxPackets; ++k) {
                const std::size_t i = (bulkCursor + k) % n;
                Line& l = lines[i];
                if (!l.transmit || static_cast<int>(i) >= config.lines) continue;
                const int code = l.formatOverride >= 0 ? l.formatOverride : l.main[2];
                const std::size_t voice = (code == 1 || code == 7 || code == 13) ? 60 : 62;
                const std::int64_t due = Due(l, code, now);
                if (due <= static_cast<std::int64_t>(l.seq)) continue;
                if (due - l.seq > kDeviceBacklog) {
                    l.seq = static_cast<std::uint32_t>(due - kDeviceBacklog);
                    l.overflow = true;
                }
                std::uint8_t pkt[kPacket];
                std::memset(pkt, 0xFF, sizeof pkt);
                pkt[0] = static_cast<std::uint8_t>(i);
                pkt[1] = static_cast<std::uint8_t>((code & 0x1F) | (l.overflow ? 0x80 : 0));
                l.overflow = false;
                pkt[2] = static_cast<std::uint8_t>(l.seq & 0xFF);
                pkt[3] = static_cast<std::uint8_t>(l.seq >> 8);
                for (std::size_t b = 2; b < voice; ++b) pkt[2 + b] = static_cast<std::uint8_t>(l.seq + b);
                ++l.seq;
                ++l.total;
                out.insert(out.end(), pkt, pkt + kPacket);
                progress = true;
            }
        }
        bulkCursor = (bulkCursor + 1) % std::max<std::size_t>(n, 1);
        if (truncatePending && !out.empty()) {
            out.resize(out.size() - kPacket + std::min(truncateKeep, kPacket - 1));
            truncatePending = false;
        }
        return out;
    }

    void endHeld(bool unplugged) {
        for (auto& io : held) {
            if (unplugged) io->fail(ERROR_DEVICE_NOT_CONNECTED);
            else if (io->isRead()) io->completeRead({});
            else io->completeWrite(io->length());
        }
        held.clear();
    }
};

namespace {
// Every simulated adapter of the process, found by the device-path namespace.
std::mutex& RegistryMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<std::weak_ptr<SimLineAdapter::Impl>>& Registry() {
    static auto* v = new std::vector<std::weak_ptr<SimLineAdapter::Impl>>;
    return *v;
}
int g_namespace = 0;

std::shared_ptr<qel::devio::DeviceFile> OpenAdapterPath(const std::string& path, DWORD, DWORD share, DWORD& error) {
    syncDescribedLineAdapters();
    const std::string upper = Upper(path);
    std::vector<std::shared_ptr<SimLineAdapter::Impl>> all;
    {
        std::lock_guard<std::mutex> lk(RegistryMutex());
        for (auto& w : Registry())
            if (auto a = w.lock()) all.push_back(std::move(a));
    }
    for (auto& a : all) {
        std::string base;
        {
            std::lock_guard<std::mutex> lk(a->m);
            base = Upper(a->path());
        }
        if (upper.size() == base.size() + 3 && upper.compare(0, base.size(), base) == 0)
            return a->openPipe(upper.substr(base.size()), share, error);
    }
    error = ERROR_FILE_NOT_FOUND;
    return nullptr;
}
}  // namespace

SimLineAdapter::SimLineAdapter(Config config) : impl_(std::make_shared<Impl>(std::move(config))) {
    std::lock_guard<std::mutex> lk(RegistryMutex());
    auto& r = Registry();
    r.erase(std::remove_if(r.begin(), r.end(), [](auto& w) { return w.expired(); }), r.end());
    r.push_back(impl_);
    if (!g_namespace) g_namespace = qel::devio::registerDeviceNamespace(kLineAdapterPathPrefix, OpenAdapterPath);
}

SimLineAdapter::~SimLineAdapter() {
    unplug();
    std::lock_guard<std::mutex> lk(RegistryMutex());
    auto& r = Registry();
    r.erase(std::remove_if(r.begin(), r.end(), [&](auto& w) { return w.expired() || w.lock() == impl_; }), r.end());
}

std::vector<std::unique_ptr<SimLineAdapter>> SimLineAdapter::fromDescription(const HardwareDescription& d) {
    std::vector<std::unique_ptr<SimLineAdapter>> out;
    for (const HardwareSection* s : d.sections("lineadapter")) {
        Config c;
        c.hwId = s->get("hwid", c.hwId);
        c.lines = static_cast<int>(s->getInt("lines", c.lines, 0, 255));
        if (auto v = s->get("version")) {
            unsigned a = 0, b = 0, cc = 0, dd = 0, e = 0;
            if (std::sscanf(v->c_str(), "%u.%u %u/%u/%u", &a, &b, &cc, &dd, &e) == 5) {
                const std::uint8_t ver[7] = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                             static_cast<std::uint8_t>(b >> 8), static_cast<std::uint8_t>(cc),
                                             static_cast<std::uint8_t>(dd), static_cast<std::uint8_t>(e),
                                             static_cast<std::uint8_t>(e >> 8)};
                std::memcpy(c.version, ver, 7);
            }
        }
        auto a = std::make_unique<SimLineAdapter>(c);
        if (s->getBool("plugged", true)) a->plug();
        out.push_back(std::move(a));
    }
    return out;
}

std::string SimLineAdapter::hwId() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->config.hwId;
}

std::string SimLineAdapter::devicePath() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->path();
}

void SimLineAdapter::plug() {
    std::string path;
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        if (impl_->isPlugged) return;
        impl_->isPlugged = true;
        ++impl_->session;
        for (auto& o : impl_->open) o.reset();
        for (auto& l : impl_->lines) l = Impl::Line{};
        impl_->intIn.clear();
        path = impl_->path();
    }
    qel::setupapi::AddInterface(kLineAdapterInterface, path);
}

void SimLineAdapter::unplug() {
    std::string path;
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        if (!impl_->isPlugged) return;
        impl_->isPlugged = false;
        impl_->endHeld(true);
        path = impl_->path();
    }
    qel::setupapi::RemoveInterface(kLineAdapterInterface, path);
}

bool SimLineAdapter::plugged() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->isPlugged;
}

void SimLineAdapter::setReply(int command, Reply reply, int times, std::uint32_t delayMs, std::uint8_t errorCode) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->rules.insert(impl_->rules.begin(), {command, reply, times, delayMs, errorCode});
}

void SimLineAdapter::clearReplies() {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->rules.clear();
}

void SimLineAdapter::injectPacket(std::uint8_t command, const std::vector<std::uint8_t>& data, bool wantAck) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->queuePacket(command, data, wantAck, 0);
}

void SimLineAdapter::injectRaw(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->queue(bytes);
}

void SimLineAdapter::injectVox(int line, std::uint8_t vox, std::optional<std::uint16_t> level) {
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(line), vox};
    if (level) {
        d.push_back(static_cast<std::uint8_t>(*level));
        d.push_back(static_cast<std::uint8_t>(*level >> 8));
    }
    injectPacket(0x70, d);
}

void SimLineAdapter::injectLineStatus(int line, std::uint8_t status) {
    injectPacket(0x7E, {static_cast<std::uint8_t>(line), status});
}

void SimLineAdapter::injectDtmf(const std::vector<std::uint8_t>& codes) { injectPacket(0x7A, codes); }

void SimLineAdapter::setInterruptChunk(std::size_t n) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->chunk = n;
}

std::size_t SimLineAdapter::pendingInterruptBytes() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    std::size_t n = 0;
    for (const auto& q : impl_->intIn) n += q.bytes.size();
    return n;
}

void SimLineAdapter::truncateNextBulkPacket(std::size_t keep) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->truncatePending = true;
    impl_->truncateKeep = keep;
}

void SimLineAdapter::flagOverflow(int line) {
    std::lock_guard<std::mutex> lk(impl_->m);
    if (line >= 0 && static_cast<std::size_t>(line) < impl_->lines.size())
        impl_->lines[static_cast<std::size_t>(line)].overflow = true;
}

void SimLineAdapter::overrideFormat(int line, int code) {
    std::lock_guard<std::mutex> lk(impl_->m);
    if (line >= 0 && static_cast<std::size_t>(line) < impl_->lines.size())
        impl_->lines[static_cast<std::size_t>(line)].formatOverride = code;
}

std::uint32_t SimLineAdapter::pauseLine(int line, std::uint32_t ms) {
    std::lock_guard<std::mutex> lk(impl_->m);
    if (line < 0 || static_cast<std::size_t>(line) >= impl_->lines.size()) return 0;
    auto& l = impl_->lines[static_cast<std::size_t>(line)];
    const int code = l.formatOverride >= 0 ? l.formatOverride : l.main[2];
    const std::int64_t from = std::max<std::int64_t>(Impl::Due(l, code, NowNs()), l.seq);
    l.gapNs = (l.gapFromSeq >= 0 ? l.gapNs : 0) + static_cast<std::int64_t>(ms) * 1'000'000;
    l.gapFromSeq = from;
    return static_cast<std::uint32_t>(from);
}

std::uint32_t SimLineAdapter::packetsSent(int line) const {
    std::lock_guard<std::mutex> lk(impl_->m);
    if (line < 0 || static_cast<std::size_t>(line) >= impl_->lines.size()) return 0;
    return impl_->lines[static_cast<std::size_t>(line)].total;
}

void SimLineAdapter::stall(Pipe pipe, bool on) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->stalled[pipe] = on;
    if (!on) impl_->endHeld(false);
}

void SimLineAdapter::failWrites(Pipe pipe, int count) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->failing[pipe] = count;
}

std::vector<SimLineAdapter::Sent> SimLineAdapter::sent() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->record;
}

std::vector<std::vector<std::uint8_t>> SimLineAdapter::commands() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& s : impl_->record)
        if (s.pipe == IntOut) out.push_back(s.bytes);
    return out;
}

void SimLineAdapter::clearSent() {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->record.clear();
}

namespace {
template <class F>
auto LineField(const std::shared_ptr<SimLineAdapter::Impl>& impl, int line, F f) {
    std::lock_guard<std::mutex> lk(impl->m);
    static const SimLineAdapter::Impl::Line none{};
    const auto& l = (line >= 0 && static_cast<std::size_t>(line) < impl->lines.size())
                        ? impl->lines[static_cast<std::size_t>(line)]
                        : none;
    return f(l);
}
}  // namespace

std::vector<std::uint8_t> SimLineAdapter::mainChannels(int line) const {
    return LineField(impl_, line, [](const Impl::Line& l) { return std::vector<std::uint8_t>(l.main, l.main + 8); });
}
std::uint8_t SimLineAdapter::transmit(int line) const {
    return LineField(impl_, line, [](const Impl::Line& l) { return l.transmit; });
}
std::vector<std::uint8_t> SimLineAdapter::lineHwMode(int line) const {
    return LineField(impl_, line, [](const Impl::Line& l) { return std::vector<std::uint8_t>(l.mode, l.mode + 16); });
}
std::uint8_t SimLineAdapter::power(int line) const {
    return LineField(impl_, line, [](const Impl::Line& l) { return l.power; });
}
std::vector<std::uint8_t> SimLineAdapter::dialled(int line) const {
    return LineField(impl_, line, [](const Impl::Line& l) { return l.dialled; });
}

int SimLineAdapter::resets() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->resetCount;
}

std::vector<std::uint8_t> SimLineAdapter::firmwareHeader() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->fwHeader;
}

std::vector<std::uint8_t> SimLineAdapter::firmwareImage() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->fwImage;
}

bool SimLineAdapter::firmwareComplete() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return !impl_->fwHeader.empty() && impl_->fwImage.size() == impl_->fwLength;
}

void syncDescribedLineAdapters() {
    static std::mutex& m = *new std::mutex;
    static std::string& key = *new std::string;
    static auto& described = *new std::vector<std::unique_ptr<SimLineAdapter>>;
    const auto root = qel::machineRoot();
    const auto file = root / kHardwareFileName;
    std::error_code ec;
    std::string k = root.string();
    const auto t = std::filesystem::last_write_time(file, ec);
    if (!ec) k.append("|").append(std::to_string(t.time_since_epoch().count()));
    const auto size = std::filesystem::file_size(file, ec);
    if (!ec) k.append("|").append(std::to_string(size));
    std::lock_guard<std::mutex> lk(m);
    if (k == key) return;
    key = k;
    described.clear();
    described = SimLineAdapter::fromDescription(HardwareDescription::load(file));
}

}  // namespace qel::sim
