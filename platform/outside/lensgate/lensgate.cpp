// The camera library stand-in: cameras of the machine description with coded sound made from
// their sources, in step with the platform clock (see outside/lensgate.h).
#include "outside/lensgate.h"

#include <spandsp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sim/hardware.h"
#include "sim/soundcard.h"
#include "win/clock.h"
#include "win/machine_root.h"

#define LENSGATE_API __attribute__((visibility("default")))

namespace {

constexpr int kMaxCameraChannels = 16;  // the sound channels a camera may have

using qel::sim::SignalSource;

enum class Coding { Pcm, ALaw, ULaw, G726 };

struct Channel {
    SignalSource source;
    std::uint64_t delivered = 0;  // samples handed out (or lost) since the camera started
    std::vector<std::int16_t> pcm;  // the samples of one answer, before coding
    g726_state_t* g726 = nullptr;
};

struct Camera {
    std::string name;
    int codec = 1;
    Coding coding = Coding::Pcm;
    int bitRate = 0;  // G.726
    std::uint32_t rate = 8000;
    int bits = 16;
    bool gain = false;
    bool sound = true;
    bool online = true;
    bool started = false;
    std::int64_t startNs = 0;
    int fault = kLensgateFaultNone;
    std::vector<Channel> channels;

    Camera() = default;
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;
    ~Camera() {
        for (auto& c : channels)
            if (c.g726) g726_free(c.g726);
    }
};

bool CodingOf(int codec, Coding& coding, int& bitRate) {
    switch (codec) {
    case 1: coding = Coding::Pcm; return true;
    case 10:
    case 20: coding = Coding::ALaw; return true;
    case 11:
    case 21: coding = Coding::ULaw; return true;
    case 50:
    case 53: coding = Coding::G726, bitRate = 32000; return true;
    case 51: coding = Coding::G726, bitRate = 16000; return true;
    case 52: coding = Coding::G726, bitRate = 24000; return true;
    case 54: coding = Coding::G726, bitRate = 40000; return true;
    default: return false;
    }
}

// How often the data calls look at the machine description again (a camera plugged in or out),
// by the platform clock: the capture asks every millisecond, and a look costs file-system calls.
constexpr std::int64_t kDescriptionCheckNs = 1'000'000'000;

// The environment the machine root is found from (see qel::machineRoot); a change is a new root.
// A process that moves between roots (the tests, a host's machine switch) sets the first.
constexpr const char* kRootEnv[] = {qel::kMachineRootEnv};

struct Library {
    std::mutex m;
    std::string key;   // the stamp of the file the cameras were looked for in; empty: not read yet
    std::string said;  // the root and the camera sections they were made from
    std::string rootEnv[std::size(kRootEnv)];
    std::int64_t checkedNs = 0;
    std::vector<std::unique_ptr<Camera>> cameras;

    bool SameRootEnv() const {
        for (std::size_t i = 0; i < std::size(kRootEnv); ++i) {
            const char* v = std::getenv(kRootEnv[i]);
            if (rootEnv[i] != (v ? v : "")) return false;
        }
        return true;
    }

