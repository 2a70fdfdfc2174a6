/* What a C host takes from the installed headers alone: the block sizes for GetData, the
 * phone-line voice records and their codes, and the sizing of the decoder's Filter calls. */
#include <qelavi/qelaviwrite.h>
#include <qelsound/qelsound.h>
#include <tapelink/tapelink.h>
#include <vocodec/vocodec.h>

#include <stddef.h>

/* The offsets show the record's fields packed back to back after a one-byte lead, with no padding:
   start time in bytes 1 to 8, duration 9 to 12, data format 13 to 14, length 15 to 16. */
_Static_assert(sizeof(QelSoundVoiceRecord) == 17, "voice record");
_Static_assert(offsetof(QelSoundVoiceRecord, start_time) == 1, "start time");
_Static_assert(offsetof(QelSoundVoiceRecord, duration) == 9, "duration");
_Static_assert(offsetof(QelSoundVoiceRecord, data_format) == 13, "data format");
_Static_assert(offsetof(QelSoundVoiceRecord, length) == 15, "length");
_Static_assert(QELSOUND_VOICE_G726_32 == 4 && QELSOUND_VOICE_ALAW == 8 && QELSOUND_VOICE_LINEAR16 == 9,
               "voice codes");
/* The voice record's G.726 code can be handed to CreateFilter unchanged. */
_Static_assert(QELSOUND_VOICE_G726_32 == VOCODEC_FORMAT_G726_32, "codes are filter types");
_Static_assert(QELSOUND_MAX_BLOCK_BYTES >= QELSOUND_HEADER_BYTES + 48000u * 2u * 65535u / 1000u,
               "48 kHz 16-bit blocks of 65535 ms fit");
_Static_assert(QELSOUND_MAX_BLOCK_BYTES >= QELSOUND_PHONE_BLOCK_BYTES, "phone-line blocks fit");
/* Each byte holds two 4-bit codes, each decoded to a 16-bit sample: 100 bytes give 200 samples,
   400 bytes. */
_Static_assert(VOCODEC_MAX_OUTPUT(VOCODEC_FORMAT_G726_32, 100) == 400, "G.726 32k output");
/* Three bytes hold 24 bits, eight 3-bit codes, so eight samples or 16 bytes. */
_Static_assert(VOCODEC_MAX_OUTPUT(VOCODEC_FORMAT_G726_24, 3) == 16, "G.726 24k output with a pending code");
/* A-law doubles each byte, so the input is capped at 32767 bytes to keep the output within 65534. */
_Static_assert(VOCODEC_MAX_INPUT(VOCODEC_FORMAT_ALAW, 100000) == 65534 / 2, "held to the 16-bit count");
/* An unknown type sizes nothing either way. */
_Static_assert(VOCODEC_MAX_OUTPUT(7, 10) == 0 && VOCODEC_MAX_INPUT(7, 10) == 0, "unknown type");

int hostBufferFor(uint32_t rate, uint32_t blockMs);
int hostBufferFor(uint32_t rate, uint32_t blockMs) {
    /* Static storage starts zeroed, so block[0] == 0 holds and the result rests on the room check
       alone. */
    static unsigned char block[QELSOUND_PHONE_BLOCK_BYTES];
    /* The output macro must work as an array size: 64 A-law bytes give 128 bytes. */
    uint8_t pcm[VOCODEC_MAX_OUTPUT(VOCODEC_FORMAT_ALAW, 64)];
    (void)pcm;
    return QelSound_BlockRoom(rate, blockMs) <= QELSOUND_MAX_BLOCK_BYTES && block[0] == 0;
}
