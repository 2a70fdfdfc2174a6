// Files, segments and their names in both file modes, led by sound or by pictures.
#include <unistd.h>

#include <fstream>

#include "avi_recorder.h"
#include "avi_test_util.h"

using namespace avitest;

namespace {

constexpr int W = 64, H = 48;

// Wraps one writer handle opened through the C entry points at quality 0x100 + 50 and 1/rate
// seconds per slot. It has no destructor, so every test must call Close for the files to be
// finished and renamed.
struct Export {
    void* h;
    // The same frame goes to every Frame call, so the files differ only in timing and sound.
    std::vector<std::uint8_t> frame = RawFrame(4, W, H);
    Export(const std::string& prefix, int fileMode = 0, int rate = 5) {
        h = _QelAviWriteOpen(prefix.c_str(), 4);
        _QelAviWriteSetVideoQuality(h, 0x100 + 50);
        _QelAviWriteSetVideoRate(h, 1, rate);
        // Mode 0 skips the setter and keeps the writer's default, which the tests below expect to
        // give one file per segment.
        if (fileMode) _QelAviWriteSetFileMode(h, fileMode);
    }
    void Frame(double t) { EXPECT_EQ(_QelAviWriteVideo(h, frame.data(), static_cast<int>(frame.size()), W, H, t, nullptr), 0); }
    // Frames every periodMs from `from` up to and including `to`.
    void Frames(double from, double to, int periodMs) {
        // The 1e-9-day tolerance keeps the last frame, which the rounding of AddMs could otherwise
        // push just past `to`. For example, 10:00:00 to 10:00:02 every 200 ms gives 11 frames.
        for (double t = from; t <= to + 1e-9; t = AddMs(t, periodMs)) Frame(t);
    }
    // Each block holds 1000 ms and starts one second after the one before it, so the blocks run
    // back to back. A mode set after the first block checks that the mode can no longer change
    // once sound has started.
    void Sound(double start, int blocks, int fileModeAfterFirst = 0) {
        for (int i = 0; i < blocks; ++i) {
            auto b = PcmBlock(AddMs(start, 1000.0 * i), 1000);
            EXPECT_EQ(_QelAviWriteAudio(h, AsBlock(b)), 1);
            if (i == 0 && fileModeAfterFirst) _QelAviWriteSetFileMode(h, fileModeAfterFirst);
        }
    }
    void Close() { _QelAviWriteClose(h); }
};

// Reads the frame count as the last comma-separated field of the probe's video line. For example,
// "mjpeg,64,48,1/1,51" gives 51. It returns -1 when the file has no video stream.
int VideoFrames(const fs::path& f) {
    std::string v = ProbeFile(f).video;
    return v.empty() ? -1 : std::atoi(v.substr(v.rfind(',') + 1).c_str());
}

}  // namespace

// Until the close, the name carries 000000 as its end. At the close it becomes the time of the
// last frame. 14:05:10 to 14:06:00 at one frame a second gives the 51 frames probed.
TEST_F(AviTest, VideoLedFileCarriesAWorkingNameUntilClosedAndThenItsSpan) {
    Export e(prefix, 1, 1);
    const double start = DateTime(2014, 3, 3, 14, 5, 10);
    e.Frame(start);
    EXPECT_EQ(Names(dir), std::vector<std::string>{"cam1_03032014_140510__000000_JPEG.avi"});
    e.Frames(AddMs(start, 1000), DateTime(2014, 3, 3, 14, 6, 0), 1000);
    e.Close();
    ASSERT_EQ(Names(dir), std::vector<std::string>{"cam1_03032014_140510__140600_JPEG.avi"});
    EXPECT_EQ(ProbeFile(AviFiles(dir)[0]).video, "mjpeg,64,48,1/1,51");
}

