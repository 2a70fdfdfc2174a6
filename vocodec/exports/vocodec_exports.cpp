// The three exports of libVocodec.so. The handle is the decoder object itself.
#include "vocodec/vocodec.h"

#include <new>

#include "adpcm_decoder.h"

using vocodec::TAdpcmDecoder;

extern "C" {

VOCODEC_API void* CreateFilter(std::uint32_t type) {
    // Only the low 16 bits choose the format, so 0x10004 makes a type 4 filter and 0x10005 is
    // refused.
    const auto t = static_cast<std::uint16_t>(type & 0xFFFF);
    if (!TAdpcmDecoder::Supports(t)) return nullptr;
    // Nothrow new turns a failed allocation into a null handle instead of an exception leaving the
    // C interface.
    auto* d = new (std::nothrow) TAdpcmDecoder;
    if (d == nullptr) return nullptr;
    d->Init(t, TAdpcmDecoder::kOutputLinear16);
    return d;
}

VOCODEC_API std::int32_t Filter(void* handle, const std::uint8_t* src, std::uint16_t srcLen,
                                std::uint8_t* dst, std::uint16_t* dstLen) {
    if (dstLen == nullptr) return 0;
    *dstLen = 0;
    // *dstLen is cleared before these checks, so each refused call reports 0; a null src with zero
    // srcLen passes.
    if (handle == nullptr || dst == nullptr || (src == nullptr && srcLen != 0)) return 0;
    *dstLen = static_cast<TAdpcmDecoder*>(handle)->DecodeBuffer(src, srcLen, dst);
    return 0;
}

VOCODEC_API void DestroyFilter(void* handle) { delete static_cast<TAdpcmDecoder*>(handle); }

}  // extern "C"
