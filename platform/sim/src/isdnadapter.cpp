/*
 * Simulates a USB ISDN adapter on the shared adapter core. Commands from the host reach answer,
 * which queues short interrupt packets with command 0x80 or long 0x81 packets with a 16-bit
 * length, records parameter writes and answers parameter reads from them or from the configured
 * per-interface power values. Bulk-in bytes put in by callers wait in bulkIn for the host's bulk
 * reads. Each path that queues data calls serviceHeld, so a held interrupt read gets it at once.
 * The public methods take the core's mutex before touching Impl; the constructor registers the
 * adapter's device path so pipes opened under it reach this Impl.
 */
#include "sim/isdnadapter.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>

#include "adapter_core.h"
#include "win/devio.h"

namespace qel::sim {

namespace {
constexpr std::uint8_t kSync = 0x55;
}  // namespace

struct SimIsdnAdapter::Impl final : detail::AdapterCore {
    explicit Impl(Config c) : AdapterCore(c.hwId), config(std::move(c)) {}

    Config config;
    int nsId = 0;
    std::vector<std::uint8_t> bulkIn;
    std::deque<std::vector<std::uint8_t>> writes;  // the most recent kSimAdapterSentHistory
    // The value each parameter address was last written (by its three address bytes).
    std::map<std::array<std::uint8_t, 3>, std::uint8_t> params;
    // Counts 0x43 reads answered from the power table, not those answered from params.
    int powerReadCount = 0;

    // Its own packets reach a held read at once, one by one.
    void queueShort(std::uint8_t cmd, const std::vector<std::uint8_t>& data, std::uint32_t delayMs) {
        queuePacket(cmd, data, false, delayMs);
        serviceHeld();
    }
    void queueLong(const std::vector<std::uint8_t>& data, std::uint32_t delayMs) {
        // Header: 0x81, then the length low byte first. Example: 300 bytes give 0x81, 0x2C, 0x01.
        std::vector<std::uint8_t> p{0x81, static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(data.size() >> 8)};
        p.insert(p.end(), data.begin(), data.end());
        queue(std::move(p), delayMs);
        serviceHeld();
    }

    void onPlug() override { bulkIn.clear(); }
    // Clearing the sent history also forgets the parameter values, so later reads of them answer
    // 0.
    void onClearSent() override {
        writes.clear();
        params.clear();
    }

    // Hands over at most room bytes from the front; the rest waits for the next bulk read.
    std::vector<std::uint8_t> takeBulk(std::size_t room) override {
        const std::size_t n = std::min(room, bulkIn.size());
        std::vector<std::uint8_t> out(bulkIn.begin(), bulkIn.begin() + static_cast<std::ptrdiff_t>(n));
        bulkIn.erase(bulkIn.begin(), bulkIn.begin() + static_cast<std::ptrdiff_t>(n));
        return out;
    }
    // Bulk bytes waiting to be read end the held read.
    bool moreForHost(std::int64_t, std::int64_t&) override { return !bulkIn.empty(); }

    void answer(std::uint8_t cmd, const std::uint8_t* d, std::size_t len, std::uint32_t delay) override {
        switch (cmd) {
            // 0xA5 drops bulk bytes not yet read.
            case 0xA5:
                bulkIn.clear();
                break;
            case 0x0F:
                queueShort(0x80, std::vector<std::uint8_t>(config.version, config.version + 7), delay);
                break;
            case 0x28:
                queueShort(0x80, config.serial, delay);
                break;
            // A write carries three address bytes and the value; a shorter one is still
            // acknowledged with 0 but not recorded.
            case 0x42:
                if (len >= 4) {
                    detail::KeepRecent(writes, std::vector<std::uint8_t>(d, d + len));
                    params[{d[0], d[1], d[2]}] = d[3];
                }
                queueShort(0x80, {0}, delay);
                break;
            case 0x43: {
                std::uint8_t value = 0;
                // Address 6 with interface 1 to 8 and selector 2 (NT) or 3 (TE) reads the
                // configured power: {6, 3, 3} answers tePower[2]. Other addresses answer their
                // last written value, or 0.
                if (len >= 3 && d[0] == 6 && d[1] >= 1 && d[1] <= 8 && (d[2] == 2 || d[2] == 3)) {
                    value = d[2] == 2 ? config.ntPower[d[1] - 1] : config.tePower[d[1] - 1];
                    ++powerReadCount;
                } else if (len >= 3) {
                    const auto it = params.find({d[0], d[1], d[2]});
                    if (it != params.end()) value = it->second;
                }
                queueShort(0x80, {value}, delay);
                break;
            }
            case 0x40:
                queueLong(config.queryAnswer, delay);
                break;
            // 0x41 sends its data back as a long packet.
            case 0x41:
                queueLong(std::vector<std::uint8_t>(d, d + len), delay);
                break;
            // Other commands get no answer.
            default:
                break;
        }
    }
};

// The cast holds because core_ was made from an Impl just above.
SimIsdnAdapter::SimIsdnAdapter(Config config)
    : SimUsbAdapter(std::make_shared<Impl>(std::move(config))), impl_(std::static_pointer_cast<Impl>(core_)) {
    // Its own device path is a longer prefix than the analog adapters' namespace: it wins.
    std::weak_ptr<Impl> weak = impl_;
    impl_->nsId = qel::devio::registerDeviceNamespace(
        impl_->path(), [weak](const std::string& path, DWORD, DWORD share, DWORD& error) {
            auto impl = weak.lock();
            if (!impl) {
                error = ERROR_FILE_NOT_FOUND;
                return std::shared_ptr<qel::devio::DeviceFile>();
            }
            // Only the adapter's path plus exactly three characters opens; those three name the
            // pipe given to openPipe.
            if (path.size() != impl->path().size() + 3) {
                error = ERROR_FILE_NOT_FOUND;
                return std::shared_ptr<qel::devio::DeviceFile>();
            }
            return impl->openPipe(path.substr(path.size() - 3), share, error);
        });
}

SimIsdnAdapter::~SimIsdnAdapter() {
    // Unplugged before the path is unregistered.
    unplug();
    qel::devio::unregisterDeviceNamespace(impl_->nsId);
}

void SimIsdnAdapter::setPower(int interface, std::uint8_t nt, std::uint8_t te) {
    std::lock_guard<std::mutex> lk(impl_->m);
    // Interfaces outside 1 to 8 are ignored; new values apply to later 0x43 reads.
    if (interface < 1 || interface > 8) return;
    impl_->config.ntPower[interface - 1] = nt;
    impl_->config.tePower[interface - 1] = te;
}
void SimIsdnAdapter::injectPacket(std::uint8_t command, const std::vector<std::uint8_t>& data) {
    std::lock_guard<std::mutex> lk(impl_->m);
    // Command 0x81 is framed as a long packet with its length; any other goes out as a short
    // packet with that command.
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
    // injectBulk takes the lock itself, so none is held here.
    injectBulk(rec);
}
void SimIsdnAdapter::injectBulk(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->bulkIn.insert(impl_->bulkIn.end(), bytes.begin(), bytes.end());
    // Bulk bytes now waiting make moreForHost true, so a held read can end.
    impl_->serviceHeld();
}
std::size_t SimIsdnAdapter::pendingBulkBytes() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->bulkIn.size();
}
std::vector<std::vector<std::uint8_t>> SimIsdnAdapter::paramWrites() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return {impl_->writes.begin(), impl_->writes.end()};
}
int SimIsdnAdapter::powerReads() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->powerReadCount;
}
}  // namespace qel::sim
