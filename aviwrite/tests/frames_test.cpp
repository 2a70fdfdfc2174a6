// Frames through the whole writer: every input format, orientation and codec, read back by
// ffprobe and decoded by ffmpeg.
#include <cmath>
#include <sstream>
#include <tuple>

#include "avi_test_util.h"

using namespace avitest;

namespace {

struct Input {
    int format;
    const char* jpegPixFmt;  // for JPEG input: how ffmpeg encodes the pattern
    bool grey;
};
const Input kInputs[] = {{1, "yuvj422p", false}, {1, "yuvj420p", false}, {1, "gray", true}, {2, nullptr, false},
                         {3, nullptr, false},     {4, nullptr, true},       {5, nullptr, false}};

// Where a point of the source picture (display coordinates, y down) lands after an orientation.
void Orient(int orientation, int w, int h, int x, int y, int& ox, int& oy) {
    switch (orientation) {
    case 1: ox = w - 1 - x; oy = h - 1 - y; break;
    case 2: ox = h - 1 - y; oy = x; break;         // a quarter turn clockwise
    case 3: ox = y; oy = w - 1 - x; break;         // a quarter turn anticlockwise
    default: ox = x; oy = y; break;
    }
}

// Checks each quadrant's centre of every decoded frame.
void ExpectQuadrants(const std::vector<std::uint8_t>& rgb, int frames, int sw, int sh, int ow, int oh,
                     int orientation, bool grey, double scaleX = 1, double scaleY = 1) {
    ASSERT_EQ(rgb.size(), static_cast<std::size_t>(frames) * ow * oh * 3);
    const std::size_t frameBytes = static_cast<std::size_t>(ow) * oh * 3;
    for (int f = 0; f < frames; ++f)
        for (int q = 0; q < 4; ++q) {
            int x = static_cast<int>(((q & 1) ? sw * 3 / 4 : sw / 4) * scaleX);
            int y = static_cast<int>(((q & 2) ? sh * 3 / 4 : sh / 4) * scaleY);
            int ox, oy;
            Orient(orientation, static_cast<int>(sw * scaleX), static_cast<int>(sh * scaleY), x, y, ox, oy);
            const std::uint8_t* p = &rgb[f * frameBytes + (static_cast<std::size_t>(oy) * ow + ox) * 3];
            Rgb want = grey ? kGrey[q] : kColour[q];
            EXPECT_NEAR(p[0], want.r, 30) << "frame " << f << " quadrant " << q;
            EXPECT_NEAR(p[1], want.g, 30) << "frame " << f << " quadrant " << q;
            EXPECT_NEAR(p[2], want.b, 30) << "frame " << f << " quadrant " << q;
        }
}

class FrameMatrix : public AviTest, public ::testing::WithParamInterface<std::tuple<int, int, int>> {};

}  // namespace

TEST_P(FrameMatrix, WrittenFileShowsThePatternTheRightWayRound) {
    const auto [inputIndex, orientation, codec] = GetParam();
    const Input in = kInputs[inputIndex];
    constexpr int W = 64, H = 48, kFrames = 3;
    Answer(codec, orientation);
    std::vector<std::uint8_t> frame = in.format == 1 ? JpegFrame(dir, W, H, in.jpegPixFmt) : RawFrame(in.format, W, H);
    ASSERT_FALSE(frame.empty());

    void* h = _QelAviWriteOpen(prefix.c_str(), in.format);
    ASSERT_NE(h, nullptr);
    _QelAviWriteSetVideoQuality(h, 0x100 + 50);  // keep the source size
    const double t0 = DateTime(2014, 3, 3, 14, 5, 10);
    for (int i = 0; i < kFrames; ++i)
        EXPECT_EQ(_QelAviWriteVideo(h, frame.data(), static_cast<int>(frame.size()), W, H, AddMs(t0, 40 * i), nullptr), 0);
    _QelAviWriteClose(h);

    auto files = AviFiles(dir);
    ASSERT_EQ(files.size(), 1u);
    const bool quarter = orientation >= 2;
    const int ow = quarter ? H : W, oh = quarter ? W : H;
    Probe p = ProbeFile(files[0]);
    EXPECT_EQ(p.streams, 1);
    EXPECT_EQ(p.video, std::string(codec == 2 ? "h264" : "mjpeg") + "," + std::to_string(ow) + "," +
                           std::to_string(oh) + ",25/1," + std::to_string(kFrames));
    EXPECT_EQ(DecodeErrors(files[0]), "");
    ExpectQuadrants(DecodeRgb(files[0]), kFrames, W, H, ow, oh, orientation, in.grey);
}

