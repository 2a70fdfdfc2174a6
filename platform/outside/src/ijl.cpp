// JPEG library calls over libjpeg-turbo. Errors inside libjpeg jump back to the call through
// setjmp/longjmp, so a corrupt picture gives an error code and never ends the process.
#include "outside/ijl.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
#include <jerror.h>

namespace {

// pub must stay the first member: libjpeg holds a pointer to it, and errorExit and noteWarning
// cast that pointer back to the whole ErrorMgr to reach jump and truncated.
struct ErrorMgr {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    bool truncated;
};

// Replaces libjpeg's default exit. It jumps back to the setjmp in readImage or writeImage, which
// destroys the codec object and returns an error code instead.
[[noreturn]] void errorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
    std::longjmp(err->jump, 1);
}
// Keeps libjpeg from printing its messages.
void quietMessage(j_common_ptr) {}
// libjpeg only warns about corrupt data and goes on: the rows it could not decode come out as
// flat grey (a picture that ends early, a frame header that claims more rows than the data
// holds, a broken Huffman code, a lost restart marker). Each of these warnings marks the
// picture as damaged, and the read fails.
bool CorruptDataWarning(int code) {
    switch (code) {
    case JWRN_JPEG_EOF:          // premature end of the file
    case JWRN_HIT_MARKER:        // premature end of a data segment
    case JWRN_EXTRANEOUS_DATA:   // bytes that belong to no segment
    case JWRN_MUST_RESYNC:       // a marker found where a restart marker belongs
    case JWRN_HUFF_BAD_CODE:     // a bad Huffman code
    case JWRN_ARITH_BAD_CODE:    // a bad arithmetic code
    case JWRN_NOT_SEQUENTIAL:    // scan parameters a sequential picture cannot have
    case JWRN_BOGUS_PROGRESSION: // an inconsistent progression sequence
        return true;
    default:
        return false;
    }
}
// libjpeg passes level -1 for warnings and 0 or more for trace messages. Only the warnings listed
// in CorruptDataWarning set truncated, and readImage checks it only after the whole picture has
// been decoded.
void noteWarning(j_common_ptr cinfo, int level) {
    auto* err = reinterpret_cast<ErrorMgr*>(cinfo->err);
    if (level < 0 && CorruptDataWarning(err->pub.msg_code)) err->truncated = true;
}

// Destination into a caller's buffer of fixed capacity; running out of room is an error.
struct FixedDest {
    // pub first for the same cast as ErrorMgr.
    jpeg_destination_mgr pub;
    std::uint8_t* data;
    std::size_t capacity;
    bool full;
};
void destInit(j_compress_ptr c) {
    auto* d = reinterpret_cast<FixedDest*>(c->dest);
    d->pub.next_output_byte = d->data;
    d->pub.free_in_buffer = d->capacity;
}
// Called only once the whole fixed buffer is used, since no other buffer can be offered. Setting
// full before raising the error lets writeImage's setjmp handler return IJL_BUFFER_TOO_SMALL
// rather than IJL_ERR_DATA. The return is never reached.
boolean destFull(j_compress_ptr c) {
    reinterpret_cast<FixedDest*>(c->dest)->full = true;
    c->err->error_exit(reinterpret_cast<j_common_ptr>(c));
    return FALSE;
}
void destTerm(j_compress_ptr) {}

// Work buffers kept between calls of one properties record.
struct State {
    // planes serve the raw 4:2:2 paths and row the scanline path; resizing them on each call
    // reuses their storage.
    std::vector<std::uint8_t> planes[3];
    std::vector<std::uint8_t> row;
};

// A packed 4:2:2 DIB stores two pixels in four bytes (Y0 U Y1 V), so two bytes a pixel.
int bytesPerPixel(const JPEG_CORE_PROPERTIES& p, bool packed422) {
    if (packed422) return 2;
    return p.DIBColor == IJL_G ? 1 : 3;
}

