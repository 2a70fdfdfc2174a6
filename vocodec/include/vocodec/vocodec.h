// libVocodec.so: turns phone-line voice data into 16-bit linear samples.
//
// A filter decodes one stream of one data format:
//   type 2, 3, 4  G.726 ADPCM at 16, 24 and 32 kbit/s (2, 3 or 4 bits per code). The codes form
//                 one continuous bit stream, most significant bit first, across bytes and across
//                 calls: a code cut off at the end of one call is completed by the next call.
//   type 8        G.711 A-law, one byte per sample, no state.
// Output samples are little-endian signed 16-bit values, 2 bytes each.
//
// Exports (plain C calling convention; the link ordinals of the library are fixed):
//   ordinal 1  DestroyFilter
//   ordinal 2  Filter
//   ordinal 3  CreateFilter
//
// A filter is used by one thread at a time; different filters are independent.
#pragma once
#ifdef __cplusplus
#include <cstddef>
#include <cstdint>
#else
#include <stddef.h>
#include <stdint.h>
#endif

#define VOCODEC_API __attribute__((visibility("default")))

// Filter types (the phone-line DataFormat codes the library decodes).
#define VOCODEC_FORMAT_G726_16 2u
#define VOCODEC_FORMAT_G726_24 3u
#define VOCODEC_FORMAT_G726_32 4u
#define VOCODEC_FORMAT_ALAW 8u

// Sizing of Filter calls for C hosts, as constant expressions (the arguments are evaluated more
// than once); the same values as vocodec::FilterMaxOutput and vocodec::FilterMaxInput below.
//   VOCODEC_MAX_CALL_OUTPUT            the most bytes one call reports (65534)
//   VOCODEC_MAX_OUTPUT(type, srcLen)   the most bytes srcLen input bytes decode to; 0 for an
//                                      unknown type
//   VOCODEC_MAX_INPUT(type, dstRoom)   the most input bytes one call may take so that its
//                                      output fits into dstRoom bytes and into the 16-bit count
#define VOCODEC_MAX_CALL_OUTPUT 65534u
#define VOCODEC_MAX_OUTPUT(type, srcLen)                                                         \
    (((type) & 0xFFFFu) == 2u   ? 8u * (srcLen)                                                  \
     : ((type) & 0xFFFFu) == 3u ? 2u * ((8u * (srcLen) + 2u) / 3u)                                \
     : ((type) & 0xFFFFu) == 4u ? 4u * (srcLen)                                                  \
     : ((type) & 0xFFFFu) == 8u ? 2u * (srcLen)                                                  \
                                : 0u)
#define VOCODEC_ROOM_(dstRoom) ((dstRoom) < VOCODEC_MAX_CALL_OUTPUT ? (dstRoom) : VOCODEC_MAX_CALL_OUTPUT)
#define VOCODEC_MAX_INPUT(type, dstRoom)                                                         \
    (((type) & 0xFFFFu) == 2u   ? VOCODEC_ROOM_(dstRoom) / 8u                                    \
     : ((type) & 0xFFFFu) == 3u ? 3u * (VOCODEC_ROOM_(dstRoom) / 2u) / 8u                        \
     : ((type) & 0xFFFFu) == 4u ? VOCODEC_ROOM_(dstRoom) / 4u                                    \
     : ((type) & 0xFFFFu) == 8u ? VOCODEC_ROOM_(dstRoom) / 2u                                    \
                                : 0u)

#ifdef __cplusplus
extern "C" {
#endif

// Creates a filter for `type` (only its low 16 bits count): 2, 3, 4 or 8. Any other type, or a
// failed allocation, gives null.
VOCODEC_API void* CreateFilter(uint32_t type);

// Decodes `srcLen` bytes of `src` into `dst` and sets *dstLen to the number of bytes written.
// The incoming value of *dstLen is not read: the caller guarantees room for everything that
// `srcLen` bytes can decode to (FilterMaxOutput), which also keeps one call's output within the
// 16-bit count (at most 65534 bytes). Split longer data into several calls with FilterMaxInput;
// the decoder state carries over, so the samples are the same as from one call.
// Should a call still be given more, the samples past 65534 bytes are decoded (the stream stays
// in step) but not written, and *dstLen counts only what was written.
// A null handle, or a null `dst` or `dstLen`, or a null `src` with a nonzero `srcLen`, writes
// nothing and sets *dstLen (when there is one) to 0. The result carries nothing; it is 0.
VOCODEC_API int32_t Filter(void* handle, const uint8_t* src, uint16_t srcLen, uint8_t* dst,
                           uint16_t* dstLen);

// Frees a filter. Null is accepted and does nothing.
VOCODEC_API void DestroyFilter(void* handle);

#ifdef __cplusplus
}  // extern "C"

namespace vocodec {

// The largest count that one call reports: the largest even value of a 16-bit count.
inline constexpr std::size_t kMaxCallOutput = 65534;

// The most bytes that `srcLen` input bytes can decode to with a filter of `type`, counting a code
// left pending by the previous call (only 24 kbit/s codes straddle bytes). 0 for unknown types.
constexpr std::size_t FilterMaxOutput(std::uint32_t type, std::size_t srcLen) {
    switch (type & 0xFFFF) {
        case 2: return 8 * srcLen;
        case 3: return 2 * ((8 * srcLen + 2) / 3);
        case 4: return 4 * srcLen;
        case 8: return 2 * srcLen;
        default: return 0;
    }
}

// The most input bytes that one call may take so that its output fits into `dstRoom` bytes and
// into the 16-bit count. 0 for unknown types (or no room for one call's worth).
constexpr std::size_t FilterMaxInput(std::uint32_t type, std::size_t dstRoom) {
    const std::size_t room = dstRoom < kMaxCallOutput ? dstRoom : kMaxCallOutput;
    switch (type & 0xFFFF) {
        case 2: return room / 8;
        case 3: return 3 * (room / 2) / 8;
        case 4: return room / 4;
        case 8: return room / 2;
        default: return 0;
    }
}

}  // namespace vocodec
#endif  // __cplusplus
