/*
 * Runs the device side shared by the simulated USB line adapters, along with one process-wide
 * thread that runs timed calls for them. A host opens one of four endpoints through openPipe. Each
 * Endpoint remembers the plug-in session it was opened in and hands its reads and writes to
 * AdapterCore, which first admits them: a stale session fails and a stalled pipe holds the
 * request. Interrupt-out writes are recorded and parsed as command packets, filtered by the reply
 * rules and answered by the kind's answer(). Replies queue in intIn, and serviceHeld serves the
 * held interrupt read from there. Every public SimUsbAdapter call takes the core's mutex first.
 */
#include "adapter_core.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <thread>
#include <utility>

#include "win/clock.h"

namespace qel::sim {

namespace detail {
namespace {
// The wake-up thread of the simulated devices: calls ordered by time, one thread that waits
// until the earliest is due (under a manual clock it looks at the clock every millisecond of
// real time, as every wait on such a clock does).
struct WakeThread {
    std::mutex m;
    std::condition_variable cv;
    // Pending calls keyed by due time in monotonic nanoseconds. Equal times keep their insertion
    // order, and each call carries the key that CancelWakes matches.
    std::multimap<std::int64_t, std::pair<const void*, std::function<void()>>> calls;
    const void* running = nullptr;  // the key whose call runs now
    std::thread::id runner;         // the wake-up thread
    // Notified after every call finishes, so CancelWakes can wait out a call of its key that is
    // running.
    std::condition_variable done;
    // Set under m by the first WakeAt, which also starts the thread.
    bool started = false;