// Row r of the picture (0 = top) in the DIB.
std::uint8_t* dibRow(const JPEG_CORE_PROPERTIES& p, int bpp, int r) {
    // With a negative DIBHeight, picture row r lives at memory row h-1-r; otherwise at row r.
    // Example: DIBHeight -4, r 0 gives memory row 3. A row is DIBWidth*bpp plus DIBPadBytes, e.g.
    // 640*3+2 = 1922.
    int h = p.DIBHeight < 0 ? -p.DIBHeight : p.DIBHeight;
    std::size_t step = static_cast<std::size_t>(p.DIBWidth) * bpp + p.DIBPadBytes;
    int mem = p.DIBHeight < 0 ? h - 1 - r : r;
    return p.DIBBytes + step * static_cast<std::size_t>(mem);
}

IJLERR readImage(JPEG_CORE_PROPERTIES* p, State& st, bool paramsOnly) {
    // Shorter data cannot hold a start marker and a segment, so it is refused before libjpeg sees
    // it.
    if (!p->JPGBytes || p->JPGSizeBytes < 4) return IJL_INVALID_JPEG_PROPERTIES;
    jpeg_decompress_struct cinfo;
    ErrorMgr err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = errorExit;
    err.pub.output_message = quietMessage;
    err.pub.emit_message = noteWarning;
    err.truncated = false;
    // Nonzero only when errorExit jumped here from a libjpeg call further down.
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return IJL_ERR_DATA;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, p->JPGBytes, p->JPGSizeBytes);
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return IJL_ERR_DATA;
    }
    // Filled before the paramsOnly return, so a parameters read gives the size and component count
    // without decoding.
    p->JPGWidth = cinfo.image_width;
    p->JPGHeight = cinfo.image_height;
    p->JPGChannels = static_cast<std::uint32_t>(cinfo.num_components);
    if (paramsOnly) {
        jpeg_destroy_decompress(&cinfo);
        return IJL_OK;
    }
    const int w = static_cast<int>(cinfo.image_width), h = static_cast<int>(cinfo.image_height);
    int dh = p->DIBHeight < 0 ? -p->DIBHeight : p->DIBHeight;
    // The DIB must have the picture's exact width and height; nothing is scaled.
    if (!p->DIBBytes || static_cast<int>(p->DIBWidth) != w || dh != h) {
        jpeg_destroy_decompress(&cinfo);
        return IJL_SIZE_MISMATCH;
    }
    const bool grey = p->DIBColor == IJL_G;
    const bool packed = p->DIBColor == IJL_YCBCR && p->DIBChannels == 2;
    if (grey) {
        if (p->DIBChannels != 1) return jpeg_destroy_decompress(&cinfo), IJL_UNSUPPORTED;
        cinfo.out_color_space = JCS_GRAYSCALE;
    } else if (packed) {
        // Packing needs a colour picture and an even width, since each four-byte group carries two
        // pixels.
        if (cinfo.num_components != 3 || (w & 1)) return jpeg_destroy_decompress(&cinfo), IJL_UNSUPPORTED;
        cinfo.out_color_space = JCS_YCbCr;
    } else if (p->DIBChannels == 3 && (p->DIBColor == IJL_RGB || p->DIBColor == IJL_BGR)) {
        // JCS_EXT_BGR is libjpeg-turbo's extension that writes blue first.
        cinfo.out_color_space = p->DIBColor == IJL_RGB ? JCS_RGB : JCS_EXT_BGR;
    } else {
        jpeg_destroy_decompress(&cinfo);
        return IJL_UNSUPPORTED;
    }
    // A 4:2:2 colour picture comes out as raw planes, packed without resampling.
    const bool raw = packed && cinfo.jpeg_color_space == JCS_YCbCr && cinfo.comp_info[0].h_samp_factor == 2 &&
                     cinfo.comp_info[0].v_samp_factor == 1 && cinfo.comp_info[1].h_samp_factor == 1 &&
                     cinfo.comp_info[1].v_samp_factor == 1 && cinfo.comp_info[2].h_samp_factor == 1 &&
                     cinfo.comp_info[2].v_samp_factor == 1;
    // Raw output applies only when the stored picture is already 2x1 luma with 1x1 chroma. Any
    // other sampling is decoded to full-size YCbCr rows and packed on the scanline path.
    cinfo.raw_data_out = raw ? TRUE : FALSE;
    cinfo.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&cinfo);
    const int bpp = bytesPerPixel(*p, packed);
    if (raw) {
        // Plane widths are whole 8-pixel blocks. Example: width 100 gives luma 13 blocks (104
        // bytes) and chroma 7 blocks (56 bytes).
        const int yw = static_cast<int>(cinfo.comp_info[0].width_in_blocks) * DCTSIZE;
        const int cw = static_cast<int>(cinfo.comp_info[1].width_in_blocks) * DCTSIZE;
        st.planes[0].resize(static_cast<std::size_t>(yw) * DCTSIZE);
        st.planes[1].resize(static_cast<std::size_t>(cw) * DCTSIZE);
        st.planes[2].resize(static_cast<std::size_t>(cw) * DCTSIZE);
        JSAMPROW yr[DCTSIZE], ur[DCTSIZE], vr[DCTSIZE];
        for (int i = 0; i < DCTSIZE; ++i) {
            yr[i] = st.planes[0].data() + i * yw;
            ur[i] = st.planes[1].data() + i * cw;
            vr[i] = st.planes[2].data() + i * cw;
        }
        JSAMPARRAY planes[3] = {yr, ur, vr};
        // With vertical factors of 1, each jpeg_read_raw_data call gives DCTSIZE rows. The check
        // on top + i keeps the block padding below the last row out of the DIB.
        while (cinfo.output_scanline < cinfo.output_height) {
            int top = static_cast<int>(cinfo.output_scanline);
            jpeg_read_raw_data(&cinfo, planes, DCTSIZE);
            for (int i = 0; i < DCTSIZE && top + i < h; ++i) {
                std::uint8_t* d = dibRow(*p, bpp, top + i);
                // Two luma samples share the one chroma pair of their column.
                for (int x = 0; x < w / 2; ++x) {
                    d[4 * x] = yr[i][2 * x];
                    d[4 * x + 1] = ur[i][x];
                    d[4 * x + 2] = yr[i][2 * x + 1];
                    d[4 * x + 3] = vr[i][x];
                }
            }
        }
    } else {
        const int comps = cinfo.output_components;
        st.row.resize(static_cast<std::size_t>(w) * comps);
        JSAMPROW r = st.row.data();
        while (cinfo.output_scanline < cinfo.output_height) {
            int y = static_cast<int>(cinfo.output_scanline);
            jpeg_read_scanlines(&cinfo, &r, 1);
            std::uint8_t* d = dibRow(*p, bpp, y);
            if (packed) {
                // Each full-size row holds three bytes a pixel. The two pixels of a pair sit at
                // s[0..2] and s[3..5], and their chroma is averaged with rounding: U 100 and 103
                // give (203+1)>>1 = 102.
                for (int x = 0; x < w / 2; ++x) {
                    const std::uint8_t* s = r + 6 * x;
                    d[4 * x] = s[0];
                    d[4 * x + 1] = static_cast<std::uint8_t>((s[1] + s[4] + 1) >> 1);
                    d[4 * x + 2] = s[3];
                    d[4 * x + 3] = static_cast<std::uint8_t>((s[2] + s[5] + 1) >> 1);
                }
            } else {
                // Grey, RGB and BGR rows already have the DIB's byte order; the pad bytes after
                // them are left as they were.
                std::memcpy(d, r, static_cast<std::size_t>(w) * comps);
            }
        }
    }
    // The picture is fully written before a corrupt-data warning turns the result into
    // IJL_ERR_DATA, so the DIB may hold grey rows even on failure.
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return err.truncated ? IJL_ERR_DATA : IJL_OK;
}

