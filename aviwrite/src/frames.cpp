// Frames: input formats, the output size, conversion to the internal picture (packed YCrCb 4:2:2,
// bottom row first), resizing, rotation, and encoding as JPEG or H.264.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "outside/imgprims.h"
#include "qel_avi_write.h"

namespace qel::avi {

namespace {

constexpr int kMaxSide = 8192;
constexpr int kJpegQuality = 85;

struct StdSize {
    int w, h;
};
constexpr StdSize kStandardSizes[] = {{640, 480}, {768, 576}, {1280, 1024}, {1280, 960}, {1600, 1200}, {1920, 1080}};

inline int Pad4(int n) { return (n + 3) & ~3; }

// JPEG (JFIF) pictures carry full-range YCbCr; the internal picture is video range (BT.601).
struct RangeTables {
    std::uint8_t yToFull[256], cToFull[256], yToVideo[256], cToVideo[256];
    RangeTables() {
        auto clamp = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0l, 255l)); };
        for (int i = 0; i < 256; ++i) {
            yToFull[i] = clamp((i - 16) * 255.0 / 219.0);
            cToFull[i] = clamp((i - 128) * 255.0 / 224.0 + 128);
            yToVideo[i] = clamp(i * 219.0 / 255.0 + 16);
            cToVideo[i] = clamp((i - 128) * 224.0 / 255.0 + 128);
        }
    }
};
const RangeTables kRange;

// Internal Y0 Cr Y1 Cb (video range) to JFIF Y0 Cb Y1 Cr (full range), and back.
void InternalToJfif(const std::uint8_t* s, std::uint8_t* d, std::size_t pairs) {
    for (std::size_t i = 0; i < pairs; ++i, s += 4, d += 4) {
        d[0] = kRange.yToFull[s[0]];
        d[1] = kRange.cToFull[s[3]];
        d[2] = kRange.yToFull[s[2]];
        d[3] = kRange.cToFull[s[1]];
    }
}
void JfifToInternal(const std::uint8_t* s, std::uint8_t* d, std::size_t pairs) {
    for (std::size_t i = 0; i < pairs; ++i, s += 4, d += 4) {
        d[0] = kRange.yToVideo[s[0]];
        d[1] = kRange.cToVideo[s[3]];
        d[2] = kRange.yToVideo[s[2]];
        d[3] = kRange.cToVideo[s[1]];
    }
}

}  // namespace

// ---------------------------------------------------------------- sizes

void QelAviWrite::DefVideoPar(int width, int height) {
    // Some hosts declare 640 × 428 before their first frame; that declaration is not a frame size.
    if (!pictureStarted_ && width == 640 && height == 428) return;
    AcceptSize(width, height);
}

bool QelAviWrite::AcceptSize(int width, int height) {
    if (width < 2 || height < 2 || width > kMaxSide || height > kMaxSide) return false;
    rawW_ = width;
    srcW_ = width & ~1;  // 4:2:2 pictures have an even width
    srcH_ = height;
    if (!outW_) {
        if (sizeMode_ == 1) {
            outW_ = width & ~1;
            outH_ = height & ~1;
        } else if (sizeMode_ == 0) {
            outW_ = 768;
            outH_ = 576;
        } else {
            float best = 999999.0f;
            for (const auto& s : kStandardSizes) {
                float dx = static_cast<float>(std::abs(s.w - width)), dy = static_cast<float>(s.h - height);
                float d = std::sqrt(dx * dx + dy * dy);
                if (d < best) {
                    best = d;
                    outW_ = s.w;
                    outH_ = s.h;
                }
            }
        }
    }
    resize_ = outW_ != srcW_ || outH_ != srcH_;
    return true;
}

