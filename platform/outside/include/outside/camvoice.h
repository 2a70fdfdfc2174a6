// Our stand-in for the outside camera sound decoder library "Camvoice" (libCamvoice.so), linked
// by its users. The Windows library's functions are bound by ordinal; ELF has no ordinals, so the
// names are the binding here and the ordinals are kept beside them: 4 create, 2 decode, 1 release.
//
// A decoder turns one camera codec's data into linear mono samples of the sample size its users'
// records give the codec, keeping its state from call to call:
//   1 PCM                      the data as it is (the camera's own sample size)
//   10, 20, 21 G.711           16-bit little-endian samples (A-law 10 and 20, u-law 21)
//   11 G.711 u-law             signed 8-bit samples (the top byte of the linear sample)
//   50..54 G.726               signed 8-bit samples (the top byte of the linear sample); codes
//                              in one bit stream, most significant bit first (50 and 53:
//                              32 kbit/s, 51: 16, 52: 24, 54: 40)
// Any other code gives no decoder.
#pragma once
#include <cstdint>

#define CAMVOICE_API __attribute__((visibility("default")))

extern "C" {

// Ordinal 4: a decoder for the codec code, or 0.
CAMVOICE_API void* CamvoiceCreate(std::uint16_t codec);
// Ordinal 2: decodes srcLength bytes into dst and answers the bytes written. When *dstLength is
// above 0 on entry it is the room of dst, and nothing is written past it (input that does not
// fit is dropped after its decoding, so the state stays in step); *dstLength comes back as the
// bytes written. The last two arguments are not used.
CAMVOICE_API int CamvoiceDecode(void* decoder, const void* src, int srcLength, void* dst, int* dstLength,
                                int reserved1, int reserved2);
// Ordinal 1: frees the decoder.
CAMVOICE_API void CamvoiceRelease(void* decoder);

// Most bytes one call writes for srcLength bytes of input of this codec (0 for an unknown code).
CAMVOICE_API int CamvoiceMaxOutput(std::uint16_t codec, int srcLength);

}
