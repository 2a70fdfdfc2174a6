// A sound-led export across a step of the wall clock (daylight saving ending or beginning, an
// operator correcting the clock) and across a long loss of sound: the capture is simulated on a
// real time axis, every block and every frame stamped with the clock of its moment, and ffmpeg
// reads back what the writer made. Each frame carries its number in 8 × 8 cells and each sample
// its index, so every picture and every sample can be found in the files, in the order heard.
#include <algorithm>
#include <iterator>

#include "avi_test_util.h"

using namespace avitest;

namespace {

constexpr int W = 64, H = 48;
constexpr int kRate = 8000;
constexpr int kBlockMs = 200;  // a multiple of the frame period: block starts lie on frames
constexpr int kFrameMs = 40;   // 25 frames a second

// A frame whose 8 × 8 cells (row by row) hold the bits of id + 1; black (all 0) is "no frame".
std::vector<std::uint8_t> NumberedFrame(int id) {
    std::vector<std::uint8_t> f(W * H, 0);
    const unsigned v = static_cast<unsigned>(id) + 1;
    for (int bit = 0; bit < 16; ++bit) {
        if (!(v >> bit & 1)) continue;
        const int cx = bit % 8, cy = bit / 8;
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) f[static_cast<std::size_t>((cy * 8 + y) * W + cx * 8 + x)] = 255;
    }
    return f;
}

// The numbers of the frames a file holds, in order (-1 for a black frame), read back by ffmpeg.
// The writer's input is bottom row first and ffmpeg decodes top row first: the cells are read
// from the bottom of the decoded picture.
std::vector<int> FrameIds(const fs::path& f) {
    fs::path out = f;
    out += ".grey";
    Run("ffmpeg -v error -y -i " + Q(f) + " -map 0:v -f rawvideo -pix_fmt gray " + Q(out));
    std::ifstream in(out, std::ios::binary);
    std::vector<std::uint8_t> v((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    fs::remove(out);
    std::vector<int> ids;
    for (std::size_t p = 0; p + W * H <= v.size(); p += W * H) {
        unsigned id = 0;
        for (int bit = 0; bit < 16; ++bit) {
            const int cx = bit % 8, cy = bit / 8;
            const int row = H - 1 - (cy * 8 + 4), col = cx * 8 + 4;
            if (v[p + static_cast<std::size_t>(row * W + col)] > 128) id |= 1u << bit;
        }
        ids.push_back(static_cast<int>(id) - 1);
    }
    return ids;
}

// Sample i of the capture holds 2i (16 bits, wrapping): a gap ramp between two samples, which
// runs through odd values or repeats the one before, never passes for the next.
std::int16_t SampleValue(long i) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(2 * i)); }

std::vector<std::int16_t> Track(const fs::path& f) {
    std::string raw = Run("ffmpeg -v error -i " + Q(f) + " -map 0:a -f s16le -");
    std::vector<std::int16_t> s(raw.size() / 2);
    std::memcpy(s.data(), raw.data(), s.size() * 2);
    return s;
}

std::vector<std::uint8_t> Block(double start, long firstSample) {
    const int n = kRate * kBlockMs / 1000;
    std::vector<std::uint8_t> b = PcmBlock(start, kBlockMs, kRate, 16);
    auto* s = reinterpret_cast<std::int16_t*>(b.data() + sizeof(qel::AudioBlockHeader));
    for (int i = 0; i < n; ++i) s[i] = SampleValue(firstSample + i);
    return b;
}

// "hhmmss" of the start and of the end in a name "<prefix>DDMMYYYY_hhmmss__hhmmss_JPEG.avi".
std::pair<std::string, std::string> Span(const std::string& name) {
    const std::size_t tail = name.size() - std::string("DDMMYYYY_hhmmss__hhmmss_JPEG.avi").size();
    return {name.substr(tail + 9, 6), name.substr(tail + 17, 6)};
}

struct Capture {
    double t0;            // the clock's reading at the start of the capture
    int lengthMs;         // of sound and pictures
    int stepAtMs;         // real time at which the clock steps
    int stepMs;           // by how much (negative: back)
    int soundLagMs = 0;   // the sound's stamps take the step this much later (at a block start)
    // Sound lost (no blocks) from..to in real time; the clock does not step then.
    int lostFromMs = -1, lostToMs = -1;
    double ClockAt(int realMs, bool sound) const {
        const int at = sound ? stepAtMs + soundLagMs : stepAtMs;
        return AddMs(t0, realMs + (realMs >= at ? stepMs : 0));
    }
};