TEST_F(AviTest, WithoutAPrefixFilesGoToTheCurrentFolder) {
    auto old = fs::current_path();
    // The working folder is changed only around the export and restored before the check, so other
    // tests keep their folder.
    fs::current_path(dir);
    Answer(2, 0);
    void* h = _QelAviWriteOpen(nullptr, 4);
    auto f = RawFrame(4, W, H);
    _QelAviWriteVideo(h, f.data(), static_cast<int>(f.size()), W, H, DateTime(2014, 3, 3, 14, 5, 10), nullptr);
    _QelAviWriteClose(h);
    fs::current_path(old);
    EXPECT_EQ(Names(dir), std::vector<std::string>{"03032014_140510__140510_H264.avi"});
}

// Two runs of 11 frames lie 40 s apart. Mode 0 writes them as two files of 11 frames each. Mode 1
// writes one file of 22 frames, so the pause is not filled with repeats.
TEST_F(AviTest, VideoLedPauseOfFortySecondsStartsANewFileOnlyWithPerSegmentFiles) {
    struct Case {
        int fileMode;
        std::vector<std::string> names;
        std::vector<int> frames;
    } cases[] = {
        {0, {"cam1_03032014_100000__100002_JPEG.avi", "cam1_03032014_100042__100044_JPEG.avi"}, {11, 11}},
        {1, {"cam1_03032014_100000__100044_JPEG.avi"}, {22}},
    };
    for (auto& c : cases) {
        // Each case starts from an empty folder, so Names sees only the files of this case.
        fs::remove_all(dir);
        fs::create_directories(dir);
        Export e(prefix, c.fileMode);
        e.Frames(DateTime(2014, 3, 3, 10, 0, 0), DateTime(2014, 3, 3, 10, 0, 2), 200);
        e.Frames(DateTime(2014, 3, 3, 10, 0, 42), DateTime(2014, 3, 3, 10, 0, 44), 200);
        e.Close();
        ASSERT_EQ(Names(dir), c.names) << "mode " << c.fileMode;
        auto files = AviFiles(dir);
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(VideoFrames(files[i]), c.frames[i]) << files[i];
            EXPECT_EQ(DecodeErrors(files[i]), "");
        }
    }
}

// Each second of sound gives 8000 samples, so a 3 s segment holds 24000. The second run starts at
// 10:00:43, while the sound was expected to continue at 10:00:03.
TEST_F(AviTest, SoundLedSegmentsFollowTheSoundInBothFileModes) {
    struct Case {
        int fileMode;        // set before the first block
        int modeAfterFirst;  // set after the first block (has no effect)
        std::vector<std::string> names;
        std::vector<long> samples;
    } cases[] = {
        {0, 0, {"cam1_03032014_100000__100002_JPEG.avi", "cam1_03032014_100043__100046_JPEG.avi"}, {24000, 24000}},
        {0, 1, {"cam1_03032014_100000__100002_JPEG.avi", "cam1_03032014_100043__100046_JPEG.avi"}, {24000, 24000}},
        {1, 0, {"cam1_03032014_100000__100046_JPEG.avi"}, {48000}},
    };
    for (auto& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        Export e(prefix, c.fileMode);
        e.Sound(DateTime(2014, 3, 3, 10, 0, 0), 3, c.modeAfterFirst);
        e.Sound(DateTime(2014, 3, 3, 10, 0, 43), 3);  // 40 s after the expected time
        // Frames are given over the whole span, gap included. With two files each holds 15 to 16
        // frames, and the single file of mode 1 holds 30 to 32, so pictures in the gap are not
        // written.
        e.Frames(DateTime(2014, 3, 3, 10, 0, 0), DateTime(2014, 3, 3, 10, 0, 47), 200);
        e.Close();
        ASSERT_EQ(Names(dir), c.names) << "mode " << c.fileMode << "/" << c.modeAfterFirst;
        auto files = AviFiles(dir);
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(ProbeFile(files[i]).streams, 2) << files[i];
            EXPECT_EQ(SoundSamples(files[i]), c.samples[i]) << files[i];
            // Pictures cover each segment's sound: 3 s at 5 frames/s per segment.
            int frames = VideoFrames(files[i]);
            EXPECT_GE(frames, 15 * static_cast<int>(3 - files.size()));
            EXPECT_LE(frames, 16 * static_cast<int>(3 - files.size()));
            EXPECT_EQ(DecodeErrors(files[i]), "");
        }
    }
}

