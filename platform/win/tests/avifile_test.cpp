// The AVI file functions, checked against ffprobe/ffmpeg reading what they wrote.
#include "win/vfw.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "win/mmreg.h"
#include "win/test_root.h"
#include "win/test_tools.h"

namespace {

using qel::test::RunCommand;

// One line per stream; sound lines leave out the packet count (the demuxer's own cut).
std::string probe(const std::string& file) {
    std::string all = RunCommand("ffprobe -v error -count_frames -show_entries "
               "stream=codec_type,codec_name,width,height,nb_read_frames,sample_rate -of csv=p=0 '" +
               file + "'");
    std::string out, line;
    std::istringstream in(all);
    while (std::getline(in, line)) {
        if (line.rfind("pcm", 0) == 0) line = line.substr(0, line.rfind(','));
        out += line + "\n";
    }
    return out;
}

long soundSamples(const std::string& file) {
    return std::stol(RunCommand("ffmpeg -v error -i '" + file + "' -map 0:a -f s16le - | wc -c")) / 2;
}

std::string decodeErrors(const std::string& file) { return RunCommand("ffmpeg -v error -i '" + file + "' -f null -"); }

constexpr int kW = 16, kH = 8;

struct Writer {
    PAVIFILE file = nullptr;
    PAVISTREAM video = nullptr, audio = nullptr;

    void addVideo() {
        AVISTREAMINFOA si{};
        si.fccType = streamtypeVIDEO;
        si.dwScale = 40000;
        si.dwRate = 1000000;
        si.rcFrame = {0, 0, kW, kH};
        ASSERT_EQ(AVIFileCreateStream(file, &video, &si), AVIERR_OK);
        BITMAPINFOHEADER bi{};
        bi.biSize = 40;
        bi.biWidth = kW;
        bi.biHeight = kH;
        bi.biPlanes = 1;
        bi.biBitCount = 24;
        bi.biSizeImage = kW * kH * 3;
        ASSERT_EQ(AVIStreamSetFormat(video, 0, &bi, sizeof bi), AVIERR_OK);
    }
    void addAudio() {
        AVISTREAMINFOA si{};
        si.fccType = streamtypeAUDIO;
        si.dwScale = 2;
        si.dwSampleSize = 2;
        si.dwRate = 16000;
        ASSERT_EQ(AVIFileCreateStream(file, &audio, &si), AVIERR_OK);
        WAVEFORMATEX wf{1, 1, 8000, 16000, 2, 16, 0};
        ASSERT_EQ(AVIStreamSetFormat(audio, 0, &wf, sizeof wf), AVIERR_OK);
    }
    void frames(int n) {
        std::vector<BYTE> f(kW * kH * 3);
        for (int i = 0; i < n; ++i) {
            std::fill(f.begin(), f.end(), static_cast<BYTE>(i));
            ASSERT_EQ(AVIStreamWrite(video, i, 1, f.data(), static_cast<LONG>(f.size()), AVIIF_KEYFRAME, nullptr,
                                     nullptr),
                      AVIERR_OK);
        }
    }
    void sound(int ms) {
        std::vector<BYTE> s(16 * ms, 0);
        ASSERT_EQ(AVIStreamWrite(audio, 0, 8 * ms, s.data(), static_cast<LONG>(s.size()), 0, nullptr, nullptr),
                  AVIERR_OK);
    }
    void close() {
        if (video) AVIStreamRelease(video);
        if (audio) AVIStreamRelease(audio);
        AVIFileRelease(file);
        video = audio = nullptr;
        file = nullptr;
    }
};

class AviFile : public ::testing::Test {
protected:
    qel::test::TempMachineRoot root;
    std::string name(const char* n) { return (root.path() / n).string(); }
    void TearDown() override { qel::SetAviRiffPieceLimit(0); }
};

bool containsAvix(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find("AVIX") != std::string::npos && all.find("indx") != std::string::npos;
}

}  // namespace

