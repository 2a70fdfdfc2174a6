// The audio compression manager: conversion streams between wave formats. PCM (8/16 bits, any
// rate) converts to PCM, and 16- or 8-bit mono PCM converts to and from IMA ADPCM, GSM 6.10 and
// MPEG Layer-3. TrueSpeech is not installed: a stream to or from it does not open.
#pragma once
#include "win/mmreg.h"
#include "win/mmsystem.h"
#include "win/types.h"

using HACMSTREAM = HANDLE;
using HACMDRIVER = HANDLE;
using LPHACMSTREAM = HACMSTREAM*;

constexpr MMRESULT ACMERR_BASE = 512;
constexpr MMRESULT ACMERR_NOTPOSSIBLE = ACMERR_BASE + 0;
constexpr MMRESULT ACMERR_BUSY = ACMERR_BASE + 1;
constexpr MMRESULT ACMERR_UNPREPARED = ACMERR_BASE + 2;
constexpr MMRESULT ACMERR_CANCELED = ACMERR_BASE + 3;

// acmStreamOpen flags.
constexpr DWORD ACM_STREAMOPENF_QUERY = 0x00000001;
constexpr DWORD ACM_STREAMOPENF_ASYNC = 0x00000002;
constexpr DWORD ACM_STREAMOPENF_NONREALTIME = 0x00000004;

// acmStreamSize flags.
constexpr DWORD ACM_STREAMSIZEF_SOURCE = 0x00000000;
constexpr DWORD ACM_STREAMSIZEF_DESTINATION = 0x00000001;

// acmStreamConvert flags.
constexpr DWORD ACM_STREAMCONVERTF_BLOCKALIGN = 0x00000004;
constexpr DWORD ACM_STREAMCONVERTF_START = 0x00000010;
constexpr DWORD ACM_STREAMCONVERTF_END = 0x00000020;

// ACMSTREAMHEADER::fdwStatus.
constexpr DWORD ACMSTREAMHEADER_STATUSF_DONE = 0x00010000;
constexpr DWORD ACMSTREAMHEADER_STATUSF_PREPARED = 0x00020000;
constexpr DWORD ACMSTREAMHEADER_STATUSF_INQUEUE = 0x00100000;

#pragma pack(push, 1)
// Carries pointers and never leaves the process, so it takes the 64-bit widths.
struct ACMSTREAMHEADER {
    DWORD cbStruct;
    DWORD fdwStatus;
    DWORD_PTR dwUser;
    LPBYTE pbSrc;
    DWORD cbSrcLength;
    DWORD cbSrcLengthUsed;
    DWORD_PTR dwSrcUser;
    LPBYTE pbDst;
    DWORD cbDstLength;
    DWORD cbDstLengthUsed;
    DWORD_PTR dwDstUser;
    DWORD dwReservedDriver[15];
};
#pragma pack(pop)
static_assert(sizeof(ACMSTREAMHEADER) == 124);
static_assert(offsetof(ACMSTREAMHEADER, pbSrc) == 16);
static_assert(offsetof(ACMSTREAMHEADER, cbDstLengthUsed) == 52);
using LPACMSTREAMHEADER = ACMSTREAMHEADER*;

// Filters are not supported; the parameter exists so that calls read as they always have.
struct WAVEFILTER;
using LPWAVEFILTER = WAVEFILTER*;

extern "C" {
// Opens a conversion stream from *pwfxSrc to *pwfxDst. had, pwfltr and dwCallback must be null
// (no driver choice, no filters, no callbacks); ACM_STREAMOPENF_QUERY only asks whether the
// conversion is possible. ACMERR_NOTPOSSIBLE when no codec converts between the two.
QEL_PLATFORM_API MMRESULT acmStreamOpen(LPHACMSTREAM phas, HACMDRIVER had, const WAVEFORMATEX* pwfxSrc,
                                        const WAVEFORMATEX* pwfxDst, LPWAVEFILTER pwfltr,
                                        DWORD_PTR dwCallback, DWORD_PTR dwInstance, DWORD fdwOpen);
QEL_PLATFORM_API MMRESULT acmStreamClose(HACMSTREAM has, DWORD fdwClose);
// ACM_STREAMSIZEF_SOURCE: the destination bytes that cbInput source bytes need at most;
// ACM_STREAMSIZEF_DESTINATION: the source bytes that fill at most cbInput destination bytes.
QEL_PLATFORM_API MMRESULT acmStreamSize(HACMSTREAM has, DWORD cbInput, LPDWORD pdwOutputBytes, DWORD fdwSize);
QEL_PLATFORM_API MMRESULT acmStreamPrepareHeader(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwPrepare);
QEL_PLATFORM_API MMRESULT acmStreamUnprepareHeader(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwUnprepare);
// Converts synchronously. START begins a new stretch of sound (codec state reset), END ends it
// (everything left is converted, a partial codec block padded with silence); without END only
// whole codec blocks are taken and cbSrcLengthUsed says how far.
QEL_PLATFORM_API MMRESULT acmStreamConvert(HACMSTREAM has, LPACMSTREAMHEADER pash, DWORD fdwConvert);
}
