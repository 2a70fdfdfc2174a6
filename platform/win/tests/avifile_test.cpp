// The AVI file functions, checked against ffprobe/ffmpeg reading what they wrote.
#include "win/vfw.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "win/mmreg.h"
#include "win/test_root.h"
#include "win/test_tools.h"

namespace {

using qel::test::RunCommand;

// One line per stream; sound lines leave out the packet count (the demuxer's own cut).
std::string probe(const std::string& file) {
    // Asks ffprobe, counting frames by decoding them, for each stream's codec, type, size, frame
    // count and rate as bare comma-separated lines; the file name is wrapped in single quotes for
    // the shell.
    std::string all = RunCommand("ffprobe -v error -count_frames -show_entries "
               "stream=codec_type,codec_name,width,height,nb_read_frames,sample_rate -of csv=p=0 '" +
               file + "'");
    std::string out, line;
    std::istringstream in(all);
    while (std::getline(in, line)) {
        // A sound line such as "pcm_s16le,audio,8000,N" drops its last field and becomes
        // "pcm_s16le,audio,8000", so the expected strings need no packet count.
        if (line.rfind("pcm", 0) == 0) line = line.substr(0, line.rfind(','));
        out += line + "\n";
    }
    return out;
}

long soundSamples(const std::string& file) {
    // Decodes only the sound streams to raw signed 16-bit little-endian bytes and counts them with
    // wc; halving gives mono samples, so 16000 bytes read as 8000 samples.
    return std::stol(RunCommand("ffmpeg -v error -i '" + file + "' -map 0:a -f s16le - | wc -c")) / 2;
}

// Decodes every stream into the null muxer at error level; an empty result means ffmpeg printed no
// error at all.
std::string decodeErrors(const std::string& file) { return RunCommand("ffmpeg -v error -i '" + file + "' -f null -"); }

constexpr int kW = 16, kH = 8;

// Builds a file through the AVI functions in this order: AVIFileOpen into file, addVideo and/or
// addAudio, frames and sound, then close. An ASSERT_ that fails inside these void methods returns
// only from the method, not from the test.
struct Writer {
    PAVIFILE file = nullptr;
    PAVISTREAM video = nullptr, audio = nullptr;

    // A 16x8, 24-bit uncompressed stream at dwRate/dwScale = 1000000/40000 = 25 frames a second,
    // so 40 ms a frame; each image is kW*kH*3 = 384 bytes.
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
        // dwRate/dwScale = 16000/2 = 8000 samples a second, two bytes a sample.
        si.dwRate = 16000;
        ASSERT_EQ(AVIFileCreateStream(file, &audio, &si), AVIERR_OK);
        // Format tag 1 (PCM), 1 channel, 8000 Hz, 16000 bytes a second, 2-byte blocks, 16 bits, no
        // extra bytes.
        WAVEFORMATEX wf{1, 1, 8000, 16000, 2, 16, 0};
        ASSERT_EQ(AVIStreamSetFormat(audio, 0, &wf, sizeof wf), AVIERR_OK);
    }
    void frames(int n) {
        std::vector<BYTE> f(kW * kH * 3);
        for (int i = 0; i < n; ++i) {
            // Every byte of frame i holds i, so consecutive frames differ.
            std::fill(f.begin(), f.end(), static_cast<BYTE>(i));
            ASSERT_EQ(AVIStreamWrite(video, i, 1, f.data(), static_cast<LONG>(f.size()), AVIIF_KEYFRAME, nullptr,
                                     nullptr),
                      AVIERR_OK);
        }
    }
    void sound(int ms) {
        // 16 bytes per millisecond is 8 samples of 2 bytes: sound(1000) writes one chunk of 16000
        // zero bytes, 8000 samples.
        std::vector<BYTE> s(16 * ms, 0);
        ASSERT_EQ(AVIStreamWrite(audio, 0, 8 * ms, s.data(), static_cast<LONG>(s.size()), 0, nullptr, nullptr),
                  AVIERR_OK);
    }
    // Streams are released before the file, and all three pointers are reset so the same Writer
    // can open the file again, as the reopen test does.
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
    // The limit is set through a free function rather than on a file, so putting it back to 0
    // keeps one test's limit from reaching the next; tests that never set it run with 0.
    void TearDown() override { qel::SetAviRiffPieceLimit(0); }
};