INSTANTIATE_TEST_SUITE_P(AllInputs, FrameMatrix,
                         ::testing::Combine(::testing::Range(0, 7), ::testing::Range(0, 4), ::testing::Values(1, 2)),
                         [](const auto& info) {
                             const Input in = kInputs[std::get<0>(info.param)];
                             std::string name = "format" + std::to_string(in.format);
                             if (in.jpegPixFmt) name += std::string("_") + in.jpegPixFmt;
                             return name + "_orient" + std::to_string(std::get<1>(info.param)) +
                                    (std::get<2>(info.param) == 2 ? "_h264" : "_mjpeg");
                         });

TEST_F(AviTest, OutputSizeIsTheNearestStandardSizeUnlessTheSourceSizeIsKept) {
    struct Case {
        int quality;  // 0: not set
        int w, h, ow, oh;
    } cases[] = {
        {0, 704, 576, 768, 576},   {0, 1280, 720, 1280, 960},  {0, 1000, 1000, 1280, 1024},
        {0, 352, 288, 640, 480},   {0x100 + 50, 704, 576, 704, 576}, {50, 704, 576, 768, 576},
        {0x100 + 50, 63, 47, 62, 46},  // odd sizes are made even
    };
    for (auto c : cases) {
        qel::avi::QelAviWrite w(prefix.c_str(), 3);
        if (c.quality) w.SetVideoQuality(c.quality);
        w.DefVideoPar(c.w, c.h);
        EXPECT_EQ(w.OutputWidth(), c.ow) << c.w << "x" << c.h;
        EXPECT_EQ(w.OutputHeight(), c.oh) << c.w << "x" << c.h;
    }
    // A declared 640 × 428 before the first frame is not a frame size.
    qel::avi::QelAviWrite w(prefix.c_str(), 3);
    w.DefVideoPar(640, 428);
    EXPECT_EQ(w.OutputWidth(), 0);
}

TEST_F(AviTest, ResizedAndOddSizedSourcesKeepThePattern) {
    struct Case {
        int codec, quality, w, h, ow, oh;
    } cases[] = {{1, 0, 352, 288, 640, 480}, {2, 0x100 + 50, 63, 47, 62, 46}, {1, 0x100 + 50, 63, 47, 62, 46}};
    int n = 0;
    for (auto c : cases) {
        fs::path sub = dir / std::to_string(n++);
        fs::create_directories(sub);
        Answer(c.codec, 0);
        auto frame = RawFrame(2, c.w, c.h);
        void* h = _QelAviWriteOpen((sub / "x").c_str(), 2);
        if (c.quality) _QelAviWriteSetVideoQuality(h, c.quality);
        double t0 = DateTime(2020, 1, 1, 0, 0, 1);
        for (int i = 0; i < 2; ++i)
            _QelAviWriteVideo(h, frame.data(), static_cast<int>(frame.size()), c.w, c.h, AddMs(t0, 40 * i), nullptr);
        _QelAviWriteClose(h);
        auto files = AviFiles(sub);
        ASSERT_EQ(files.size(), 1u);
        Probe p = ProbeFile(files[0]);
        EXPECT_EQ(p.video, std::string(c.codec == 2 ? "h264" : "mjpeg") + "," + std::to_string(c.ow) + "," +
                               std::to_string(c.oh) + ",25/1,2");
        ExpectQuadrants(DecodeRgb(files[0]), 2, c.w, c.h, c.ow, c.oh, 0, false, static_cast<double>(c.ow) / c.w,
                        static_cast<double>(c.oh) / c.h);
    }
}

