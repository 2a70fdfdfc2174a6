// Wave-in and wave-out devices. One device list holds the simulated cards that the machine's
// hardware description names (sim/soundcard.h) followed by the machine's ALSA cards; a device
// identifier is an index into that list, the same for wave-in, wave-out and the mixer.
#pragma once
#include "win/mmsystem.h"
#include "win/types.h"

struct HWAVEIN__;
struct HWAVEOUT__;
using HWAVEIN = HWAVEIN__*;
using HWAVEOUT = HWAVEOUT__*;
using LPHWAVEIN = HWAVEIN*;
using LPHWAVEOUT = HWAVEOUT*;

// A buffer handed to a device. Carries pointers and never leaves the process, so it has the
// natural 64-bit layout.
struct WAVEHDR {
    LPSTR lpData;
    DWORD dwBufferLength;
    DWORD dwBytesRecorded;
    DWORD_PTR dwUser;
    DWORD dwFlags;
    DWORD dwLoops;
    WAVEHDR* lpNext;
    DWORD_PTR reserved;
};
using LPWAVEHDR = WAVEHDR*;

constexpr DWORD WHDR_DONE = 0x01;
constexpr DWORD WHDR_PREPARED = 0x02;
constexpr DWORD WHDR_BEGINLOOP = 0x04;
constexpr DWORD WHDR_ENDLOOP = 0x08;
constexpr DWORD WHDR_INQUEUE = 0x10;

#pragma pack(push, 1)
struct WAVEINCAPSA {
    WORD wMid;
    WORD wPid;
    UINT vDriverVersion;
    CHAR szPname[MAXPNAMELEN];
    DWORD dwFormats;
    WORD wChannels;
    WORD wReserved1;
};
struct WAVEOUTCAPSA {
    WORD wMid;
    WORD wPid;
    UINT vDriverVersion;
    CHAR szPname[MAXPNAMELEN];
    DWORD dwFormats;
    WORD wChannels;
    WORD wReserved1;
    DWORD dwSupport;
};
#pragma pack(pop)
static_assert(sizeof(WAVEINCAPSA) == 48);
static_assert(sizeof(WAVEOUTCAPSA) == 52);

// Standard formats in dwFormats: rate 11.025 (1), 22.05 (2), 44.1 kHz (4); Mono/Stereo; 8/16 bits.
constexpr DWORD WAVE_FORMAT_1M08 = 0x00000001;
constexpr DWORD WAVE_FORMAT_1S08 = 0x00000002;
constexpr DWORD WAVE_FORMAT_1M16 = 0x00000004;
constexpr DWORD WAVE_FORMAT_1S16 = 0x00000008;
constexpr DWORD WAVE_FORMAT_2M08 = 0x00000010;
constexpr DWORD WAVE_FORMAT_2S08 = 0x00000020;
constexpr DWORD WAVE_FORMAT_2M16 = 0x00000040;
constexpr DWORD WAVE_FORMAT_2S16 = 0x00000080;
constexpr DWORD WAVE_FORMAT_4M08 = 0x00000100;
constexpr DWORD WAVE_FORMAT_4S08 = 0x00000200;
constexpr DWORD WAVE_FORMAT_4M16 = 0x00000400;
constexpr DWORD WAVE_FORMAT_4S16 = 0x00000800;

constexpr DWORD WAVECAPS_VOLUME = 0x0004;
constexpr DWORD WAVECAPS_LRVOLUME = 0x0008;

// Open flags.
constexpr DWORD WAVE_FORMAT_QUERY = 0x0001;
constexpr DWORD WAVE_ALLOWSYNC = 0x0002;
constexpr DWORD WAVE_FORMAT_DIRECT = 0x0008;
constexpr DWORD CALLBACK_TYPEMASK = 0x00070000;
constexpr DWORD CALLBACK_NULL = 0x00000000;
constexpr DWORD CALLBACK_THREAD = 0x00020000;
constexpr DWORD CALLBACK_FUNCTION = 0x00030000;

// Messages: to a CALLBACK_THREAD thread (wParam the device handle, lParam the WAVEHDR*) and,
// under the WOM_/WIM_ names, to a CALLBACK_FUNCTION (dwParam1 the WAVEHDR*).
constexpr UINT MM_WOM_OPEN = 0x3BB;
constexpr UINT MM_WOM_CLOSE = 0x3BC;
constexpr UINT MM_WOM_DONE = 0x3BD;
constexpr UINT MM_WIM_OPEN = 0x3BE;
constexpr UINT MM_WIM_CLOSE = 0x3BF;
constexpr UINT MM_WIM_DATA = 0x3C0;
constexpr UINT WOM_OPEN = MM_WOM_OPEN;
constexpr UINT WOM_CLOSE = MM_WOM_CLOSE;
constexpr UINT WOM_DONE = MM_WOM_DONE;
constexpr UINT WIM_OPEN = MM_WIM_OPEN;
constexpr UINT WIM_CLOSE = MM_WIM_CLOSE;
constexpr UINT WIM_DATA = MM_WIM_DATA;