int QelAviWrite::ParseJpegSize(const std::uint8_t* frame, int length, int& width, int& height,
                               int& components) const {
    if (!frame || length < 4 || frame[0] != 0xFF || frame[1] != 0xD8) return -1;
    // The marker segments in order, to the frame header: a pair FF C0 inside a comment, an EXIF
    // thumbnail or any other segment is part of that segment's data.
    int i = 2;
    for (;;) {
        if (i >= length || frame[i] != 0xFF) return -1;
        while (i < length && frame[i] == 0xFF) ++i;  // fill bytes
        if (i >= length) return -1;
        const int marker = frame[i++];
        if ((marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) continue;  // markers without a length
        // A second start, the end, or scan data before any frame header.
        if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA || marker == 0x00) return -1;
        if (length - i < 2) return -1;
        const int segment = (frame[i] << 8) | frame[i + 1];
        if (segment < 2 || segment > length - i) return -1;
        if (marker == 0xC0) {
            if (segment < 8) return -1;
            height = (frame[i + 3] << 8) | frame[i + 4];
            width = (frame[i + 5] << 8) | frame[i + 6];
            components = frame[i + 7];
            return 0;
        }
        // Any other frame header (progressive, lossless, arithmetic) is not a baseline picture.
        if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) return -1;
        i += segment;
    }
}

// ---------------------------------------------------------------- accepting a frame

int QelAviWrite::AddFrame(const std::uint8_t* frame, int length, int width, int height, double time,
                          const char* text) {
    frameArrived_ = true;
    if (finished_ || !frame || length <= 0 || !ValidTime(time)) return 0;
    if (text) std::snprintf(overlayText_, sizeof overlayText_, "%s", text);
    // Only a frame that is taken fixes the output size: a refused one leaves the picture sizes
    // as they were.
    const int keepRawW = rawW_, keepSrcW = srcW_, keepSrcH = srcH_, keepOutW = outW_, keepOutH = outH_;
    const bool keepResize = resize_, keepGrey = greyJpeg_;
    auto refuse = [&] {
        rawW_ = keepRawW, srcW_ = keepSrcW, srcH_ = keepSrcH, outW_ = keepOutW, outH_ = keepOutH;
        resize_ = keepResize, greyJpeg_ = keepGrey;
        return 0;
    };
    if (inputFormat_ != kInJpeg && !AcceptSize(width, height)) return refuse();
    if (inputFormat_ == kInJpeg) {
        int w = 0, h = 0, comps = 0;
        if (ParseJpegSize(frame, length, w, h, comps) != 0) return refuse();
        if (comps != 1 && comps != 3) return refuse();
        greyJpeg_ = comps == 1;
        if (!AcceptSize(w, h)) return refuse();
    }
    int encoded = 0;
    if (ConvertFrame(frame, length, quality_, encoded, inputFormat_) != 0) return refuse();
    T_ = time;

    if (!pictureStarted_) {
        pictureStarted_ = true;
        if (soundStarted_) {
            SoundLedFirstFrame();
            // The first slot is the sound's start.
            AnchorSlots(segments_.front().start, -1);
            P_ = L_;
            // The picture starts black where the sound starts before the first frame.
            if (WriteBlackFrame() == 0) KeepLastFrame(false);
            if (ConvertFrame(frame, length, quality_, encoded, inputFormat_) != 0) return 0;
            FillVideoToTime();
        } else {
            videoLed_ = true;
            StartVideoSegment(T_);
            AnchorSlots(T_);
            WriteCurrentFrame(T_);
            KeepLastFrame(true);
            P_ = T_;
        }
        return 0;
    }
    FillVideoToTime();
    return 0;
}

// ---------------------------------------------------------------- conversion