// Resized to the standard size first, then turned: every picture, and the stream's format, is
// as wide as the output is high.
TEST_F(AviTest, ResizedAndQuarterTurned) {
    Answer(1, 2);
    const int W = 704, H = 576;
    std::vector<std::uint8_t> frame = RawFrame(4, W, H);
    void* h = _QelAviWriteOpen(prefix.c_str(), 4);
    const double t0 = DateTime(2014, 3, 3, 14, 5, 10);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(_QelAviWriteVideo(h, frame.data(), static_cast<int>(frame.size()), W, H, AddMs(t0, 40 * i), nullptr), 0);
    _QelAviWriteClose(h);
    auto files = AviFiles(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ProbeFile(files[0]).video, "mjpeg,576,768,25/1,2");
    EXPECT_EQ(DecodeErrors(files[0]), "");
    ExpectQuadrants(DecodeRgb(files[0]), 2, W, H, 576, 768, 2, true, 768.0 / W, 1.0);
}

TEST_F(AviTest, BadFramesAreDroppedAndGoodOnesStillWritten) {
    constexpr int W = 32, H = 16;
    auto good = JpegFrame(dir, W, H, "yuvj422p");
    ASSERT_GT(good.size(), 100u);
    auto progressive = good;
    for (std::size_t i = 0; i + 1 < progressive.size(); ++i)
        if (progressive[i] == 0xFF && progressive[i + 1] == 0xC0) progressive[i + 1] = 0xC2;
    auto corrupt = good;
    for (std::size_t i = corrupt.size() / 2; i < corrupt.size(); ++i) corrupt[i] = static_cast<std::uint8_t>(i);
    std::size_t sof = 0;
    for (std::size_t i = 0; i + 1 < good.size(); ++i)
        if (good[i] == 0xFF && good[i + 1] == 0xC0) sof = i;
    std::vector<std::uint8_t> cutAtMarker(good.begin(), good.begin() + static_cast<long>(sof + 4));
    auto wrongSize = good;  // the marker claims a size the picture does not have
    wrongSize[sof + 8] = static_cast<std::uint8_t>(wrongSize[sof + 8] + 16);
    std::vector<std::uint8_t> notJpeg(200, 0x11);

    void* h = _QelAviWriteOpen(prefix.c_str(), 1);
    _QelAviWriteSetVideoQuality(h, 0x100 + 50);
    double t = DateTime(2014, 3, 3, 14, 5, 10);
    auto send = [&](const std::vector<std::uint8_t>& f, int length) {
        t = AddMs(t, 40);
        return _QelAviWriteVideo(h, f.data(), length, W, H, t, nullptr);
    };
    EXPECT_EQ(send(good, static_cast<int>(good.size())), 0);
    for (auto* bad : {&progressive, &corrupt, &cutAtMarker, &wrongSize, &notJpeg})
        EXPECT_EQ(send(*bad, static_cast<int>(bad->size())), 0);
    EXPECT_EQ(_QelAviWriteVideo(h, nullptr, 100, W, H, AddMs(t, 1), nullptr), 0);
    EXPECT_EQ(_QelAviWriteVideo(h, good.data(), static_cast<int>(good.size()), W, H, std::nan(""), nullptr), 0);
    EXPECT_EQ(send(good, static_cast<int>(good.size())), 0);
    _QelAviWriteClose(h);
    auto files = AviFiles(dir);
    ASSERT_EQ(files.size(), 1u);
    // The two good frames and the repeats of the first for the slots the bad ones left empty.
    Probe p = ProbeFile(files[0]);
    EXPECT_EQ(p.video, "mjpeg,32,16,25/1,7");
    EXPECT_EQ(DecodeErrors(files[0]), "");
}

// A frame header that claims more rows than the data holds decodes with a grey lower part and
// only a warning from libjpeg: the frame is refused, as a damaged one, and no file is begun.
TEST_F(AviTest, JpegWithMoreRowsClaimedThanItsDataHoldsIsRefused) {
    constexpr int W = 32, H = 16;
    auto good = JpegFrame(dir, W, H, "yuvj422p");
    std::size_t sof = 0;
    for (std::size_t i = 0; i + 1 < good.size(); ++i)
        if (good[i] == 0xFF && good[i + 1] == 0xC0) sof = i;
    ASSERT_GT(sof, 0u);
    auto tall = good;
    tall[sof + 5] = 0;
    tall[sof + 6] = 2 * H;  // twice the rows
    void* h = _QelAviWriteOpen(prefix.c_str(), 1);
    _QelAviWriteSetVideoQuality(h, 0x100 + 50);
    EXPECT_EQ(_QelAviWriteVideo(h, tall.data(), static_cast<int>(tall.size()), W, H, DateTime(2014, 3, 3, 14, 5, 10),
                                nullptr),
              0);
    _QelAviWriteClose(h);
    EXPECT_TRUE(Names(dir).empty());
}