TEST_F(AviFile, WritesVideoAndSoundThatFfprobeReads) {
    Writer w;
    ASSERT_EQ(AVIFileOpen(&w.file, name("a.avi").c_str(), OF_CREATE | OF_SHARE_DENY_NONE | OF_WRITE, nullptr),
              AVIERR_OK);
    w.addVideo();
    w.addAudio();
    w.frames(5);
    w.sound(1000);
    AVISTREAMINFOA info{};
    ASSERT_EQ(AVIStreamInfo(w.video, &info, sizeof info), AVIERR_OK);
    EXPECT_EQ(info.dwLength, 5u);
    BITMAPINFOHEADER bi{};
    LONG cb = 0;
    ASSERT_EQ(AVIStreamReadFormat(w.video, 0, nullptr, &cb), AVIERR_OK);
    EXPECT_EQ(cb, 40);
    ASSERT_EQ(AVIStreamReadFormat(w.video, 0, &bi, &cb), AVIERR_OK);
    EXPECT_EQ(bi.biWidth, kW);
    w.close();
    EXPECT_EQ(probe(name("a.avi")), "rawvideo,video,16,8,5\npcm_s16le,audio,8000\n");
    EXPECT_EQ(soundSamples(name("a.avi")), 8000);
    EXPECT_EQ(decodeErrors(name("a.avi")), "");
    EXPECT_FALSE(containsAvix(name("a.avi")));
}

TEST_F(AviFile, PastThePieceLimitContinuesInOpenDmlPiecesReadToTheEnd) {
    qel::SetAviRiffPieceLimit(40000);
    Writer w;
    ASSERT_EQ(AVIFileOpen(&w.file, name("big.avi").c_str(), OF_CREATE | OF_WRITE, nullptr), AVIERR_OK);
    w.addVideo();
    w.addAudio();
    for (int i = 0; i < 10; ++i) {
        w.frames(25);
        w.sound(1000);
    }
    w.close();
    ASSERT_TRUE(containsAvix(name("big.avi")));
    EXPECT_EQ(probe(name("big.avi")), "rawvideo,video,16,8,250\npcm_s16le,audio,8000\n");
    EXPECT_EQ(soundSamples(name("big.avi")), 80000);
    EXPECT_EQ(decodeErrors(name("big.avi")), "");
}

TEST_F(AviFile, ReopenedFileTakesANewStreamBesideTheOldOne) {
    // A sound-only file, long enough to span OpenDML pieces in one case, gets a video stream later.
    for (ULONGLONG limit : {0ull, 20000ull}) {
        qel::SetAviRiffPieceLimit(limit);
        std::string f = name(limit ? "r2.avi" : "r1.avi");
        Writer w;
        ASSERT_EQ(AVIFileOpen(&w.file, f.c_str(), OF_CREATE | OF_WRITE, nullptr), AVIERR_OK);
        w.addAudio();
        for (int i = 0; i < 4; ++i) w.sound(1000);
        w.close();
        ASSERT_EQ(AVIFileOpen(&w.file, f.c_str(), OF_READWRITE, nullptr), AVIERR_OK);
        w.addVideo();
        w.frames(100);
        w.close();
        EXPECT_EQ(probe(f), "pcm_s16le,audio,8000\nrawvideo,video,16,8,100\n") << limit;
        EXPECT_EQ(soundSamples(f), 32000) << limit;
        EXPECT_EQ(decodeErrors(f), "") << limit;
    }
}

TEST_F(AviFile, RefusesToReopenAFileItDidNotWriteAndLeavesItAlone) {
    std::string f = name("x.avi");
    {
        std::ofstream o(f, std::ios::binary);
        o << "RIFF\x10\0\0\0WAVEjunkjunk";
    }
    auto before = std::filesystem::file_size(f);
    PAVIFILE file = nullptr;
    EXPECT_NE(AVIFileOpen(&file, f.c_str(), OF_READWRITE, nullptr), AVIERR_OK);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(std::filesystem::file_size(f), before);
    EXPECT_NE(AVIFileOpen(&file, name("missing.avi").c_str(), OF_READWRITE, nullptr), AVIERR_OK);
}
