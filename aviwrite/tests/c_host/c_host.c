/* A host written in plain C with no GUI loop of its own: it loads the AVI export library by name,
 * opens a writer, hands it two grey frames and closes it.
 * Usage: c_host LIBRARY PREFIX. Prints "opened", then "closed"; exit code 0 on success. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "qelavi/qelaviwrite.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fprintf(stderr, "%s\n", dlerror());
        return 3;
    }
    void* (*open)(const char*, int) = (void* (*)(const char*, int))dlsym(lib, "_QelAviWriteOpen");
    int (*video)(void*, const unsigned char*, int, int, int, double, const char*) =
        (int (*)(void*, const unsigned char*, int, int, int, double, const char*))dlsym(lib, "_QelAviWriteVideo");
    void (*quality)(void*, int) = (void (*)(void*, int))dlsym(lib, "_QelAviWriteSetVideoQuality");
    void (*close)(void*) = (void (*)(void*))dlsym(lib, "_QelAviWriteClose");
    if (!open || !video || !quality || !close) return 4;
    void* h = open(argv[2], AviInputGrey8);
    if (!h) return 5;
    printf("opened\n");
    fflush(stdout);
    static unsigned char frame[64 * 48];
    memset(frame, 128, sizeof frame);
    quality(h, 0x100 + 50);
    /* 3 March 2014, 14:05:10 and 40 ms later */
    const double t = 41701.0 + (14 * 3600 + 5 * 60 + 10) / 86400.0;
    int rc = video(h, frame, (int)sizeof frame, 64, 48, t, "C host");
    rc |= video(h, frame, (int)sizeof frame, 64, 48, t + 40 / 86400000.0, NULL);
    close(h);
    printf("closed\n");
    return rc == 0 ? 0 : 6;
}