TEST_F(AviTest, RawFramesShorterThanTheirSizeAreDropped) {
    struct Case {
        int format, w, h;
        std::size_t length;
    } cases[] = {{2, 30, 10, 30 * 3 * 10},  // rows are padded to 92 bytes
                 {3, 32, 10, 32 * 2 * 10 - 1}, {4, 32, 10, 32 * 10 - 1}, {5, 32, 10, 100}};
    for (auto c : cases) {
        void* h = _QelAviWriteOpen(prefix.c_str(), c.format);
        std::vector<std::uint8_t> f(c.length, 0x80);
        EXPECT_EQ(_QelAviWriteVideo(h, f.data(), static_cast<int>(f.size()), c.w, c.h, DateTime(2015, 1, 1, 1, 1, 1),
                                    nullptr),
                  0);
        // Negative and absurd sizes are refused as well.
        EXPECT_EQ(_QelAviWriteVideo(h, f.data(), static_cast<int>(f.size()), -c.w, c.h, DateTime(2015, 1, 1, 1, 1, 2),
                                    nullptr),
                  0);
        EXPECT_EQ(_QelAviWriteVideo(h, f.data(), static_cast<int>(f.size()), 100000, 100000,
                                    DateTime(2015, 1, 1, 1, 1, 3), nullptr),
                  0);
        _QelAviWriteClose(h);
        EXPECT_TRUE(AviFiles(dir).empty()) << c.format;
    }
    _QelAviWriteVideo(nullptr, nullptr, 0, 0, 0, 0, nullptr);
}

TEST_F(AviTest, FrameRateIsTakenFromTheRateSettingAndZeroIsRefused) {
    struct Case {
        int scale, rate;
        const char* expect;
    } cases[] = {{1, 0, "25/1"}, {1, 10, "10/1"}, {0, 10, "25/1"}, {2, 25, "25/2"}, {1, 2000000, "25/1"}};
    int n = 0;
    for (auto c : cases) {
        fs::path sub = dir / std::to_string(n++);
        fs::create_directories(sub);
        void* h = _QelAviWriteOpen((sub / "x").c_str(), 4);
        _QelAviWriteSetVideoRate(h, c.scale, c.rate);
        auto f = RawFrame(4, 32, 16);
        _QelAviWriteVideo(h, f.data(), static_cast<int>(f.size()), 32, 16, DateTime(2015, 1, 1, 1, 1, 1), nullptr);
        _QelAviWriteClose(h);
        auto files = AviFiles(sub);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_NE(ProbeFile(files[0]).video.find(c.expect), std::string::npos) << c.scale << "/" << c.rate;
    }
}