    // Holds m at all times except while a call runs, so WakeAt and CancelWakes change calls only
    // between runs.
    void loop() {
        std::unique_lock<std::mutex> lk(m);
        runner = std::this_thread::get_id();
        for (;;) {
            if (calls.empty()) {
                // Nothing is scheduled: sleep until WakeAt notifies. A spurious wake just loops
                // back to here.
                cv.wait(lk);
                continue;
            }
            // The clock is asked only under the lock: once CancelWakes returned, no call of that
            // key looks at the clock or runs.
            Clock& c = qel::clock();
            const std::int64_t now = c.monotonicNs();
            auto first = calls.begin();
            if (first->first > now) {
                auto* manual = c.isManual() ? dynamic_cast<ManualClock*>(&c) : nullptr;
                if (manual && manual->autoAdvance()) {
                    // Time runs as fast as the simulation asks: this wait passes at once.
                    manual->sleepNs(first->first - now);
                    continue;
                }
                if (c.isManual()) cv.wait_for(lk, std::chrono::milliseconds(1));
                else cv.wait_for(lk, std::chrono::nanoseconds(first->first - now));
                continue;
            }
            // The call is moved out and erased before the unlock. A CancelWakes made during the
            // call therefore cannot find it, and the call itself may add new calls.
            auto call = std::move(first->second);
            calls.erase(first);
            // Set under the lock so that CancelWakes can see that this key's call is in progress.
            running = call.first;
            lk.unlock();
            // Runs unlocked, so the call may itself use WakeAt or CancelWakes without deadlocking.
            call.second();
            lk.lock();
            running = nullptr;
            done.notify_all();
        }
    }
};
WakeThread& Waker() {
    static auto* w = new WakeThread;  // lives as long as the process; its thread never ends
    return *w;
}
}  // namespace

// Schedules fn at dueNs on the platform's monotonic clock, tagged with key. The wake-up thread is
// started on the first use.
void WakeAt(const void* key, std::int64_t dueNs, std::function<void()> fn) {
    WakeThread& w = Waker();
    std::lock_guard<std::mutex> lk(w.m);
    if (!w.started) {
        std::thread([&w] { w.loop(); }).detach();
        w.started = true;
    }
    // The thread needs waking only when this call comes before the one it waits for.
    const bool first = w.calls.empty() || dueNs < w.calls.begin()->first;
    w.calls.emplace(dueNs, std::make_pair(key, std::move(fn)));
    if (first) w.cv.notify_one();
}

// Removes every pending call of key. It then waits for a running call of that key to finish, so
// the key's object may be destroyed once this returns. On the wake-up thread itself the wait is
// skipped, since it would wait for itself.
void CancelWakes(const void* key) {
    WakeThread& w = Waker();
    std::unique_lock<std::mutex> lk(w.m);
    for (auto it = w.calls.begin(); it != w.calls.end();) it = it->second.first == key ? w.calls.erase(it) : std::next(it);
    // A device whose last owner was the running call goes away on this very thread.
    if (w.runner != std::this_thread::get_id()) w.done.wait(lk, [&] { return w.running != key; });
}

namespace {
constexpr const char* kGuidText = "{0cc25180-67e9-11d5-a3ed-006052059de4}";

// One open endpoint; it belongs to the plug-in session it was opened in.
class Endpoint final : public devio::DeviceFile {
public:
    // Holds the core shared, so the core outlives every open handle.
    Endpoint(std::shared_ptr<AdapterCore> owner, int pipe, std::uint64_t session)
        : owner_(std::move(owner)), pipe_(pipe), session_(session) {}
    void read(const std::shared_ptr<devio::IoRequest>& io) override { owner_->read(pipe_, session_, io); }
    void write(const std::shared_ptr<devio::IoRequest>& io) override { owner_->write(pipe_, session_, io); }

private:
    std::shared_ptr<AdapterCore> owner_;
    int pipe_;
    std::uint64_t session_;
};
}  // namespace

// Withdraws every wake keyed by this core, so no scheduled call reaches a destroyed core.
AdapterCore::~AdapterCore() { CancelWakes(this); }

std::int64_t AdapterCore::NowNs() { return qel::clock().monotonicNs(); }

std::string AdapterCore::path() const { return std::string(kLineAdapterPathPrefix) + hwId + "#" + kGuidText; }

// The index into names is the pipe number that read and write receive. A slot holds only a weak
// reference, so a closed handle frees it. A second open with share 0 fails while an earlier handle
// lives; a nonzero share replaces the slot. An unknown suffix, or an unplugged device, gives
// ERROR_FILE_NOT_FOUND.
std::shared_ptr<devio::DeviceFile> AdapterCore::openPipe(const std::string& suffix, DWORD share, DWORD& error) {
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

// Called under the lock. A request held here waits in held until endHeld ends it or the host
// cancels it.
bool AdapterCore::admit(int pipe, std::uint64_t s, const std::shared_ptr<devio::IoRequest>& io) {
    if (!alive(s)) {
        io->fail(ERROR_DEVICE_NOT_CONNECTED);
        return false;
    }
    if (stalled[pipe]) {
        held.push_back(io);
        return false;
    }
    return true;
}

// The interrupt-in pipe first offers io to heldRead. If heldRead takes it, serviceHeld decides
// when it ends; otherwise the read gets whatever packets are due now, possibly none. A read on an
// out pipe completes empty.
void AdapterCore::read(int pipe, std::uint64_t s, const std::shared_ptr<devio::IoRequest>& io) {
    std::lock_guard<std::mutex> lk(m);
    if (!admit(pipe, s, io)) return;
    std::vector<std::uint8_t> out;
    if (pipe == SimUsbAdapter::IntIn) {
        if (heldRead.take(io, NowNs())) {
            serviceHeld();
            return;
        }
        out = takeInterrupt(io->length());
    } else if (pipe == SimUsbAdapter::BulkIn) {
        out = takeBulk(io->length());
    }
    io->completeRead(out);
}

void AdapterCore::write(int pipe, std::uint64_t s, const std::shared_ptr<devio::IoRequest>& io) {
    std::lock_guard<std::mutex> lk(m);
    if (!admit(pipe, s, io)) return;
    // The count runs down one per write. A failed write is neither recorded nor parsed.
    if (failing[pipe] > 0) {
        --failing[pipe];
        io->fail(ERROR_GEN_FAILURE);
        return;
    }
    const auto data = io->writeData();
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    KeepRecent(record, SimUsbAdapter::Sent{pipe, bytes, NowNs()});
    io->completeWrite(static_cast<DWORD>(bytes.size()));
    // The write completes before its command is parsed. serviceHeld runs last, so a held interrupt
    // read can pick up the replies the command just queued.
    if (pipe == SimUsbAdapter::IntOut) command(bytes);
    serviceHeld();
}

// heldRead.running yields the held read only when the session is alive and interrupt-in is not
// stalled. The read ends on due bytes, on the kind's say, or when kept too long. Otherwise it is
// to be woken at the earlier of its give-up time and the front packet's due time.
void AdapterCore::serviceHeld() {
    devio::IoRequest* io = heldRead.running(alive(session), stalled[SimUsbAdapter::IntIn], held);
    if (!io) return;
    const std::int64_t now = NowNs();
    std::vector<std::uint8_t> out = takeInterrupt(io->length());
    std::int64_t wake = heldRead.giveUpNs();
    if (!out.empty() || moreForHost(now, wake) || heldRead.keptTooLong(now)) {
        heldRead.complete(out);
        return;
    }
    // Example: give-up at 100 ms and a packet queued for 40 ms gives a wake at 40 ms.
    if (!intIn.empty()) wake = std::min(wake, intIn.front().dueNs);
    heldRead.wakeAt(*this, wake, now);
}

std::vector<std::uint8_t> AdapterCore::takeInterrupt(std::size_t room) { return TakeDue(intIn, room, NowNs()); }

void AdapterCore::queue(std::vector<std::uint8_t> bytes, std::uint32_t delayMs) {
    // A delay of 5 ms makes the packet due at now + 5,000,000 ns, and TakeDue hands it out no
    // sooner.
    intIn.push_back({NowNs() + static_cast<std::int64_t>(delayMs) * 1'000'000, std::move(bytes)});
}

void AdapterCore::queuePacket(std::uint8_t cmd, const std::vector<std::uint8_t>& data, bool wantAck,
                              std::uint32_t delayMs) {
    // The length byte keeps only 5 bits of the data size, and bit 7 asks for an acknowledgement.
    std::vector<std::uint8_t> p{cmd, static_cast<std::uint8_t>((data.size() & 0x1F) | (wantAck ? 0x80 : 0))};
    p.insert(p.end(), data.begin(), data.end());
    queue(std::move(p), delayMs);
}

// Rules are searched in order, and setReply inserts at the front, so the newest matching rule
// wins. A negative times never runs out; a rule at 0 is spent and skipped.
const AdapterCore::Rule* AdapterCore::ruleFor(int cmd) {
    for (auto& r : rules) {
        if ((r.command != cmd && r.command != -1) || r.times == 0) continue;
        if (r.times > 0) --r.times;
        return &r;
    }
    return nullptr;
}

void AdapterCore::command(const std::vector<std::uint8_t>& p) {
    // A packet shorter than the two-byte head is dropped without any answer.
    if (p.size() < 2) return;
    const std::uint8_t cmd = p[0];
    if (cmd == 0xE0) return;  // the host acknowledges one of ours
    const bool wantAck = (p[1] & 0x80) != 0;
    // The length is clamped to the bytes actually present: a head claiming 10 with 4 data bytes
    // gives 4.
    const std::size_t len = std::min<std::size_t>(p[1] & 0x1F, p.size() - 2);
    const std::uint8_t* d = p.data() + 2;
    const Rule* r = ruleFor(cmd);
    const Reply reply = r ? r->reply : Reply::Normal;
    const std::uint32_t delay = (r && reply == Reply::Delay) ? r->delayMs : 0;
    switch (reply) {
        case Reply::Refuse:
            // A refusal answers 0xE8 with the rule's code and never acknowledges, even if the host
            // asked for it.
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
    switch (cmd) {
        case 0xA5:  // reset: what was queued for the host is gone
            ++resetCount;
            intIn.clear();
            break;
        case 0xD9:  // firmware start
            fwImage.clear();
            break;
        case 0xDA:  // firmware data
            fwImage.insert(fwImage.end(), d, d + len);
            break;
        default:
            break;
    }
    // The acknowledgement is queued after the answer, with the same delay.
    answer(cmd, d, len, delay);
    if (wantAck) queuePacket(0xE0, {}, false, delay);
}

// On unplug everything fails. When a stall ends, held reads complete empty and held writes report
// their full length, though they are not recorded.
void AdapterCore::endHeld(bool unplugged) {
    if (unplugged) heldRead.fail(ERROR_DEVICE_NOT_CONNECTED);
    for (auto& io : held) {
        if (unplugged) io->fail(ERROR_DEVICE_NOT_CONNECTED);
        else if (io->isRead()) io->completeRead({});
        else io->completeWrite(io->length());
    }
    held.clear();
}

// A new session makes handles of earlier plug-ins fail. The open slots are cleared, so exclusive
// opens start afresh.
void AdapterCore::plug() {
    {
        std::lock_guard<std::mutex> lk(m);
        if (isPlugged) return;
        isPlugged = true;
        ++session;
        for (auto& o : open) o.reset();
        intIn.clear();
        onPlug();
    }
    // The interface is published outside the lock.
    qel::setupapi::AddInterface(kLineAdapterInterface, path());
}

void AdapterCore::unplug() {
    {
        std::lock_guard<std::mutex> lk(m);
        if (!isPlugged) return;
        isPlugged = false;
        endHeld(true);
    }
    qel::setupapi::RemoveInterface(kLineAdapterInterface, path());
}

}  // namespace detail

SimUsbAdapter::SimUsbAdapter(std::shared_ptr<detail::AdapterCore> core) : core_(std::move(core)) {}

SimUsbAdapter::~SimUsbAdapter() = default;

std::string SimUsbAdapter::hwId() const { return core_->hwId; }

std::string SimUsbAdapter::devicePath() const { return core_->path(); }

void SimUsbAdapter::plug() { core_->plug(); }

void SimUsbAdapter::unplug() { core_->unplug(); }

bool SimUsbAdapter::plugged() const {
    std::lock_guard<std::mutex> lk(core_->m);
    return core_->isPlugged;
}

// Inserted at the front, so this rule takes precedence over earlier rules for the same command.
void SimUsbAdapter::setReply(int command, Reply reply, int times, std::uint32_t delayMs, std::uint8_t errorCode) {
    std::lock_guard<std::mutex> lk(core_->m);
    core_->rules.insert(core_->rules.begin(), {command, reply, times, delayMs, errorCode});
}

void SimUsbAdapter::clearReplies() {
    std::lock_guard<std::mutex> lk(core_->m);
    core_->rules.clear();
}

// Ending a stall completes what it held. serviceHeld runs in both cases and keeps the held read
// while interrupt-in stays stalled.
void SimUsbAdapter::stall(Pipe pipe, bool on) {
    std::lock_guard<std::mutex> lk(core_->m);
    core_->stalled[pipe] = on;
    if (!on) core_->endHeld(false);
    core_->serviceHeld();  // a read kept while the pipe stalls stays until the stall ends
}

void SimUsbAdapter::failWrites(Pipe pipe, int count) {
    std::lock_guard<std::mutex> lk(core_->m);
    // Sets the count; it does not add to an earlier one.
    core_->failing[pipe] = count;
}

std::vector<SimUsbAdapter::Sent> SimUsbAdapter::sent() const {
    std::lock_guard<std::mutex> lk(core_->m);
    return {core_->record.begin(), core_->record.end()};
}

// Only the packets written on interrupt-out, oldest first, from the bounded record.
std::vector<std::vector<std::uint8_t>> SimUsbAdapter::commands() const {
    std::lock_guard<std::mutex> lk(core_->m);
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& s : core_->record)
        if (s.pipe == IntOut) out.push_back(s.bytes);
    return out;
}

void SimUsbAdapter::clearSent() {
    std::lock_guard<std::mutex> lk(core_->m);
    core_->record.clear();
    // Lets the kind clear its own record along with the shared one.
    core_->onClearSent();
}

int SimUsbAdapter::resets() const {
    std::lock_guard<std::mutex> lk(core_->m);
    return core_->resetCount;
}

std::vector<std::uint8_t> SimUsbAdapter::firmwareImage() const {
    std::lock_guard<std::mutex> lk(core_->m);
    return core_->fwImage;
}

}  // namespace qel::sim