    // Makes the cameras of the machine description again when it changed. Unless forced, the
    // file is looked at once a period, or at once when the machine root changed.
    void Sync(bool force = false) {
        const std::int64_t now = qel::clock().monotonicNs();
        if (!force && !key.empty() && now >= checkedNs && now - checkedNs < kDescriptionCheckNs && SameRootEnv())
            return;
        checkedNs = now;
        for (std::size_t i = 0; i < std::size(kRootEnv); ++i) {
            const char* v = std::getenv(kRootEnv[i]);
            rootEnv[i] = v ? v : "";
        }
        const auto root = qel::machineRootPath();
        const auto file = root / qel::sim::kHardwareFileName;
        std::error_code ec;
        std::string k = root.string();
        const auto t = std::filesystem::last_write_time(file, ec);
        if (!ec) k.append("|").append(std::to_string(t.time_since_epoch().count()));
        const auto size = std::filesystem::file_size(file, ec);
        if (!ec) k.append("|").append(std::to_string(size));
        if (k == key) return;
        key = k;
        const auto hw = qel::sim::HardwareDescription::load(file);
        // Cameras described as before stay as they are (the file touched, a comment or another
        // device's section changed).
        std::string described = root.string() + "\n" + hw.sectionsText("ipcamera");
        if (described == said) return;
        said = std::move(described);
        cameras.clear();
        std::vector<std::string> errors;
        for (const auto* section : hw.sections("ipcamera")) {
            const qel::sim::SectionReader s(*section, &errors);
            auto c = std::make_unique<Camera>();
            c->name = s.get("name", "IP camera " + std::to_string(cameras.size()));
            if (c->name.size() > 127) c->name.resize(127);
            c->codec = static_cast<int>(s.getInt("codec", 1, 0, 0xFFFF));
            // A codec the stand-in does not code is reported as it is; its data are PCM samples.
            if (!CodingOf(c->codec, c->coding, c->bitRate)) {
                s.bad("codec", "codec = " + s.get("codec", "") +
                                   ": the simulated camera codes 1 (PCM), 10 or 20 (A-law), 11 or 21 (u-law) or 50 to "
                                   "54 (G.726); it reports " + std::to_string(c->codec) + " and sends PCM samples");
                c->coding = Coding::Pcm;
            }
            c->rate = static_cast<std::uint32_t>(s.getInt("rate", 8000, 8000, 48000));
            if (c->coding != Coding::Pcm && c->rate != 8000) {
                s.bad("rate", "rate = " + s.get("rate", "") + ": a coded camera sends 8000 Hz; 8000 is used");
                c->rate = 8000;
            }
            c->bits = 16;
            if (c->coding == Coding::Pcm) {
                c->bits = static_cast<int>(s.getInt("bits", 16, 8, 16));
                if (c->bits != 8 && c->bits != 16) {
                    s.bad("bits", "bits = " + s.get("bits", "") + ": takes 8 or 16; 16 is used");
                    c->bits = 16;
                }
            } else if (c->coding == Coding::G726) {
                c->bits = 8;
            }
            c->gain = s.getBool("gain", false);
            c->sound = s.getBool("sound", true);
            c->online = s.getBool("online", true);
            const int n = static_cast<int>(s.getInt("channels", 1, 1, kMaxCameraChannels));
            for (int i = 0; i < n; ++i) {
                Channel ch;
                const std::string key = "source" + std::to_string(i);
                if (auto src = s.get(key)) {
                    std::string error;
                    ch.source = SignalSource::parse(*src, root, error);
                    if (!error.empty()) s.bad(key, key + ": " + error);
                }
                if (c->coding == Coding::G726)
                    ch.g726 = g726_init(nullptr, c->bitRate, G726_ENCODING_LINEAR, G726_PACKING_LEFT);
                c->channels.push_back(std::move(ch));
            }
            for (int i = n; i < kMaxCameraChannels; ++i) {
                const std::string key = "source" + std::to_string(i);
                if (s.get(key))
                    s.bad(key, key + ": the camera has " + std::to_string(n) + (n == 1 ? " channel" : " channels") +
                                   "; this source is not heard");
            }
            cameras.push_back(std::move(c));
        }
        qel::sim::reportHardwareMistakes(file, errors);
    }

    Camera* Find(int camera) {
        Sync();
        return camera >= 0 && camera < static_cast<int>(cameras.size()) ? cameras[camera].get() : nullptr;
    }
};

// Lives as long as the library is loaded.
Library& Lib() {
    static Library l;
    return l;
}

// Samples of the camera's coding that fit `room` bytes.
std::uint64_t SamplesThatFit(const Camera& c, int room) {
    switch (c.coding) {
    case Coding::Pcm: return static_cast<std::uint64_t>(room) / (c.bits / 8);
    case Coding::ALaw:
    case Coding::ULaw: return static_cast<std::uint64_t>(room);
    case Coding::G726: {
        const int codeBits = c.bitRate / 8000;
        return room > 1 ? static_cast<std::uint64_t>(room - 1) * 8 / codeBits : 0;  // a byte for pending bits
    }
    }
    return 0;
}

}  // namespace

