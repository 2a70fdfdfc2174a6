// The oscilloscope offscreen: buffers fed as the playback feeds them, the timer driven by hand
// on a manual clock, and the drawn pixels read back from the waveform and the alarm strip.
#include <gtest/gtest.h>

#include <QImage>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "main_form.h"
#include "sound_viewer.h"
#include "sound_viewer_texts.h"
#include "win/clock.h"

namespace {

constexpr int kWidth = 680, kHeight = 176, kHalf = 88;
constexpr TColor kAqua = RGB(0, 255, 255), kRed = RGB(255, 0, 0), kBlue = RGB(0, 0, 255),
                 kBlack = RGB(0, 0, 0);

// Where a sample lies on a 176-pixel image, by the scales h / 127 and h / 32767.
int Y8(int v) { return 2 * kHalf - int(v * (kHalf / 127.0)); }
int Y16(int v) { return kHalf - int(v * (kHalf / 32767.0)); }

// Sound as the playback hands it over: 8-bit unsigned or 16-bit signed little-endian.
struct Sound {
    int bits = 8;
    std::vector<int> values;
    std::vector<std::uint8_t> Bytes() const {
        std::vector<std::uint8_t> b;
        for (int v : values) {
            if (bits == 8) {
                b.push_back(std::uint8_t(v));
            } else {
                const auto s = std::uint16_t(std::int16_t(v));
                b.push_back(std::uint8_t(s & 255));
                b.push_back(std::uint8_t(s >> 8));
            }
        }
        return b;
    }
    int Y(int v) const { return bits == 8 ? Y8(v) : Y16(v); }
};

// A full-scale sine of f Hz, n samples at rate.
Sound Sine(int bits, double f, int n, int rate = 8000) {
    Sound s{bits, {}};
    for (int j = 0; j < n; ++j) {
        const double a = std::sin(2 * std::numbers::pi * f * j / rate);
        s.values.push_back(bits == 8 ? 128 + int(std::lround(127 * a)) : int(std::lround(32767 * a)));
    }
    return s;
}

Sound Constant(int bits, int v, int n) { return Sound{bits, std::vector<int>(std::size_t(n), v)}; }

class SoundViewerTest : public ::testing::Test {
protected:
    qel::ManualClock clock_{46000.5};
    qel::ScopedClock scoped_{clock_};
    std::unique_ptr<SoundViewer> v;