int QelAviWrite::ConvertFrame(const std::uint8_t* frame, int length, int, int& encodedLength, int inputFormat) {
    encodedLength = 0;
    if (!outW_ || !frame || length <= 0) return -1;
    const int w = srcW_, h = srcH_, rw = rawW_;
    const IppiSize roi{w, h};
    const std::size_t have = static_cast<std::size_t>(length);
    // A picture that keeps its size and orientation is converted straight into the final one.
    const bool direct = !resize_ && !orientation_;
    std::uint8_t* convOut = (direct ? final_ : conv_).get(static_cast<std::size_t>(w) * h * 2);
    const std::uint8_t* conv = convOut;
    int convStep = w * 2;

    switch (inputFormat) {
    case kInJpeg:
        if (greyJpeg_) {
            std::uint8_t* g = jpegIn_.get(static_cast<std::size_t>(rw) * h);
            if (DecodeJpeg(frame, length, g, IJL_G, 1) != 0) return -1;
            std::uint8_t* rgb = rgb_.get(static_cast<std::size_t>(rw) * 3 * h);
            if (qel_ippiDup_8u_C1C3R(g, rw, rgb, rw * 3, roi) != 0 ||
                qel_ippiRGBToYCrCb422_8u_C3C2R(rgb, rw * 3, convOut, w * 2, roi) != 0)
                return -1;
        } else if (!(rw & 1)) {
            std::uint8_t* p = jpegIn_.get(static_cast<std::size_t>(rw) * 2 * h);
            if (DecodeJpeg(frame, length, p, IJL_YCBCR, 2) != 0) return -1;
            JfifToInternal(p, convOut, static_cast<std::size_t>(w / 2) * h);
        } else {
            // An odd width cannot be packed 4:2:2: decode to pixels and drop the last column.
            std::uint8_t* p = jpegIn_.get(static_cast<std::size_t>(rw) * 3 * h);
            if (DecodeJpeg(frame, length, p, IJL_BGR, 3) != 0) return -1;
            if (qel_ippiBGRToYCrCb422_8u_C3C2R(p, rw * 3, convOut, w * 2, roi) != 0) return -1;
        }
        break;
    case kInRgb: {
        const int step = Pad4(rw * 3);
        if (have < static_cast<std::size_t>(step) * h) return -1;
        if (qel_ippiBGRToYCrCb422_8u_C3C2R(frame, step, convOut, w * 2, roi) != 0) return -1;
        break;
    }
    case kInYCbCr:
        if (have < static_cast<std::size_t>(rw) * 2 * h) return -1;
        if (qel_ippiYCbCr422ToYCrCb422_8u_C2R(frame, rw * 2, convOut, w * 2, roi) != 0) return -1;
        break;
    case kInGrey: {
        if (have < static_cast<std::size_t>(rw) * h) return -1;
        std::uint8_t* rgb = rgb_.get(static_cast<std::size_t>(w) * 3 * h);
        if (qel_ippiDup_8u_C1C3R(frame, rw, rgb, w * 3, roi) != 0 ||
            qel_ippiRGBToYCrCb422_8u_C3C2R(rgb, w * 3, convOut, w * 2, roi) != 0)
            return -1;
        break;
    }
    case kInInternal:
        if (have < static_cast<std::size_t>(rw) * 2 * h) return -1;
        conv = frame;
        convStep = rw * 2;
        break;
    default:
        return -1;
    }

    const int W = outW_, H = outH_;
    const std::uint8_t* pic = conv;
    int picStep = convStep;
    if (resize_) {
        std::uint8_t* dst = (orientation_ ? res_ : final_).get(static_cast<std::size_t>(W) * H * 2);
        if (qel_ippiResizeYUV422_8u_C2R(pic, {w, h}, picStep, {0, 0, w, h}, dst, W * 2, {W, H},
                                        static_cast<double>(W) / w, static_cast<double>(H) / h,
                                        IPPI_INTER_LINEAR) != 0)
            return -1;
        pic = dst;
        picStep = W * 2;
    }
    if (orientation_) {
        const int rgbStep = Pad4(W * 3);
        std::uint8_t* rgb = rgb_.get(static_cast<std::size_t>(rgbStep) * H);
        if (qel_ippiYCrCb422ToRGB_8u_C2C3R(pic, picStep, rgb, rgbStep, {W, H}) != 0) return -1;
        const bool quarter = orientation_ == 2 || orientation_ == 3;
        const int dw = quarter ? H : W, dh = quarter ? W : H;
        const int dstStep = Pad4(dw * 3);
        std::uint8_t* rot = rot_.get(static_cast<std::size_t>(dstStep) * dh);
        // Shifts that map the last pixel of each side onto the last pixel of the destination,
        // so the picture neither loses nor gains a one-pixel edge.
        double angle = 0, xs = 0, ys = 0;
        switch (orientation_) {
        case 1: angle = 180; xs = W - 1; ys = H - 1; break;
        case 2: angle = 90; xs = 0; ys = W - 1; break;
        default: angle = 270; xs = H - 1; ys = 0; break;
        }
        if (qel_ippiRotate_8u_C3R(rgb, {W, H}, rgbStep, {0, 0, W, H}, rot, dstStep, {0, 0, dw, dh}, angle, xs, ys,
                                  IPPI_INTER_LINEAR | IPPI_SMOOTH_EDGE) != 0)
            return -1;
        std::uint8_t* fin = final_.get(static_cast<std::size_t>(dw) * dh * 2);
        if (qel_ippiRGBToYCrCb422_8u_C3C2R(rot, dstStep, fin, dw * 2, {dw, dh}) != 0) return -1;
        finW_ = dw;
        finH_ = dh;
    } else {
        if (!resize_ && pic != final_.data()) {
            std::uint8_t* fin = final_.get(static_cast<std::size_t>(W) * H * 2);
            for (int y = 0; y < H; ++y)
                std::memcpy(fin + static_cast<std::size_t>(y) * W * 2, pic + static_cast<std::size_t>(y) * picStep,
                            static_cast<std::size_t>(W) * 2);
        }
        finW_ = W;
        finH_ = H;
    }

    if (EncodedAtConversion()) {
        int len = 0;
        if (EncodeFrame(final_.data(), finW_, finH_, kJpegQuality, len) != 0) return -1;
        encLen_ = len;
        encodedLength = len;
    }
    return 0;
}