// True only if both the OpenDML extension list tag "AVIX" and an "indx" index tag appear anywhere
// in the raw bytes, which is how the tests tell that the writer went past one RIFF piece.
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
    // The length is read before the file is closed and counts the five frames written so far.
    ASSERT_EQ(AVIStreamInfo(w.video, &info, sizeof info), AVIERR_OK);
    EXPECT_EQ(info.dwLength, 5u);
    BITMAPINFOHEADER bi{};
    LONG cb = 0;
    // A null buffer asks only for the format size; cb comes back as 40, the BITMAPINFOHEADER that
    // addVideo set, and then bounds the real read.
    ASSERT_EQ(AVIStreamReadFormat(w.video, 0, nullptr, &cb), AVIERR_OK);
    EXPECT_EQ(cb, 40);
    ASSERT_EQ(AVIStreamReadFormat(w.video, 0, &bi, &cb), AVIERR_OK);
    EXPECT_EQ(bi.biWidth, kW);
    w.close();
    EXPECT_EQ(probe(name("a.avi")), "rawvideo,video,16,8,5\npcm_s16le,audio,8000\n");
    EXPECT_EQ(soundSamples(name("a.avi")), 8000);
    EXPECT_EQ(decodeErrors(name("a.avi")), "");
    // Five 384-byte frames and 16000 bytes of sound fit in one RIFF piece, so no extension list
    // may appear.
    EXPECT_FALSE(containsAvix(name("a.avi")));
}

TEST_F(AviFile, PastThePieceLimitContinuesInOpenDmlPiecesReadToTheEnd) {
    // The ten rounds below write 250 frames of 384 bytes and 80000 samples (160000 bytes), far
    // past this limit, so the writer has to continue in extension pieces.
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
        // With 0 the plain file is written; four seconds of sound (64000 bytes) exceed 20000, so
        // that file already spans pieces before the video is added.
        qel::SetAviRiffPieceLimit(limit);
        std::string f = name(limit ? "r2.avi" : "r1.avi");
        Writer w;
        ASSERT_EQ(AVIFileOpen(&w.file, f.c_str(), OF_CREATE | OF_WRITE, nullptr), AVIERR_OK);
        w.addAudio();
        for (int i = 0; i < 4; ++i) w.sound(1000);
        w.close();
        // Reopening without OF_CREATE keeps the sound; the new video stream comes after it, which
        // is why the expected probe lists sound first.
        ASSERT_EQ(AVIFileOpen(&w.file, f.c_str(), OF_READWRITE, nullptr), AVIERR_OK);
        w.addVideo();
        w.frames(100);
        w.close();
        EXPECT_EQ(probe(f), "pcm_s16le,audio,8000\nrawvideo,video,16,8,100\n") << limit;
        // All 32000 samples written before the reopen must still be there.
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
    // The size is taken before the failed open, so any write into the file would show.
    auto before = std::filesystem::file_size(f);
    PAVIFILE file = nullptr;
    // A read-write open of a file this library did not produce must fail and leave the out pointer
    // null.
    EXPECT_NE(AVIFileOpen(&file, f.c_str(), OF_READWRITE, nullptr), AVIERR_OK);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(std::filesystem::file_size(f), before);
    // Without OF_CREATE, a file that does not exist is not created.
    EXPECT_NE(AVIFileOpen(&file, name("missing.avi").c_str(), OF_READWRITE, nullptr), AVIERR_OK);
}