extern "C" {

LENSGATE_API int IPCamGetNumb() {
    auto& l = Lib();
    std::lock_guard lk(l.m);
    l.Sync(true);  // the list of cameras is asked for rarely: always the file as it is now
    return static_cast<int>(l.cameras.size());
}

LENSGATE_API int IPCamCheckSound(int camera) {
    auto& l = Lib();
    std::lock_guard lk(l.m);
    const Camera* c = l.Find(camera);
    return c && c->sound ? 1 : 0;
}

LENSGATE_API void IPCamGetSoundPar(int camera, void* par) {
    if (!par) return;
    auto& l = Lib();
    std::lock_guard lk(l.m);
    const Camera* c = l.Find(camera);
    if (!c) return;
    LensgateSoundPar p;
    std::memset(&p, 0, sizeof p);
    std::memcpy(p.Text, c->name.data(), c->name.size());
    p.ChannelCount = static_cast<std::int32_t>(c->channels.size());
    p.GainAdjustable = c->gain ? 1 : 0;
    p.GainMin = 0.0f;
    p.GainMax = 10.0f;
    p.GainStep = 0.5f;
    p.FormatCount = 1;
    LensgateFormat& f = p.Formats[0];
    f.Codec = c->codec;
    f.RateCount = 1;
    f.Rates[0] = c->rate;
    f.BitsCount = 1;
    f.Bits[0] = static_cast<std::uint16_t>(c->bits);
    f.BitRateCount = 1;
    f.BitRates[0] = c->coding == Coding::G726 ? static_cast<std::uint32_t>(c->bitRate)
                    : c->coding == Coding::Pcm ? c->rate * static_cast<std::uint32_t>(c->bits)
                                               : 64000u;
    std::memcpy(par, &p, sizeof p);
}

LENSGATE_API int IPCamGetData(std::uint16_t camera, int channel, void* buffer, int* length) {
    if (!length) return 0;
    const int room = *length;
    *length = 0;
    if (!buffer || room <= 0) return 0;
    auto& l = Lib();
    std::lock_guard lk(l.m);
    Camera* c = l.Find(camera);
    if (!c || !c->sound || !c->online || channel < 0 || channel >= static_cast<int>(c->channels.size())) return 0;
    const std::int64_t now = qel::clock().monotonicNs();
    if (!c->started) {
        c->started = true;
        c->startNs = now;
    }
    const std::uint64_t produced =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - c->startNs)) / 1000 * c->rate / 1'000'000;
    Channel& ch = c->channels[channel];
    if (produced > ch.delivered + c->rate) ch.delivered = produced - c->rate;  // a second is kept
    const std::uint64_t n = std::min(produced - ch.delivered, SamplesThatFit(*c, room));
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::vector<std::int16_t>& pcm = ch.pcm;
    pcm.resize(n);
    ch.source.fill(ch.delivered, c->rate, pcm.data(), static_cast<std::size_t>(n));
    ch.delivered += n;
    int bytes = 0;
    switch (c->coding) {
    case Coding::Pcm:
        for (std::int16_t v : pcm) {
            if (c->bits == 8) {
                out[bytes++] = static_cast<std::uint8_t>(static_cast<std::int8_t>(v >> 8));
            } else {
                out[bytes++] = static_cast<std::uint8_t>(v & 0xFF);
                out[bytes++] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
            }
        }
        break;
    case Coding::ALaw:
        for (std::int16_t v : pcm) out[bytes++] = linear_to_alaw(v);
        break;
    case Coding::ULaw:
        for (std::int16_t v : pcm) out[bytes++] = linear_to_ulaw(v);
        break;
    case Coding::G726:
        if (n && ch.g726) bytes = g726_encode(ch.g726, out, pcm.data(), static_cast<int>(n));
        break;
    }
    if (bytes <= 0) return 0;
    switch (std::exchange(c->fault, kLensgateFaultNone)) {
    case kLensgateFaultLengthTooLarge: *length = room + 4096; return 1;
    case kLensgateFaultNegativeLength: *length = -bytes; return 1;
    case kLensgateFaultEmptyData: *length = 0; return 1;
    case kLensgateFaultOddLength:
        if (bytes < room) out[bytes++] = 0x7F;
        break;
    default: break;
    }
    *length = bytes;
    return 1;
}

LENSGATE_API void _IPCamCloseLibrary() {
    auto& l = Lib();
    std::lock_guard lk(l.m);
    l.cameras.clear();
    l.key.clear();
}

LENSGATE_API void IPCamSimSetOnline(int camera, int online) {
    auto& l = Lib();
    std::lock_guard lk(l.m);
    if (Camera* c = l.Find(camera)) {
        if (online && !c->online && c->started) {
            // Back from a drop: what it said while away is gone.
            const std::int64_t now = qel::clock().monotonicNs();
            const std::uint64_t produced =
                static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - c->startNs)) / 1000 * c->rate / 1'000'000;
            for (auto& ch : c->channels) ch.delivered = produced;
        }
        c->online = online != 0;
    }
}

LENSGATE_API void IPCamSimFault(int camera, int fault) {
    auto& l = Lib();
    std::lock_guard lk(l.m);
    if (Camera* c = l.Find(camera)) c->fault = fault;
}

}  // extern "C"
