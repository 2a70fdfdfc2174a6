/* The capture and playback library's interface for a centre application (C or C++).
 *
 * Calling order: QelSound_Open first; then, for idx 1 to the count that the returned pointer
 * shows, GetData, GetAlarm, ChannelOn and ChannelOff in any order and as often as wanted; the
 * play, position, volume, capture-play, alarm-music, reset and name calls at any time after
 * Open; Close last. Every call that takes an index ignores one outside 1..count, and every call
 * that needs an open library gives its failure result (false, 0, 0.0 or nothing) before Open
 * and after Close. Open and Close are made from one thread, Close after every other call has
 * returned. */
#ifndef QELSOUND_QELSOUND_H
#define QELSOUND_QELSOUND_H

#ifdef __cplusplus
#include <cstdint>
extern "C" {
#else
#include <stdbool.h>
#include <stdint.h>
#endif

#define QELSOUND_API __attribute__((visibility("default")))

/* Device kinds (byte 3 of every block header). */
enum {
    QELSOUND_KIND_SOUND_CARD = 1,
    QELSOUND_KIND_PHONE_LINE = 2,
    QELSOUND_KIND_VOICE_RECORDER = 3,
    QELSOUND_KIND_BT878 = 4,
    QELSOUND_KIND_TW6816 = 5,
    QELSOUND_KIND_IP_CAMERA = 6
};

/* Results of the play calls. */
enum {
    QELSOUND_PLAY_QUEUED = 0,
    QELSOUND_PLAY_NOT_PLAYED = 1,
    QELSOUND_PLAY_CONVERSION_FAILED = -1,
    QELSOUND_PLAY_NULL_BLOCK = -2
};

/* Room for a channel name: 31 characters (Windows-1251) and the terminating zero. */
#define QELSOUND_NAME_ROOM 32

/* The header in front of every block that GetData hands out and the play calls take back:
 * little-endian, packed. The data starts at header_size: 72, or 66 for phone-line blocks
 * (device kind 2), whose header ends with record_count and whose data are the voice records. */
#pragma pack(push, 1)
typedef struct QelSoundBlockHeader {
    uint16_t header_size;     /* +0  72 or 66 */
    uint8_t version;          /* +2  1 */
    uint8_t device_kind;      /* +3 */
    char channel_name[32];    /* +4  all 32 bytes, not always terminated */
    uint8_t level;            /* +36 0..255 */
    uint8_t reserved1;        /* +37 */
    int16_t global_channel;   /* +38 -1 for alarm music */
    uint16_t channel_tag;     /* +40 */
    uint8_t reserved2[6];     /* +42 */
    double start_time;        /* +48 local date-time, days since 1899-12-30 */
    uint32_t duration_ms;     /* +56 */
    uint32_t data_size;       /* +60 bytes after the header */
    union {
        struct {
            uint32_t sample_rate;      /* +64 */
            uint16_t bits_per_sample;  /* +68 */
            uint8_t format_tag;        /* +70 1, 17, 34, 49 or 85 */
            uint8_t reserved3;         /* +71 */
        } pcm;
        uint16_t record_count;         /* +64 voice records (66-byte form) */
    } u;
} QelSoundBlockHeader;
#pragma pack(pop)

/* A phone-line block (header_size 66, device kind 2) carries record_count voice records one
 * after the other in its data_size bytes: each is this 17-byte header followed by length bytes of
 * voice data coded as data_format says (QELSOUND_VOICE_ codes). */
#pragma pack(push, 1)
typedef struct QelSoundVoiceRecord {
    uint8_t in_use;           /* +0  the adapter's bookkeeping; no meaning for a host */
    uint64_t start_time;      /* +1  FILETIME: 100-ns units since 1601-01-01, UTC */
    uint32_t duration;        /* +9  100-ns units */
    uint16_t data_format;     /* +13 a QELSOUND_VOICE_ code */
    uint16_t length;          /* +15 data bytes that follow the record header */
} QelSoundVoiceRecord;
#pragma pack(pop)

/* Codes of data_format, all sampled at 8000 Hz. 0 and 9 are linear bytes a host copies as they
 * are; 2, 3, 4 and 8 decode to 16-bit samples with libVocodec (CreateFilter takes the code). */
enum {
    QELSOUND_VOICE_RAW = 0,        /* bytes of an overflowed transfer, kept as they came */
    QELSOUND_VOICE_G726_16 = 2,    /* G.726 ADPCM, 16 kbit/s (2 bits a sample) */
    QELSOUND_VOICE_G726_24 = 3,    /* G.726 ADPCM, 24 kbit/s (3 bits a sample) */
    QELSOUND_VOICE_G726_32 = 4,    /* G.726 ADPCM, 32 kbit/s (4 bits a sample) */
    QELSOUND_VOICE_ALAW = 8,       /* G.711 A-law, 1 byte a sample */
    QELSOUND_VOICE_LINEAR16 = 9    /* 16-bit signed little-endian samples */
};

/* Sizes of the blocks GetData hands out. A phone-line block is at most
 * QELSOUND_PHONE_BLOCK_BYTES (header included). Any other block holds header_size 72 and at most
 * QelSound_BlockRoom(rate, block_ms) - 72 data bytes for a device capturing at `rate` Hz in blocks
 * of `block_ms` milliseconds (the device's stored settings; at most 16 bits a sample: coded
 * formats are smaller). QELSOUND_MAX_BLOCK_BYTES is that room for the highest block length
 * (65535 ms) at 48000 Hz: a buffer of this size takes every block of a machine whose devices
 * capture at 48000 Hz or less. */
#define QELSOUND_HEADER_BYTES 72u
#define QELSOUND_PHONE_HEADER_BYTES 66u
#define QELSOUND_PHONE_BLOCK_BYTES 32000u
#define QELSOUND_BLOCK_SPARE 4096u
#define QELSOUND_MAX_BLOCK_BYTES (QELSOUND_HEADER_BYTES + 65535u * 96u + QELSOUND_BLOCK_SPARE)

/* The room a buffer for GetData needs for the blocks of one device (see above): the header, two
 * bytes a sample for block_ms (never less than 1152 samples, the longest coded frame), and spare.
 * A rate of 0 gives the room for phone-line blocks. */
static inline uint64_t QelSound_BlockRoom(uint32_t rate, uint32_t block_ms) {
    if (rate == 0) return QELSOUND_PHONE_BLOCK_BYTES;
    const uint64_t shortest = (1152u * 1000u + (uint64_t)rate - 1) / rate;
    const uint64_t ms = block_ms > shortest ? block_ms : shortest;
    uint64_t data = ((uint64_t)rate * 2u * ms + 999u) / 1000u;
    if (data > 0xFFFFFFF0u) data = 0xFFFFFFF0u; /* no capture buffer is larger */
    return QELSOUND_HEADER_BYTES + data + QELSOUND_BLOCK_SPARE;
}

#ifdef __cplusplus
static_assert(sizeof(QelSoundBlockHeader) == 72, "block header layout");
static_assert(sizeof(QelSoundVoiceRecord) == 17, "voice record layout");
#else
_Static_assert(sizeof(QelSoundBlockHeader) == 72, "block header layout");
_Static_assert(sizeof(QelSoundVoiceRecord) == 17, "voice record layout");
#endif

/* Opens the library: reads the stored configuration, starts the devices (a later call finds them
 * started) and lists the enabled channels. Gives the address of the channel count. */
QELSOUND_API int* _QelSound_Open(void);
/* Stops every device, writes the device list back and frees everything. */
QELSOUND_API void _QelSound_Close(void);
/* Pops the oldest block of channel idx into dst (header and data: dst must hold the largest block
 * of the channel's device, see QelSound_BlockRoom and QELSOUND_MAX_BLOCK_BYTES). *start = the block's start time, *seconds = its
 * duration rounded to seconds, *size = header size + data size. False when there is none. */
QELSOUND_API bool _QelSound_GetData(int idx, double* start, unsigned* seconds, void* dst, unsigned* size);
/* 1 when the channel's alarm latch was set (the read clears it), else 0. */
QELSOUND_API char _QelSound_GetAlarm(int idx);
/* The playback position as a date-time of the recorded sound; 0.0 when nothing plays. */
QELSOUND_API double _QelSound_GetPosition(void);
QELSOUND_API void _QelSound_ChannelOn(int idx);
QELSOUND_API void _QelSound_ChannelOff(int idx);
/* Queues a block for output: see the QELSOUND_PLAY_ results.
 * The call carries no length: block must point at header_size + data_size readable bytes, as
 * GetData hands them out. What the header alone can tell is checked, and a block failing it gives
 * QELSOUND_PLAY_CONVERSION_FAILED with nothing played and nothing queued dropped: header_size 72
 * for device kinds 1 and 3 to 6 (sample rate not 0, 8 or 16 bits, format tag 1, 17, 34, 49 or
 * 85), 66 for kind 2, whose record_count voice records (a 17-byte header each, its data length
 * in bytes 15-16) must lie within data_size; any other kind is refused. A block that converts to
 * no sound gives the same result. */
QELSOUND_API int _QelSound_PlayData(const void* block);
/* As PlayData, also in capture-play mode; when queued and pcmOut is not null it receives u32
 * (PCM byte count + 12), u32 sample rate, u32 bits per sample, then the PCM bytes: pcmOut must
 * hold 12 bytes plus the block's PCM (for coded and phone-line blocks, their decoded size). */
QELSOUND_API int _QelSound_PlayDataEX(const void* block, char* pcmOut);
/* 1 WAV started, 2 MP3 started, 0 no card, music already playing, or a file that cannot be
 * played (the library writes why on stderr: "qelsound: alarm music FILE is not played: ..."),
 * -1 file missing, -3 not a .wav or .mp3 name. WAV files play when they hold PCM: integer
 * samples of 8, 16, 24 or 32 bits or floating-point samples of 32 or 64 bits, plain or
 * extensible, any number of channels (mixed down). Modes: 0 once, 1 value times, 2 for value
 * seconds. */
QELSOUND_API int _QelSound_PlayAlarmMusic(const char* file, int mode, int value);
QELSOUND_API void _QelSound_StopPlayAlarmMusic(void);
/* Copies the current stored name of channel idx into name (QELSOUND_NAME_ROOM bytes). */
QELSOUND_API void _QelSound_GetGlobalChannelName(int idx, char* name);
/* Drops all queued output. */
QELSOUND_API void _QelSound_ResetSound(void);
/* Sets the playback volume (percent, low 16 bits) and stores it with the selected card. */
QELSOUND_API void _QelSound_SetPlayVolume(int percent);
/* Capture-play mode of the output: while on, PlayData queues nothing. */
QELSOUND_API void _QelSound_CapturePlay(int on);

/* Types of the exports, for a host that loads the library at run time. */
typedef int* (*QelSound_Open_t)(void);
typedef void (*QelSound_Close_t)(void);
typedef bool (*QelSound_GetData_t)(int, double*, unsigned*, void*, unsigned*);
typedef char (*QelSound_GetAlarm_t)(int);
typedef double (*QelSound_GetPosition_t)(void);
typedef void (*QelSound_ChannelOn_t)(int);
typedef void (*QelSound_ChannelOff_t)(int);
typedef int (*QelSound_PlayData_t)(const void*);
typedef int (*QelSound_PlayDataEX_t)(const void*, char*);
typedef int (*QelSound_PlayAlarmMusic_t)(const char*, int, int);
typedef void (*QelSound_StopPlayAlarmMusic_t)(void);
typedef void (*QelSound_GetGlobalChannelName_t)(int, char*);
typedef void (*QelSound_ResetSound_t)(void);
typedef void (*QelSound_SetPlayVolume_t)(int);
typedef void (*QelSound_CapturePlay_t)(int);

#ifdef __cplusplus
}
#endif

#endif /* QELSOUND_QELSOUND_H */
