// The date, time and text overlay: settings read from the registry value by value, stamps that
// are restored byte for byte, and the letters as ffmpeg decodes them from the written files.
#include <random>

#include "avi_test_util.h"
#include "video_text.h"
#include "win/registry.h"

using namespace avitest;
using qel::avi::ClassVideoText;
using qel::avi::OverlaySettings;

namespace {

constexpr const char* kOverlayKey = "\\Software\\zq\\Ovlabel\\User\\Current";

void SetDword(const char* name, DWORD v) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kOverlayKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
    RegCloseKey(k);
}
void SetText(const char* name, const std::string& cp1251) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kOverlayKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(cp1251.c_str()),
                   static_cast<DWORD>(cp1251.size() + 1));
    RegCloseKey(k);
}

std::vector<std::uint8_t> RandomFrame(int w, int h, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<std::uint8_t> f(static_cast<std::size_t>(w) * h * 2);
    for (auto& b : f) b = static_cast<std::uint8_t>(16 + g() % 220);
    return f;
}

// A white frame in the writer's RGB input format (rows bottom-up, padded to 4 bytes).
std::vector<std::uint8_t> WhiteRgb(int w, int h) {
    return std::vector<std::uint8_t>(static_cast<std::size_t>((w * 3 + 3) & ~3) * h, 235);
}

// Runs of dark pixels along one row of a decoded top-down RGB picture.
int DarkRuns(const std::uint8_t* rgb, int w, int y, int x0, int x1) {
    int runs = 0;
    bool in = false;
    for (int x = x0; x < x1; ++x) {
        const std::uint8_t* p = rgb + (static_cast<std::size_t>(y) * w + x) * 3;
        const bool dark = p[0] + p[1] + p[2] < 3 * 100;
        if (dark && !in) ++runs;
        in = dark;
    }
    return runs;
}

}  // namespace

// Without the key "Current" nothing is shown; with it, every value is read by itself: a value
// that is missing or of another type keeps its default while the others are taken.
TEST_F(AviTest, OverlaySettingsAreReadValueByValue) {
    {
        ClassVideoText none;
        EXPECT_EQ(none.GetActiveBlocks(), 0);
    }
    SetDword("KeyTime", 1);
    SetDword("PlaceDate", 2);
    SetText("Text", "\xCA\xE0\xEC\xE5\xF0\xE0 1");  // "Камера 1"
    SetText("FontColor", "red");                   // of another type
    SetDword("DrawBorder", 1);
    ClassVideoText v;
    const OverlaySettings& s = v.Settings();
    EXPECT_EQ(v.GetActiveBlocks(), 1);
    EXPECT_EQ(s.keyTime, 1);
    EXPECT_EQ(s.keyDate, 0);
    EXPECT_EQ(s.placeDate, 2);
    EXPECT_EQ(s.text, "\xCA\xE0\xEC\xE5\xF0\xE0 1");
    EXPECT_EQ(s.fontColor, 0u);
    EXPECT_EQ(s.borderColor, 0xC0DCC0u);
    EXPECT_EQ(s.drawBorder, 1);
    EXPECT_EQ(s.textPlace, 8);
    EXPECT_EQ(s.fontSize, 10);
    EXPECT_EQ(s.fontName, "System");
}

// The show-keys are DWORDs that anyone may have stored: values whose sum passes the int range
// are added as DWORDs (once undefined behaviour), and the stamp shows what their sum says.
TEST_F(AviTest, ShowKeysAtTheEdgesOfADwordAddUpAsDwords) {
    SetDword("KeyDate", 0x7FFFFFFF);
    SetDword("KeyTime", 1);
    SetDword("PlaceDate", 1);
    ClassVideoText v;
    EXPECT_EQ(v.GetActiveBlocks(), 1);
    auto frame = RandomFrame(320, 240, 3);
    const auto before = frame;
    v.StampFrame(frame.data(), 320, 240, DateTime(2014, 3, 3, 14, 5, 10), nullptr);
    EXPECT_NE(frame, before);
    v.CopyCachedBlocks(frame.data());
    EXPECT_EQ(frame, before);
}

// Every layout, also blocks that overlap each other or reach past the frame's edges: the stamp
// changes the frame inside the frame only, and the restore gives back every byte.
TEST(Overlay, StampedFramesAreRestoredByteForByte) {
    struct Case {
        const char* what;
        int w, h;
        OverlaySettings s;
    };
    auto make = [](int date, int time, int text, int link, int textPlace, int placeDate, int placeText, int size,
                   int border) {
        OverlaySettings s;
        s.keyDate = date, s.keyTime = time, s.keyText = text, s.linkTextDate = link, s.textPlace = textPlace;
        s.placeDate = placeDate, s.placeText = placeText, s.fontSize = size, s.drawBorder = border;
        s.text = "\xD2\xE5\xEA\xF1\xF2 text";  // "Текст text"
        return s;
    };
    const Case cases[] = {
        {"date and time, bottom right", 320, 240, make(1, 1, 0, 0, 8, 6, 0, 10, 0)},
        {"text alone, place 0", 320, 240, make(0, 0, 1, 0, 8, 6, 0, 10, 0)},
        {"both at the same place overlap", 320, 240, make(1, 1, 1, 0, 8, 6, 6, 14, 1)},
        {"linked 8 top left", 320, 240, make(1, 1, 1, 1, 8, 1, 0, 10, 0)},
        {"linked 16 top centre", 320, 240, make(1, 0, 1, 1, 16, 2, 0, 10, 1)},
        {"linked 32 top right", 320, 240, make(0, 1, 1, 1, 32, 3, 0, 12, 0)},
        {"linked 64 bottom centre", 320, 240, make(1, 1, 1, 1, 64, 5, 0, 10, 0)},
        {"linked, unknown place", 320, 240, make(1, 1, 1, 1, 5, 9, 0, 10, 0)},
        {"cut at the left edge", 64, 40, make(1, 1, 1, 1, 32, 3, 0, 14, 1)},
        {"cut at the right edge and the bottom", 96, 40, make(1, 1, 1, 0, 8, 1, 1, 30, 0)},
    };
    const double t = DateTime(2014, 3, 3, 14, 5, 10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ClassVideoText v(c.s);
        auto frame = RandomFrame(c.w, c.h, 7);
        const auto before = frame;
        for (int second = 0; second < 3; ++second) {
            v.StampFrame(frame.data(), c.w, c.h, AddMs(t, 1000.0 * second), "\xDF\xF0\xE4");  // "Ярд"
            EXPECT_NE(frame, before);
            v.CopyCachedBlocks(frame.data());
            ASSERT_EQ(frame, before);
        }
    }
}