// The sound starts at 10:00:00 and the frames at 10:00:02, which is slot 10 at 5 frames a second.
// Slot 14 (10:00:02.8) must therefore show the pattern, and slot 0 must be black.
TEST_F(AviTest, SoundLedPictureStartsBlackWhereFramesBeginLate) {
    Export e(prefix);
    e.Sound(DateTime(2014, 3, 3, 10, 0, 0), 4);
    e.Frames(DateTime(2014, 3, 3, 10, 0, 2), DateTime(2014, 3, 3, 10, 0, 5), 200);
    e.Close();
    auto files = AviFiles(dir);
    ASSERT_EQ(files.size(), 1u);
    auto rgb = DecodeRgb(files[0]);
    const std::size_t frameBytes = W * H * 3;
    ASSERT_GE(rgb.size(), frameBytes * 15);
    // The first frame is black, a frame after 10:00:02 shows the pattern.
    EXPECT_LT(rgb[frameBytes / 2], 20);
    EXPECT_NEAR(rgb[frameBytes * 14 + (H / 4 * W + W / 4) * 3], kGrey[0].r, 20);
}

TEST_F(AviTest, CancelledWriterRefusesDataAndStillCloses) {
    // After this Answer call the handle is still returned, but both writes answer -1 and the close
    // leaves no file behind.
    Answer(1, 0, false);
    void* h = _QelAviWriteOpen(prefix.c_str(), 4);
    ASSERT_NE(h, nullptr);
    _QelAviWriteSetVideoQuality(h, 50);
    _QelAviWriteSetVideoRate(h, 1, 10);
    _QelAviWriteSetFileMode(h, 1);
    auto b = PcmBlock(DateTime(2014, 3, 3, 10, 0, 0), 1000);
    auto f = RawFrame(4, W, H);
    EXPECT_EQ(_QelAviWriteAudio(h, AsBlock(b)), -1);
    EXPECT_EQ(_QelAviWriteVideo(h, f.data(), static_cast<int>(f.size()), W, H, DateTime(2014, 3, 3, 10, 0, 0), nullptr), -1);
    _QelAviWriteClose(h);
    EXPECT_TRUE(AviFiles(dir).empty());
    // Null handles.
    EXPECT_EQ(_QelAviWriteAudio(nullptr, AsBlock(b)), -1);
    EXPECT_EQ(_QelAviWriteVideo(nullptr, f.data(), 1, W, H, 0, nullptr), -1);
    _QelAviWriteSetVideoQuality(nullptr, 1);
    _QelAviWriteSetVideoRate(nullptr, 1, 1);
    _QelAviWriteSetFileMode(nullptr, 1);
    _QelAviWriteDefVideoPar(nullptr, 1, 1);
    _QelAviWriteClose(nullptr);
    // A usable writer takes a null block.
    Answer(1, 0);
    h = _QelAviWriteOpen(prefix.c_str(), 4);
    // A null block is accepted as a no-op and reports success with 1.
    EXPECT_EQ(_QelAviWriteAudio(h, nullptr), 1);
    _QelAviWriteClose(h);
}

