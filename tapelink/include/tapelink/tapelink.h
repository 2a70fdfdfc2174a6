/* The voice-recorder library libTapelink.so (C or C++).
 *
 * It lists the USB voice recorders present (driver devices "\\.\ezusb-0" .. "\\.\ezusb-8"),
 * sets a recorder's channel count and sample rate, and starts one capture thread per recorder
 * that fills a ring of buffers which the caller owns and drains. Recorders are addressed by
 * their identifier, a text of at most 20 characters ended by a zero byte.
 *
 * Calling order: _GetRecordersCount (only listed recorders start), _SetRecordParams,
 * _PrepareRecBufs, _StartRecording; while the recorder runs the caller reads the buffers from
 * ReadIndex up to WriteIndex; then _StopRecording (when it returns, the capture thread has ended
 * and touches the ring no more) and _FreeRecBufs.
 *
 * The ring is shared without a lock: the capture thread writes a buffer's Data and Filled and
 * then WriteIndex, the caller reads buffers before WriteIndex and then moves ReadIndex. Both
 * indexes must be read and written atomically: the caller loads WriteIndex with acquire and
 * stores ReadIndex with release ordering (C: __atomic_load_n / __atomic_store_n). The capture
 * thread never fills the buffer just behind ReadIndex, so a full ring holds Count - 1 buffers
 * and a buffer being read is never overwritten.
 *
 * While the ring is full the capture thread goes on reading the recorder: it keeps what it
 * reads, up to TAPELINK_HELD_WORDS, and hands it over, in order, once the ring has room; beyond that
 * it drops what it reads (whole frames of the recorder's inputs) and counts it. So the recorder
 * never has to hold more than one read's worth and loses nothing the library does not count.
 * Each buffer comes with a stamp (TapelinkStamp): where its first word lies in the recording's
 * stream of words, how many words were dropped right before it, and when its read completed.
 * The stamp of a buffer is written before WriteIndex moves past it, and read like the buffer. */
#ifndef TAPELINK_TAPELINK_H
#define TAPELINK_TAPELINK_H