    void SetUp() override {
        EnsureApplication();
        MonitoredChannel = 0;
        v = std::make_unique<SoundViewer>(nullptr, 752, 240, kWidth, kHeight);
        ASSERT_TRUE(v->Shown());
    }
    void TearDown() override {
        v.reset();
        ResetPlaybackHook = nullptr;
        MonitoredChannel = 0;
    }
    void Feed(const Sound& s, int rate = 8000, std::vector<PlayMark> marks = {}, int tag = 0) {
        const auto bytes = s.Bytes();
        v->Feed(tag, rate, s.bits, bytes.data(), std::uint32_t(bytes.size()), int(marks.size()), marks.data());
    }
    // The timer's ticks over ms of the clock (a tick late by `tick` ms each, 20 when on time).
    void Play(int ms, int tick = 20) {
        for (int t = 0; t < ms; t += tick) {
            clock_.advanceMs(tick);
            v->timer->Fire();
        }
    }
    TColor Picture(int x, int y) { return v->image->Picture()->Canvas()->Pixel(x, y); }
    TColor Strip(int x, int y) { return v->strip->Picture()->Canvas()->Pixel(x, y); }
    bool ColumnBlack(int x) {
        for (int y = 0; y < kHeight; ++y)
            if (Picture(x, y) != kBlack) return false;
        return true;
    }
    QImage Snapshot() { return v->image->Picture()->Image().copy(); }
};

// ---- construction ----

TEST_F(SoundViewerTest, PanelHoldsTheImageTheScaleAndTheStrip) {
    ASSERT_NE(v->panel, nullptr);
    EXPECT_FALSE(v->panel->Visible());
    EXPECT_EQ(v->panel->Color(), RGB(212, 208, 200));
    EXPECT_EQ(v->panel->Width(), 752);
    EXPECT_EQ(v->panel->Height(), 240);
    ASSERT_NE(v->channelLabel, nullptr);
    EXPECT_FALSE(v->channelLabel->Visible());
    EXPECT_EQ(v->channelLabel->Caption(), "");
    const int lh = v->channelLabel->Height();
    const int e = lh + 8;
    EXPECT_EQ(v->image->Left(), 8);
    EXPECT_EQ(v->image->Top(), e);
    EXPECT_EQ(v->image->Width(), kWidth);
    EXPECT_EQ(v->image->Height(), kHeight);
    EXPECT_TRUE(v->image->Stretch);
    EXPECT_EQ(v->fullLabel->Caption(), "  100%");
    EXPECT_EQ(v->zeroLabel->Caption(), "  0");
    EXPECT_EQ(v->fullLabel->Left(), 8 + kWidth);
    EXPECT_EQ(v->fullLabel->Top(), e - v->fullLabel->Height() / 2);
    EXPECT_EQ(v->zeroLabel->Top(), e + kHeight / 2 - v->zeroLabel->Height() / 2);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(v->tickLabels[i]->Caption(), "-");
        EXPECT_EQ(v->tickLabels[i]->Left(), 8 + kWidth);
        EXPECT_EQ(v->tickLabels[i]->Top(), i * kHeight / 10 + e - v->tickLabels[i]->Height() / 2);
    }
    EXPECT_EQ(v->alarmLabel->Caption(), "\xD2\xF0\xE5\xE2\xEE\xE3\xE0");
    EXPECT_EQ(v->alarmLabel->Left(), 8);
    EXPECT_EQ(v->alarmLabel->Top(), e + kHeight);
    EXPECT_EQ(v->strip->Left(), 8);
    EXPECT_EQ(v->strip->Top(), e + kHeight + 16);
    EXPECT_EQ(v->strip->Width(), kWidth);
    EXPECT_EQ(v->strip->Height(), 20);
    EXPECT_FALSE(v->timer->Enabled());
    EXPECT_EQ(v->timer->Interval(), 20u);
    EXPECT_EQ(Picture(0, 0), kBlack);
    EXPECT_EQ(Strip(0, 0), kBlack);
    std::uint8_t* areas = v->SampleAreas();
    for (int i = 0; i < 3 * SoundViewer::kAreaBytes; i += 997) ASSERT_EQ(areas[i], 0);
}

// Without its panel the viewer exists, takes nothing and draws nothing.
TEST_F(SoundViewerTest, ViewerWithoutPanelShowsNothing) {
    libcreatecomp_test::FailNextCreations(1);
    SoundViewer bare(nullptr, 752, 240, kWidth, kHeight);
    libcreatecomp_test::FailNextCreations(0);
    EXPECT_EQ(bare.panel, nullptr);
    EXPECT_EQ(bare.image, nullptr);
    EXPECT_FALSE(bare.Shown());
    const auto bytes = Constant(8, 200, 800).Bytes();
    bare.Feed(0, 8000, 8, bytes.data(), std::uint32_t(bytes.size()), 0, nullptr);
    EXPECT_EQ(bare.PendingNodes(), 0);
    bare.OnReadingState(1);
    bare.Pause();
    bare.Continue();
    clock_.advanceMs(20);
    bare.OnTimer();
    EXPECT_EQ(bare.PendingNodes(), 0);
}

// ---- the time scale ----

class TimeScale : public SoundViewerTest, public ::testing::WithParamInterface<int> {};

// At 8000 Hz a second is 68 pixels of the 680; every sample lies where the scale puts it.
TEST_P(TimeScale, SecondOfSoundIsSixtyEightPixels) {
    const Sound s = Sine(GetParam(), 3.0, 8000);
    Feed(s);
    EXPECT_TRUE(v->timer->Enabled());
    Play(1000);
    // The step's last point (and those on the same pixel before it) is drawn by the next step.
    for (int j = 0; j < 7900; ++j) {
        const int x = j * kWidth / 80000, y = s.Y(s.values[std::size_t(j)]);
        if (y >= kHeight) continue;  // the lowest lie below the picture
        ASSERT_EQ(Picture(x, y), kAqua) << "sample " << j;
    }
    EXPECT_FALSE(ColumnBlack(67));
    for (int x = 68; x < kWidth; ++x) ASSERT_TRUE(ColumnBlack(x)) << x;
    // The next tick finds the buffer drawn to its end and stops the timer.
    EXPECT_EQ(v->PendingNodes(), 1);
    Play(20);
    EXPECT_EQ(v->PendingNodes(), 0);
    EXPECT_FALSE(v->timer->Enabled());
}

