/*
 * Simulates a USB telephone line adapter: host commands are answered with packets queued on the
 * interrupt stream, and each transmitting line makes 64-byte voice packets on the bulk stream.
 * Impl keeps per-line state, and the public methods take the core mutex m before reading or
 * changing it. takeBulk works out how many packets are due from each line's startNs, baseSeq and
 * the interval of its format code. makeSound fills a packet from the line's configured sound and
 * also queues voice-activity reports. Scheduled hook changes are queued when the interrupt stream
 * is read. Every adapter is kept in a process-wide registry, so a device path under the namespace
 * prefix opens the pipe of the matching adapter.
 */
#include "sim/lineadapter.h"

#include <spandsp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>

#include "adapter_core.h"
#include "described.h"
#include "win/clock.h"
#include "win/devio.h"
#include "win/machine_root.h"

namespace qel::sim {

namespace {

// The configured line count is clamped to 0..kMaxLines in the Impl constructor.
constexpr int kMaxLines = 256;
// Size of every bulk packet: line byte, code byte, voice bytes, and 0xFF padding for the rest.
constexpr std::size_t kPacket = 64;
constexpr int kVoiceBytes = 62;  // the voice bytes of a packet, after line and code
// A line keeps at most this many packets for a host that does not read; older ones are lost
// and the next packet carries the overflow flag.
constexpr std::int64_t kDeviceBacklog = 256;

// ASCII-only uppercasing, so device paths compare without regard to case; bytes outside a-z are
// left as they are.
std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::int64_t NowNs() { return detail::AdapterCore::NowNs(); }

// Voice bytes of one packet of a device format code.
std::size_t VoiceBytes(int code) { return (code == 1 || code == 7 || code == 13) ? 60 : 62; }

// How the firmware codes sound of a device format code: samples of 8000 Hz per packet and the
// G.726 bit rate (0: not G.726).
struct SoundCoding {
    int samples = 0;  // 0: the code carries no sound (counting pattern)
    int g726Rate = 0;
};
// Sample counts fill the voice bytes exactly: 124 samples at 4 bits are 62 bytes, 160 at 3 bits
// are 60 bytes, and 248 at 2 bits are 62 bytes. Codes not listed get zero samples, so takeBulk
// writes the counting pattern for them.
SoundCoding CodingOf(int code) {
    switch (code) {
        case 0: return {124, 32000};  // G.726 32 kbit/s, 62 bytes
        case 1: return {160, 24000};  // G.726 24 kbit/s, 60 bytes
        case 2: return {248, 16000};  // G.726 16 kbit/s, 62 bytes
        case 4: return {62, 0};       // A-law
        case 5: return {31, 0};       // 16-bit linear, little-endian
        default: return {};
    }
}

// Deleter for the line's G.726 state, so resetting or destroying a Line releases it through the
// library.
struct G726Free {
    void operator()(g726_state_t* s) const {
        if (s) g726_free(s);
    }
};

}  // namespace

// Codes outside 0..17 fall back to 8000.
std::uint32_t SimLineFormatRate(int code) {
    static const std::uint32_t rates[18] = {4000, 3000, 2000, 8000, 8000, 16000, 8000,  6000,  4000,
                                            8000, 16000, 32000, 5575, 4182, 2788, 8000, 11150, 22300};
    return code >= 0 && code < 18 ? rates[code] : 8000;
}

// Everything below is state of one adapter; the public SimLineAdapter methods lock the core mutex
// m around every access to it.
struct SimLineAdapter::Impl final : detail::AdapterCore {
    struct Line {
        // Eight bytes from command 0x10; byte 2 is the line's format code unless formatOverride is
        // set.
        std::uint8_t main[8] = {};
        std::uint8_t transmit = 0;
        std::uint8_t mode[16] = {};
        std::uint8_t power = 0;
        std::vector<std::uint8_t> dialled;
        // Pacing: packet baseSeq + n is due interval × n after startNs, at the rate of the code
        // in force; a change of rate or a pause starts the count again from the packets due.
        std::int64_t startNs = 0;
        std::int64_t baseSeq = 0;
        // Reset to 0 when transmission starts, and moved forward past lost packets on overflow.
        std::uint32_t seq = 0;  // packets made since transmission began
        // Counts every packet made, and is reset only by a reset command or a plug.
        std::uint32_t total = 0;
        bool overflow = false;
        // -1 means no override, so CodeOf reads main[2].
        int formatOverride = -1;
        // Sound: the 8000 Hz sample the next packet starts with, the coder of the code it was
        // made for, and the voice-activity stretch being measured.
        std::uint64_t samplePos = 0;
        // -1 matches no code, so the first sound packet always creates a coder.
        int coderCode = -1;
        std::unique_ptr<g726_state_t, G726Free> g726;
        int voxPeak = 0;
        std::uint64_t voxSamples = 0;
        std::size_t hookNext = 0;  // next hook step to report
    };

