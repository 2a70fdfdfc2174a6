/* The AVI export library (libQelAviWriteDll.so): the functions a host calls.
 *
 * One writer (a handle) serves one export: open it, set its parameters, hand it the recording's
 * sound blocks in time order and then its frames in time order, and close it. The files are
 * named by the path prefix and the time span of each segment:
 *   <prefix>DDMMYYYY_hhmmss__hhmmss_JPEG.avi   (or _H264.avi)
 * While a segment is being written its end reads 000000.
 *
 * Frame layouts (the input format given at open):
 *   1  a baseline JPEG file image (FF D8 ..., with an SOF0 marker; the size comes from the marker)
 *   2  24-bit pixels B, G, R as in a Windows DIB, rows padded to a multiple of 4 bytes, bottom row first
 *   3  packed YCbCr 4:2:2 (Y0 Cb Y1 Cr), rows of width × 2 bytes, bottom row first
 *   4  8-bit grey, rows of width bytes, bottom row first
 *   5  packed YCrCb 4:2:2 (Y0 Cr Y1 Cb), rows of width × 2 bytes, bottom row first
 * Picture size of the files: one size for the whole export, fixed by the first frame that is
 * written (a refused frame fixes nothing; a size declared with _QelAviWriteDefVideoPar before the
 * first frame fixes it too, except exactly 640 x 428). By default it is the standard size nearest
 * to that frame's size (the smallest distance sqrt(dw^2 + dh^2), the first of equal ones in this
 * order): 640 x 480, 768 x 576, 1280 x 1024, 1280 x 960, 1600 x 1200, 1920 x 1080; so a
 * 704 x 576 source is written at 768 x 576 and a 352 x 288 one at 640 x 480. Once
 * _QelAviWriteSetVideoQuality has been called, bit 0x100 of its value keeps the source size
 * (made even) and a clear bit writes 768 x 576. Frames of another size are resized to it. An
 * orientation of 90 or 270 degrees (chosen in the codec dialog) exchanges width and height.
 *
 * Times are local date-time values (days since 1899-12-30). Every function runs on the caller's
 * thread; one writer must not be used from two threads at once.
 */
#ifndef QELAVI_QELAVIWRITE_H
#define QELAVI_QELAVIWRITE_H

#ifdef __cplusplus
extern "C" {
#endif

/* A sound block of the capture library: its 72-byte (or 66-byte) header, then its data. */
struct AudioBlock;

enum AviInputFormat {
    AviInputJpeg = 1,
    AviInputRgb24 = 2,
    AviInputYCbCr422 = 3,
    AviInputGrey8 = 4,
    AviInputYCrCb422 = 5
};

/* Opens a writer. pathPrefix (may be null) starts every file name and may hold a folder. */
void* _QelAviWriteOpen(const char* pathPrefix, int inputFormat);
/* -1 for a null handle or a cancelled writer; 1 otherwise (also for a null block). */
int _QelAviWriteAudio(void* handle, const struct AudioBlock* block);
/* Declares the source frame size. */
void _QelAviWriteDefVideoPar(void* handle, int width, int height);
/* -1 for a null handle or a cancelled writer; 0 otherwise, also when the frame was refused.
 * text (may be null) replaces the overlay text. */
int _QelAviWriteVideo(void* handle, const unsigned char* frame, int length, int width, int height,
                      double time, const char* text);
/* Bit 0x100: keep the source size (set) or write 768 × 576 (clear); low byte 1..100 stores the quality. */
void _QelAviWriteSetVideoQuality(void* handle, int quality);
/* Frame rate rate / scale frames per second; a rate or scale below 1 is refused. */
void _QelAviWriteSetVideoRate(void* handle, int scale, int rate);
/* Before any data: 1 for one file for the whole recording, anything else for a file per segment. */
void _QelAviWriteSetFileMode(void* handle, int mode);
/* Finishes and names the files and frees the writer. */
void _QelAviWriteClose(void* handle);

#ifdef __cplusplus
}
#endif

#endif