IJLERR writeImage(JPEG_CORE_PROPERTIES* p, State& st) {
    const int w = static_cast<int>(p->DIBWidth);
    const int h = p->DIBHeight < 0 ? -p->DIBHeight : p->DIBHeight;
    // 65500 is libjpeg's largest picture dimension.
    if (!p->DIBBytes || !p->JPGBytes || w <= 0 || h <= 0 || w > 65500 || h > 65500) return IJL_INVALID_JPEG_PROPERTIES;
    if (static_cast<int>(p->JPGWidth) != w || static_cast<int>(p->JPGHeight) != h) return IJL_INVALID_JPEG_PROPERTIES;
    // On writing, packed input is chosen by DIBSubsampling, whereas readImage chooses it by
    // DIBChannels == 2.
    const bool packed = p->DIBColor == IJL_YCBCR && p->DIBSubsampling == IJL_422;
    const bool grey = p->DIBColor == IJL_G && p->DIBChannels == 1;
    const bool rgb = (p->DIBColor == IJL_RGB || p->DIBColor == IJL_BGR) && p->DIBChannels == 3;
    if (!packed && !grey && !rgb) return IJL_UNSUPPORTED;
    if (packed && (w & 1)) return IJL_UNSUPPORTED;
    jpeg_compress_struct cinfo;
    ErrorMgr err;
    FixedDest dest;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = errorExit;
    err.pub.output_message = quietMessage;
    // dest.full tells a full output buffer apart from any other libjpeg error.
    if (setjmp(err.jump)) {
        bool full = dest.full;
        jpeg_destroy_compress(&cinfo);
        return full ? IJL_BUFFER_TOO_SMALL : IJL_ERR_DATA;
    }
    jpeg_create_compress(&cinfo);
    dest.pub.init_destination = destInit;
    dest.pub.empty_output_buffer = destFull;
    dest.pub.term_destination = destTerm;
    dest.data = p->JPGBytes;
    dest.capacity = p->JPGSizeBytes;
    dest.full = false;
    cinfo.dest = &dest.pub;
    cinfo.image_width = static_cast<JDIMENSION>(w);
    cinfo.image_height = static_cast<JDIMENSION>(h);
    cinfo.input_components = grey ? 1 : 3;
    cinfo.in_color_space = grey ? JCS_GRAYSCALE : packed ? JCS_YCbCr : p->DIBColor == IJL_RGB ? JCS_RGB : JCS_EXT_BGR;
    jpeg_set_defaults(&cinfo);
    // A quality of 0 means 75 and values above 100 become 100. TRUE limits the quantisation tables
    // to baseline values.
    jpeg_set_quality(&cinfo, static_cast<int>(p->jquality ? (p->jquality > 100 ? 100 : p->jquality) : 75), TRUE);
    cinfo.dct_method = JDCT_ISLOW;
    const int bpp = bytesPerPixel(*p, packed);
    // Sets 2x1 luma sampling for packed input, and for RGB or BGR when JPGSubsampling asks for
    // 4:2:2. Otherwise the sampling set by jpeg_set_defaults stays.
    if (packed || (rgb && p->JPGSubsampling == IJL_422)) {
        cinfo.comp_info[0].h_samp_factor = 2;
        cinfo.comp_info[0].v_samp_factor = 1;
        cinfo.comp_info[1].h_samp_factor = cinfo.comp_info[2].h_samp_factor = 1;
        cinfo.comp_info[1].v_samp_factor = cinfo.comp_info[2].v_samp_factor = 1;
    }
    // Raw input takes the planes filled below, so libjpeg does no colour conversion or
    // downsampling of its own.
    if (packed) cinfo.raw_data_in = TRUE;
    jpeg_start_compress(&cinfo, TRUE);
    // A comment marker has to be written after jpeg_start_compress and before the first row.
    if (p->jpeg_comment && p->jpeg_comment_size)
        jpeg_write_marker(&cinfo, JPEG_COM, reinterpret_cast<const JOCTET*>(p->jpeg_comment), p->jpeg_comment_size);
    if (packed) {
        const int yw = static_cast<int>(cinfo.comp_info[0].width_in_blocks) * DCTSIZE;
        const int cw = static_cast<int>(cinfo.comp_info[1].width_in_blocks) * DCTSIZE;
        st.planes[0].assign(static_cast<std::size_t>(yw) * DCTSIZE, 0);
        st.planes[1].assign(static_cast<std::size_t>(cw) * DCTSIZE, 128);
        st.planes[2].assign(static_cast<std::size_t>(cw) * DCTSIZE, 128);
        JSAMPROW yr[DCTSIZE], ur[DCTSIZE], vr[DCTSIZE];
        for (int i = 0; i < DCTSIZE; ++i) {
            yr[i] = st.planes[0].data() + i * yw;
            ur[i] = st.planes[1].data() + i * cw;
            vr[i] = st.planes[2].data() + i * cw;
        }
        JSAMPARRAY planes[3] = {yr, ur, vr};
        // With vertical factors of 1, each jpeg_write_raw_data call takes exactly DCTSIZE rows.
        for (int top = 0; top < h; top += DCTSIZE) {
            for (int i = 0; i < DCTSIZE; ++i) {
                // Rows past the bottom repeat the last row; columns past the edge repeat the last pixel.
                const std::uint8_t* s = dibRow(*p, bpp, top + i < h ? top + i : h - 1);
                std::uint8_t *yy = yr[i], *u = ur[i], *v = vr[i];
                for (int x = 0; x < w / 2; ++x) {
                    yy[2 * x] = s[4 * x];
                    u[x] = s[4 * x + 1];
                    yy[2 * x + 1] = s[4 * x + 2];
                    v[x] = s[4 * x + 3];
                }
                // The padding copies the last column. Example: width 100 with yw 104 fills luma
                // 100..103 from 99, and chroma 50..55 from 49.
                for (int x = w; x < yw; ++x) yy[x] = yy[w - 1];
                for (int x = w / 2; x < cw; ++x) u[x] = u[w / 2 - 1], v[x] = v[w / 2 - 1];
            }
            jpeg_write_raw_data(&cinfo, planes, DCTSIZE);
        }
    } else {
        while (cinfo.next_scanline < cinfo.image_height) {
            JSAMPROW r = dibRow(*p, bpp, static_cast<int>(cinfo.next_scanline));
            jpeg_write_scanlines(&cinfo, &r, 1);
        }
    }
    jpeg_finish_compress(&cinfo);
    // The compressed size is what the encoder used of the buffer, reported back in place of the
    // capacity.
    p->JPGSizeBytes = static_cast<std::uint32_t>(dest.capacity - dest.pub.free_in_buffer);
    jpeg_destroy_compress(&cinfo);
    return IJL_OK;
}

}  // namespace

