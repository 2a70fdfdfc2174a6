/* Compiled as C: the library's interface header must serve a C host. */
#include "c_host.h"

#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "qelsound/qelsound.h"

/* One pointer per library export, filled by RESOLVE in c_host_run; the host calls the library only
   through these, so it is never linked against it. */
typedef struct Exports {
    QelSound_Open_t open;
    QelSound_Close_t close;
    QelSound_GetData_t getData;
    QelSound_GetAlarm_t getAlarm;
    QelSound_GetPosition_t getPosition;
    QelSound_ChannelOn_t channelOn;
    QelSound_ChannelOff_t channelOff;
    QelSound_PlayData_t playData;
    QelSound_PlayDataEX_t playDataEx;
    QelSound_PlayAlarmMusic_t playAlarmMusic;
    QelSound_StopPlayAlarmMusic_t stopPlayAlarmMusic;
    QelSound_GetGlobalChannelName_t getGlobalChannelName;
    QelSound_ResetSound_t resetSound;
    QelSound_SetPlayVolume_t setPlayVolume;
    QelSound_CapturePlay_t capturePlay;
} Exports;

/* The destination for every getData call (65536 bytes); only whether getData succeeded is used,
   never the bytes. */
static unsigned char g_block[1 << 16];

/* Counts each export found; only the first missing name is kept, since later misses leave a filled
   missing[0] alone, and snprintf cuts the name to fit. */
static void *resolve(void *lib, const char *name, CHostReport *r) {
    void *p = dlsym(lib, name);
    if (p) {
        r->resolved++;
    } else if (!r->missing[0]) {
        snprintf(r->missing, sizeof r->missing, "%s", name);
    }
    return p;
}

/* Counts the calls on channel idx that did not give their failure result. */
static int wrongChannelCalls(const Exports *e, int idx) {
    int wrong = 0;
    double start = 0;
    unsigned seconds = 0, size = 0;
    char name[QELSOUND_NAME_ROOM];
    /* Each of the three checked calls adds at most one, so the result is 0 to 3; the "untouched"
       text shows whether getGlobalChannelName wrote anything. */
    if (e->getData(idx, &start, &seconds, g_block, &size)) wrong++;
    if (e->getAlarm(idx) != 0) wrong++;
    strcpy(name, "untouched");
    e->getGlobalChannelName(idx, name);
    if (strcmp(name, "untouched") != 0) wrong++;
    /* These give no result: they only have to return. */
    e->channelOn(idx);
    e->channelOff(idx);
    return wrong;
}

/* Run both before open and after close, so the same checks show the library failing while no
   engine exists; channel 1 stands for any channel. */
static int wrongWithoutEngine(const Exports *e) {
    int wrong = wrongChannelCalls(e, 1);
    if (e->getPosition() != 0.0) wrong++;
    if (e->playAlarmMusic("alarm.wav", 0, 0) != 0) wrong++;
    e->stopPlayAlarmMusic();
    e->resetSound();
    e->setPlayVolume(50);
    e->capturePlay(0);
    return wrong;
}

int c_host_run(const char *libPath, CHostReport *r) {
    Exports e;
    void *lib;
    int *count, idx;
    QelSoundBlockHeader silence;

    /* Zeroed first so every counter starts at 0 and resolve sees no missing name yet. */
    memset(r, 0, sizeof *r);
    lib = dlopen(libPath, RTLD_NOW | RTLD_LOCAL);
    if (!lib) return -1;
    r->loaded = 1;

    /* Object pointers to function pointers: the POSIX way through a copy. */
#define RESOLVE(field, name)                          \
    do {                                              \
        void *p_ = resolve(lib, name, r);             \
        memcpy(&e.field, &p_, sizeof p_);             \
    } while (0)
    RESOLVE(open, "_QelSound_Open");
    RESOLVE(close, "_QelSound_Close");
    RESOLVE(getData, "_QelSound_GetData");
    RESOLVE(getAlarm, "_QelSound_GetAlarm");
    RESOLVE(getPosition, "_QelSound_GetPosition");
    RESOLVE(channelOn, "_QelSound_ChannelOn");
    RESOLVE(channelOff, "_QelSound_ChannelOff");
    RESOLVE(playData, "_QelSound_PlayData");
    RESOLVE(playDataEx, "_QelSound_PlayDataEX");
    RESOLVE(playAlarmMusic, "_QelSound_PlayAlarmMusic");
    RESOLVE(stopPlayAlarmMusic, "_QelSound_StopPlayAlarmMusic");
    RESOLVE(getGlobalChannelName, "_QelSound_GetGlobalChannelName");
    RESOLVE(resetSound, "_QelSound_ResetSound");
    RESOLVE(setPlayVolume, "_QelSound_SetPlayVolume");
    RESOLVE(capturePlay, "_QelSound_CapturePlay");
#undef RESOLVE
    /* All 15 exports are needed; on any miss the library is unloaded and -1 returned, with loaded
       set and the first missing name kept. */
    if (r->resolved != 15) {
        dlclose(lib);
        return -1;
    }

    r->wrongBeforeOpen = wrongWithoutEngine(&e);

    /* A null count gives -1, skips the channel loop and the out-of-range checks, and makes
       sameAddress 0. */
    count = e.open();
    r->count = count ? *count : -1;
    r->sameAddress = count && e.open() == count;
    /* Channels run 1 to count; only the first 8 names are copied, so a count of 5 fills names[0]
       to names[4]. */
    for (idx = 1; count && idx <= *count; ++idx) {
        double start = 0;
        unsigned seconds = 0, size = 0;
        if (idx <= C_HOST_MAX_NAMES) e.getGlobalChannelName(idx, r->names[idx - 1]);
        if (e.getData(idx, &start, &seconds, g_block, &size)) r->dataForListed++;
        if (e.getAlarm(idx)) r->alarmsForListed++;
        e.channelOff(idx);
        e.channelOn(idx);
    }
    if (count) {
        /* Indices 0, -1 and count + 1, up to 3 wrong calls each. */
        r->wrongOutOfRange = wrongChannelCalls(&e, 0) + wrongChannelCalls(&e, -1) + wrongChannelCalls(&e, *count + 1);
    }

    r->playNull = e.playData(NULL);
    /* Zeroed so every field not set below is 0; sent with no samples and its result ignored. */
    memset(&silence, 0, sizeof silence);
    silence.header_size = 72;
    silence.version = 1;
    silence.device_kind = QELSOUND_KIND_SOUND_CARD;
    silence.global_channel = 1;
    silence.duration_ms = 1000;
    (void)e.playDataEx(&silence, NULL);
    e.setPlayVolume(60);
    e.resetSound();
    e.stopPlayAlarmMusic();
    (void)e.getPosition();

    e.close();
    r->wrongAfterClose = wrongWithoutEngine(&e);
    /* closed is 1 only when dlclose returns 0. */
    r->closed = dlclose(lib) == 0;
    return 0;
}
