/* A host built against an installed prefix with pkg-config, as a centre application's build would:
 * it captures from every channel of the machine it is started on (the demo machine in the install
 * test) until each channel has handed out a block, decodes a few A-law bytes with the decoder
 * library and opens and closes an AVI writer, all through the installed headers and libraries.
 *   host [SECONDS]   how long to wait for every channel (default 30) */
#define _POSIX_C_SOURCE 200809L
#include <qelavi/qelaviwrite.h>
#include <qelsound/qelsound.h>
#include <vocodec/vocodec.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int capture(double seconds) {
    int* count = _QelSound_Open();
    if (!count) {
        fprintf(stderr, "host: the capture library did not open\n");
        return 1;
    }
    const int n = *count;
    printf("channels: %d\n", n);
    unsigned char* block = malloc(QELSOUND_MAX_BLOCK_BYTES);
    unsigned* blocks = calloc((size_t)n + 1, sizeof *blocks);
    int missing = n;
    const double until = now() + seconds;
    while (block && blocks && missing > 0 && now() < until) {
        for (int idx = 1; idx <= n; ++idx) {
            double start = 0;
            unsigned secs = 0, size = 0;
            while (_QelSound_GetData(idx, &start, &secs, block, &size)) {
                if (size > QELSOUND_MAX_BLOCK_BYTES) {
                    fprintf(stderr, "host: channel %d handed out %u bytes\n", idx, size);
                    missing = -1;
                    break;
                }
                if (blocks[idx]++ == 0) --missing;
            }
        }
        struct timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    for (int idx = 1; idx <= n && blocks; ++idx) {
        char name[QELSOUND_NAME_ROOM];
        _QelSound_GetGlobalChannelName(idx, name);
        printf("channel %d %s: %u blocks\n", idx, name, blocks[idx]);
    }
    _QelSound_Close();
    free(block);
    free(blocks);
    if (missing != 0) fprintf(stderr, "host: %d channels gave no block\n", missing);
    return missing == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (capture(argc > 1 ? atof(argv[1]) : 30.0) != 0) return 1;

    void* filter = CreateFilter(VOCODEC_FORMAT_ALAW);
    if (!filter) {
        fprintf(stderr, "host: no A-law filter\n");
        return 1;
    }
    const uint8_t alaw[4] = {0xD5, 0x55, 0x2A, 0xAA};
    uint8_t pcm[VOCODEC_MAX_OUTPUT(VOCODEC_FORMAT_ALAW, sizeof alaw)];
    uint16_t pcmLen = 0;
    Filter(filter, alaw, (uint16_t)VOCODEC_MAX_INPUT(VOCODEC_FORMAT_ALAW, sizeof pcm), pcm, &pcmLen);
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