extern "C" {

// Zeroes the whole record, then sets BGR DIB defaults and quality 75. The work buffers are
// allocated without throwing, so a failed allocation returns IJL_MEMORY_ERROR.
IJLERR ijlInit(JPEG_CORE_PROPERTIES* p) {
    if (!p) return IJL_INVALID_JPEG_PROPERTIES;
    std::memset(p, 0, sizeof *p);
    p->DIBChannels = 3;
    p->DIBColor = IJL_BGR;
    p->JPGChannels = 3;
    p->JPGColor = IJL_YCBCR;
    p->JPGSubsampling = IJL_411;
    p->jquality = 75;
    p->internal = new (std::nothrow) State;
    return p->internal ? IJL_OK : IJL_MEMORY_ERROR;
}

// Frees the work buffers of ijlInit and clears internal, so a second call returns
// IJL_NOT_INITIALIZED.
IJLERR ijlFree(JPEG_CORE_PROPERTIES* p) {
    if (!p || !p->internal) return IJL_NOT_INITIALIZED;
    delete static_cast<State*>(p->internal);
    p->internal = nullptr;
    return IJL_OK;
}

IJLERR ijlRead(JPEG_CORE_PROPERTIES* p, IJLIOTYPE iotype) {
    if (!p || !p->internal) return IJL_NOT_INITIALIZED;
    // Only reads from a memory buffer are served, either the header alone or the whole picture.
    if (iotype != IJL_JBUFF_READPARAMS && iotype != IJL_JBUFF_READWHOLEIMAGE) return IJL_UNSUPPORTED;
    return readImage(p, *static_cast<State*>(p->internal), iotype == IJL_JBUFF_READPARAMS);
}

IJLERR ijlWrite(JPEG_CORE_PROPERTIES* p, IJLIOTYPE iotype) {
    if (!p || !p->internal) return IJL_NOT_INITIALIZED;
    // Only whole-picture writes into a memory buffer are served.
    if (iotype != IJL_JBUFF_WRITEWHOLEIMAGE) return IJL_UNSUPPORTED;
    return writeImage(p, *static_cast<State*>(p->internal));
}

}  // extern "C"
