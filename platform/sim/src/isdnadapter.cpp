#include "sim/isdnadapter.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>

#include "held_read.h"
#include "win/clock.h"
#include "win/devio.h"

namespace qel::sim {

namespace {
constexpr const char* kGuidText = "{0cc25180-67e9-11d5-a3ed-006052059de4}";
constexpr std::uint8_t kSync = 0x55;

std::int64_t NowNs() { return qel::clock().monotonicNs(); }
}  // namespace

struct SimIsdnAdapter::Impl : std::enable_shared_from_this<SimIsdnAdapter::Impl> {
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

    explicit Impl(Config c) : config(std::move(c)) {}
    ~Impl() { detail::CancelWakes(this); }

    mutable std::mutex m;
    Config config;
    bool isPlugged = false;
    std::uint64_t session = 0;
    int nsId = 0;
    std::weak_ptr<Endpoint> open[4];
    std::vector<Rule> rules;
    std::deque<Queued> intIn;
    std::vector<std::uint8_t> bulkIn;
    bool stalled[4] = {};
    std::vector<std::shared_ptr<qel::devio::IoRequest>> held;
    std::vector<std::vector<std::uint8_t>> sentCommands;
    std::vector<std::vector<std::uint8_t>> writes;
    int resetCount = 0;
    int powerReadCount = 0;
    std::vector<std::uint8_t> fwImage;
    // The overlapped interrupt read the adapter keeps until it has something to give.
    detail::HeldRead heldRead;

    std::string path() const { return std::string(kLineAdapterPathPrefix) + config.hwId + "#" + kGuidText; }

    std::shared_ptr<qel::devio::DeviceFile> openPipe(const std::string& path, DWORD share, DWORD& error) {
        static const char* names[4] = {"\\81", "\\02", "\\83", "\\04"};
        std::lock_guard<std::mutex> lk(m);
        if (!isPlugged || path.size() != this->path().size() + 3) {
            error = ERROR_FILE_NOT_FOUND;
            return nullptr;
        }
        const std::string suffix = path.substr(path.size() - 3);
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
        if (pipe == SimLineAdapter::IntIn) {
            if (heldRead.take(io, NowNs())) {
                serviceHeld();
                return;
            }
            out = takeInterrupt(io->length());
        } else if (pipe == SimLineAdapter::BulkIn) {
            const std::size_t n = std::min<std::size_t>(io->length(), bulkIn.size());
            out.assign(bulkIn.begin(), bulkIn.begin() + static_cast<std::ptrdiff_t>(n));
            bulkIn.erase(bulkIn.begin(), bulkIn.begin() + static_cast<std::ptrdiff_t>(n));
        }
        io->completeRead(out);
    }

    std::vector<std::uint8_t> takeInterrupt(std::size_t room) { return detail::TakeDue(intIn, room, NowNs()); }

    // Completes the held read when the adapter has something for the host (interrupt packets
    // due, or bulk bytes waiting to be read) or has kept it long enough; otherwise asks to be
    // woken when that changes. Called under the lock whenever the adapter's state changes.
    void serviceHeld() {
        devio::IoRequest* io = heldRead.running(isPlugged, stalled[SimLineAdapter::IntIn], held);
        if (!io) return;
        const std::int64_t now = NowNs();
        std::vector<std::uint8_t> out = takeInterrupt(io->length());
        if (!out.empty() || !bulkIn.empty() || heldRead.keptTooLong(now)) {
            heldRead.complete(out);
            return;
        }
        std::int64_t wake = heldRead.giveUpNs();
        if (!intIn.empty()) wake = std::min(wake, intIn.front().dueNs);
        heldRead.wakeAt(*this, wake, now);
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
        const auto data = io->writeData();
        std::vector<std::uint8_t> bytes(data.begin(), data.end());
        io->completeWrite(static_cast<DWORD>(bytes.size()));
        if (pipe == SimLineAdapter::IntOut) {
            sentCommands.push_back(bytes);
            command(bytes);
        }
    }