// Ten seconds fill the width without moving what was drawn; from then on the picture scrolls,
// 68 pixels a second.
TEST_P(TimeScale, PictureScrollsAfterTenSeconds) {
    const int bits = GetParam();
    // Twelve seconds of a sine whose period is not a whole number of pixels (a wrong shift
    // shows), handed over in four buffers of three seconds.
    const auto bytes = Sine(bits, 0.37, 12 * 8000).Bytes();
    const std::size_t quarter = bytes.size() / 4;
    for (int i = 0; i < 4; ++i)
        v->Feed(0, 8000, bits, bytes.data() + i * quarter, std::uint32_t(quarter), 0, nullptr);
    EXPECT_EQ(v->PendingNodes(), 4);
    Play(1000);
    const QImage first = Snapshot();
    Play(9000, 200);  // late ticks draw the same picture
    const QImage ten = Snapshot();
    for (int x = 0; x < 66; ++x)
        for (int y = 0; y < kHeight; ++y) ASSERT_EQ(ten.pixel(x, y), first.pixel(x, y)) << x << "," << y;
    EXPECT_FALSE(ColumnBlack(679));
    Play(1000);
    for (int x = 0; x + 68 < 676; ++x)
        for (int y = 0; y < kHeight; ++y)
            ASSERT_EQ(Picture(x, y) == kAqua, qRgb(0, 255, 255) == ten.pixel(x + 68, y)) << x << "," << y;
}

INSTANTIATE_TEST_SUITE_P(Bits, TimeScale, ::testing::Values(8, 16));

// ---- the amplitude scale ----

struct Level {
    int bits, value, y;
};

class AmplitudeScale : public SoundViewerTest, public ::testing::WithParamInterface<Level> {};

// On a 176-pixel image: 8-bit 128 and 16-bit 0 on the middle line, 255 and 32767 at the top,
// 0 and -32768 just below the picture.
TEST_P(AmplitudeScale, SampleLiesOnItsRow) {
    const Level c = GetParam();
    Feed(Constant(c.bits, c.value, 800));
    Play(100);
    ASSERT_GT(v->PointCount(), 1);
    for (int i = 0; i < v->PointCount(); ++i) ASSERT_EQ(v->Points()[i].y, c.y) << i;
    for (int x = 0; x < 6; ++x) {
        for (int y = 0; y < kHeight; ++y)
            ASSERT_EQ(Picture(x, y), y == c.y ? kAqua : kBlack) << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Edges, AmplitudeScale,
                         ::testing::Values(Level{8, 128, 88}, Level{16, 0, 88}, Level{8, 255, 0},
                                           Level{16, 32767, 0}, Level{8, 0, 176}, Level{16, -32768, 176}));

// ---- level, threshold and alarm strip ----

// Three blocks of half a second each: threshold reached, alarm detection off, detection on but
// not reached. Only the first turns the strip red; the threshold line needs detection on; the
// level line is always there.
TEST_F(SoundViewerTest, AlarmStretchShowsRedStripAndThresholdLine) {
    struct Block {
        std::uint16_t flags, level;
        bool strip, threshold;
    };
    const Block blocks[] = {
        {SoundViewer::kAlarmOn | SoundViewer::kAlarmReached | 50, 200, true, true},
        {50, 100, false, false},
        {SoundViewer::kAlarmOn | 25, 60, false, true},
    };
    for (const Block& b : blocks) {
        const Sound s = Constant(16, 0, 4000);
        Feed(s, 8000, {PlayMark{1, 0, 8000, b.flags, b.level}});
    }
    Play(1600);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Block& b = blocks[i];
        const int thresholdY = kHalf - int((b.flags & 0xFF) * kHalf * 0.01);
        const int levelY = kHalf - b.level * kHalf / 255;
        for (int x = 34 * i + 3; x < 34 * i + 31; ++x) {
            for (int y = 0; y < 20; y += 5) ASSERT_EQ(Strip(x, y), b.strip ? kRed : kBlack) << x;
            ASSERT_EQ(Picture(x, levelY), kBlue) << x;
            ASSERT_EQ(Picture(x, thresholdY), b.threshold ? kRed : kBlack) << x;
            ASSERT_EQ(Picture(x, kHalf), kAqua) << x;  // the sound itself
            for (int y = 0; y < kHeight; ++y) {
                if (y == levelY || y == thresholdY || y == kHalf) continue;
                ASSERT_EQ(Picture(x, y), kBlack) << x << "," << y;
            }
        }
    }
    for (int x = 104; x < kWidth; ++x) ASSERT_EQ(Strip(x, 10), kBlack) << x;
}