    // Nanoseconds per packet are the voice bytes divided by the rate. For example, code 3 gives 62
    // × 10^9 / 8000 = 7,750,000 ns, and code 1 gives 60 × 10^9 / 3000 = 20,000,000 ns. Only the
    // low five bits pick the rate.
    static std::int64_t Interval(int code) {
        return static_cast<std::int64_t>(VoiceBytes(code)) * 1'000'000'000 / SimLineFormatRate(code & 0x1F);
    }
    // Packets of the line due by now.
    static std::int64_t Due(const Line& l, int code, std::int64_t now) {
        // Before startNs, as during a pause, no packet beyond baseSeq is due. For example, with
        // baseSeq 10 and a 7.75 ms interval, 23.25 ms after startNs Due is 13.
        if (now < l.startNs) return l.baseSeq;
        return l.baseSeq + (now - l.startNs) / Interval(code);
    }
    static int CodeOf(const Line& l) { return l.formatOverride >= 0 ? l.formatOverride : l.main[2]; }
    // The line's rate changes from the code oldCode: what is due stays due, and pacing goes on
    // from now at the new rate.
    static void Repace(Line& l, int oldCode, std::int64_t now) {
        if (!l.transmit) return;
        // Taking the max with seq stops packets already made from becoming due again. startNs is
        // kept when it lies in the future, so a running pause still holds.
        l.baseSeq = std::max<std::int64_t>(Due(l, oldCode, now), l.seq);
        l.startNs = std::max(l.startNs, now);
    }

    explicit Impl(Config c) : AdapterCore(c.hwId), config(std::move(c)) {
        config.lines = std::clamp(config.lines, 0, kMaxLines);
        // At least eight Line slots exist even for fewer configured lines, so the per-line sound,
        // hook and accessor indexes up to 7 stay in range. Slots at or above config.lines are
        // never served by answer or takeBulk.
        lines.resize(static_cast<std::size_t>(std::max(config.lines, 8)));
    }

    Config config;
    // Cap on the bytes of one interrupt read; 0 means no cap.
    std::size_t chunk = 0;
    std::size_t truncateKeep = 0;
    bool truncatePending = false;
    std::vector<Line> lines;
    std::vector<std::uint8_t> fwHeader;
    // Image length taken from the firmware header; firmwareComplete compares it with the bytes
    // received.
    std::uint32_t fwLength = 0;
    std::size_t bulkCursor = 0;  // line the next bulk read starts with
    std::int64_t plugNs = 0;     // when the adapter was last plugged in (hook times count from it)

    void onPlug() override {
        // Plugging in clears all line state, including format overrides. Hook schedules count
        // again from this moment.
        for (auto& l : lines) l = Line{};
        plugNs = NowNs();
    }

    // ---- the held interrupt read ----

    // When the next voice packet of the transmitting lines is due (max: none is coming).
    std::int64_t nextVoiceNs() const {
        std::int64_t next = std::numeric_limits<std::int64_t>::max();
        for (std::size_t i = 0; i < lines.size() && static_cast<int>(i) < config.lines; ++i) {
            const Line& l = lines[i];
            if (!l.transmit) continue;
            // A line whose seq is behind baseSeq already has packets due, after a re-pace or a
            // pause, so min reports data ready now.
            if (static_cast<std::int64_t>(l.seq) < l.baseSeq) return std::numeric_limits<std::int64_t>::min();
            // Packet seq falls due once (now - startNs) / interval reaches seq - baseSeq + 1, so
            // this is the time that packet becomes due.
            next = std::min(next, l.startNs + (static_cast<std::int64_t>(l.seq) - l.baseSeq + 1) * Interval(CodeOf(l)));
        }
        return next;
    }
    // When the next hook step of a line is due (max: none).
    std::int64_t nextHookNs() const {
        std::int64_t next = std::numeric_limits<std::int64_t>::max();
        for (std::size_t i = 0; i < lines.size() && i < config.sound.size(); ++i) {
            const LineSound& snd = config.sound[i];
            if (snd.on && lines[i].hookNext < snd.hook.size())
                next = std::min(next, plugNs + static_cast<std::int64_t>(snd.hook[lines[i].hookNext].atMs) * 1'000'000);
        }
        return next;
    }