struct Result {
    std::vector<std::string> names;                // in the order their sound was heard
    std::vector<std::vector<int>> frames;          // per file
    std::vector<std::vector<std::int16_t>> sound;  // per file
};

class ClockStepTest : public AviTest {
protected:
    Result Export(const Capture& c, int fileMode) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        void* h = _QelAviWriteOpen(prefix.c_str(), 4);
        _QelAviWriteSetVideoQuality(h, 0x100 + 50);
        _QelAviWriteSetVideoRate(h, 1, 1000 / kFrameMs);
        _QelAviWriteSetFileMode(h, fileMode);
        for (int ms = 0; ms < c.lengthMs; ms += kBlockMs) {
            if (ms >= c.lostFromMs && ms < c.lostToMs) continue;
            auto b = Block(c.ClockAt(ms, true), static_cast<long>(ms) * kRate / 1000);
            EXPECT_EQ(_QelAviWriteAudio(h, AsBlock(b)), 1);
        }
        for (int ms = 0, id = 0; ms < c.lengthMs; ms += kFrameMs, ++id) {
            auto f = NumberedFrame(id);
            // Every tenth frame is given twice, as a host may: the repeat changes nothing.
            for (int n = id % 10 ? 1 : 2; n > 0; --n)
                EXPECT_EQ(_QelAviWriteVideo(h, f.data(), static_cast<int>(f.size()), W, H, c.ClockAt(ms, false), nullptr), 0);
        }
        _QelAviWriteClose(h);
        // Files in the order heard: by the number of the first frame each holds.
        Result r;
        std::vector<std::pair<fs::path, std::vector<int>>> files;
        for (auto& f : AviFiles(dir)) files.emplace_back(f, FrameIds(f));
        std::sort(files.begin(), files.end(), [](auto& a, auto& b) {
            const int fa = a.second.empty() ? 1 << 30 : a.second[0], fb = b.second.empty() ? 1 << 30 : b.second[0];
            return fa < fb;
        });
        for (auto& [f, ids] : files) {
            r.names.push_back(f.filename().string());
            r.frames.push_back(ids);
            r.sound.push_back(Track(f));
        }
        return r;
    }
};

// Every sample given, once and in order, with gap sound only where `gapSamples` says.
void ExpectEverySample(const Result& r, long given, long gapSamples) {
    long next = 0, gap = 0;
    for (const auto& s : r.sound)
        for (std::int16_t v : s) {
            if (next < given && v == SampleValue(next)) ++next;
            else ++gap;
        }
    EXPECT_EQ(next, given) << "samples given, written in order";
    EXPECT_NEAR(static_cast<double>(gap), static_cast<double>(gapSamples), kRate * 0.002) << "gap sound";
}

// Every frame in `wanted` written, the numbers never going back within a file or from a file to
// the next; each file's pictures as long as its sound (within a frame).
void ExpectEveryFrame(const Result& r, const std::vector<int>& wanted) {
    std::vector<int> all;
    for (std::size_t i = 0; i < r.frames.size(); ++i) {
        const auto& f = r.frames[i];
        all.insert(all.end(), f.begin(), f.end());
        const double soundMs = r.sound[i].size() * 1000.0 / kRate;
        EXPECT_NEAR(f.size() * static_cast<double>(kFrameMs), soundMs, kFrameMs) << r.names[i];
    }
    for (std::size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1], all[i]) << "frame " << i << " goes back";
    for (int id : wanted) EXPECT_NE(std::find(all.begin(), all.end(), id), all.end()) << "frame " << id << " lost";
}

// What differs between the frames written and those wanted, in a few words.
std::string Differences(const std::vector<int>& written, const std::vector<int>& wanted) {
    std::vector<int> missing, extra;
    std::vector<int> sorted = written;
    std::sort(sorted.begin(), sorted.end());
    std::set_difference(wanted.begin(), wanted.end(), sorted.begin(), sorted.end(), std::back_inserter(missing));
    std::set_difference(sorted.begin(), sorted.end(), wanted.begin(), wanted.end(), std::back_inserter(extra));
    std::string s = std::to_string(written.size()) + " frames written, " + std::to_string(wanted.size()) +
                    " wanted; " + std::to_string(missing.size()) + " missing";
    if (!missing.empty()) s += " (from " + std::to_string(missing.front()) + ")";
    s += ", " + std::to_string(extra.size()) + " more than wanted";
    if (!extra.empty()) s += " (first " + std::to_string(extra.front()) + ")";
    return s;
}