namespace {
// A stand-in for the file functions whose chosen step, once armed, fails with bad_alloc after
// doing its work.
class FailingFiles : public AviRecorder {
public:
    explicit FailingFiles(std::string failing) : failing_(std::move(failing)) {}
    void Arm() { armed_ = true; }
    ULONG StreamRelease(PAVISTREAM s) override {
        // The base call runs first, so the step's work is recorded before the throw, just as a
        // step that fails after doing its work.
        AviRecorder::StreamRelease(s);
        Fail("release");
        return 0;
    }
    ULONG FileRelease(PAVIFILE f) override {
        AviRecorder::FileRelease(f);
        Fail("filerelease");
        return 0;
    }
    void FileExit() override {
        AviRecorder::FileExit();
        Fail("exit");
    }
    int Move(const char* from, const char* to) override {
        const int r = AviRecorder::Move(from, to);
        Fail("move");
        return r;
    }

private:
    void Fail(const char* step) {
        // Throws only once armed, so opening the file and writing the frames are never affected.
        if (armed_ && failing_ == step) throw std::bad_alloc();
    }
    std::string failing_;
    bool armed_ = false;
};

// The file steps and names of an export of one second of frames, the failing step armed for the close.
std::vector<std::string> CloseSteps(const std::string& prefix, const std::string& failing) {
    FailingFiles files(failing);
    Export e(prefix);
    // The C handle is the writer object itself. The cast swaps its file functions before any frame
    // opens a file.
    static_cast<qel::avi::QelAviWrite*>(e.h)->SetAviFiles(&files);
    const double start = DateTime(2014, 3, 3, 14, 5, 10);
    // Six frames, from 14:05:10 to 14:05:11 at 200 ms.
    e.Frames(start, AddMs(start, 1000), 200);
    files.Arm();
    e.Close();
    std::vector<std::string> steps;
    // Writes and format calls are left out, leaving the open, release and move steps as "op file
    // name".
    for (const AviCall& c : files.calls)
        if (c.op != "write" && c.op != "format") steps.push_back(c.op + " " + std::to_string(c.file) + " " + c.name);
    return steps;
}
}  // namespace

// The host closes a writer from its own code: nothing may be thrown at it, and a step that fails
// must not keep the later ones from closing and naming the file.
TEST_F(AviTest, CloseReleasesAndNamesTheFileAlthoughAStepFails) {
    // The clean run ends by moving file 1 to its final name with the end 14:05:11. Every failing
    // run must record the same steps, so a throwing step neither escapes the close nor stops the
    // later steps.
    const std::vector<std::string> clean = CloseSteps(prefix, "");
    ASSERT_FALSE(clean.empty());
    EXPECT_EQ(clean.back(), "move 1 " + prefix + "03032014_140510__140511_JPEG.avi");
    for (const char* failing : {"release", "filerelease", "exit", "move"})
        EXPECT_EQ(CloseSteps(prefix, failing), clean) << failing;
}

TEST_F(AviTest, VideoPastTheFileSizeLimitContinuesInANewFileFromTheFirstOnesEnd) {
    for (int codec : {1, 2}) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        Answer(codec, 0);
        auto frame = RawFrame(2, W, H);
        {
            qel::avi::QelAviWrite w(prefix.c_str(), 2);
            w.SetVideoQuality(0x100 + 50);
            w.SetVideoRate(1, 1);
            // The limits are small enough that 50 one-second frames must fill more than one file
            // for either codec chosen by Answer.
            w.SetFileSizeLimit(codec == 1 ? 12000 : 3000);
            const double t0 = DateTime(2014, 3, 3, 10, 0, 0);
            for (int i = 0; i < 50; ++i)
                w.AddFrame(frame.data(), static_cast<int>(frame.size()), W, H, AddMs(t0, 1000 * i), nullptr);
        }
        auto names = Names(dir);
        ASSERT_GE(names.size(), 2u) << codec;
        int total = 0;
        for (std::size_t i = 0; i < names.size(); ++i) {
            total += VideoFrames(dir / names[i]);
            EXPECT_EQ(DecodeErrors(dir / names[i]), "") << names[i];
            // Each file starts where the one before it ended (hhmmss of the end is the next start).
            if (i) {
                // With the five-character prefix "cam1_", characters 14 to 19 hold the start
                // hhmmss and 22 to 27 the end hhmmss. For example,
                // "cam1_03032014_100000__100002_JPEG.avi" gives 100000 and 100002.
                EXPECT_EQ(names[i].substr(14, 6), names[i - 1].substr(22, 6)) << names[i - 1] << " " << names[i];
            }
        }
        // The last frame may still wait for its slot when the recording closes.
        EXPECT_GE(total, 49) << codec;
        EXPECT_LE(total, 50) << codec;
    }
}