// The operator's text, Russian letters included, stands in the decoded frames where its place
// puts it: the letter "Ш" shows its three stems over its base, one text height from the left
// edge; the time changes with the second, and a frame repeated into the next second shows that
// second exactly as a new frame does (no earlier time stays in it).
TEST_F(AviTest, OverlayLettersAndTimeStandInTheDecodedFrames) {
    SetDword("KeyText", 1);
    SetDword("PlaceText", 1);
    SetDword("KeyTime", 1);
    SetDword("PlaceDate", 6);
    SetDword("FontSize", 24);
    SetText("Text", "\xD8");  // "Ш"
    constexpr int W = 320, H = 240;
    void* h = _QelAviWriteOpen(prefix.c_str(), 2);
    _QelAviWriteSetVideoQuality(h, 0x100 + 50);
    _QelAviWriteSetVideoRate(h, 1, 5);  // a slot every 200 ms
    auto f = WhiteRgb(W, H);
    const double t0 = DateTime(2014, 3, 3, 14, 5, 10);
    // 10.0, 10.2, then a pause filled with repeats up to 11.6, and a new frame at 11.8.
    for (double ms : {0.0, 200.0, 1800.0})
        EXPECT_EQ(_QelAviWriteVideo(h, f.data(), static_cast<int>(f.size()), W, H, AddMs(t0, ms), nullptr), 0);
    _QelAviWriteClose(h);
    auto files = AviFiles(dir);
    ASSERT_EQ(files.size(), 1u);
    auto rgb = DecodeRgb(files[0]);
    const std::size_t frameBytes = static_cast<std::size_t>(W) * H * 3;
    ASSERT_EQ(rgb.size(), 10 * frameBytes);
    const std::uint8_t* first = rgb.data();

    // The ink of "Ш" at the top left: its box, from the dark pixels of the left half.
    int x0 = W, x1 = 0, y0 = H, y1 = 0;
    for (int y = 0; y < H / 2; ++y)
        for (int x = 0; x < W / 2; ++x) {
            const std::uint8_t* p = first + (static_cast<std::size_t>(y) * W + x) * 3;
            if (p[0] + p[1] + p[2] < 300) x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
        }
    ASSERT_LT(x0, x1);
    OverlaySettings big;
    big.fontSize = 24;
    const int lineHeight = ClassVideoText(big).LineHeight();
    EXPECT_NEAR(x0, lineHeight + 1, 4);        // one text height from the left edge
    EXPECT_GT(y1 - y0, lineHeight / 2);        // a capital's height
    EXPECT_EQ(DarkRuns(first, W, (y0 + y1) / 2, x0, x1 + 1), 3);  // three stems
    EXPECT_EQ(DarkRuns(first, W, y1 - 1, x0, x1 + 1), 1);        // joined by the base
    // Nothing else is drawn in the top half's right part.
    EXPECT_EQ(DarkRuns(first, W, (y0 + y1) / 2, W / 2, W), 0);

    // The time block at the bottom right: compare it frame by frame.
    auto block = [&](int frame) {
        std::vector<std::uint8_t> b;
        for (int y = H / 2; y < H; ++y)
            for (int x = W / 2; x < W; ++x) {
                const std::uint8_t* p = rgb.data() + frame * frameBytes + (static_cast<std::size_t>(y) * W + x) * 3;
                b.push_back(p[0] + p[1] + p[2] < 300);
            }
        return b;
    };
    const auto second10 = block(0), second11 = block(9);
    EXPECT_NE(std::count(second10.begin(), second10.end(), 1), 0);
    EXPECT_NE(second10, second11);
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        // Each slot shows the time of the slot written before it (the first its own): the
        // slots 10.0 to 11.0 read 10, those from 11.2 on read 11.
        EXPECT_EQ(block(i), i < 6 ? second10 : second11);
    }
}

// A font size of 0 or below, as the registry may hold it, is not a size: the default 10 points
// are taken, not a one-point font whose letters are stray pixels.
TEST_F(AviTest, FontSizeZeroOrBelowTakesTheDefaultSize) {
    OverlaySettings standard;
    const int defaultHeight = ClassVideoText(standard).LineHeight();
    ASSERT_GT(defaultHeight, 8);
    for (DWORD size : {0u, static_cast<DWORD>(-1), static_cast<DWORD>(-12), 0x80000000u}) {
        SCOPED_TRACE(static_cast<int>(size));
        SetDword("KeyText", 1);
        SetDword("FontSize", size);
        ClassVideoText fromRegistry;
        EXPECT_EQ(fromRegistry.LineHeight(), defaultHeight);
        OverlaySettings s;
        s.fontSize = static_cast<int>(size);
        EXPECT_EQ(ClassVideoText(s).LineHeight(), defaultHeight);
    }
}
