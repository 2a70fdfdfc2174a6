#include "devices/ipcamera.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "block/level.h"
#include "config/defaults.h"
#include "devices/refusal.h"
#include "engine/library_log.h"
#include "outside/camvoice.h"
#include "outside/lensgate.h"
#include "win/clock.h"
#include "win/module.h"

namespace qel::sound {

namespace {

// How far the stamps and the earliest a data call's samples can have been heard may part before
// that counts as sound lost (a camera remade, a second it kept run over).
constexpr std::uint32_t kClockToleranceMs = 3;

// The camera library, loaded once per process by the first camera object and let go by the
// object that is destroyed.
struct LensgateModule {
    std::mutex m;
    HMODULE handle = nullptr;
    HMODULE borrowed = nullptr;  // loaded by the program, which lets it go itself
    IPCamGetDataFn getData = nullptr;
    IPCamGetNumbFn getNumb = nullptr;
    IPCamCheckSoundFn checkSound = nullptr;
    IPCamGetSoundParFn getSoundPar = nullptr;
    IPCamCloseLibraryFn closeLibrary = nullptr;

    void Load() {
        std::lock_guard lk(m);
        if (handle) return;
        handle = borrowed ? borrowed : LoadLibraryA("Lensgate");
        if (!handle) return;
        getNumb = reinterpret_cast<IPCamGetNumbFn>(GetProcAddress(handle, "IPCamGetNumb"));
        checkSound = reinterpret_cast<IPCamCheckSoundFn>(GetProcAddress(handle, "IPCamCheckSound"));
        getSoundPar = reinterpret_cast<IPCamGetSoundParFn>(GetProcAddress(handle, "IPCamGetSoundPar"));
        getData = reinterpret_cast<IPCamGetDataFn>(GetProcAddress(handle, "IPCamGetData"));
        closeLibrary = reinterpret_cast<IPCamCloseLibraryFn>(GetProcAddress(handle, "_IPCamCloseLibrary"));
    }
    void Unload() {
        std::lock_guard lk(m);
        if (handle && handle != borrowed) FreeLibrary(handle);
        handle = nullptr;
        getData = nullptr;
        getNumb = nullptr;
        checkSound = nullptr;
        getSoundPar = nullptr;
        closeLibrary = nullptr;
    }
};

// Lives as long as the capture library is loaded (a host may unload it).
LensgateModule& Lensgate() {
    static LensgateModule m;
    return m;
}

}  // namespace

// ---- IPChannel ----

IPChannel::IPChannel(SoundDevPar* rec, int block, int decodedBits)
    : localIndex_(SoundDevPar::GetChanIndex(rec, block)),
      globalNumber_(SoundDevPar::GetChanNumber(rec, block)),
      enabled_(SoundDevPar::GetChanFlags(rec, block) & CHAN_ENABLED),
      hwGain_(SoundDevPar::GetChanHwGain(rec, block)),
      bits_(SoundDevPar::GetBits(rec)),
      decodedBits_(decodedBits),
      dc_(SoundDevPar::GetRate(rec) / kCameraDcPieceDivisor) {
    valid_ = switchable_ = true;  // every camera channel captures and follows the host's switch
    gainOn_ = SoundDevPar::GetChanFlags(rec, block) & CHAN_GAIN;
    gain_ = SoundDevPar::GetChanGain(rec, block);
    if (!OpenDeviceStream(rec)) SayNoStream(ChannelNamed(rec, block), rec);  // its blocks are metered only
    const std::uint64_t bytes = std::uint64_t(std::uint32_t(SoundDevPar::GetBlockMs(rec))) * SoundDevPar::GetRate(rec) *
                                std::uint32_t(bits_) / 8000;
    block_.assign(static_cast<std::size_t>(bytes), 0);
    SetupPipe(rec, block, kKindIpCamera, bits_, static_cast<std::uint16_t>(SoundDevPar::GetChanTag(rec, block)));
    pipe_.clock().SetTolerance(kClockToleranceMs);
}

void IPChannel::Take(const std::uint8_t* pcm, std::uint32_t bytes, double heardAfter, double heardBy) {
    const std::uint32_t width = bits_ == 8 ? 1 : 2;
    const std::uint32_t inWidth = decodedBits_ == 8 ? 1 : 2;
    const std::uint32_t blockSamples = static_cast<std::uint32_t>(block_.size()) / width;
    if (blockSamples == 0) return;
    pipe_.clock().ArriveBetween(bytes / inWidth, heardAfter, heardBy);
    const double g = PieceGain(gainOn_, gain_);
    // A decoded sample at the block's sample size.
    auto x = [&](std::uint32_t k) {
        const int v = inWidth == 1 ? int(static_cast<std::int8_t>(pcm[k]))
                                   : int(static_cast<std::int16_t>(pcm[2 * k] | pcm[2 * k + 1] << 8));
        if (inWidth == width) return v;
        return inWidth == 1 ? v * 256 : v >> 8;
    };
    while (bytes >= inWidth) {
        const std::uint32_t n = std::min(bytes / inWidth, blockSamples - pos_ / width);
        std::int64_t sum = 0;
        for (std::uint32_t k = 0; k < n; ++k) sum += x(k);
        const int offset = dc_.Next(sum, n);
        std::uint8_t* out = block_.data() + pos_;
        for (std::uint32_t k = 0; k < n; ++k) {
            if (width == 1) {
                out[k] = PieceSample8(x(k), offset, g);
            } else {
                const std::int16_t v = PieceSample16(x(k), offset, g);
                out[2 * k] = static_cast<std::uint8_t>(v & 0xFF);
                out[2 * k + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
            }
        }
        pos_ += n * width;
        pcm += std::size_t(n) * inWidth;
        bytes -= n * inWidth;
        if (pos_ / width >= blockSamples) ProcessBlock();
    }
}

void IPChannel::ProcessBlock() {
    if (valid_) {
        pipe_.Complete(block_.data(), pos_,
                       [this](const std::uint8_t* p, std::uint32_t n, std::uint16_t room, std::uint32_t& size) {
                           return ConvertWithHeaderRoom(p, n, room, size);
                       });
    }
    pos_ = 0;
}

// ---- TIPCamera ----

TIPCamera::TIPCamera() : data_(kDataBufferSize) { Lensgate().Load(); }

TIPCamera::~TIPCamera() {
    StopPolling();  // nothing is freed while a poll may run
    {
        std::unique_lock lk(mutex_);
        for (auto& e : cameras_) {
            for (auto& c : e->channels) c.reset();
            for (void* d : e->decoders)
                if (d) CamvoiceRelease(d);
        }
        cameras_.clear();
        current_ = nullptr;
    }
    Lensgate().Unload();
}

void TIPCamera::UseLibrary(HMODULE library) {
    auto& l = Lensgate();
    std::lock_guard lk(l.m);
    l.borrowed = library;
}

bool TIPCamera::LibraryLoaded() {
    auto& l = Lensgate();
    std::lock_guard lk(l.m);
    return l.handle && l.getData;
}

int TIPCamera::Open(SoundDevPar* rec) {
    if (!rec) return 0;
    {
        std::unique_lock lk(mutex_);
        const int identity = SoundDevPar::GetDevNumber(rec);
        for (auto& e : cameras_)
            if (e->identity == identity) {
                current_ = e.get();
                return 1;
            }
        const int count = std::min(SoundDevPar::GetChannelCount(rec), kMaxChannels);
        int enabled = 0;
        for (int i = 0; i < count; ++i) enabled += (SoundDevPar::GetChanFlags(rec, i) & CHAN_ENABLED) ? 1 : 0;
        if (!SoundDevPar::IsEnabled(rec) || count <= 0 || enabled == 0) return 0;
        // A block needs a length and samples a width.
        const int bits = SoundDevPar::GetBits(rec);
        // The rate is what the camera reported for itself: one no sound has would size blocks
        // of gigabytes.
        const DWORD rate = SoundDevPar::GetRate(rec);
        if (rate == 0 || rate > kMaxCameraRate || SoundDevPar::GetBlockMs(rec) == 0 || (bits != 8 && bits != 16)) {
            SayRefused(DeviceNamed(rec), "not opened: its record asks " + std::to_string(bits) + " bits at " +
                                             std::to_string(rate) + " Hz in blocks of " +
                                             std::to_string(SoundDevPar::GetBlockMs(rec)) +
                                             " ms; a camera is read at 8 or 16 bits, up to " +
                                             std::to_string(kMaxCameraRate) + " Hz, in blocks of 1 ms or more");
            return 0;
        }

        auto e = std::make_unique<CameraEntry>();
        e->camera = static_cast<std::uint16_t>(SoundDevPar::GetHwIndex(rec));
        e->identity = static_cast<std::uint16_t>(identity);
        e->codec = static_cast<std::uint16_t>(SoundDevPar::GetCamCodec(rec));
        e->recordRate = rate;
        const char* caption = SoundDevPar::GetCaption(rec);
        if (caption) e->caption.assign(caption, strnlen(caption, 64));
        e->who = DeviceNamed(rec);
        e->heardNs = qel::clock().monotonicNs();
        int decodedBits = CameraCaptureFormat(e->codec, rate, bits).bits;
        if (!TakeWhatItSends(rec, *e, decodedBits)) return 0;
        for (int i = 0; i < enabled; ++i)
            if (!(e->decoders[i] = CamvoiceCreate(e->codec))) {
                for (void* d : e->decoders)
                    if (d) CamvoiceRelease(d);
                SayRefused(DeviceNamed(rec), "not opened: no decoder reads its codec " + std::to_string(e->codec));
                return 0;  // no decoder for the codec: the camera is not opened
            }
        // The decode call writes what one full data buffer decodes to, and is told the room.
        e->decoded.assign(static_cast<std::size_t>(std::max(CamvoiceMaxOutput(e->codec, kDataBufferSize), 0)), 0);
        for (int i = 0; i < count && e->channelCount < kMaxChannels; ++i)
            if (SoundDevPar::GetChanFlags(rec, i) & CHAN_ENABLED)
                e->channels[e->channelCount++] = std::make_unique<IPChannel>(rec, i, decodedBits);
        cameras_.push_back(std::move(e));
        current_ = cameras_.back().get();
    }
    StartPolling();
    return 1;
}

namespace {

std::string CameraName(int camera, const std::string& caption) {
    return "camera " + std::to_string(camera) + " \"" + caption + "\"";
}

std::string SendsText(int codec, DWORD rate, int bits) {
    return "codec " + std::to_string(codec) + " at " + std::to_string(rate) + " Hz, " + std::to_string(bits) + " bits";
}

bool DecoderReads(int codec) {
    return codec >= 0 && codec <= 0xFFFF && CamvoiceMaxOutput(static_cast<std::uint16_t>(codec), 1) > 0;
}

}  // namespace

bool TIPCamera::AskWhatItSends(int camera, Sends& sends) {
    IPCamGetSoundParFn getSoundPar;
    {
        auto& l = Lensgate();
        std::lock_guard lk(l.m);
        getSoundPar = l.getSoundPar;
    }
    if (!getSoundPar) return false;  // nothing to hold the record against
    LensgateSoundPar par{};
    getSoundPar(camera, &par);
    if (par.FormatCount <= 0) return false;  // the library does not know the camera
    const LensgateFormat& f = par.Formats[0];
    const CameraSamples samples =
        CameraCaptureFormat(f.Codec, f.RateCount > 0 ? f.Rates[0] : 8000, f.BitsCount > 0 ? f.Bits[0] : 8);
    sends = {f.Codec, samples.rate, samples.bits};
    return true;
}

bool TIPCamera::TakeWhatItSends(const SoundDevPar* rec, CameraEntry& e, int& decodedBits) {
    const DWORD rate = SoundDevPar::GetRate(rec);
    const int bits = SoundDevPar::GetBits(rec);
    e.sends = {e.codec, rate, decodedBits};
    Sends sends;
    if (!AskWhatItSends(static_cast<int>(e.camera), sends)) {
        // The library answers, and knows no such camera: it is not there now.
        if (LibraryLoaded()) {
            e.silent = true;
            SayMissing(e.who, "not there: the camera library knows no camera " + std::to_string(e.camera) +
                                  "; its channels are silent until it answers");
        }
        return true;
    }
    if (sends.codec == e.codec && sends.rate == rate && sends.bits == bits) {
        e.sends = sends;
        return true;
    }
    const std::string line = CameraName(e.camera, e.caption) + ": it sends " + SendsText(sends.codec, sends.rate, sends.bits) +
                             "; its record says " + SendsText(e.codec, rate, bits) + ": ";
    if (sends.rate != rate) {
        LogOnce(line + "not captured, the record's rate is not the camera's");
        return false;
    }
    if (!DecoderReads(sends.codec)) {
        LogOnce(line + "not captured, no decoder reads codec " + std::to_string(sends.codec));
        return false;
    }
    LogLine(line + "taken as it sends");
    e.codec = static_cast<std::uint16_t>(sends.codec);
    e.sends = sends;
    decodedBits = sends.bits;
    return true;
}

void TIPCamera::FollowWhatItSends(CameraEntry& e) {
    Sends now;
    // A camera the library does not know now (unplugged) is taken back as it was.
    if (!AskWhatItSends(static_cast<int>(e.camera), now) || now == e.sends) return;
    const std::string line = CameraName(e.camera, e.caption) + ": it now sends " + SendsText(now.codec, now.rate, now.bits) +
                             "; it sent " + SendsText(e.sends.codec, e.sends.rate, e.sends.bits) + ": ";
    e.sends = now;
    std::string why;
    void* decoders[kMaxChannels] = {};
    if (now.rate != e.recordRate) {
        why = "the record's rate is not the camera's";
    } else {
        for (int s = 0; s < e.channelCount; ++s)
            if (!DecoderReads(now.codec) || !(decoders[s] = CamvoiceCreate(static_cast<std::uint16_t>(now.codec)))) {
                why = "no decoder reads codec " + std::to_string(now.codec);
                break;
            }
    }
    if (!why.empty()) {
        for (void* d : decoders)
            if (d) CamvoiceRelease(d);
        LogLine(line + "not captured any more, " + why);
        e.stopped = true;
        return;
    }
    // The old decoders' state belongs to the old stream: every channel starts a fresh one.
    for (int s = 0; s < e.channelCount; ++s) {
        if (e.decoders[s]) CamvoiceRelease(e.decoders[s]);
        e.decoders[s] = decoders[s];
        e.channels[s]->SetDecodedBits(now.bits);
    }
    e.codec = static_cast<std::uint16_t>(now.codec);
    e.decoded.assign(static_cast<std::size_t>(std::max(CamvoiceMaxOutput(e.codec, kDataBufferSize), 0)), 0);
    e.stopped = false;
    LogLine(line + "taken as it sends");
}

void TIPCamera::StartPolling() {
    if (poller_.running()) return;
    poller_.Start(kPollMs, [this] { Poll(); });
}

void TIPCamera::StopPolling() { poller_.Stop(); }

void TIPCamera::Poll() {
    IPCamGetDataFn getData;
    {
        auto& l = Lensgate();
        std::lock_guard lk(l.m);
        getData = l.getData;
    }
    if (!getData) return;  // no library: the cameras deliver nothing
    std::shared_lock lk(mutex_);
    for (auto& e : cameras_) {
        // Asked before the data calls: data that follow the answer are what it says.
        if (std::exchange(e->quiet, false)) FollowWhatItSends(*e);
        bool heard = false;
        for (int s = 0; s < e->channelCount; ++s) {
            IPChannel* ch = e->channels[s].get();
            if (!ch || !ch->enabled()) continue;
            int length = kDataBufferSize;
            const double asked = qel::clock().localDateTime();
            const int result = getData(e->camera, s, data_.data(), &length);
            const double answered = qel::clock().localDateTime();
            if (!result || length == 0) e->quiet = true;
            else heard = true;
            if (!e->stopped) TakeAnswer(*e, s, result, length, asked, answered);
        }
        NotePresence(*e, heard);
    }
}

void TIPCamera::NotePresence(CameraEntry& e, bool heard) {
    const std::int64_t now = qel::clock().monotonicNs();
    if (heard) {
        e.heardNs = now;
        // Its first answer, too: it may have been said missing before this entry was made.
        const bool wasSilent = std::exchange(e.silent, false);
        const bool firstAnswer = !std::exchange(e.answered, true);
        if (wasSilent || firstAnswer)
            SayFound(e.who, "camera " + std::to_string(e.camera) + " answers");
    } else if (!e.silent && now - e.heardNs >= kSilentNs) {
        e.silent = true;
        SayMissing(e.who, "camera " + std::to_string(e.camera) + " has answered no data call for " +
                              std::to_string(kSilentNs / 1'000'000'000) +
                              " s: it is offline or not there; its channels are silent until it answers");
    }
}

void TIPCamera::TakeAnswer(CameraEntry& e, int s, int result, int length, double asked, double answered) {
    if (!result || length <= 0) return;
    // A length beyond the buffer is not a length of this buffer: which of its bytes are this
    // answer's is unknown, so none of it is used.
    if (length > kDataBufferSize) return;
    int room = static_cast<int>(e.decoded.size());
    if (room <= 0) return;
    const int n = CamvoiceDecode(e.decoders[s], data_.data(), length, e.decoded.data(), &room, 0, 0);
    const int got = std::clamp(n, 0, static_cast<int>(e.decoded.size()));
    // The samples were heard up to the answer. An answer that did not fill the buffer handed over
    // all the camera held at some moment between the ask and the answer, so its last sample was
    // heard no earlier than the ask.
    if (got > 0)
        e.channels[s]->Take(e.decoded.data(), static_cast<std::uint32_t>(got),
                            length < kDataBufferSize ? asked : SampleClock::kNoBound, answered);
}

bool TIPCamera::Answer(int global, int result, int length, const std::uint8_t* bytes, std::size_t count) {
    std::unique_lock lk(mutex_);
    for (auto& e : cameras_)
        for (int s = 0; s < e->channelCount; ++s)
            if (e->channels[s] && e->channels[s]->globalNumber() == global && global != 0) {
                std::memcpy(data_.data(), bytes, std::min<std::size_t>(count, data_.size()));
                const double now = qel::clock().localDateTime();
                TakeAnswer(*e, s, result, length, now, now);
                return true;
            }
    return false;
}

IPChannel* TIPCamera::FindChannelByGlobalNumber(int global) {
    if (global == 0) return nullptr;  // a channel without a number
    for (auto& e : cameras_)
        for (int s = 0; s < e->channelCount; ++s)
            if (e->channels[s] && e->channels[s]->globalNumber() == global) return e->channels[s].get();
    return nullptr;
}

std::size_t TIPCamera::cameraCount() {
    std::shared_lock lk(mutex_);
    return cameras_.size();
}

}  // namespace qel::sound