TEST_F(AviTest, LongFilesContinueInOpenDmlPiecesThatFfmpegReadsToTheEnd) {
    // A 60000-byte piece limit makes 8 s of sound (128 kB) need "AVIX" continuation pieces. It is
    // set once and holds for both codecs' runs.
    qel::SetAviRiffPieceLimit(60000);
    for (int codec : {1, 2}) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        Answer(codec, 0);
        Export e(prefix, 0, 25);
        e.Sound(DateTime(2014, 3, 3, 10, 0, 0), 8);  // 128 kB of sound: three pieces before any picture
        e.Frames(DateTime(2014, 3, 3, 10, 0, 0), DateTime(2014, 3, 3, 10, 0, 8), 40);
        e.Close();
        auto files = AviFiles(dir);
        ASSERT_EQ(files.size(), 1u);
        std::ifstream in(files[0], std::ios::binary);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(all.find("AVIX"), std::string::npos);
        EXPECT_EQ(DecodeErrors(files[0]), "");
        // 8 one-second blocks at 8000 samples each give 64000.
        EXPECT_EQ(SoundSamples(files[0]), 64000);
        // 201 frames are given (10:00:00 to 10:00:08 inclusive at 40 ms); the check allows the
        // last one or two to be missing.
        EXPECT_GE(VideoFrames(files[0]), 199);
    }
}

TEST_F(AviTest, AFileWhoseFinalNameEqualsItsWorkingNameIsKept) {
    // Ends at 00:00:00, so the closing name is the working name.
    Export e(prefix, 0, 1);
    // Three frames at one frame a second end at midnight of the next day. The end field 000000
    // then equals the working name's placeholder, so the rename targets the file's own name, and
    // the file must survive it.
    e.Frames(DateTime(2014, 3, 3, 23, 59, 58), DateTime(2014, 3, 4, 0, 0, 0), 1000);
    e.Close();
    ASSERT_EQ(Names(dir), std::vector<std::string>{"cam1_03032014_235958__000000_JPEG.avi"});
    EXPECT_EQ(VideoFrames(AviFiles(dir)[0]), 3);
}

TEST_F(AviTest, OverlongPrefixIsCutSoNamesStayWithinTheirBuffers) {
    // The prefix alone runs past 400 characters. The written path must stay under 260, the Windows
    // path limit, and still end with the full date, span and codec part.
    std::string longPrefix = (dir / std::string(400, 'a')).string();
    Export e(longPrefix, 0, 1);
    e.Frame(DateTime(2014, 3, 3, 10, 0, 0));
    e.Close();
    auto files = AviFiles(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_LT(files[0].string().size(), 260u);
    EXPECT_TRUE(files[0].string().ends_with("03032014_100000__100000_JPEG.avi"));
}

TEST_F(AviTest, LateSoundBlockOpensItsOwnFileWithoutHarmingThePictureFile) {
    Export e(prefix);
    e.Sound(DateTime(2014, 3, 3, 10, 0, 0), 3);
    // The late block comes while the pictures are still inside the first segment.
    e.Frames(DateTime(2014, 3, 3, 10, 0, 0), DateTime(2014, 3, 3, 10, 0, 2), 200);
    // This block comes while the frames are still at 10:00:02, 41 s ahead of them. It must open
    // its own segment.
    auto late = PcmBlock(DateTime(2014, 3, 3, 10, 0, 43), 1000);
    EXPECT_EQ(_QelAviWriteAudio(e.h, AsBlock(late)), 1);
    e.Frames(DateTime(2014, 3, 3, 10, 0, 2, 200), DateTime(2014, 3, 3, 10, 0, 44), 200);
    e.Close();
    ASSERT_EQ(Names(dir), (std::vector<std::string>{"cam1_03032014_100000__100002_JPEG.avi",
                                                   "cam1_03032014_100043__100044_JPEG.avi"}));
    auto files = AviFiles(dir);
    EXPECT_EQ(SoundSamples(files[0]), 24000);
    // The second file holds only the late block's one second, 8000 samples. The first keeps its
    // full 24000.
    EXPECT_EQ(SoundSamples(files[1]), 8000);
    for (auto& f : files) {
        EXPECT_EQ(ProbeFile(f).streams, 2) << f;
        EXPECT_GE(VideoFrames(f), 5) << f;
        EXPECT_EQ(DecodeErrors(f), "") << f;
    }
}