int QelAviWrite::DecodeJpeg(const std::uint8_t* jpeg, int length, std::uint8_t* out, int color, int channels) {
    int w = 0, h = 0, comps = 0;
    if (ParseJpegSize(jpeg, length, w, h, comps) != 0) return -1;
    if (ijlInit(&jpeg_) != IJL_OK) return -2;
    jpeg_.JPGFile = nullptr;
    jpeg_.JPGBytes = const_cast<std::uint8_t*>(jpeg);
    jpeg_.JPGSizeBytes = static_cast<std::uint32_t>(length);
    jpeg_.DIBBytes = out;
    jpeg_.JPGWidth = jpeg_.DIBWidth = static_cast<std::uint32_t>(w);
    jpeg_.JPGHeight = static_cast<std::uint32_t>(h);
    // Bottom row first, like every other picture of the writer.
    jpeg_.DIBHeight = -h;
    jpeg_.JPGChannels = static_cast<std::uint32_t>(comps);
    jpeg_.DIBChannels = static_cast<std::uint32_t>(channels);
    jpeg_.JPGColor = comps == 1 ? IJL_G : IJL_YCBCR;
    jpeg_.DIBColor = color;
    jpeg_.DIBPadBytes = 0;
    IJLERR rc = ijlRead(&jpeg_, IJL_JBUFF_READWHOLEIMAGE);
    ijlFree(&jpeg_);
    return rc;
}

// ---------------------------------------------------------------- encoding

int QelAviWrite::EncodeJpeg(const std::uint8_t* picture, int width, int height, std::uint8_t* out, int capacity,
                            int jpegQuality, int& length) {
    length = 0;
    // The JPEG side takes Y0 Cb Y1 Cr in full range: put the internal picture in that form.
    if (!picture || width < 2 || height < 1 || (width & 1)) return -1;
    std::uint8_t* ycbcr = work_.get(static_cast<std::size_t>(width) * height * 2);
    InternalToJfif(picture, ycbcr, static_cast<std::size_t>(width / 2) * height);
    if (ijlInit(&jpeg_) != IJL_OK) return -2;
    static const char kComment[] = " ";
    jpeg_.jpeg_comment = kComment;
    jpeg_.jpeg_comment_size = 1;
    jpeg_.DIBBytes = ycbcr;
    jpeg_.DIBWidth = jpeg_.JPGWidth = static_cast<std::uint32_t>(width);
    jpeg_.JPGHeight = static_cast<std::uint32_t>(height);
    jpeg_.DIBHeight = -height;
    jpeg_.DIBPadBytes = 0;
    jpeg_.DIBChannels = jpeg_.JPGChannels = 3;
    jpeg_.DIBColor = jpeg_.JPGColor = IJL_YCBCR;
    jpeg_.DIBSubsampling = jpeg_.JPGSubsampling = IJL_422;
    jpeg_.jquality = static_cast<std::uint32_t>(jpegQuality);
    jpeg_.JPGFile = nullptr;
    jpeg_.JPGBytes = out;
    jpeg_.JPGSizeBytes = static_cast<std::uint32_t>(capacity);
    IJLERR rc = ijlWrite(&jpeg_, IJL_JBUFF_WRITEWHOLEIMAGE);
    if (rc == IJL_OK) length = static_cast<int>(jpeg_.JPGSizeBytes);
    ijlFree(&jpeg_);
    return rc;
}