namespace {

// What a child process got onto the disk before it stopped.
struct Written {
    int frames = 0;
    // Grows by 320 after each successful sound write.
    long samples = 0;
};

// Runs an export in a child process: video and sound chunks in turn until `rounds` or a write
// fails. `limit` caps the size of every file the child writes (a disk that fills up: writes past
// it fail with EFBIG); `hang` leaves the child waiting, unclosed, once the rounds are written, so
// that it can be killed mid-export. The counts come back through a pipe.
Written exportInChild(const std::string& file, rlim_t limit, int rounds, bool hang, pid_t& child) {
    int fds[2];
    // Without a pipe no child is started; zero counts come back and child is left as it was.
    if (pipe(fds) != 0) return {};
    child = fork();
    if (child == 0) {
        close(fds[0]);
        if (limit) {
            // The default action of SIGXFSZ ends the process; ignored, a write past the size limit
            // fails with EFBIG and the export sees an ordinary write error.
            signal(SIGXFSZ, SIG_IGN);
            rlimit r{limit, limit};
            setrlimit(RLIMIT_FSIZE, &r);
        }
        Written got;
        PAVIFILE f = nullptr;
        PAVISTREAM v = nullptr, a = nullptr;
        // Distinct exit codes show where setup failed; _exit skips the atexit handlers and stream
        // flushes inherited from the test process.
        if (AVIFileOpen(&f, file.c_str(), OF_CREATE | OF_WRITE, nullptr) != AVIERR_OK) _exit(2);
        AVISTREAMINFOA vi{};
        vi.fccType = streamtypeVIDEO;
        vi.dwScale = 40000;
        vi.dwRate = 1000000;
        vi.rcFrame = {0, 0, kW, kH};
        // Positional: size 40, width, height, 1 plane, 24 bits, compression 0, image size 384,
        // then zeroed resolution and palette fields.
        BITMAPINFOHEADER bi{40, kW, kH, 1, 24, 0, kW * kH * 3, 0, 0, 0, 0};
        AVISTREAMINFOA ai{};
        ai.fccType = streamtypeAUDIO;
        ai.dwScale = 2;
        ai.dwSampleSize = 2;
        ai.dwRate = 16000;
        WAVEFORMATEX wf{1, 1, 8000, 16000, 2, 16, 0};
        if (AVIFileCreateStream(f, &v, &vi) != AVIERR_OK || AVIStreamSetFormat(v, 0, &bi, sizeof bi) != AVIERR_OK ||
            AVIFileCreateStream(f, &a, &ai) != AVIERR_OK || AVIStreamSetFormat(a, 0, &wf, sizeof wf) != AVIERR_OK)
            _exit(3);
        // 640 bytes are 320 samples, 40 ms at 8000 Hz, the length of one frame at 25 a second, so
        // sound keeps pace with video round by round.
        std::vector<BYTE> frame(kW * kH * 3), sound(640);
        for (int i = 0; i < rounds; ++i) {
            std::fill(frame.begin(), frame.end(), static_cast<BYTE>(i));
            if (AVIStreamWrite(v, i, 1, frame.data(), static_cast<LONG>(frame.size()), AVIIF_KEYFRAME, nullptr,
                               nullptr) != AVIERR_OK)
                break;
            // Frames are counted before the sound write, so a round whose sound write fails leaves
            // one more frame than its share of sound.
            ++got.frames;
            if (AVIStreamWrite(a, 0, 320, sound.data(), 640, 0, nullptr, nullptr) != AVIERR_OK) break;
            got.samples += 320;
        }
        // The counts go out before any release or hang, so the parent can read them while the
        // child still runs or waits.
        if (write(fds[1], &got, sizeof got) != static_cast<ssize_t>(sizeof got)) _exit(4);
        if (hang)
            for (;;) pause();
        AVIStreamRelease(v);
        AVIStreamRelease(a);
        AVIFileRelease(f);
        _exit(0);
    }
    // Closing the parent's copy of the write end makes read see end of file instead of blocking if
    // the child ends without writing; a short read yields {-1, -1}.
    close(fds[1]);
    Written got;
    if (read(fds[0], &got, sizeof got) != static_cast<ssize_t>(sizeof got)) got = {-1, -1};
    close(fds[0]);
    return got;
}

}  // namespace

// A disk that fills up mid-export: the chunk that no longer fits is not appended, nothing after
// it either, and the closed file describes what reached the disk: ffmpeg reads every frame and
// every sample the writer accepted.
TEST_F(AviFile, FullDiskKeepsEveryChunkWrittenBeforeIt) {
    // The middle limit is not a multiple of 1024, so the cut falls at an uneven offset.
    for (rlim_t limit : {rlim_t{48 * 1024}, rlim_t{48 * 1024 + 333}, rlim_t{60 * 1024}}) {
        SCOPED_TRACE(limit);
        const std::string file = name("full.avi");
        pid_t child = 0;
        // 1000 rounds would need about 1000 × 1024 bytes, far above each limit, so every run stops
        // at a failed write.
        Written got = exportInChild(file, limit, 1000, false, child);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // The child must still release the file normally after the failed write.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_GT(got.frames, 5);
        ASSERT_LT(got.frames, 1000);  // the disk did fill up
        EXPECT_EQ(probe(file), "rawvideo,video,16,8," + std::to_string(got.frames) + "\npcm_s16le,audio,8000\n");
        EXPECT_EQ(soundSamples(file), got.samples);
        EXPECT_EQ(decodeErrors(file), "");
        EXPECT_LE(std::filesystem::file_size(file), limit);
    }
}

// A process killed mid-export never closes its file: the headers written at its start and the
// open sizes still let ffmpeg read every chunk that reached the disk.
TEST_F(AviFile, ExportKilledMidwayLeavesAFileFfmpegReadsToItsLastChunk) {
    const std::string file = name("killed.avi");
    pid_t child = 0;
    // No size limit; the child writes its 40 rounds, reports, and pauses without releasing
    // anything.
    Written got = exportInChild(file, 0, 40, true, child);
    // The read blocks until the child reports, so all 40 rounds were written before the kill.
    ASSERT_EQ(got.frames, 40);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // SIGKILL gives the child no chance to run any cleanup.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(probe(file), "rawvideo,video,16,8,40\npcm_s16le,audio,8000\n");
    EXPECT_EQ(soundSamples(file), got.samples);
}