    // Voice packets gathered for 20 ms, or a hook step due, end the held read.
    bool moreForHost(std::int64_t now, std::int64_t& wake) override {
        constexpr std::int64_t kGather = 20'000'000;
        const std::int64_t voice = nextVoiceNs();
        if (voice == std::numeric_limits<std::int64_t>::min()) return true;
        if (voice != std::numeric_limits<std::int64_t>::max()) {
            if (voice + kGather <= now) return true;
            wake = std::min(wake, voice + kGather);
        }
        wake = std::min(wake, nextHookNs());
        return false;
    }

    // ---- interrupt stream ----

    // Line status changes of the hook schedules that are due.
    void reportHooks(std::int64_t now) {
        // Each due step is queued as command 0x7E with the line index and status 3 for off-hook or
        // 1 for on-hook. The while loop catches up on every step that passed since the last read.
        for (std::size_t i = 0; i < lines.size() && i < config.sound.size(); ++i) {
            const LineSound& snd = config.sound[i];
            Line& l = lines[i];
            while (snd.on && l.hookNext < snd.hook.size() &&
                   plugNs + static_cast<std::int64_t>(snd.hook[l.hookNext].atMs) * 1'000'000 <= now) {
                const bool off = snd.hook[l.hookNext].offHook;
                queuePacket(0x7E, {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(off ? 3 : 1)}, false, 0);
                ++l.hookNext;
            }
        }
    }

    std::vector<std::uint8_t> takeInterrupt(std::size_t room) override {
        // chunk only narrows room and never widens it.
        if (chunk) room = std::min(room, chunk);
        const std::int64_t now = NowNs();
        // Hooks are queued before TakeDue, so a step due now goes out in this same read.
        reportHooks(now);
        return detail::TakeDue(intIn, room, now);
    }

    // ---- commands ----