bool QelAviWrite::OpenH264Encoder(int width, int height) {
    CloseH264Encoder();
    if (width < 2 || height < 2 || (width & 1) || (height & 1)) return false;
    if (x264_param_default_preset(&param_, "ultrafast", "zerolatency") < 0) return false;
    const int fps = std::max(1, (rate_ + scale_ / 2) / scale_);
    param_.i_threads = 1;
    param_.i_width = width;
    param_.i_height = height;
    param_.i_csp = X264_CSP_I420;
    param_.i_fps_num = static_cast<std::uint32_t>(rate_);
    param_.i_fps_den = static_cast<std::uint32_t>(scale_);
    // An IDR picture once a second: a player can start (seek) at each of them. A periodic intra
    // refresh instead would spread the refresh over a second of P pictures, none of which decodes
    // by itself, so a file would be seekable only at its first picture.
    param_.i_keyint_max = fps;
    param_.b_intra_refresh = 0;
    param_.rc.i_rc_method = X264_RC_CRF;
    // The rate factor is the frames a second, up to 25, so that a faster camera gets the picture
    // that 25 frames a second get. x264 weighs a picture's detail by how long it is shown (1/25 s
    // taken as the norm, 1/100 s at the shortest): above 25 frames a second it quantises each
    // picture 6 × (1 − qcompress) × log2(fps / 25) steps more coarsely, which the factor takes
    // back. It stays at 1 or above: the baseline profile has no lossless coding.
    const double perSecond = static_cast<double>(rate_) / scale_;
    double crf = std::clamp(perSecond, 1.0, 25.0);
    if (perSecond > 25) crf -= 6 * (1 - param_.rc.f_qcompress) * std::log2(std::min(perSecond, 100.0) / 25);
    param_.rc.f_rf_constant = static_cast<float>(crf);
    param_.rc.f_rf_constant_max = static_cast<float>(crf);
    param_.b_repeat_headers = 1;
    param_.b_annexb = 1;
    param_.i_log_level = X264_LOG_NONE;
    if (x264_param_apply_profile(&param_, "baseline") < 0) return false;
    x264_ = x264_encoder_open(&param_);
    if (!x264_) return false;
    x264_encoder_parameters(x264_, &param_);
    if (x264_picture_alloc(&pic_, X264_CSP_I420, width, height) < 0) {
        x264_encoder_close(x264_);
        x264_ = nullptr;
        return false;
    }
    pic_.i_type = X264_TYPE_AUTO;
    pic_.i_qpplus1 = 0;
    encOpen_ = true;
    encW_ = width;
    encH_ = height;
    return true;
}

void QelAviWrite::CloseH264Encoder() {
    if (!encOpen_) return;
    x264_picture_clean(&pic_);
    x264_encoder_close(x264_);
    x264_ = nullptr;
    encOpen_ = false;
}

