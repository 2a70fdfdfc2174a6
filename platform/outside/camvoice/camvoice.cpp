// The camera sound decoders over spandsp (see outside/camvoice.h).
#include "outside/camvoice.h"

#include <spandsp.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace {

enum class Kind { Pcm, ALaw, ULaw, G726 };

// Holds one codec's state between CamvoiceDecode calls; g726 is owned and freed in
// CamvoiceRelease, and work is reused from call to call.
struct Decoder {
    Kind kind = Kind::Pcm;
    int bitRate = 0;
    int width = 2;  // bytes of an output sample of G.711: 2, or 1 for codec 11
    g726_state_t* g726 = nullptr;
    std::vector<std::int16_t> work;
};

// bitRate is set only for G.726 codes; codes 50 and 53 both give 32000, and any unlisted code
// answers false.
bool Describe(std::uint16_t codec, Kind& kind, int& bitRate) {
    switch (codec) {
    case 1: kind = Kind::Pcm; return true;
    case 10:
    case 20: kind = Kind::ALaw; return true;
    case 11:
    case 21: kind = Kind::ULaw; return true;
    case 50:
    case 53: kind = Kind::G726, bitRate = 32000; return true;
    case 51: kind = Kind::G726, bitRate = 16000; return true;
    case 52: kind = Kind::G726, bitRate = 24000; return true;
    case 54: kind = Kind::G726, bitRate = 40000; return true;
    default: return false;
    }
}

// Bytes of one output sample of a G.711 codec. The hosts' records give codecs 10, 20 and 21
// 16-bit samples and codec 11 8-bit ones (as every codec outside PCM, 5, 10, 20 and 21).
int OutputWidth(std::uint16_t codec) { return codec == 11 ? 1 : 2; }

}  // namespace

extern "C" {

// Answers nullptr for an unknown code, a failed allocation or a failed g726_init.
void* CamvoiceCreate(std::uint16_t codec) {
    Kind kind;
    int bitRate = 0;
    if (!Describe(codec, kind, bitRate)) return nullptr;
    auto* d = new (std::nothrow) Decoder;
    if (!d) return nullptr;
    d->kind = kind;
    d->bitRate = bitRate;
    d->width = OutputWidth(codec);
    if (kind == Kind::G726) {
        // With a null state pointer the library allocates the state itself.
        d->g726 = g726_init(nullptr, bitRate, G726_ENCODING_LINEAR, G726_PACKING_LEFT);
        if (!d->g726) {
            delete d;
            return nullptr;
        }
    }
    return d;
}

// For example, codec 54 (40000 / 8000 = 5 bits a code) with 10 bytes gives (80 + 8) / 5 = 17
// samples.
int CamvoiceMaxOutput(std::uint16_t codec, int srcLength) {
    Kind kind;
    int bitRate = 0;
    if (!Describe(codec, kind, bitRate) || srcLength <= 0) return 0;
    switch (kind) {
    case Kind::Pcm: return srcLength;
    case Kind::ALaw:
    case Kind::ULaw: return OutputWidth(codec) * srcLength;
    case Kind::G726: {
        // One 8-bit sample per code of bitRate / 8000 bits.
        const long long bits = 8LL * srcLength + 8;  // and the bits a call may have left pending
        return static_cast<int>(bits / (bitRate / 8000));
    }
    }
    return 0;
}

int CamvoiceDecode(void* decoder, const void* src, int srcLength, void* dst, int* dstLength, int, int) {
    auto* d = static_cast<Decoder*>(decoder);
    // room -1 means no limit, whether dstLength is null or holds 0 or less; *dstLength is zeroed
    // first, so a rejected call reports 0 bytes.
    const int room = dstLength && *dstLength > 0 ? *dstLength : -1;
    if (dstLength) *dstLength = 0;
    if (!d || !src || srcLength <= 0 || !dst) return 0;
    const auto* in = static_cast<const std::uint8_t*>(src);
    auto* out = static_cast<std::uint8_t*>(dst);
    std::size_t n = 0;
    auto fits = [&](std::size_t more) { return room < 0 || n + more <= static_cast<std::size_t>(room); };
    switch (d->kind) {
    case Kind::Pcm: {
        const std::size_t len = room < 0 ? std::size_t(srcLength) : std::min<std::size_t>(srcLength, room);
        std::memcpy(out, in, len);
        n = len;
        break;
    }
    case Kind::ALaw:
    case Kind::ULaw:
        // Decoding stops at the first sample that does not fit; width 2 writes the low byte then
        // the high byte, width 1 only the high byte.
        for (int i = 0; i < srcLength && fits(static_cast<std::size_t>(d->width)); ++i) {
            const std::int16_t v = d->kind == Kind::ALaw ? alaw_to_linear(in[i]) : ulaw_to_linear(in[i]);
            if (d->width == 2) out[n++] = static_cast<std::uint8_t>(v & 0xFF);
            out[n++] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
        }
        break;
    case Kind::G726: {
        // Sized like CamvoiceMaxOutput's bound: at 32 kbit/s (4 bits a code), 100 bytes give 100 *
        // 8 / 4 + 8 = 208 samples.
        d->work.resize(static_cast<std::size_t>(srcLength) * 8 / (d->bitRate / 8000) + 8);
        // All input is decoded even when not all of it fits, which keeps the G.726 state in step;
        // only each sample's top byte is written.
        const int samples = g726_decode(d->g726, d->work.data(), in, srcLength);
        for (int i = 0; i < samples && fits(1); ++i) out[n++] = static_cast<std::uint8_t>(d->work[i] >> 8);
        break;
    }
    }
    if (dstLength) *dstLength = static_cast<int>(n);
    return static_cast<int>(n);
}

// A null decoder is ignored.
void CamvoiceRelease(void* decoder) {
    auto* d = static_cast<Decoder*>(decoder);
    if (!d) return;
    if (d->g726) g726_free(d->g726);
    delete d;
}

}  // extern "C"
