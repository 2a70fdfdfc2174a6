// AVI file functions: the part of the Windows AVIFile interface that the system's code uses,
// over our own RIFF writer. Files are AVI 1.0 with an idx1 index; once a file passes the
// OpenDML threshold (1 GiB unless lowered) it continues in AVIX pieces and carries OpenDML
// super and standard indexes, so files of any length stay readable.
//
// A file opened with OF_READWRITE must be one this layer wrote: it is read back (streams,
// formats, chunks) and further streams and samples are appended.
#pragma once
#include <cstddef>

#include "win/types.h"

using HRESULT = LONG;

constexpr HRESULT AVIERR_OK = 0;
constexpr HRESULT AVIERR_UNSUPPORTED = static_cast<HRESULT>(0x80044065u);
constexpr HRESULT AVIERR_BADFORMAT = static_cast<HRESULT>(0x80044066u);
constexpr HRESULT AVIERR_MEMORY = static_cast<HRESULT>(0x80044067u);
constexpr HRESULT AVIERR_BADPARAM = static_cast<HRESULT>(0x8004406Au);
constexpr HRESULT AVIERR_FILEREAD = static_cast<HRESULT>(0x8004406Du);
constexpr HRESULT AVIERR_FILEWRITE = static_cast<HRESULT>(0x8004406Eu);
constexpr HRESULT AVIERR_FILEOPEN = static_cast<HRESULT>(0x8004406Fu);
constexpr HRESULT AVIERR_NODATA = static_cast<HRESULT>(0x80044071u);
constexpr HRESULT AVIERR_BUFFERTOOSMALL = static_cast<HRESULT>(0x80044072u);

constexpr UINT OF_READ = 0x0000;
constexpr UINT OF_WRITE = 0x0001;
constexpr UINT OF_READWRITE = 0x0002;
constexpr UINT OF_SHARE_DENY_NONE = 0x0040;
constexpr UINT OF_CREATE = 0x1000;

constexpr DWORD AVIIF_KEYFRAME = 0x00000010;

constexpr DWORD MakeFourCC(char a, char b, char c, char d) {
    return static_cast<DWORD>(static_cast<BYTE>(a)) | (static_cast<DWORD>(static_cast<BYTE>(b)) << 8) |
           (static_cast<DWORD>(static_cast<BYTE>(c)) << 16) | (static_cast<DWORD>(static_cast<BYTE>(d)) << 24);
}
constexpr DWORD streamtypeVIDEO = MakeFourCC('v', 'i', 'd', 's');
constexpr DWORD streamtypeAUDIO = MakeFourCC('a', 'u', 'd', 's');

#pragma pack(push, 1)
struct RECT {
    LONG left;
    LONG top;
    LONG right;
    LONG bottom;
};
static_assert(sizeof(RECT) == 16);

struct AVISTREAMINFOA {
    DWORD fccType;
    DWORD fccHandler;
    DWORD dwFlags;
    DWORD dwCaps;
    WORD wPriority;
    WORD wLanguage;
    DWORD dwScale;
    DWORD dwRate;
    DWORD dwStart;
    DWORD dwLength;
    DWORD dwInitialFrames;
    DWORD dwSuggestedBufferSize;
    DWORD dwQuality;
    DWORD dwSampleSize;
    RECT rcFrame;
    DWORD dwEditCount;
    DWORD dwFormatChangeCount;
    char szName[64];
};

struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
};
#pragma pack(pop)
static_assert(sizeof(AVISTREAMINFOA) == 140);
static_assert(offsetof(AVISTREAMINFOA, dwScale) == 20);
static_assert(offsetof(AVISTREAMINFOA, dwLength) == 32);
static_assert(offsetof(AVISTREAMINFOA, dwSampleSize) == 48);
static_assert(offsetof(AVISTREAMINFOA, rcFrame) == 52);
static_assert(offsetof(AVISTREAMINFOA, szName) == 76);
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(offsetof(BITMAPINFOHEADER, biCompression) == 16);
static_assert(offsetof(BITMAPINFOHEADER, biSizeImage) == 20);

using AVISTREAMINFO = AVISTREAMINFOA;

// Opaque interfaces: a file and one of its streams.
struct AviFileObject;
struct AviStreamObject;
using PAVIFILE = AviFileObject*;
using PAVISTREAM = AviStreamObject*;

extern "C" {
QEL_PLATFORM_API void AVIFileInit();
QEL_PLATFORM_API void AVIFileExit();
QEL_PLATFORM_API HRESULT AVIFileOpenA(PAVIFILE* ppfile, LPCSTR szFile, UINT uMode, void* lpHandler);
QEL_PLATFORM_API ULONG AVIFileRelease(PAVIFILE pfile);
QEL_PLATFORM_API HRESULT AVIFileCreateStreamA(PAVIFILE pfile, PAVISTREAM* ppavi, AVISTREAMINFOA* psi);
QEL_PLATFORM_API HRESULT AVIStreamSetFormat(PAVISTREAM pavi, LONG lPos, LPVOID lpFormat, LONG cbFormat);
QEL_PLATFORM_API HRESULT AVIStreamReadFormat(PAVISTREAM pavi, LONG lPos, LPVOID lpFormat, LONG* lpcbFormat);
QEL_PLATFORM_API HRESULT AVIStreamWrite(PAVISTREAM pavi, LONG lStart, LONG lSamples, LPVOID lpBuffer,
                                        LONG cbBuffer, DWORD dwFlags, LONG* plSampWritten,
                                        LONG* plBytesWritten);
QEL_PLATFORM_API HRESULT AVIStreamInfoA(PAVISTREAM pavi, AVISTREAMINFOA* psi, LONG lSize);
QEL_PLATFORM_API ULONG AVIStreamRelease(PAVISTREAM pavi);
}

#define AVIFileOpen AVIFileOpenA
#define AVIFileCreateStream AVIFileCreateStreamA
#define AVIStreamInfo AVIStreamInfoA

namespace qel {
// Size in bytes past which a file continues in OpenDML pieces (1 GiB). Tests lower it to
// exercise the OpenDML layout with small files; 0 restores the default.
QEL_PLATFORM_API void SetAviRiffPieceLimit(ULONGLONG bytes);
}  // namespace qel