int QelAviWrite::EncodeFrame(const std::uint8_t* picture, int width, int height, int, int& length) {
    length = 0;
    encKey_ = true;  // every JPEG picture stands by itself
    if (codecChoice_ != 2) {
        const int cap = width * height * 3 + 2048;
        return EncodeJpeg(picture, width, height, enc_.get(static_cast<std::size_t>(cap)), cap, kJpegQuality, length);
    }
    if ((!encOpen_ || encW_ != width || encH_ != height) && !OpenH264Encoder(width, height)) return -1;
    // x264 takes the top row first: the bottom-up picture is read from its last row upwards.
    const std::ptrdiff_t row = static_cast<std::ptrdiff_t>(width) * 2;
    // The internal picture carries Cr first: its first chroma goes to the V plane.
    Ipp8u* planes[3] = {pic_.img.plane[0], pic_.img.plane[2], pic_.img.plane[1]};
    int steps[3] = {pic_.img.i_stride[0], pic_.img.i_stride[2], pic_.img.i_stride[1]};
    if (qel_ippiYCbCr422ToYCbCr420_8u_C2P3R(picture + row * (height - 1), -width * 2, planes, steps,
                                            {width, height}) != 0)
        return -1000;
    pic_.i_type = X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    int size = x264_encoder_encode(x264_, &nals, &count, &pic_, &out);
    if (size < 1 || count < 1) return -1;
    // Only IDR pictures are marked as key frames in the index: a player seeks to them.
    encKey_ = out.i_type == X264_TYPE_IDR;
    std::memcpy(enc_.get(static_cast<std::size_t>(size)), nals[0].p_payload, static_cast<std::size_t>(size));
    length = size;
    return 0;
}

// ---------------------------------------------------------------- writing

int QelAviWrite::WriteVideoFrame(std::uint8_t* data, int length, double slot) {
    if (!data || length <= 0 || !video_) return 0;
    const std::uint8_t* out = data;
    int outLen = length;
    if (activeBlocks_) {
        // Stamped, encoded, and restored at once: the same picture is stamped again with a later
        // time when it is repeated, and nothing of this stamp may stay in it.
        overlay_->StampFrame(data, finW_, finH_, L_, overlayText_);
        const int rc = EncodeFrame(data, finW_, finH_, quality_, outLen);
        overlay_->CopyCachedBlocks(data);
        if (rc != 0) return -1;
        out = enc_.data();
    } else if (codecChoice_ == 2) {
        if (EncodeFrame(data, finW_, finH_, quality_, outLen) != 0) return -1;
        out = enc_.data();
    }
    // A JPEG picture is always a key frame; an H.264 one only when x264 made it one.
    const bool key = codecChoice_ != 2 || encKey_;
    HRESULT hr = avi_->Write(video_, frameIndex_, 1, out, outLen, key ? AVIIF_KEYFRAME : 0);
    if (hr != AVIERR_OK) {
        NoteTrouble(true, kFramesLost);
        return hr;
    }
    NoteWritten(true);
    ++frameIndex_;
    videoBytes_ += static_cast<std::uint64_t>(outLen);
    if (videoLed_ && !segments_.empty()) segments_.back().end = slot;
    if (videoBytes_ > fileLimit_) SplitVideoFile();
    return 0;
}

int QelAviWrite::WriteCurrentFrame(double slot) {
    if (EncodedAtConversion()) return WriteVideoFrame(enc_.data(), encLen_, slot);
    return WriteVideoFrame(final_.data(), finW_ * finH_ * 2, slot);
}

int QelAviWrite::WriteKeptFrame(double slot) {
    keptPending_ = false;
    return WriteVideoFrame(kept_.data(), keptLen_, slot);
}

void QelAviWrite::KeepLastFrame(bool written) {
    const int len = EncodedAtConversion() ? encLen_ : finW_ * finH_ * 2;
    const std::uint8_t* src = EncodedAtConversion() ? enc_.data() : final_.data();
    if (!src || len <= 0) return;
    std::memcpy(kept_.get(static_cast<std::size_t>(len)), src, static_cast<std::size_t>(len));
    keptLen_ = len;
    keptPending_ = !written;
}

int QelAviWrite::WriteBlackFrame() {
    const std::size_t n = static_cast<std::size_t>(Pad4(rawW_ * 3)) * srcH_;
    std::uint8_t* black = black_.get(n);
    std::memset(black, 0, n);
    int encoded = 0;
    return ConvertFrame(black, static_cast<int>(n), quality_, encoded, kInRgb);
}

}  // namespace qel::avi