#ifdef __cplusplus
#include <cstdint>
extern "C" {
#else
#include <stdint.h>
#endif

#define TAPELINK_API __attribute__((visibility("default")))

/* Room for a recorder identifier: 20 characters and the terminating zero. */
#define TAPELINK_ID_ROOM 21
/* The most recorders the library lists (one per driver device). */
#define TAPELINK_MAX_RECORDERS 9
/* The largest buffer _PrepareRecBufs makes, in 16-bit words. */
#define TAPELINK_MAX_BUFFER_WORDS 32000
/* What the capture thread keeps of a recorder while the caller's ring is full, in words (whole
 * buffers of the ring's size, rounded up); what comes beyond it is dropped and counted. */
#define TAPELINK_HELD_WORDS 131072

/* Results of _GetRecordStatus. */
enum { TAPELINK_NOT_LISTED = 0, TAPELINK_STOPPED = 1, TAPELINK_RECORDING = 2 };

/* One buffer of the ring. Each word is one sample of one recorder input as the recorder
 * delivers it (the input number in bits 0-3, the sample in bits 4-15). */
typedef struct RecBuf {
    uint16_t* Data;
    uint16_t Capacity; /* words */
    uint16_t Filled;   /* words the last read delivered */
} RecBuf;

/* The ring: the caller owns this record, the library allocates and frees the buffers. */
typedef struct RecBufSet {
    RecBuf* Bufs;
    uint8_t Count;
    uint8_t WriteIndex; /* the next buffer the capture thread fills */
    uint8_t ReadIndex;  /* the caller's read position */
} RecBufSet;

/* What the capture thread knows of one buffer it filled. */
typedef struct RecBufStamp {
    /* The stream index of the buffer's first word: every word read since the recording started,
     * those dropped included, before it. Counts only; the recorder's words are not numbered. */
    uint64_t FirstWord;
    /* The words dropped right before this buffer while the ring was full (0 when none). */
    uint64_t Dropped;
    /* When the read that filled it completed, on the platform's monotonic clock (nanoseconds):
     * its last word was made by then. The words a recorder held before the read are older. */
    int64_t ReadDoneNs;
} RecBufStamp;

/* The stamp of buffer i (below Count) of a ring that _PrepareRecBufs made: the library keeps
 * the stamps right behind the buffers' records. */
static inline const RecBufStamp* TapelinkStamp(const RecBufSet* set, uint8_t i) {
    return (const RecBufStamp*)(const void*)(set->Bufs + set->Count) + i;
}

/* Lights (on 1) or darkens (on 0) the recorder's LED: nonzero when done, 0 when the recorder is
 * not found or refused. Any recorder present is reached, listed or not. */
TAPELINK_API int _LedLight(const char* id, uint8_t on);
/* Makes count buffers of words words each (1..32000): 1, or 0 with nothing made and the ring
 * unchanged (also while a recording fills the ring: stop it first). */
TAPELINK_API int _PrepareRecBufs(RecBufSet* set, uint32_t words, uint8_t count);
/* Frees the ring's buffers and empties it (stopping first a recording that still fills it).
 * Gives 0. */
TAPELINK_API int _FreeRecBufs(RecBufSet* set);
/* Lists the recorders present and copies their identifiers into ids (room for
 * TAPELINK_MAX_RECORDERS entries). A null ids lists none. Gives the number listed. */
TAPELINK_API uint8_t _GetRecordersCount(char ids[][TAPELINK_ID_ROOM]);
/* channels 1..12 at 8000, 11025, 16000, 22050, 32000 or 44100 Hz, channels x rate at most
 * 96000: 1 when the recorder took them, 0 otherwise. A recording recorder that is unplugged
 * and plugged in again gets the parameters it last took once more. */
TAPELINK_API int _SetRecordParams(const char* id, uint8_t channels, uint16_t rate);
/* Starts the capture thread of a listed recorder into the ring: 1 once it records, 0 when the
 * recorder is not listed, already records, cannot be opened, or the ring is not prepared (or
 * already filled by another recording). */
TAPELINK_API int _StartRecording(const char* id, RecBufSet* set);
/* TAPELINK_RECORDING, TAPELINK_STOPPED (listed), or TAPELINK_NOT_LISTED. */
TAPELINK_API uint8_t _GetRecordStatus(const char* id);
/* Stops the recorder's capture thread and waits for its end. Gives 1. */
TAPELINK_API int _StopRecording(const char* id);
/* Gives the recorder the new identifier newId (at most 20 characters, zero-ended within its 21
 * bytes): nonzero when done, 0 when the recorder is not found, refused, or newId is empty or
 * too long. */
TAPELINK_API int _ChangeSerNum(const char* id, const char newId[TAPELINK_ID_ROOM]);
/* Demo mode (on nonzero): one recorder "01234567890" is listed, parameters are checked and
 * accepted, LED, identifier change and stop answer 1, status answers recording, and no
 * recording starts. No device is touched. */
TAPELINK_API void _SetDemoMode(uint8_t on);

/* For hosts that load the library with dlopen. */
typedef int (*TapelinkLedLightFn)(const char*, uint8_t);
typedef int (*TapelinkPrepareRecBufsFn)(RecBufSet*, uint32_t, uint8_t);
typedef int (*TapelinkFreeRecBufsFn)(RecBufSet*);
typedef uint8_t (*TapelinkGetRecordersCountFn)(char (*)[TAPELINK_ID_ROOM]);
typedef int (*TapelinkSetRecordParamsFn)(const char*, uint8_t, uint16_t);
typedef int (*TapelinkStartRecordingFn)(const char*, RecBufSet*);
typedef uint8_t (*TapelinkGetRecordStatusFn)(const char*);
typedef int (*TapelinkStopRecordingFn)(const char*);
typedef int (*TapelinkChangeSerNumFn)(const char*, const char*);
typedef void (*TapelinkSetDemoModeFn)(uint8_t);

#ifdef __cplusplus
}
#endif

#endif
