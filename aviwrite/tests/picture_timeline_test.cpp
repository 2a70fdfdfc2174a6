// The picture timeline through a recording stand-in of the AVI calls: frames laid on the grid of
// frame slots, kept, repeated, dropped, and black before the first frame of a sound-led export.
#include <cmath>

#include "avi_recorder.h"
#include "avi_test_util.h"

using namespace avitest;

namespace {

constexpr int W = 32, H = 24;
const double T0 = DateTime(2014, 3, 3, 10, 0, 0);

std::vector<std::uint8_t> Grey(int level) { return std::vector<std::uint8_t>(W * H, static_cast<std::uint8_t>(level)); }

class PictureTimelineTest : public AviTest {
protected:
    // What a frame of a grey level looks like once written (the writer's JPEG of it).
    std::vector<std::uint8_t> Written(int level) {
        AviRecorder r;
        qel::avi::QelAviWrite w(prefix.c_str(), 4);
        w.SetAviFiles(&r);
        w.SetVideoQuality(0x100 + 50);
        auto f = Grey(level);
        w.AddFrame(f.data(), static_cast<int>(f.size()), W, H, T0, nullptr);
        return r.Frames().at(0);
    }
};

}  // namespace

TEST_F(PictureTimelineTest, FramesAreLaidOnTheGridOfSlots) {
    struct Frame {
        int ms, level;
    };
    struct Case {
        const char* what;
        std::vector<Frame> frames;
        std::vector<int> written;  // grey levels of the frames written, slot by slot
    };
    std::vector<Frame> steady, paused;
    std::vector<int> steadyOut, pausedOut;
    for (int i = 0; i <= 10; ++i) steady.push_back({40 * i, 10 + 20 * i}), steadyOut.push_back(10 + 20 * i);
    for (int i = 0; i <= 5; ++i) paused.push_back({40 * i, 10 + 20 * i}), pausedOut.push_back(10 + 20 * i);
    paused.push_back({520, 240});
    pausedOut.insert(pausedOut.end(), 7, 110);  // slots 240 to 480 repeat the last frame
    pausedOut.push_back(240);
    const Case cases[] = {
        {"one frame per slot at 25 frames/s", steady, steadyOut},
        // 30 is 10 ms before slot 40: kept, and written into that slot when 65 comes in the
        // slot's second half; 65 is then kept and replaced by 80, which falls onto its slot.
        {"a frame before its slot waits for it", {{0, 20}, {30, 60}, {65, 100}, {80, 140}}, {20, 60, 140}},
        // 45 lies in the first half of slot 40 and nearer to it than the kept frame at 0.
        {"the nearer frame takes the slot", {{0, 20}, {45, 60}}, {20, 60}},
        {"a pause of 300 ms repeats the last frame", paused, pausedOut},
        {"frames at or before the last slot are dropped", {{0, 20}, {40, 60}, {40, 100}, {20, 140}, {80, 180}},
         {20, 60, 180}},
    };
    std::map<int, std::vector<std::uint8_t>> look;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AviRecorder rec;
        {
            qel::avi::QelAviWrite w(prefix.c_str(), 4);
            w.SetAviFiles(&rec);
            w.SetVideoQuality(0x100 + 50);
            for (auto& f : c.frames) {
                auto data = Grey(f.level);
                w.AddFrame(data.data(), static_cast<int>(data.size()), W, H, AddMs(T0, f.ms), nullptr);
            }
        }
        auto frames = rec.Frames();
        ASSERT_EQ(frames.size(), c.written.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (!look.count(c.written[i])) look[c.written[i]] = Written(c.written[i]);
            EXPECT_TRUE(frames[i] == look[c.written[i]]) << "slot " << i << " should show level " << c.written[i];
        }
        EXPECT_EQ(rec.positionErrors, 0);
    }
}

TEST_F(PictureTimelineTest, SoundLedExportShowsBlackUntilTheFirstFrame) {
    AviRecorder rec;
    {
        qel::avi::QelAviWrite w(prefix.c_str(), 4);
        w.SetAviFiles(&rec);
        w.SetVideoQuality(0x100 + 50);
        for (int b = 0; b < 6; ++b) {
            auto block = PcmBlock(AddMs(T0, 1000 * b), 1000);
            w.WriteAudio(Header(block));
        }
        for (int ms = 5000; ms < 6000; ms += 40) {
            auto f = Grey(200);
            w.AddFrame(f.data(), static_cast<int>(f.size()), W, H, AddMs(T0, ms), nullptr);
        }
    }
    auto frames = rec.Frames();
    ASSERT_EQ(frames.size(), 150u);  // 6 s at 25 frames/s
    const auto pattern = Written(200);
    EXPECT_FALSE(frames[0] == pattern);
    for (int i = 0; i < 125; ++i) EXPECT_TRUE(frames[static_cast<std::size_t>(i)] == frames[0]) << i;
    for (int i = 125; i < 150; ++i) EXPECT_TRUE(frames[static_cast<std::size_t>(i)] == pattern) << i;
    EXPECT_EQ(rec.positionErrors, 0);
}