TEST_F(AviTest, RotationsFillEveryEdgeOfThePicture) {
    // A dark grey picture with a bright band two pixels wide along its left edge.
    constexpr int W = 64, H = 48, kDark = 60, kBright = 230;
    std::vector<std::uint8_t> f(static_cast<std::size_t>(W) * H, kDark);
    for (int m = 0; m < H; ++m) f[static_cast<std::size_t>(m) * W] = f[static_cast<std::size_t>(m) * W + 1] = kBright;
    int n = 0;
    for (int codec : {1, 2})
        for (int orientation = 0; orientation < 4; ++orientation) {
            fs::path sub = dir / std::to_string(n++);
            fs::create_directories(sub);
            Answer(codec, orientation);
            void* h = _QelAviWriteOpen((sub / "x").c_str(), 4);
            _QelAviWriteSetVideoQuality(h, 0x100 + 50);
            _QelAviWriteVideo(h, f.data(), static_cast<int>(f.size()), W, H, DateTime(2015, 1, 1, 1, 1, 1), nullptr);
            _QelAviWriteClose(h);
            auto files = AviFiles(sub);
            ASSERT_EQ(files.size(), 1u);
            const int ow = orientation >= 2 ? H : W, oh = orientation >= 2 ? W : H;
            auto rgb = DecodeRgb(files[0]);
            ASSERT_EQ(rgb.size(), static_cast<std::size_t>(ow) * oh * 3);
            auto lum = [&](int x, int y) { return rgb[(static_cast<std::size_t>(y) * ow + x) * 3 + 1]; };
            // Which output edge the band lands on: left, right, top or bottom.
            const int bandEdge = orientation == 0 ? 0 : orientation == 1 ? 1 : orientation == 2 ? 2 : 3;
            for (int edge = 0; edge < 4; ++edge) {
                const bool vertical = edge < 2;
                const int len = vertical ? oh : ow;
                for (int i = 4; i < len - 4; ++i) {
                    int x = vertical ? (edge == 0 ? 0 : ow - 1) : i;
                    int y = vertical ? i : (edge == 2 ? 0 : oh - 1);
                    if (edge == bandEdge) {
                        EXPECT_GT(lum(x, y), 170) << "codec " << codec << " orientation " << orientation << " edge " << edge;
                    } else {
                        // Stay clear of the band on the edges that cross it.
                        int fromBand = bandEdge == 0 ? x : bandEdge == 1 ? ow - 1 - x : bandEdge == 2 ? y : oh - 1 - y;
                        if (fromBand >= 4) {
                            EXPECT_NEAR(lum(x, y), kDark, 25)
                                << "codec " << codec << " orientation " << orientation << " edge " << edge << " at " << i;
                        }
                    }
                }
            }
        }
}

// The index marks as key frames exactly the H.264 pictures that decode by themselves (IDR
// pictures, as the bitstream says), at least one a second; a seek to each of them gives exactly
// that picture, as the whole file decoded from its start shows it.
TEST_F(AviTest, H264KeyFramesDecodeByThemselvesAndComeOnceASecond) {
    Answer(2, 0);
    constexpr int W = 64, H = 48, kFrames = 60;
    void* h = _QelAviWriteOpen(prefix.c_str(), 4);
    _QelAviWriteSetVideoQuality(h, 0x100 + 50);
    const double t0 = DateTime(2014, 3, 3, 14, 5, 10);
    for (int i = 0; i < kFrames; ++i) {
        // A bright bar that moves one column a picture: every picture tells its number.
        std::vector<std::uint8_t> f(static_cast<std::size_t>(W) * H, 60);
        for (int m = 0; m < H; ++m)
            for (int x = i; x < i + 3; ++x) f[static_cast<std::size_t>(m) * W + static_cast<std::size_t>(x % W)] = 230;
        _QelAviWriteVideo(h, f.data(), static_cast<int>(f.size()), W, H, AddMs(t0, 40 * i), nullptr);
    }
    _QelAviWriteClose(h);
    auto files = AviFiles(dir);
    ASSERT_EQ(files.size(), 1u);
    // Each packet's flags from the index, and its bytes.
    std::istringstream in(avitest::Run("ffprobe -v error -select_streams v -show_packets -show_data " + Q(files[0])));
    std::string flags, fromStream, line;
    std::vector<std::uint8_t> data;
    auto endPacket = [&] {
        bool idr = false;  // an IDR slice: NAL type 5
        for (std::size_t i = 0; i + 4 < data.size(); ++i)
            if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) idr = idr || (data[i + 3] & 0x1F) == 5;
        fromStream += idr ? 'K' : '_';
        data.clear();
    };
    while (std::getline(in, line)) {
        if (line.rfind("flags=", 0) == 0) flags += line[6];
        else if (line == "[/PACKET]") endPacket();
        else if (line.size() > 10 && line[8] == ':')
            for (std::size_t i = 10; i + 1 < line.size() && i < 10 + 40; ++i) {
                if (line[i] == ' ') {
                    if (line[i + 1] == ' ') break;  // the text column follows
                    continue;
                }
                data.push_back(static_cast<std::uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
                ++i;
            }
    }
    ASSERT_EQ(flags.size(), static_cast<std::size_t>(kFrames));
    EXPECT_EQ(flags, fromStream);
    // No more than a second (25 pictures) from one key frame to the next.
    std::vector<int> keys;
    for (int i = 0; i < kFrames; ++i)
        if (flags[static_cast<std::size_t>(i)] == 'K') keys.push_back(i);
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front(), 0);
    for (std::size_t k = 0; k < keys.size(); ++k)
        EXPECT_LE((k + 1 < keys.size() ? keys[k + 1] : kFrames) - keys[k], 25) << "after key frame " << keys[k];

    const auto all = DecodeRgb(files[0]);
    const std::size_t frameBytes = static_cast<std::size_t>(W) * H * 3;
    ASSERT_EQ(all.size(), kFrames * frameBytes);
    for (int k : keys) {
        SCOPED_TRACE("seek to picture " + std::to_string(k));
        const fs::path out = dir / "seek.rgb";
        char at[32];
        std::snprintf(at, sizeof at, "%.3f", k / 25.0);
        avitest::Run("ffmpeg -v error -y -ss " + std::string(at) + " -i " + Q(files[0]) +
                     " -frames:v 1 -f rawvideo -pix_fmt rgb24 " + Q(out));
        std::ifstream i(out, std::ios::binary);
        std::vector<std::uint8_t> seeked((std::istreambuf_iterator<char>(i)), std::istreambuf_iterator<char>());
        ASSERT_EQ(seeked.size(), frameBytes);
        long diff = 0;
        for (std::size_t b = 0; b < frameBytes; ++b) diff += std::abs(seeked[b] - all[k * frameBytes + b]);
        EXPECT_LT(diff / static_cast<long>(frameBytes), 2);
    }
}

