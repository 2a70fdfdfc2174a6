/* A centre application written in C: loads the library by name, resolves every export and runs
 * the calling order, reporting what it saw. */
#ifndef QELSOUND_TESTS_C_HOST_H
#define QELSOUND_TESTS_C_HOST_H

#ifdef __cplusplus
extern "C" {
#endif

#define C_HOST_MAX_NAMES 8

typedef struct CHostReport {
    int loaded;                 /* dlopen succeeded */
    int resolved;               /* exports found, of 15 */
    char missing[64];           /* the first export not found */
    int wrongBeforeOpen;        /* calls before open that did not give their failure result */
    int count;                  /* channel count after open */
    int sameAddress;            /* a second open gave the same count address */
    char names[C_HOST_MAX_NAMES][32];
    int dataForListed;          /* listed channels that gave a block */
    int alarmsForListed;        /* listed channels that gave an alarm */
    int wrongOutOfRange;        /* calls with idx 0, -1 or count + 1 that did not fail */
    int playNull;               /* play of a null block */
    int wrongAfterClose;        /* calls after close that did not give their failure result */
    int closed;                 /* dlclose succeeded */
} CHostReport;

/* Runs the host against the library at libPath; gives 0 when it could run at all. */
int c_host_run(const char* libPath, CHostReport* report);

#ifdef __cplusplus
}
#endif

#endif