    void answer(std::uint8_t cmd, const std::uint8_t* d, std::size_t len, std::uint32_t delay) override {
        // The first data byte names the line. ln stays null for lines outside the configured
        // count, so commands that need a line are then ignored. Answers go out as command 0x80
        // after delay.
        const int line = len >= 1 ? d[0] : -1;
        Line* ln = (line >= 0 && line < config.lines && static_cast<std::size_t>(line) < lines.size())
                       ? &lines[static_cast<std::size_t>(line)]
                       : nullptr;
        switch (cmd) {
            case 0xA5:  // reset: the lines start afresh (a test's format override stays)
                for (Line& l : lines) {
                    const int keep = l.formatOverride;
                    l = Line{};
                    l.formatOverride = keep;
                }
                break;
            case 0x0F:  // version
                // The 7 version bytes that fromDescription packs from "A.B C/D/E".
                queuePacket(0x80, std::vector<std::uint8_t>(config.version, config.version + 7), false, delay);
                break;
            case 0x01:  // line count
                queuePacket(0x80, {static_cast<std::uint8_t>(config.lines), 0}, false, delay);
                break;
            case 0x14:  // line mode question
                if (ln) {
                    std::vector<std::uint8_t> a(17);
                    a[0] = static_cast<std::uint8_t>(line);
                    std::copy_n(config.lineMode, 16, a.begin() + 1);
                    queuePacket(0x80, a, false, delay);
                }
                break;
            case 0x10:
                // Only a change of the effective code re-paces. When an override is set, main[2]
                // can change without any effect on pacing.
                if (ln && len >= 9) {
                    const int before = CodeOf(*ln);
                    std::memcpy(ln->main, d + 1, 8);
                    if (CodeOf(*ln) != before) Repace(*ln, before, NowNs());
                }
                break;
            case 0x11:
                if (ln && len >= 2) {
                    // Pacing restarts only on the step from not transmitting to transmitting. A
                    // repeated nonzero value keeps the count, and stopping leaves seq where it
                    // was.
                    if (d[1] && !ln->transmit) {
                        ln->startNs = NowNs();
                        ln->baseSeq = 0;
                        ln->seq = 0;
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
                // The length is byte 6 shifted by 16, or'ed with bytes 4 and 5 read little-endian.
                // For example, bytes 4..6 = 00 10 02 give 0x021000. A header shorter than 7 bytes
                // gives 0.
                fwLength = len >= 7 ? static_cast<std::uint32_t>(d[6]) << 16 | static_cast<std::uint32_t>(d[4] | d[5] << 8)
                                    : 0;
                break;
            default:
                break;
        }
    }

    // ---- bulk stream ----

    std::vector<std::uint8_t> takeBulk(std::size_t room) override {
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
                const int code = CodeOf(l);
                const std::size_t voice = VoiceBytes(code);
                const std::int64_t due = Due(l, code, now);
                if (due <= static_cast<std::int64_t>(l.seq)) continue;
                const SoundCoding coding = CodingOf(code);
                // A line keeps at most kDeviceBacklog packets. For example, with due - seq = 300,
                // 44 packets are dropped, seq jumps by 44 and samplePos by 44 × samples, so the
                // sound stays in step with time.
                if (due - l.seq > kDeviceBacklog) {
                    // The device's buffer ran over: the sound of the lost packets is gone too.
                    const std::int64_t lost = due - kDeviceBacklog - l.seq;
                    l.samplePos += static_cast<std::uint64_t>(lost) * static_cast<std::uint64_t>(coding.samples);
                    l.seq = static_cast<std::uint32_t>(due - kDeviceBacklog);
                    l.overflow = true;
                }
                std::uint8_t pkt[kPacket];
                std::memset(pkt, 0xFF, sizeof pkt);
                pkt[0] = static_cast<std::uint8_t>(i);
                // Low five bits hold the code and 0x80 marks overflow. The flag is cleared once it
                // has been carried, whether it came from the backlog or from flagOverflow.
                pkt[1] = static_cast<std::uint8_t>((code & 0x1F) | (l.overflow ? 0x80 : 0));
                l.overflow = false;
                const LineSound* snd = i < config.sound.size() && config.sound[i].on ? &config.sound[i] : nullptr;
                if (snd && coding.samples) {
                    // The time this packet fell due; makeSound uses it to decide whether the line
                    // is off-hook.
                    const std::int64_t at = l.startNs + (static_cast<std::int64_t>(l.seq) - l.baseSeq) * Interval(code);
                    makeSound(i, l, *snd, code, coding, at, pkt + 2);
                } else {
                    // The counting pattern is seq little-endian in bytes 2-3, then byte b + 2
                    // holds seq + b. With 60 voice bytes, bytes 62 and 63 keep their 0xFF fill.
                    pkt[2] = static_cast<std::uint8_t>(l.seq & 0xFF);
                    pkt[3] = static_cast<std::uint8_t>(l.seq >> 8);
                    for (std::size_t b = 2; b < voice; ++b) pkt[2 + b] = static_cast<std::uint8_t>(l.seq + b);
                }
                ++l.seq;
                ++l.total;
                out.insert(out.end(), pkt, pkt + kPacket);
                progress = true;
            }
        }
        // The start line moves on by one each call, so no line always takes the room first.
        bulkCursor = (bulkCursor + 1) % std::max<std::size_t>(n, 1);
        if (truncatePending && out.size() >= kPacket) {
            // Cuts the last packet down to truncateKeep bytes, at most 63, exactly once. If no
            // packet was produced, the truncation stays pending for a later read.
            out.resize(out.size() - kPacket + std::min(truncateKeep, kPacket - 1));
            truncatePending = false;
        }
        return out;
    }

    // Whether a line with a hook schedule is off-hook at a time.
    bool offHookAt(const LineSound& snd, std::int64_t atNs) const {
        // With no schedule the line is always heard. Otherwise the state is that of the last step
        // at or before the time, and before the first step it is on-hook. Steps are sorted by
        // parseHook, so the last step listed for one moment wins.
        if (snd.hook.empty()) return true;
        bool off = false;
        for (const HookStep& h : snd.hook)
            if (plugNs + static_cast<std::int64_t>(h.atMs) * 1'000'000 <= atNs) off = h.offHook;
        return off;
    }

