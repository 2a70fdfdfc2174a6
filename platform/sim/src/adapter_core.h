// What the simulated USB phone-line adapters (analog and ISDN) share, seen from the device side:
// the plug-in session and its four endpoints, the reply rules a test sets, the interrupt-in
// queue and its packet framing, the acknowledgements, the reset and the firmware upload, the
// held interrupt read, pipe faults and the record of what the host wrote. Each kind derives
// from it and adds its own commands, its own bulk stream and what its held read waits for.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "held_read.h"
#include "sim/lineadapter.h"
#include "win/devio.h"

namespace qel::sim::detail {

// Keeps the most recent kSimAdapterSentHistory entries of a record that grows for a whole run.
template <class Record, class Entry>
void KeepRecent(Record& record, Entry entry) {
    if (record.size() >= kSimAdapterSentHistory) record.pop_front();
    record.push_back(std::move(entry));
}

struct AdapterCore : std::enable_shared_from_this<AdapterCore> {
    using Reply = SimUsbAdapter::Reply;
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

    explicit AdapterCore(std::string hwId) : hwId(std::move(hwId)) {}
    virtual ~AdapterCore();
    AdapterCore(const AdapterCore&) = delete;
    AdapterCore& operator=(const AdapterCore&) = delete;

    mutable std::mutex m;
    const std::string hwId;
    bool isPlugged = false;
    std::uint64_t session = 0;  // counts the plug-ins; an endpoint serves the one it was opened in
    std::weak_ptr<devio::DeviceFile> open[4];
    std::vector<Rule> rules;
    std::deque<Queued> intIn;
    bool stalled[4] = {};
    int failing[4] = {};
    std::vector<std::shared_ptr<devio::IoRequest>> held;  // requests a stall keeps running
    std::deque<SimUsbAdapter::Sent> record;               // the most recent kSimAdapterSentHistory
    int resetCount = 0;
    std::vector<std::uint8_t> fwImage;
    // The overlapped interrupt read the adapter keeps until it has something to give.
    HeldRead heldRead;

    static std::int64_t NowNs();

    // The interface path, without the endpoint suffix.
    std::string path() const;
    // Opens the endpoint of a suffix ("\81", "\02", "\83", "\04"), each exclusively.
    std::shared_ptr<devio::DeviceFile> openPipe(const std::string& suffix, DWORD share, DWORD& error);
    bool alive(std::uint64_t s) const { return isPlugged && s == session; }

    // ---- the host's side (each takes the lock) ----
    void read(int pipe, std::uint64_t s, const std::shared_ptr<devio::IoRequest>& io);
    void write(int pipe, std::uint64_t s, const std::shared_ptr<devio::IoRequest>& io);

    // ---- under the lock ----

    // Whether a transfer goes on now: one of an earlier session fails, one of a stalled pipe
    // stays running (until the host cancels it or the stall ends).
    bool admit(int pipe, std::uint64_t s, const std::shared_ptr<devio::IoRequest>& io);

    // Completes the held read when the adapter has something for the host (interrupt packets
    // due, or what the kind adds) or has kept it long enough; otherwise asks to be woken when
    // that changes. Called whenever the adapter's state changes.
    void serviceHeld();
    void queue(std::vector<std::uint8_t> bytes, std::uint32_t delayMs = 0);
    // A short interrupt packet: command, length (bit 7: the host is to acknowledge it), data.
    void queuePacket(std::uint8_t cmd, const std::vector<std::uint8_t>& data, bool wantAck, std::uint32_t delayMs);
    // The rule that answers the next packet of cmd (counting it), or none.
    const Rule* ruleFor(int cmd);
    // One packet the host wrote on the interrupt-out endpoint.
    void command(const std::vector<std::uint8_t>& p);
    // Ends what a stall kept (completed empty), or everything with the device gone.
    void endHeld(bool unplugged);

    // ---- what the public side asks (each takes the lock) ----
    void plug();
    void unplug();

    // ---- the kind's part, all called under the lock ----
    // Answers a command the reply rules let through (the reset and the firmware upload are
    // already counted and stored).
    virtual void answer(std::uint8_t cmd, const std::uint8_t* d, std::size_t len, std::uint32_t delay) = 0;
    // Up to room bytes of the interrupt-in stream that are due now.
    virtual std::vector<std::uint8_t> takeInterrupt(std::size_t room);
    // Up to room bytes of the bulk-in stream.
    virtual std::vector<std::uint8_t> takeBulk(std::size_t room) = 0;
    // Whether the held read is to end now for what the kind has besides interrupt packets;
    // otherwise lowers wake to when that may change.
    virtual bool moreForHost(std::int64_t now, std::int64_t& wake) = 0;
    virtual void onPlug() {}
    virtual void onClearSent() {}
};

}  // namespace qel::sim::detail
