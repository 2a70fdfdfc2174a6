/*
 * Wraps an mpg123 handle that decodes MP3 bytes pushed in through feed() into signed 16-bit mono
 * samples pulled out by read(). open() must run first: it limits output to one rate or to every
 * rate the library lists, then starts feed mode. close() frees the handle, and read() records the
 * stream's rate when the decoder announces its format.
 */
#include "win/mp3_decoder.h"

#include <mpg123.h>

#include <mutex>

namespace qel {

Mp3Decoder::~Mp3Decoder() { close(); }

void Mp3Decoder::close() {
    if (mh_) mpg123_delete(mh_);
    mh_ = nullptr;
    streamRate_ = 0;
}

// With a rate of 0 any listed rate is accepted; otherwise only that rate is, and read() reports
// WrongRate for any other. Failure leaves no handle.
bool Mp3Decoder::open(long rate, bool gapless) {
    static std::once_flag once;
    // The library is set up once per process, even when decoders open from several threads.
    std::call_once(once, [] { mpg123_init(); });
    // Reopening drops the previous handle and its buffered input.
    close();
    wantRate_ = rate;
    int err = 0;
    mh_ = mpg123_new(nullptr, &err);
    if (!mh_) return false;
    mpg123_param(mh_, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_FORCE_MONO, 0);
    mpg123_param(mh_, gapless ? MPG123_ADD_FLAGS : MPG123_REMOVE_FLAGS, MPG123_GAPLESS, 0);
    // This clears the default format table, so only the formats enabled below can come out.
    mpg123_format_none(mh_);
    bool ok = false;
    if (rate != 0) {
        ok = mpg123_format(mh_, rate, MPG123_MONO, MPG123_ENC_SIGNED_16) == MPG123_OK;
    } else {
        const long* rates = nullptr;
        std::size_t n = 0;
        mpg123_rates(&rates, &n);
        for (std::size_t i = 0; i < n; ++i)
            ok |= mpg123_format(mh_, rates[i], MPG123_MONO, MPG123_ENC_SIGNED_16) == MPG123_OK;
    }
    if (!ok || mpg123_open_feed(mh_) != MPG123_OK) {
        close();
        return false;
    }
    return true;
}

bool Mp3Decoder::feed(const void* data, std::size_t len) {
    if (!mh_) return false;
    if (len == 0) return true;
    return mpg123_feed(mh_, static_cast<const unsigned char*>(data), len) == MPG123_OK;
}

Mp3Decoder::Status Mp3Decoder::read(std::int16_t* out, std::size_t room, std::size_t& got) {
    got = 0;
    if (!mh_) return Status::Error;
    int idle = 0;  // calls in a row that made nothing
    while (got < room) {
        std::size_t done = 0;
        // room and got count samples, but mpg123_read works in bytes: with room 100 and got 40, it
        // asks for 120 bytes.
        const int r = mpg123_read(mh_, reinterpret_cast<unsigned char*>(out + got), (room - got) * 2, &done);
        got += done / 2;
        switch (r) {
        case MPG123_NEW_FORMAT: {
            long rate = 0;
            int ch = 0, enc = 0;
            mpg123_getformat(mh_, &rate, &ch, &enc);
            // The samples already decoded stay counted in got.
            if (wantRate_ != 0 && rate != wantRate_) return Status::WrongRate;
            streamRate_ = rate;
            continue;
        }
        case MPG123_OK:
            // An OK that yields nothing is allowed 16 times in a row before more input is asked
            // for, and any output resets the count.
            if (done == 0 && ++idle > 16) return Status::NeedMore;
            if (done != 0) idle = 0;
            continue;
        case MPG123_NEED_MORE:
        case MPG123_DONE: return Status::NeedMore;
        default:
            // Data that never synchronises is no sound: what was decoded stands.
            if (r == MPG123_ERR && mpg123_errcode(mh_) == MPG123_RESYNC_FAIL) return Status::NeedMore;
            return Status::Error;
        }
    }
    // Samples is returned only when out is full.
    return Status::Samples;
}

}  // namespace qel
