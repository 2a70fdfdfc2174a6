// What the compression manager's MPEG Layer-3 codec puts around a stretch of sound. A stream
// encoded from a START to an END is a complete MP3 stream; one encoded in a single call begins
// with an information frame that gives gapless decoders the encoder's delay and padding. The
// compression manager's own decoding applies neither (with or without the frame): it gives the
// encoder's delay and the decoder's delay in front of the first sample encoded, and the encoder's
// padding behind the last.
#pragma once
#include "win/mmreg.h"
#include "win/types.h"

namespace qel {

// The synthesis delay of the MP3 decoder (mpg123, as every Layer-3 decoder): samples of every
// decoded stream that come before the encoder's first sample.
constexpr int kMp3DecoderDelay = 529;

// Samples in front of the first sample encoded when a stream of the coded format `mp3` (tag 85,
// mono) is encoded and then decoded by this compression manager: LAME's encoder delay for the
// format plus the decoder's delay. -1 when the codec does not encode that format.
QEL_PLATFORM_API int acmMp3LeadIn(const WAVEFORMATEX* mp3);

}  // namespace qel