namespace {
// A JPEG with a segment put in right after its start marker.
std::vector<std::uint8_t> WithSegment(const std::vector<std::uint8_t>& jpeg, std::uint8_t marker,
                                      const std::vector<std::uint8_t>& payload) {
    const std::size_t len = payload.size() + 2;
    std::vector<std::uint8_t> out(jpeg.size() + 2 + len);
    std::copy(jpeg.begin(), jpeg.begin() + 2, out.begin());
    out[2] = 0xFF;
    out[3] = marker;
    out[4] = static_cast<std::uint8_t>(len >> 8);
    out[5] = static_cast<std::uint8_t>(len & 0xFF);
    std::copy(payload.begin(), payload.end(), out.begin() + 6);
    std::copy(jpeg.begin() + 2, jpeg.end(), out.begin() + 6 + static_cast<std::ptrdiff_t>(payload.size()));
    return out;
}
// The bytes of a baseline frame header (FF C0) that says w × h with three components.
std::vector<std::uint8_t> FakeFrameHeader(int w, int h) {
    return {0xFF, 0xC0, 0x00, 0x11, 0x08, static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h),
            static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w), 0x03, 0x01, 0x22, 0x00, 0x02, 0x11,
            0x01, 0x03, 0x11, 0x01};
}
}  // namespace

// The picture size is read from the real frame header, found by walking the marker segments in
// order: FF C0 inside a comment or inside an EXIF thumbnail is no frame header. ffprobe reads
// these pictures at their real size, and so does the writer.
TEST_F(AviTest, JpegSizeComesFromTheFrameHeaderNotFromBytesBeforeIt) {
    constexpr int W = 64, H = 48;
    const auto plain = JpegFrame(dir, W, H, "yuvj422p");
    std::vector<std::uint8_t> comment = FakeFrameHeader(16, 16);
    // TIFF header, an empty first directory, then the thumbnail's bytes.
    std::vector<std::uint8_t> exif = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xD8};
    for (std::uint8_t b : FakeFrameHeader(8, 8)) exif.push_back(b);
    exif.insert(exif.end(), {0xFF, 0xD9});
    struct Case {
        const char* what;
        std::vector<std::uint8_t> jpeg;
    } cases[] = {
        {"comment", WithSegment(plain, 0xFE, comment)},
        {"EXIF thumbnail", WithSegment(plain, 0xE1, exif)},
        {"fill bytes before a marker", WithSegment(plain, 0xFE, {0xFF, 0xC0, 0xFF, 0xFF})},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path sub = dir / std::to_string(n++);
        fs::create_directories(sub);
        {
            const fs::path pic = sub / "picture.jpg";
            std::ofstream(pic, std::ios::binary)
                .write(reinterpret_cast<const char*>(c.jpeg.data()), static_cast<std::streamsize>(c.jpeg.size()));
            EXPECT_EQ(avitest::Run("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + Q(pic)),
                      "64,48\n");
            fs::remove(pic);
        }
        void* h = _QelAviWriteOpen((sub / "x").c_str(), 1);
        _QelAviWriteSetVideoQuality(h, 0x100 + 50);
        const double t0 = DateTime(2014, 3, 3, 14, 5, 10);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(_QelAviWriteVideo(h, c.jpeg.data(), static_cast<int>(c.jpeg.size()), W, H, AddMs(t0, 40 * i),
                                        nullptr),
                      0);
        _QelAviWriteClose(h);
        auto files = AviFiles(sub);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(ProbeFile(files[0]).video, "mjpeg,64,48,25/1,3");
        ExpectQuadrants(DecodeRgb(files[0]), 3, W, H, W, H, 0, false, 1.0, 1.0);
    }
}