// A mark covers only its own stretch of a buffer: the strip turns red where the read position
// lies inside it.
TEST_F(SoundViewerTest, StripFollowsTheMarkedStretch) {
    const Sound s = Constant(8, 128, 8000);
    // Second half of the buffer marked with the threshold reached.
    Feed(s, 8000, {PlayMark{1, 4000, 4000, SoundViewer::kAlarmOn | SoundViewer::kAlarmReached | 10, 30}});
    Play(1000);
    for (int x = 0; x < 30; ++x) ASSERT_EQ(Strip(x, 10), kBlack) << x;
    for (int x = 37; x < 67; ++x) ASSERT_EQ(Strip(x, 10), kRed) << x;
}

// ---- the ring of four ----

// Four buffers wait; a fifth is not shown, and the four are drawn in order at their speed.
TEST_F(SoundViewerTest, FeedWhileAllNodesBusyIsDropped) {
    const int values[] = {40, 80, 120, 160};
    for (int value : values) Feed(Constant(8, value, 2000));
    EXPECT_EQ(v->PendingNodes(), 4);
    Play(100);
    Feed(Constant(8, 240, 2000));  // every node still waits
    EXPECT_EQ(v->PendingNodes(), 4);
    Play(900);
    for (int i = 0; i < 4; ++i) {
        for (int x = 17 * i + 2; x < 17 * i + 15; ++x) {
            ASSERT_EQ(Picture(x, Y8(values[i])), kAqua) << i << "," << x;
            ASSERT_EQ(Picture(x, Y8(240)), kBlack) << x;
        }
    }
    for (int x = 68; x < kWidth; ++x) ASSERT_TRUE(ColumnBlack(x)) << x;
    Play(20);
    EXPECT_EQ(v->PendingNodes(), 0);
    EXPECT_FALSE(v->timer->Enabled());
    // A later buffer is taken again and carries on where the pen is.
    Feed(Constant(8, 240, 800));
    Play(120);
    EXPECT_EQ(Picture(70, Y8(240)), kAqua);
}

// ---- bad buffers, long stalls ----

// A buffer shorter than a millisecond is drawn at the next tick; buffers with nothing to draw
// by are refused; a length beyond the area is cut to the area.
TEST_F(SoundViewerTest, OddBuffersNeitherDivideByZeroNorOverrun) {
    const std::uint8_t few[4] = {0, 255, 0, 255};
    v->Feed(0, 8000, 8, few, 3, 0, nullptr);  // 3 samples: 0 ms at 8000 Hz
    EXPECT_EQ(v->PendingNodes(), 1);
    Play(20);
    EXPECT_EQ(v->PendingNodes(), 0);
    EXPECT_FALSE(v->timer->Enabled());
    EXPECT_EQ(Picture(0, kHalf), kAqua);  // down and up again in the first column

    struct Refused {
        int rate, bits;
        const std::uint8_t* samples;
        std::uint32_t length;
    };
    for (const Refused& r : {Refused{0, 8, few, 4}, Refused{-8000, 16, few, 4}, Refused{8000, 12, few, 4},
                             Refused{8000, 24, few, 4}, Refused{8000, 0, few, 4}, Refused{8000, 16, few, 1},
                             Refused{8000, 8, few, 0}, Refused{8000, 8, nullptr, 4}}) {
        v->Feed(0, r.rate, r.bits, r.samples, r.length, 0, nullptr);
        EXPECT_EQ(v->PendingNodes(), 0) << r.rate << " " << r.bits << " " << r.length;
    }
    EXPECT_FALSE(v->timer->Enabled());

    // The last area with a length past it: only the area is read (the sanitizer watches), as
    // twelve seconds of 8-bit sound at 8000 Hz.
    std::uint8_t* last = v->SampleAreas() + 2 * SoundViewer::kAreaBytes;
    std::memset(last, 128, SoundViewer::kAreaBytes);
    v->Feed(0, 8000, 8, last, 5 * SoundViewer::kAreaBytes, 11, nullptr);
    Play(11980, 11980);
    EXPECT_EQ(v->PendingNodes(), 1);
    Play(40);
    EXPECT_EQ(v->PendingNodes(), 0);
}