constexpr UINT TIME_MS = 0x0001;
constexpr UINT TIME_SAMPLES = 0x0002;
constexpr UINT TIME_BYTES = 0x0004;

struct MMTIME {
    UINT wType;
    union {
        DWORD ms;
        DWORD sample;
        DWORD cb;
        DWORD ticks;
    } u;
};
using LPMMTIME = MMTIME*;

// Called on the device's own thread (or, for buffers given back by a reset, on the resetting
// thread); it must not call the wave functions of the same device.
using WAVEINPROC = void (*)(HWAVEIN, UINT uMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1,
                            DWORD_PTR dwParam2);
using WAVEOUTPROC = void (*)(HWAVEOUT, UINT uMsg, DWORD_PTR dwInstance, DWORD_PTR dwParam1,
                             DWORD_PTR dwParam2);

extern "C" {
QEL_PLATFORM_API UINT waveInGetNumDevs();
QEL_PLATFORM_API MMRESULT waveInGetDevCapsA(UINT_PTR uDeviceID, WAVEINCAPSA* pwic, UINT cbwic);
QEL_PLATFORM_API MMRESULT waveInOpen(LPHWAVEIN phwi, UINT uDeviceID, const WAVEFORMATEX* pwfx,
                                     DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen);
QEL_PLATFORM_API MMRESULT waveInClose(HWAVEIN hwi);
QEL_PLATFORM_API MMRESULT waveInPrepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh);
QEL_PLATFORM_API MMRESULT waveInUnprepareHeader(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh);
QEL_PLATFORM_API MMRESULT waveInAddBuffer(HWAVEIN hwi, LPWAVEHDR pwh, UINT cbwh);
QEL_PLATFORM_API MMRESULT waveInStart(HWAVEIN hwi);
QEL_PLATFORM_API MMRESULT waveInStop(HWAVEIN hwi);
QEL_PLATFORM_API MMRESULT waveInReset(HWAVEIN hwi);
QEL_PLATFORM_API MMRESULT waveInGetPosition(HWAVEIN hwi, LPMMTIME pmmt, UINT cbmmt);
QEL_PLATFORM_API MMRESULT waveInGetID(HWAVEIN hwi, UINT* puDeviceID);

QEL_PLATFORM_API UINT waveOutGetNumDevs();
QEL_PLATFORM_API MMRESULT waveOutGetDevCapsA(UINT_PTR uDeviceID, WAVEOUTCAPSA* pwoc, UINT cbwoc);
QEL_PLATFORM_API MMRESULT waveOutOpen(LPHWAVEOUT phwo, UINT uDeviceID, const WAVEFORMATEX* pwfx,
                                      DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen);
QEL_PLATFORM_API MMRESULT waveOutClose(HWAVEOUT hwo);
QEL_PLATFORM_API MMRESULT waveOutPrepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh);
QEL_PLATFORM_API MMRESULT waveOutUnprepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh);
QEL_PLATFORM_API MMRESULT waveOutWrite(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh);
QEL_PLATFORM_API MMRESULT waveOutPause(HWAVEOUT hwo);
QEL_PLATFORM_API MMRESULT waveOutRestart(HWAVEOUT hwo);
QEL_PLATFORM_API MMRESULT waveOutReset(HWAVEOUT hwo);
QEL_PLATFORM_API MMRESULT waveOutGetPosition(HWAVEOUT hwo, LPMMTIME pmmt, UINT cbmmt);
QEL_PLATFORM_API MMRESULT waveOutGetVolume(HWAVEOUT hwo, LPDWORD pdwVolume);
QEL_PLATFORM_API MMRESULT waveOutSetVolume(HWAVEOUT hwo, DWORD dwVolume);
QEL_PLATFORM_API MMRESULT waveOutGetID(HWAVEOUT hwo, UINT* puDeviceID);
}

namespace qel {

// Our addition to wave-in. The device's sample count (waveInGetPosition in TIME_SAMPLES gives its
// low 32 bits) counts the frames the device heard since it started or was last reset, the ones it
// lost for want of a queued buffer included, up to the moment of the call. This gives the count
// at the first frame of a buffer the device gave back (done and no longer queued): together with
// a position read at a known time it tells when the buffer's sound was heard, however late the
// buffer is handled, and a buffer that does not start where the one before it ended follows
// sound the device lost. A device that loses sound in the middle of a buffer gives the buffer
// back at that point. MMSYSERR_INVALHANDLE for a handle that is not open, MMSYSERR_INVALPARAM
// for a buffer the device still holds or a null argument.
QEL_PLATFORM_API MMRESULT waveInBufferPosition(HWAVEIN hwi, const WAVEHDR* pwh, std::uint64_t* frame);

}  // namespace qel
