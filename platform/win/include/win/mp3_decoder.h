// MPEG audio decoding to mono signed 16-bit samples, over mpg123 in feed mode. The one decoder
// of the process: the compression manager's Layer-3 codec and the MP3 library stand-in
// (platform/outside) both decode through it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "win/types.h"

struct mpg123_handle_struct;

namespace qel {

class QEL_PLATFORM_API Mp3Decoder {
public:
    enum class Status {
        Samples,    // samples were written and more may follow without new input
        NeedMore,   // everything fed so far is decoded (samples may have been written)
        WrongRate,  // the stream's rate is not the one asked for at opening
        Error,      // the data cannot be decoded
    };

    Mp3Decoder() = default;
    ~Mp3Decoder();
    Mp3Decoder(const Mp3Decoder&) = delete;
    Mp3Decoder& operator=(const Mp3Decoder&) = delete;

    // Starts a fresh decoding. rate 0 takes the stream's own rate (known once its first frame
    // is read, see rate()); any other rate decodes only streams of that rate. gapless: a stream
    // whose information frame (Xing/LAME) gives the encoder's delay and padding decodes to the
    // samples encoded only; otherwise to the sound of all its frames, the decoder's delay in
    // front (the information frame is never sound). False when mpg123 cannot be set up.
    bool open(long rate, bool gapless = true);
    void close();
    bool isOpen() const { return mh_ != nullptr; }
    // Hands more coded bytes to the decoder (kept until decoded).
    bool feed(const void* data, std::size_t len);
    // Decodes up to room samples into out; got says how many were written. Data that never
    // synchronises decodes to nothing (NeedMore), not to an error.
    Status read(std::int16_t* out, std::size_t room, std::size_t& got);
    // The stream's sample rate, 0 until its first frame was read.
    long rate() const { return streamRate_; }

private:
    mpg123_handle_struct* mh_ = nullptr;
    long wantRate_ = 0;
    long streamRate_ = 0;
};

}  // namespace qel