// After hours without a tick the waiting buffers are drawn at once, in steps of at most the
// point array, and the picture ends with the last of them.
TEST_F(SoundViewerTest, LongStallDrawsWhatWaitsInBoundedSteps) {
    for (std::int64_t stallMs : {std::int64_t(5) * 3600 * 1000, std::int64_t(200) * 365 * 86400 * 1000}) {
        SCOPED_TRACE(stallMs);
        v->Clear();
        // Four seconds at 48000 Hz, 16-bit: 48000 samples a buffer, more than one step holds.
        for (int value : {1000, 2000, 3000, 16000}) {
            const Sound s = Constant(16, value, 48000);
            Feed(s, 48000);
        }
        EXPECT_EQ(v->PendingNodes(), 4);
        clock_.advanceMs(stallMs);
        v->timer->Fire();
        EXPECT_EQ(v->PendingNodes(), 0);
        EXPECT_FALSE(v->timer->Enabled());
        EXPECT_LE(v->PointCount(), SoundViewer::kMaxPoints + 1);
        // Four seconds are 272 pixels, ending at the pen; the last buffer is its last 68.
        for (int x = 210; x < 270; ++x) ASSERT_EQ(Picture(x, Y16(16000)), kAqua) << x;
        for (int x = 140; x < 200; ++x) ASSERT_EQ(Picture(x, Y16(3000)), kAqua) << x;
        for (int x = 274; x < kWidth; ++x) ASSERT_TRUE(ColumnBlack(x)) << x;
    }
}

// ---- clearing, pausing, reading state ----

TEST_F(SoundViewerTest, PauseDropsWhatWaitsAndTheNextFeedStartsAfresh) {
    Feed(Constant(8, 200, 8000));
    Feed(Constant(8, 200, 8000));
    Play(500);
    v->Pause();
    EXPECT_EQ(v->PendingNodes(), 0);
    EXPECT_FALSE(v->timer->Enabled());
    EXPECT_EQ(Picture(20, Y8(200)), kAqua);  // what was drawn stays while paused
    Play(500);
    EXPECT_EQ(Picture(40, Y8(200)), kBlack);
    v->Continue();
    EXPECT_TRUE(v->timer->Enabled());
    Play(100);
    // The feeder's channel was forgotten: its next buffer clears the picture and starts at 0.
    Feed(Constant(8, 100, 800));
    Play(100);
    EXPECT_EQ(Picture(20, Y8(200)), kBlack);
    EXPECT_EQ(Picture(3, Y8(100)), kAqua);
}

TEST_F(SoundViewerTest, AnotherFeederTagClearsThePicture) {
    Feed(Constant(8, 200, 8000), 8000, {}, 0);
    Play(500);
    EXPECT_EQ(Picture(20, Y8(200)), kAqua);
    Feed(Constant(8, 60, 800), 8000, {}, 3);  // the rest of the first buffer is dropped
    EXPECT_EQ(v->PendingNodes(), 1);
    EXPECT_EQ(Picture(20, Y8(200)), kBlack);
    Play(100);
    EXPECT_EQ(Picture(3, Y8(60)), kAqua);
    EXPECT_EQ(Picture(20, Y8(200)), kBlack);
}

TEST_F(SoundViewerTest, NothingIsTakenWhileNotShown) {
    v->SetShown(false);
    Feed(Constant(8, 200, 800));
    EXPECT_EQ(v->PendingNodes(), 0);
    EXPECT_FALSE(v->timer->Enabled());
    v->SetShown(true);
    Feed(Constant(8, 200, 800));
    EXPECT_EQ(v->PendingNodes(), 1);
}

