/* A host built against an installed prefix with pkg-config, as a centre application's build would:
 * it opens the capture library on an empty machine, decodes a few A-law bytes with the decoder
 * library and opens and closes an AVI writer, all through the installed headers and libraries. */
#include <qelavi/qelaviwrite.h>
#include <qelsound/qelsound.h>
#include <vocodec/vocodec.h>

#include <stdio.h>

int main(void) {
    int* count = _QelSound_Open();
    if (!count) {
        fprintf(stderr, "host: the capture library did not open\n");
        return 1;
    }
    printf("channels: %d\n", *count);
    _QelSound_Close();

    void* filter = CreateFilter(8); /* A-law */
    if (!filter) {
        fprintf(stderr, "host: no A-law filter\n");
        return 1;
    }
    const uint8_t alaw[4] = {0xD5, 0x55, 0x2A, 0xAA};
    uint8_t pcm[8];
    uint16_t pcmLen = 0;
    Filter(filter, alaw, sizeof alaw, pcm, &pcmLen);
    DestroyFilter(filter);
    printf("decoded bytes: %u\n", (unsigned)pcmLen);
    if (pcmLen != 8) return 1;

    void* writer = _QelAviWriteOpen("./host_", AviInputGrey8);
    if (!writer) {
        fprintf(stderr, "host: no AVI writer\n");
        return 1;
    }
    _QelAviWriteClose(writer);
    printf("ok\n");
    return 0;
}