// Frames that come at the export's rate, on their slots or a few milliseconds before them, are
// all written, once each and in order, the last one too (at the close): whatever the rate, and at
// the date-time values of today, whose days leave a double only some tenths of a microsecond. In
// a sound-led export the same holds for the frames within the sound.
TEST_F(AviTest, EveryFrameGivenAtTheRateIsWrittenInOrder) {
    constexpr int kW = 32, kH = 24, kFrames = 100;
    struct Case {
        int scale, rate;
        double earlyMs;  // how long before its slot each frame comes
        double start;
        bool soundLed = false;  // sound from the first frame's time to the last frame's slot's end
    } cases[] = {
        {1, 5, 0, DateTime(2014, 3, 3, 14, 5, 10)},  {1, 10, 0, DateTime(2014, 3, 3, 14, 5, 10)},
        {1, 15, 0, DateTime(2014, 3, 3, 14, 5, 10)}, {1, 25, 0, DateTime(2014, 3, 3, 14, 5, 10)},
        {1, 50, 0, DateTime(2026, 12, 15, 23, 59, 58)}, {1001, 30000, 0, DateTime(2026, 12, 15, 8, 0, 0)},
        {1, 25, 3, DateTime(2014, 3, 3, 14, 5, 10)}, {1, 10, 0.5, DateTime(2026, 12, 15, 8, 0, 0)},
        {1, 5, 0, DateTime(2014, 3, 3, 14, 5, 10), true}, {1, 50, 0.5, DateTime(2026, 12, 15, 8, 0, 0), true},
    };
    auto level = [](int i) { return 30 + (i * 53) % 190; };  // each frame tells its number
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.rate) + "/" + std::to_string(c.scale) + " frames a second, " +
                                 std::to_string(c.earlyMs) + " ms early" + (c.soundLed ? ", led by sound" : "");
        SCOPED_TRACE(what);
        const fs::path sub = dir / std::to_string(&c - cases);
        fs::create_directories(sub);
        void* h = _QelAviWriteOpen((sub / "cam_").c_str(), 4);
        _QelAviWriteSetVideoQuality(h, 0x100 + 50);
        _QelAviWriteSetVideoRate(h, c.scale, c.rate);
        const double periodMs = 1000.0 * c.scale / c.rate;
        if (c.soundLed) {
            auto b = PcmBlock(c.start, static_cast<std::uint32_t>(std::lround(periodMs * kFrames)));
            _QelAviWriteAudio(h, AsBlock(b));
        }
        for (int i = 0; i < kFrames; ++i) {
            std::vector<std::uint8_t> f(kW * kH, static_cast<std::uint8_t>(level(i)));
            const double t = AddMs(c.start, periodMs * i - (i ? c.earlyMs : 0));
            _QelAviWriteVideo(h, f.data(), static_cast<int>(f.size()), kW, kH, t, nullptr);
        }
        _QelAviWriteClose(h);
        auto files = AviFiles(sub);
        ASSERT_EQ(files.size(), 1u);
        const std::string probe = ProbeFile(files[0]).video;
        EXPECT_EQ(std::atoi(probe.substr(probe.rfind(',') + 1).c_str()), kFrames) << probe;
        const std::string grey = avitest::Run("ffmpeg -v error -i " + Q(files[0]) + " -map 0:v -f rawvideo -pix_fmt gray -");
        const int decoded = static_cast<int>(grey.size() / (kW * kH));
        EXPECT_EQ(decoded, kFrames);
        std::string wrong;
        for (int i = 0; i < std::min(decoded, kFrames); ++i) {
            const int seen = static_cast<unsigned char>(grey[static_cast<std::size_t>(i) * kW * kH + kW * kH / 2]);
            if (std::abs(seen - level(i)) > 4 && wrong.size() < 200)
                wrong += " frame " + std::to_string(i) + " shows " + std::to_string(seen) + " for " +
                         std::to_string(level(i)) + ";";
        }
        EXPECT_EQ(wrong, "");
    }
}