    // The voice bytes of one packet of line i: its sound from the line's sample position, coded
    // as the code says; the coder starts afresh when the code changes, as the firmware's does.
    void makeSound(std::size_t i, Line& l, const LineSound& snd, int code, const SoundCoding& coding,
                   std::int64_t atNs, std::uint8_t* out) {
        // 248 is the largest sample count in CodingOf.
        std::int16_t pcm[248];
        const bool heard = offHookAt(snd, atNs);
        if (heard) snd.source.fill(l.samplePos, 8000, pcm, static_cast<std::size_t>(coding.samples));
        else std::fill(pcm, pcm + coding.samples, std::int16_t{0});
        // The position advances even while on-hook, so the sound goes on in real time behind
        // silence.
        l.samplePos += static_cast<std::uint64_t>(coding.samples);
        if (l.coderCode != code) {
            l.g726.reset(coding.g726Rate ? g726_init(nullptr, coding.g726Rate, G726_ENCODING_LINEAR, G726_PACKING_LEFT)
                                         : nullptr);
            l.coderCode = code;
        }
        if (coding.g726Rate && l.g726) {
            g726_encode(l.g726.get(), out, pcm, coding.samples);
        } else if (coding.g726Rate == 0 && code == 4) {
            const int n = std::min(coding.samples, kVoiceBytes);  // one byte a sample
            for (int k = 0; k < n; ++k) out[k] = linear_to_alaw(pcm[k]);
        } else if (code == 5) {
            const int n = std::min(coding.samples, kVoiceBytes / 2);  // two bytes a sample
            for (int k = 0; k < n; ++k) {
                out[2 * k] = static_cast<std::uint8_t>(pcm[k] & 0xFF);
                out[2 * k + 1] = static_cast<std::uint8_t>((pcm[k] >> 8) & 0xFF);
            }
        }
        // Voice activity: the peak of each stretch of voxMs, in percent of full scale.
        if (!config.voxMs) return;
        for (int k = 0; k < coding.samples; ++k) l.voxPeak = std::max(l.voxPeak, std::abs(static_cast<int>(pcm[k])));
        l.voxSamples += static_cast<std::uint64_t>(coding.samples);
        const std::uint64_t stretch = static_cast<std::uint64_t>(config.voxMs) * 8;
        if (l.voxSamples >= stretch) {
            const int percent = std::min(100, (l.voxPeak * 100 + 16383) / 32767);
            const int peak = std::min(l.voxPeak, 0xFFFF);
            queuePacket(0x70,
                        {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(percent),
                         static_cast<std::uint8_t>(peak & 0xFF), static_cast<std::uint8_t>(peak >> 8)},
                        false, 0);
            l.voxPeak = 0;
            l.voxSamples = 0;
        }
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
// Nonzero once the device namespace has been registered, which the first constructor does.
int g_namespace = 0;

// Described adapters are synced first, so adapters from the description can be opened. A snapshot
// is taken under the registry lock, then each adapter's path is read under its own lock, so the
// two locks are never held together. A path matches when it is the adapter's path, compared in
// uppercase, plus exactly three characters, and those three name the pipe.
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

SimLineAdapter::SimLineAdapter(Config config)
    : SimUsbAdapter(std::make_shared<Impl>(std::move(config))), impl_(std::static_pointer_cast<Impl>(core_)) {
    std::lock_guard<std::mutex> lk(RegistryMutex());
    auto& r = Registry();
    // Expired entries are pruned on each construction, so destroyed adapters do not pile up.
    r.erase(std::remove_if(r.begin(), r.end(), [](auto& w) { return w.expired(); }), r.end());
    r.push_back(impl_);
    if (!g_namespace) g_namespace = qel::devio::registerDeviceNamespace(kLineAdapterPathPrefix, OpenAdapterPath);
}

SimLineAdapter::~SimLineAdapter() {
    // Unplugging before deregistering means an open of the path cannot reach an adapter that is
    // being destroyed.
    unplug();
    std::lock_guard<std::mutex> lk(RegistryMutex());
    auto& r = Registry();
    r.erase(std::remove_if(r.begin(), r.end(), [&](auto& w) { return w.expired() || w.lock() == impl_; }), r.end());
}

// Items are split on ';' or ',', and each must be "MS offhook" or "MS onhook" with MS from 0 to
// 86,400,000. On any error, out is left untouched. The stable sort keeps the listed order of steps
// at the same time. For example, "500 offhook; 100 onhook" becomes 100 onhook, then 500 offhook.
bool SimLineAdapter::parseHook(std::string_view text, std::vector<HookStep>& out, std::string& error) {
    std::vector<HookStep> steps;
    for (const auto& item : splitItems(text, ";,")) {
        const auto w = splitItems(item, " \t");
        const std::int64_t ms = w.size() == 2 ? parseInt(w[0]).value_or(-1) : -1;
        const std::string what = w.size() == 2 ? toLower(w[1]) : std::string();
        if (ms < 0 || ms > 86'400'000 || (what != "offhook" && what != "onhook")) {
            error = "hook step is \"MS offhook\" or \"MS onhook\": " + item;
            return false;
        }
        steps.push_back({static_cast<std::uint32_t>(ms), what == "offhook"});
        if (steps.size() > 256) {
            error = "hook schedule longer than 256 steps";
            return false;
        }
    }
    std::stable_sort(steps.begin(), steps.end(), [](const HookStep& a, const HookStep& b) { return a.atMs < b.atMs; });
    out = std::move(steps);
    return true;
}

// Builds one adapter per lineadapter section. Bad values are reported through s.bad, and the
// adapter is still built with the defaults or the parts that did parse.
std::vector<std::unique_ptr<SimLineAdapter>> SimLineAdapter::fromDescription(const HardwareDescription& d,
                                                                             const std::filesystem::path& base,
                                                                             std::vector<std::string>* errors) {
    std::vector<std::unique_ptr<SimLineAdapter>> out;
    for (const HardwareSection* section : d.sections("lineadapter")) {
        const SectionReader s(*section, errors);
        Config c;
        c.hwId = s.get("hwid", c.hwId);
        // Hosts refuse an adapter whose identifier could not stand in their structure text.
        const bool hwIdOk = !c.hwId.empty() && std::none_of(c.hwId.begin(), c.hwId.end(), [](char ch) {
            const auto u = static_cast<unsigned char>(ch);
            return u < 32 || u == 127 || ch == ';' || ch == '\\' || ch == '/' || ch == '"';
        });
        if (!hwIdOk) s.bad("hwid", "hwid = " + c.hwId + ": empty, or holds ';', '\\', '/', '\"' or a control character, which hosts refuse");
        c.lines = static_cast<int>(s.getInt("lines", c.lines, 0, 255));
        if (auto v = s.get("version")) {
            unsigned a = 0, b = 0, cc = 0, dd = 0, e = 0;
            char rest = 0;
            // The trailing %c catches extra text, which makes the count 6 and rejects the value.
            // For example, "1.258 4/5/6" packs to 01 02 01 04 05 06 00, with B and E
            // little-endian.
            if (std::sscanf(v->c_str(), "%u.%u %u/%u/%u %c", &a, &b, &cc, &dd, &e, &rest) == 5 && a < 256 && b < 65536 &&
                cc < 256 && dd < 256 && e < 65536) {
                const std::uint8_t ver[7] = {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b),
                                             static_cast<std::uint8_t>(b >> 8), static_cast<std::uint8_t>(cc),
                                             static_cast<std::uint8_t>(dd), static_cast<std::uint8_t>(e),
                                             static_cast<std::uint8_t>(e >> 8)};
                std::memcpy(c.version, ver, 7);
            } else {
                s.bad("version", "version = " + *v + ": takes A.B C/D/E (A, C, D below 256; B, E below 65536)");
            }
        }
        c.voxMs = static_cast<std::uint32_t>(s.getInt("vox", c.voxMs, 0, 60'000));
        for (int line = 0; line < 8; ++line) {
            const std::string srcKey = "source" + std::to_string(line), hookKey = "hook" + std::to_string(line);
            const auto src = s.get(srcKey);
            const auto hook = s.get(hookKey);
            if (!src && !hook) continue;
            if (c.sound.size() <= static_cast<std::size_t>(line)) c.sound.resize(static_cast<std::size_t>(line) + 1);
            LineSound& snd = c.sound[static_cast<std::size_t>(line)];
            snd.on = true;
            std::string err;
            if (src) snd.source = SignalSource::parse(*src, base, err);
            if (!err.empty()) s.bad(srcKey, srcKey + ": " + err);
            err.clear();
            if (hook && !parseHook(*hook, snd.hook, err)) s.bad(hookKey, hookKey + ": " + err);
        }
        auto a = std::make_unique<SimLineAdapter>(c);
        // Adapters are plugged in unless the section says plugged is false.
        if (s.getBool("plugged", true)) a->plug();
        out.push_back(std::move(a));
    }
    return out;
}

void SimLineAdapter::injectPacket(std::uint8_t command, const std::vector<std::uint8_t>& data, bool wantAck) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->queuePacket(command, data, wantAck, 0);
    // The packet is queued first, so a read the core is holding can be serviced with it.
    impl_->serviceHeld();
}

void SimLineAdapter::injectRaw(const std::vector<std::uint8_t>& bytes) {
    std::lock_guard<std::mutex> lk(impl_->m);
    impl_->queue(bytes);
    impl_->serviceHeld();
}

// Data is line and vox, plus the level little-endian when one is given, so 2 or 4 bytes.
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
    if (line < 0 || static_cast<std::size_t>(line) >= impl_->lines.size()) return;
    auto& l = impl_->lines[static_cast<std::size_t>(line)];
    const int before = Impl::CodeOf(l);
    l.formatOverride = code;
    if (Impl::CodeOf(l) != before) Impl::Repace(l, before, NowNs());
    impl_->serviceHeld();
}

// The line resumes from the returned sequence number. Packets already due but unsent stay due at
// once, and the next one comes ms after the later of now and startNs, plus one interval. For
// example, with seq 10, due 12 and ms 100, packets 10 and 11 go out now, and packet 12 about 100
// ms plus one interval later. A second pause during a pause extends it.
std::uint32_t SimLineAdapter::pauseLine(int line, std::uint32_t ms) {
    std::lock_guard<std::mutex> lk(impl_->m);
    if (line < 0 || static_cast<std::size_t>(line) >= impl_->lines.size()) return 0;
    auto& l = impl_->lines[static_cast<std::size_t>(line)];
    const std::int64_t now = NowNs();
    const std::int64_t from = std::max<std::int64_t>(Impl::Due(l, Impl::CodeOf(l), now), l.seq);
    l.baseSeq = from;
    l.startNs = std::max(l.startNs, now) + static_cast<std::int64_t>(ms) * 1'000'000;
    impl_->serviceHeld();
    return static_cast<std::uint32_t>(from);
}

// Lines beyond 7 are ignored. hookNext skips steps already due under the new schedule, so only
// future steps are reported.
void SimLineAdapter::setLineSound(int line, LineSound sound) {
    std::lock_guard<std::mutex> lk(impl_->m);
    if (line < 0 || line >= 8) return;
    auto& v = impl_->config.sound;
    if (v.size() <= static_cast<std::size_t>(line)) v.resize(static_cast<std::size_t>(line) + 1);
    v[static_cast<std::size_t>(line)] = std::move(sound);
    // Steps already past are not reported.
    if (static_cast<std::size_t>(line) < impl_->lines.size()) {
        auto& l = impl_->lines[static_cast<std::size_t>(line)];
        const auto& hook = v[static_cast<std::size_t>(line)].hook;
        l.hookNext = 0;
        while (l.hookNext < hook.size() &&
               impl_->plugNs + static_cast<std::int64_t>(hook[l.hookNext].atMs) * 1'000'000 <= NowNs())
            ++l.hookNext;
    }
    impl_->serviceHeld();
}

std::uint32_t SimLineAdapter::packetsSent(int line) const {
    std::lock_guard<std::mutex> lk(impl_->m);
    if (line < 0 || static_cast<std::size_t>(line) >= impl_->lines.size()) return 0;
    return impl_->lines[static_cast<std::size_t>(line)].total;
}

namespace {
// An out-of-range line reads a static default Line, so the accessors return zeros or empty vectors
// rather than failing.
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

std::vector<std::uint8_t> SimLineAdapter::firmwareHeader() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return impl_->fwHeader;
}

// Complete only after a firmware header has arrived and the image size equals the length decoded
// from it.
bool SimLineAdapter::firmwareComplete() const {
    std::lock_guard<std::mutex> lk(impl_->m);
    return !impl_->fwHeader.empty() && impl_->fwImage.size() == impl_->fwLength;
}

void syncDescribedLineAdapters() {
    detail::SyncDescribed<SimLineAdapter>("lineadapter",
        [](const HardwareDescription& d, const std::filesystem::path& root, std::vector<std::string>& errors) {
            return SimLineAdapter::fromDescription(d, root, &errors);
        });
}

}  // namespace qel::sim