TEST_F(SoundViewerTest, ReadingStateResetsPlaybackClearsAndNamesTheChannel) {
    int resets = 0;
    ResetPlaybackHook = [&] { ++resets; };
    struct Case {
        int monitored, reading;
        bool labelShown;
    };
    for (const Case& c : {Case{7, 1, true}, Case{7, 0, false}, Case{0, 1, false}, Case{12, 1, true}}) {
        SCOPED_TRACE(c.monitored * 10 + c.reading);
        Feed(Constant(8, 200, 8000));
        Play(200);
        ASSERT_EQ(Picture(5, Y8(200)), kAqua);
        MonitoredChannel = c.monitored;
        v->OnReadingState(c.reading);
        EXPECT_EQ(v->PendingNodes(), 0);
        EXPECT_FALSE(v->timer->Enabled());
        EXPECT_EQ(Picture(5, Y8(200)), kBlack);
        EXPECT_EQ(v->channelLabel->Visible(), c.labelShown);
        if (c.labelShown) {
            EXPECT_EQ(v->channelLabel->Caption(), std::string("\xCA\xE0\xED\xE0\xEB ") + std::to_string(c.monitored));
        }
    }
    EXPECT_EQ(resets, 4);
}

// ---- pictures of the panel ----

// The panel as the operator sees it, saved beside the tests: a sine, and a stretch in alarm.
TEST_F(SoundViewerTest, PanelPictures) {
    struct Shot {
        const char* file;
        bool alarm;
    };
    for (const Shot& p : {Shot{"sound_viewer_sine.png", false}, Shot{"sound_viewer_alarm.png", true}}) {
        SCOPED_TRACE(p.file);
        auto viewer = std::make_unique<SoundViewer>(nullptr, 752, 240, kWidth, kHeight);
        auto* form = new TForm(nullptr);
        form->SetClientWidth(752);
        form->SetClientHeight(240);
        viewer->panel->SetParent(form);
        viewer->panel->Show();
        MonitoredChannel = 3;
        viewer->OnReadingState(1);
        form->Show();
        // Quiet, loud, quiet: a second each of a 2 Hz sine, 16-bit at 8000 Hz. With alarm
        // detection on (threshold 60 %) the loud second reaches the threshold.
        for (int i = 0; i < 3; ++i) {
            Sound s = Sine(16, 2.0, 8000);
            const bool loud = i == 1;
            for (int& x : s.values) x = int(x * (loud ? 0.9 : 0.25));
            std::uint16_t flags = 0;
            if (p.alarm) flags = SoundViewer::kAlarmOn | 60 | (loud ? SoundViewer::kAlarmReached : 0);
            const auto bytes = s.Bytes();
            const PlayMark mark{1, 0, std::uint32_t(bytes.size()), flags, std::uint16_t(loud ? 190 : 70)};
            viewer->Feed(0, 8000, 16, bytes.data(), std::uint32_t(bytes.size()), 1, &mark);
        }
        for (int t = 0; t < 3000; t += 20) {
            clock_.advanceMs(20);
            viewer->OnTimer();
        }
        const std::filesystem::path png = std::filesystem::path(SOUND_VIEWER_PNG_DIR) / p.file;
        ASSERT_TRUE(form->SaveToPng(png.string()));
        QImage img(QString::fromStdString(png.string()));
        ASSERT_FALSE(img.isNull());
        // The waveform sits at (8, e) inside the panel: its middle line is aqua where drawn.
        const int e = viewer->image->Top();
        int aqua = 0, red = 0;
        for (int x = 8; x < 8 + 200; ++x) {
            for (int y = e; y < e + kHeight; ++y) aqua += img.pixel(x, y) == qRgb(0, 255, 255);
            red += img.pixel(x, viewer->strip->Top() + 10) == qRgb(255, 0, 0);
        }
        EXPECT_GT(aqua, 200);
        if (p.alarm) {
            EXPECT_NEAR(red, 68, 4);
        } else {
            EXPECT_EQ(red, 0);
        }
        viewer.reset();
        delete form;
    }
}

}  // namespace