void ExpectNamesRunForward(const Result& r) {
    for (const auto& n : r.names) {
        auto [start, end] = Span(n);
        EXPECT_LE(start, end) << n << ": ends before it starts";
    }
}

}  // namespace

// The clock steps back or forward while the capture runs: the sound stamps take the step a
// little after the pictures (at the next block, or once the capture's clock has settled).
TEST_F(ClockStepTest, EveryPictureAndSampleIsWrittenInTheOrderHeard) {
    // Daylight saving ends at 03:00 on 25 October 2026: the clock reads 02:00 again.
    const double dst = DateTime(2026, 10, 25, 2, 59, 30);
    const double day = DateTime(2026, 10, 25, 11, 0, 0);
    struct Case {
        const char* what;
        Capture capture;
        long gapSamples;
        std::vector<std::string> names[2];  // per-segment files, one file (empty: not checked)
    } cases[] = {
        {"daylight saving ends (1 h back)", {dst, 50000, 30000, -3600000, 200}, 0,
         {{"cam1_25102026_025930__025959_JPEG.avi", "cam1_25102026_020000__020020_JPEG.avi"},
          {"cam1_25102026_025930__030020_JPEG.avi"}}},
        {"a fast clock put back 3 s", {day, 20000, 12300, -3000, 100}, 0,
         {{"cam1_25102026_110000__110011_JPEG.avi", "cam1_25102026_110009__110017_JPEG.avi"},
          {"cam1_25102026_110000__110017_JPEG.avi"}}},
        // Forward by less than the gap that opens a segment: the 3 s are gap sound and repeated
        // pictures, as after sound lost (the writer cannot tell the two apart).
        {"a slow clock put forward 3 s", {day, 20000, 12300, 3000, 2000}, 3 * kRate, {{}, {}}},
        {"daylight saving begins (1 h forward)", {day, 20000, 12300, 3600000, 500}, 0,
         {{"cam1_25102026_110000__110011_JPEG.avi", "cam1_25102026_120012__120020_JPEG.avi"},
          {"cam1_25102026_110000__120020_JPEG.avi"}}},
    };
    for (const Case& c : cases) {
        for (int mode : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + (mode ? ", one file" : ", a file per segment"));
            const Result r = Export(c.capture, mode);
            if (!c.names[mode].empty()) {
                auto names = r.names;
                EXPECT_EQ(names, c.names[mode]);
            }
            ExpectNamesRunForward(r);
            ExpectEverySample(r, static_cast<long>(c.capture.lengthMs) * kRate / 1000, c.gapSamples);
            std::vector<int> wanted;
            for (int id = 0; id < c.capture.lengthMs / kFrameMs; ++id) wanted.push_back(id);
            ExpectEveryFrame(r, wanted);
            for (const auto& name : r.names) EXPECT_EQ(DecodeErrors(dir / name), "") << name;
        }
    }
}