// Only a frame that is taken fixes the export's picture size: a refused first frame (a JPEG that
// does not decode, whatever size its header claims, or a raw frame shorter than its size) leaves
// the size to the first frame that is written.
TEST_F(AviTest, RefusedFirstFrameDoesNotFixTheOutputSize) {
    constexpr int W = 64, H = 48;
    const auto good = JpegFrame(dir, W, H, "yuvj422p");
    std::size_t sof = 0;
    for (std::size_t i = 0; i + 1 < good.size(); ++i)
        if (good[i] == 0xFF && good[i + 1] == 0xC0) sof = i;
    ASSERT_GT(sof, 0u);
    auto claims = [&](int w, int h) {
        auto j = good;
        j[sof + 5] = static_cast<std::uint8_t>(h >> 8), j[sof + 6] = static_cast<std::uint8_t>(h);
        j[sof + 7] = static_cast<std::uint8_t>(w >> 8), j[sof + 8] = static_cast<std::uint8_t>(w);
        return j;
    };
    struct Case {
        const char* what;
        int format, sizeMode;  // size mode: the quality setting's value
        std::vector<std::uint8_t> bad;
        int badW, badH;
        const char* expect;
    } cases[] = {
        {"corrupt JPEG claiming 2000 x 2000", 1, 0x100 + 50, claims(2000, 2000), W, H, "mjpeg,64,48,25/1,1"},
        {"corrupt JPEG claiming 16 x 16", 1, 0x100 + 50, claims(16, 16), W, H, "mjpeg,64,48,25/1,1"},
        {"corrupt JPEG, nearest standard size", 1, -1, claims(1920, 1080), W, H, "mjpeg,640,480,25/1,1"},
        {"grey frame declared 1440 x 576, too short", 4, 0x100 + 50, std::vector<std::uint8_t>(1000, 0x80), 1440, 576,
         "mjpeg,64,48,25/1,1"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path sub = dir / std::to_string(n++);
        fs::create_directories(sub);
        void* h = _QelAviWriteOpen((sub / "x").c_str(), c.format);
        if (c.sizeMode >= 0) _QelAviWriteSetVideoQuality(h, c.sizeMode);
        const double t0 = DateTime(2014, 3, 3, 14, 5, 10);
        EXPECT_EQ(_QelAviWriteVideo(h, c.bad.data(), static_cast<int>(c.bad.size()), c.badW, c.badH, t0, nullptr), 0);
        EXPECT_EQ(static_cast<qel::avi::QelAviWrite*>(h)->OutputWidth(), 0);
        const auto frame = c.format == 1 ? good : RawFrame(c.format, W, H);
        EXPECT_EQ(_QelAviWriteVideo(h, frame.data(), static_cast<int>(frame.size()), W, H, AddMs(t0, 40), nullptr), 0);
        _QelAviWriteClose(h);
        auto files = AviFiles(sub);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(ProbeFile(files[0]).video, c.expect);
    }
}

namespace {
// A picture with fine detail that moves, in the internal format (Y0 Cr Y1 Cb, bottom row first,
// grey), and the same picture as ffmpeg's yuv420p (top row first).
void DetailedPicture(int w, int h, int n, std::vector<std::uint8_t>& internal, std::vector<std::uint8_t>& yuv420) {
    internal.assign(static_cast<std::size_t>(w) * h * 2, 128);
    yuv420.assign(static_cast<std::size_t>(w) * h * 3 / 2, 128);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned u = static_cast<unsigned>(x + 2 * n), v = static_cast<unsigned>(y + n);
            const unsigned noise = (u * 2654435761u ^ v * 40503u) >> 27;  // 0..31, fixed to the picture
            const auto luma = static_cast<std::uint8_t>(40 + (u * 3 + v * 5) % 120 + noise * 2);
            yuv420[static_cast<std::size_t>(y) * w + x] = luma;
            internal[(static_cast<std::size_t>(h - 1 - y) * w + x) * 2] = luma;
        }
}
}  // namespace

