// MP3 library stand-in: the three calls with which the capture library's alarm music decodes an
// MP3 file to 16-bit mono samples. One decoding at a time per process (the calls carry no
// handle); the calls may come from any thread. Decoding is the platform's MP3 decoder
// (win/mp3_decoder.h), the one the compression manager uses.
#pragma once
#include <cstdint>

#ifndef QEL_OUTSIDE_API
#define QEL_OUTSIDE_API __attribute__((visibility("default")))
#endif

extern "C" {

// Opens the file and reads up to its first frame: -1 when it cannot be opened or holds no MPEG
// audio that decodes, 0 on success. The sample rate goes to *rate (the other two outputs are
// set to 0; null outputs are skipped). A decoding still open is closed first.
QEL_OUTSIDE_API int _Mp3Init(const char* file, int* rate, int* unused1, int* unused2);

// Writes up to count samples of the next part of the file into buffer and gives the number
// written; less than count only at the end of the file (or where the rest does not decode),
// 0 at the end, without an open decoding, or for a null buffer or a count below 1.
QEL_OUTSIDE_API int _GetM3Mono(std::int16_t* buffer, int count);

// Ends the decoding and closes the file (nothing when none is open).
QEL_OUTSIDE_API void _Mp3Close(void);

}