// Sound lost for 35 s (no step of the clock): a new segment at the next block. Its first slot
// holds its own first frame, and every frame of the sound's time is written; frames of the lost
// time have no sound to go with and are left out.
TEST_F(ClockStepTest, AfterALongLossOfSoundTheNewSegmentStartsWithItsOwnFrame) {
    const double t0 = DateTime(2026, 10, 25, 11, 0, 0);
    for (bool framesThroughTheLoss : {false, true}) {
        for (int mode : {0, 1}) {
            SCOPED_TRACE(std::string(framesThroughTheLoss ? "frames through the loss" : "frames with the sound") +
                         (mode ? ", one file" : ", a file per segment"));
            fs::remove_all(dir);
            fs::create_directories(dir);
            void* h = _QelAviWriteOpen(prefix.c_str(), 4);
            _QelAviWriteSetVideoQuality(h, 0x100 + 50);
            _QelAviWriteSetVideoRate(h, 1, 1000 / kFrameMs);
            _QelAviWriteSetFileMode(h, mode);
            const auto heard = [](int ms) { return ms < 10000 || ms >= 45000; };
            for (int ms = 0; ms < 55000; ms += kBlockMs) {
                if (!heard(ms)) continue;
                auto b = Block(AddMs(t0, ms), static_cast<long>(ms) * kRate / 1000);
                EXPECT_EQ(_QelAviWriteAudio(h, AsBlock(b)), 1);
            }
            std::vector<int> wanted;
            for (int ms = 0, id = 0; ms < 55000; ms += kFrameMs, ++id) {
                if (!framesThroughTheLoss && !heard(ms)) continue;
                if (heard(ms)) wanted.push_back(id);
                auto f = NumberedFrame(id);
                _QelAviWriteVideo(h, f.data(), static_cast<int>(f.size()), W, H, AddMs(t0, ms), nullptr);
            }
            _QelAviWriteClose(h);
            std::vector<int> all;
            std::vector<std::vector<int>> perFile;
            for (auto& f : AviFiles(dir)) {
                perFile.push_back(FrameIds(f));
                all.insert(all.end(), perFile.back().begin(), perFile.back().end());
            }
            EXPECT_EQ(all, wanted) << Differences(all, wanted);
            if (mode == 0) {
                ASSERT_EQ(perFile.size(), 2u);
                ASSERT_FALSE(perFile[1].empty());
                EXPECT_EQ(perFile[1].front(), 45000 / kFrameMs) << "the new segment's first frame";
            }
        }
    }
}

// Led by pictures (no sound), the clock put back: the frames after the step follow those before
// it, in a file of their own or on in the one file, and no name ends before it starts.
TEST_F(ClockStepTest, PicturesAloneAcrossAClockPutBack) {
    const double dst = DateTime(2026, 10, 25, 2, 59, 30);
    const double day = DateTime(2026, 10, 25, 11, 0, 0);
    struct Case {
        const char* what;
        Capture capture;
        std::vector<std::string> names[2];
    } cases[] = {
        {"daylight saving ends (1 h back)", {dst, 50000, 30000, -3600000},
         {{"cam1_25102026_025930__025959_JPEG.avi", "cam1_25102026_020000__020019_JPEG.avi"},
          {"cam1_25102026_025930__030019_JPEG.avi"}}},
        {"a fast clock put back 3 s", {day, 20000, 12300, -3000},
         {{"cam1_25102026_110000__110012_JPEG.avi", "cam1_25102026_110009__110016_JPEG.avi"},
          {"cam1_25102026_110000__110016_JPEG.avi"}}},
    };
    for (const Case& c : cases) {
        for (int mode : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + (mode ? ", one file" : ", a file per segment"));
            fs::remove_all(dir);
            fs::create_directories(dir);
            void* h = _QelAviWriteOpen(prefix.c_str(), 4);
            _QelAviWriteSetVideoQuality(h, 0x100 + 50);
            _QelAviWriteSetVideoRate(h, 1, 1000 / kFrameMs);
            _QelAviWriteSetFileMode(h, mode);
            std::vector<int> given;
            for (int ms = 0, id = 0; ms < c.capture.lengthMs; ms += kFrameMs, ++id) {
                auto f = NumberedFrame(id);
                given.push_back(id);
                _QelAviWriteVideo(h, f.data(), static_cast<int>(f.size()), W, H, c.capture.ClockAt(ms, false), nullptr);
            }
            _QelAviWriteClose(h);
            std::vector<std::pair<std::vector<int>, std::string>> files;
            for (auto& f : AviFiles(dir)) {
                files.emplace_back(FrameIds(f), f.filename().string());
                EXPECT_EQ(DecodeErrors(f), "") << f;
            }
            std::sort(files.begin(), files.end());  // by their frames: the order they were given
            std::vector<int> all;
            std::vector<std::string> names;
            for (auto& [ids, name] : files) {
                all.insert(all.end(), ids.begin(), ids.end());
                names.push_back(name);
                auto [from, to] = Span(name);
                EXPECT_LE(from, to) << name << ": ends before it starts";
            }
            EXPECT_EQ(all, given) << Differences(all, given);
            EXPECT_EQ(names, c.names[mode]);
        }
    }
}