    void queue(std::vector<std::uint8_t> bytes, std::uint32_t delayMs) {
        intIn.push_back({NowNs() + static_cast<std::int64_t>(delayMs) * 1'000'000, std::move(bytes)});
        serviceHeld();
    }
    void queueShort(std::uint8_t cmd, const std::vector<std::uint8_t>& data, std::uint32_t delayMs) {
        std::vector<std::uint8_t> p{cmd, static_cast<std::uint8_t>(data.size() & 0x1F)};
        p.insert(p.end(), data.begin(), data.end());
        queue(std::move(p), delayMs);
    }
    void queueLong(const std::vector<std::uint8_t>& data, std::uint32_t delayMs) {
        std::vector<std::uint8_t> p{0x81, static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(data.size() >> 8)};
        p.insert(p.end(), data.begin(), data.end());
        queue(std::move(p), delayMs);
    }

    const Rule* ruleFor(int cmd) {
        for (auto& r : rules) {
            if ((r.command != cmd && r.command != -1) || r.times == 0) continue;
            if (r.times > 0) --r.times;
            return &r;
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
            case Reply::Refuse: queueShort(0xE8, {r->code}, 0); return;
            case Reply::RxError: queueShort(0xEF, {}, 0); return;
            case Reply::Silence: return;
            default: break;
        }
        switch (cmd) {
            case 0xA5:
                ++resetCount;
                intIn.clear();
                bulkIn.clear();
                break;
            case 0x0F:
                queueShort(0x80, std::vector<std::uint8_t>(config.version, config.version + 7), delay);
                break;
            case 0x28:
                queueShort(0x80, config.serial, delay);
                break;
            case 0x42:
                if (len >= 4) writes.emplace_back(d, d + len);
                queueShort(0x80, {0}, delay);
                break;
            case 0x43: {
                std::uint8_t value = 0;
                if (len >= 3 && d[0] == 6 && d[1] >= 1 && d[1] <= 8 && (d[2] == 2 || d[2] == 3)) {
                    value = d[2] == 2 ? config.ntPower[d[1] - 1] : config.tePower[d[1] - 1];
                    ++powerReadCount;
                } else if (len >= 3) {
                    // The last value written to the address.
                    for (auto it = writes.rbegin(); it != writes.rend(); ++it)
                        if ((*it)[0] == d[0] && (*it)[1] == d[1] && (*it)[2] == d[2]) {
                            value = (*it)[3];
                            break;
                        }
                }
                queueShort(0x80, {value}, delay);
                break;
            }
            case 0x40:
                queueLong(config.queryAnswer, delay);
                break;
            case 0x41:
                queueLong(std::vector<std::uint8_t>(d, d + len), delay);
                break;
            case 0xD9:
                fwImage.clear();
                break;
            case 0xDA:
                fwImage.insert(fwImage.end(), d, d + len);
                break;
            default:
                break;
        }
        if (wantAck) queueShort(0xE0, {}, delay);
    }

