// JPEG library stand-in: the four calls of the JPEG library that the AVI export library uses
// (initialise, free, read and write of one properties record), over libjpeg-turbo.
//
// DIB side conventions:
//   - DIBHeight < 0 means the rows lie bottom-up in memory (first row = bottom of the picture);
//     DIBHeight > 0 means top-down.
//   - DIBColor IJL_YCBCR with DIBChannels 2 (read) or DIBSubsampling IJL_422 (write) is packed
//     4:2:2, two bytes per pixel in the order Y0 Cb Y1 Cr; DIBColor IJL_G with one channel is
//     8-bit grey; IJL_RGB / IJL_BGR are 3-byte pixels.
//   - Rows are DIBWidth × bytes-per-pixel + DIBPadBytes apart.
// JPEG side: JPGBytes / JPGSizeBytes is the source when reading; when writing, JPGSizeBytes is
// the capacity of JPGBytes on entry and the length of the written JPEG on success. A corrupt or
// unexpected JPEG gives a negative result; it never ends the process.
#pragma once
#include <cstdint>

#define QEL_OUTSIDE_API __attribute__((visibility("default")))

enum IJLIOTYPE : std::int32_t {
    IJL_JFILE_READPARAMS = 0,
    IJL_JBUFF_READPARAMS = 1,
    IJL_JFILE_READWHOLEIMAGE = 2,
    IJL_JBUFF_READWHOLEIMAGE = 3,
    IJL_JFILE_WRITEWHOLEIMAGE = 8,
    IJL_JBUFF_WRITEWHOLEIMAGE = 9,
};

enum IJL_COLOR : std::int32_t {
    IJL_RGB = 1,
    IJL_BGR = 2,
    IJL_YCBCR = 3,
    IJL_G = 4,
    IJL_OTHER = 255,
};

enum IJL_JPGSUBSAMPLING : std::int32_t {
    IJL_NONE = 0,
    IJL_411 = 1,
    IJL_422 = 2,
};

using IJLERR = std::int32_t;
constexpr IJLERR IJL_OK = 0;
constexpr IJLERR IJL_INVALID_JPEG_PROPERTIES = -2;
constexpr IJLERR IJL_MEMORY_ERROR = -4;
constexpr IJLERR IJL_UNSUPPORTED = -5;
constexpr IJLERR IJL_BUFFER_TOO_SMALL = -6;
constexpr IJLERR IJL_ERR_DATA = -7;
constexpr IJLERR IJL_SIZE_MISMATCH = -8;
constexpr IJLERR IJL_NOT_INITIALIZED = -9;

struct JPEG_CORE_PROPERTIES {
    // DIB (uncompressed picture)
    std::uint8_t* DIBBytes;
    std::uint32_t DIBWidth;
    std::int32_t DIBHeight;
    std::uint32_t DIBPadBytes;
    std::uint32_t DIBChannels;
    std::int32_t DIBColor;
    std::int32_t DIBSubsampling;
    // JPEG
    const char* JPGFile;
    std::uint8_t* JPGBytes;
    std::uint32_t JPGSizeBytes;
    std::uint32_t JPGWidth;
    std::uint32_t JPGHeight;
    std::uint32_t JPGChannels;
    std::int32_t JPGColor;
    std::int32_t JPGSubsampling;
    std::uint32_t jquality;
    // Comment written into a COM marker (length CommentSize, none when 0).
    const char* jpeg_comment;
    std::uint16_t jpeg_comment_size;
    // Library state (set by ijlInit, released by ijlFree).
    void* internal;
};

extern "C" {
QEL_OUTSIDE_API IJLERR ijlInit(JPEG_CORE_PROPERTIES* jcprops);
QEL_OUTSIDE_API IJLERR ijlFree(JPEG_CORE_PROPERTIES* jcprops);
QEL_OUTSIDE_API IJLERR ijlRead(JPEG_CORE_PROPERTIES* jcprops, IJLIOTYPE iotype);
QEL_OUTSIDE_API IJLERR ijlWrite(JPEG_CORE_PROPERTIES* jcprops, IJLIOTYPE iotype);
}