// H.264's constant rate factor follows the frames a second, and a camera faster than 25 frames a
// second never gets a worse picture than 25 frames a second gets (x264 states the factor it used
// in the stream; ffmpeg measures the luma PSNR against the source).
TEST_F(AviTest, H264QualityFollowsFramesASecondAndNoFasterRateIsWorseThanTwentyFive) {
    Answer(2, 0);
    constexpr int W = 160, H = 120, kFrames = 25;
    const double t0 = DateTime(2014, 3, 3, 14, 5, 10);
    struct Case {
        int scale, rate;
        const char* crf;  // as x264 states it
    } cases[] = {{1, 25, "crf=25.0 "}, {1001, 30000, "crf=24.4 "}, {1, 50, "crf=22.6 "}, {1, 120, "crf=20.2 "},
                 {1, 5, "crf=5.0 "},   {2, 25, "crf=12.5 "},       {2, 1, "crf=1.0 "}};
    const fs::path ref = dir / "ref.yuv", decoded = dir / "decoded.yuv";
    {
        std::ofstream o(ref, std::ios::binary);
        std::vector<std::uint8_t> internal, yuv;
        for (int n = 0; n < kFrames; ++n) {
            DetailedPicture(W, H, n, internal, yuv);
            o.write(reinterpret_cast<const char*>(yuv.data()), static_cast<std::streamsize>(yuv.size()));
        }
    }
    double psnr25 = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.scale) + " frames a second");
        const fs::path sub = dir / (std::to_string(c.rate) + "_" + std::to_string(c.scale));
        fs::create_directories(sub);
        void* h = _QelAviWriteOpen((sub / "cam_").c_str(), 5);
        _QelAviWriteSetVideoQuality(h, 0x100 + 50);
        _QelAviWriteSetVideoRate(h, c.scale, c.rate);
        std::vector<std::uint8_t> internal, yuv;
        for (int n = 0; n < kFrames; ++n) {
            DetailedPicture(W, H, n, internal, yuv);
            _QelAviWriteVideo(h, internal.data(), static_cast<int>(internal.size()), W, H,
                              AddMs(t0, 1000.0 * c.scale / c.rate * n), nullptr);
        }
        _QelAviWriteClose(h);
        auto files = AviFiles(sub);
        ASSERT_EQ(files.size(), 1u);
        std::ifstream in(files[0], std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t at = bytes.find("crf=");
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(bytes.substr(at, std::strlen(c.crf)), c.crf);

        avitest::Run("ffmpeg -v error -y -i " + Q(files[0]) + " -f rawvideo -pix_fmt yuv420p " + Q(decoded));
        ASSERT_EQ(fs::file_size(decoded), fs::file_size(ref));
        const std::string raw = " -f rawvideo -pix_fmt yuv420p -video_size 160x120 -framerate 25 -i ";
        const std::string said = avitest::Run("ffmpeg -hide_banner -nostats" + raw + Q(decoded) + raw + Q(ref) +
                                              " -lavfi psnr -f null - 2>&1 | grep -o ' y:[0-9.]*'");
        ASSERT_GT(said.size(), 4u) << said;
        const double psnr = std::stod(said.substr(3));
        GTEST_LOG_(INFO) << c.rate << "/" << c.scale << ": " << bytes.substr(at, std::strlen(c.crf)) << "luma PSNR "
                         << psnr << " dB, " << fs::file_size(files[0]) / kFrames << " bytes a frame";
        if (c.rate == 25 && c.scale == 1) psnr25 = psnr;
        EXPECT_GE(psnr, psnr25 - 0.5);
    }
}