    void endHeld(bool unplugged) {
        if (unplugged) heldRead.fail(ERROR_DEVICE_NOT_CONNECTED);
        for (auto& io : held) {
            if (unplugged) io->fail(ERROR_DEVICE_NOT_CONNECTED);
            else if (io->isRead()) io->completeRead({});
            else io->completeWrite(io->length());
        }
        held.clear();
    }
};

SimIsdnAdapter::SimIsdnAdapter(Config config) : impl_(std::make_shared<Impl>(std::move(config))) {
    // Its own device path is a longer prefix than the analog adapters' namespace: it wins.
    std::weak_ptr<Impl> weak = impl_;
    impl_->nsId = qel::devio::registerDeviceNamespace(
        impl_->path(), [weak](const std::string& path, DWORD, DWORD share, DWORD& error) {
            auto impl = weak.lock();
            if (!impl) {
                error = ERROR_FILE_NOT_FOUND;
                return std::shared_ptr<qel::devio::DeviceFile>();
            }
            return impl->openPipe(path, share, error);
        });
}

SimIsdnAdapter::~SimIsdnAdapter() {
    unplug();
    qel::devio::unregisterDeviceNamespace(impl_->nsId);
}

std::string SimIsdnAdapter::hwId() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->config.hwId;
}
std::string SimIsdnAdapter::devicePath() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->path();
}
void SimIsdnAdapter::plug() {
    std::string path;
    {
        std::lock_guard<std::mutex> lk(impl_->m);
        if (impl_->isPlugged) return;
        impl_->isPlugged = true;
        ++impl_->session;
        for (auto& o : impl_->open) o.reset();
        impl_->intIn.clear();
        impl_->bulkIn.clear();
        path = impl_->path();
    }
    qel::setupapi::AddInterface(kLineAdapterInterface, path);
}
void SimIsdnAdapter::unplug() {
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
bool SimIsdnAdapter::plugged() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->isPlugged;
}
void SimIsdnAdapter::setReply(int command, Reply reply, int times, std::uint32_t delayMs, std::uint8_t errorCode) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->rules.insert(impl_->rules.begin(), {command, reply, times, delayMs, errorCode});
}
void SimIsdnAdapter::clearReplies() {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->rules.clear();
}
void SimIsdnAdapter::setPower(int interface, std::uint8_t nt, std::uint8_t te) {
    std::lock_guard<std::mutex> lk(impl_->m);
    if (interface < 1 || interface > 8) return;
    impl_->config.ntPower[interface - 1] = nt;
    impl_->config.tePower[interface - 1] = te;
}
void SimIsdnAdapter::injectPacket(std::uint8_t command, const std::vector<std::uint8_t>& data) {
    std::lock_guard<std::mutex> lk(impl_->m);
    if (command == 0x81) impl_->queueLong(data, 0);
    else impl_->queueShort(command, data, 0);
}
void SimIsdnAdapter::injectRecord(std::uint8_t kind, int line, std::uint8_t format, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> d = data;
    if (d.size() % 2) d.push_back(0);
    const std::uint16_t words = static_cast<std::uint16_t>(std::min<std::size_t>(d.size() / 2, 31));
    const std::uint16_t header =
        static_cast<std::uint16_t>(words | (static_cast<std::uint16_t>(line & 127) << 5) | (static_cast<std::uint16_t>(kind & 15) << 12));
    std::vector<std::uint8_t> rec(4 + std::size_t{words} * 2);
    rec[0] = kSync;
    rec[1] = format;
    rec[2] = static_cast<std::uint8_t>(header);
    rec[3] = static_cast<std::uint8_t>(header >> 8);
    std::copy_n(d.data(), std::size_t{words} * 2, rec.data() + 4);
    injectBulk(rec);
}
void SimIsdnAdapter::injectBulk(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->bulkIn.insert(impl_->bulkIn.end(), bytes.begin(), bytes.end());
    impl_->serviceHeld();
}
std::size_t SimIsdnAdapter::pendingBulkBytes() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->bulkIn.size();
}
void SimIsdnAdapter::stall(Pipe pipe, bool on) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->stalled[pipe] = on;
    if (!on) impl_->endHeld(false);
    impl_->serviceHeld();  // a read kept while the pipe stalls stays until the stall ends
}
std::vector<std::vector<std::uint8_t>> SimIsdnAdapter::commands() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->sentCommands;
}
std::vector<std::vector<std::uint8_t>> SimIsdnAdapter::paramWrites() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->writes;
}
void SimIsdnAdapter::clearSent() {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->sentCommands.clear();
    impl_->writes.clear();
}
int SimIsdnAdapter::resets() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->resetCount;
}
int SimIsdnAdapter::powerReads() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->powerReadCount;
}
std::vector<std::uint8_t> SimIsdnAdapter::firmwareImage() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->fwImage;
}

}  // namespace qel::sim
