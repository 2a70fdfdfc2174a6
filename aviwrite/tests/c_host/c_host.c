/* A host written in plain C with no GUI loop of its own: it loads the AVI export library by name,
 * opens a writer, hands it two grey frames and closes it.
 * Usage: c_host LIBRARY PREFIX [EXPORTS]. Prints "opened", then "closed"; exit code 0 on success.
 * With EXPORTS above 1 it runs that many exports one after the other in the same process, each
 * with PREFIX followed by its number and "_", and before each after the first prints "next" and
 * waits for a line on its input (whoever drives it changes the world in between). An export whose
 * writer refuses the frames (a cancelled dialog) prints "refused" instead of "closed". */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qelavi/qelaviwrite.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) return 2;
    const int exports = argc == 4 ? atoi(argv[3]) : 1;
    if (exports < 1) return 2;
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
    int failed = 0;
    for (int n = 1; n <= exports; ++n) {
        char prefix[4096];
        if (exports == 1) snprintf(prefix, sizeof prefix, "%s", argv[2]);
        else snprintf(prefix, sizeof prefix, "%s%d_", argv[2], n);
        if (n > 1) {
            char line[16];
            printf("next\n");
            fflush(stdout);
            if (!fgets(line, sizeof line, stdin)) return 7;
        }
        void* h = open(prefix, AviInputGrey8);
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
        printf(rc == 0 ? "closed\n" : "refused\n");
        fflush(stdout);
        if (rc != 0) failed = 1;
    }
    return failed ? 6 : 0;
}
