// Coded blocks at every rate a record can name: each block, decoded on its own by an outside
// decoder (ffmpeg), gives exactly the samples its duration names, and the blocks in a row are one
// unbroken tone, each starting where the one before it ends.
#include <filesystem>
#include <string>

#include "../block/block_checks.h"
#include "config/wave_formats.h"
#include "soundblaster_fixture.h"

namespace qel::sound::test {
namespace {

constexpr double kToneHz = 440;

class CodedCardBlocks : public SoundCardTest {};

TEST_F(CodedCardBlocks, EachBlockDecodesToItsOwnSamplesAndTheBlocksToOneUnbrokenTone) {
    if (!qel::test::haveTool("ffmpeg")) GTEST_SKIP() << "no ffmpeg";
    WriteHardware("[soundcard]\nname = A\nrates = 8000, 11025, 16000, 22050, 32000, 44100, 48000\n"
                  "source0 = tone 440 50\n");
    struct Format {
        const char* name;
        int tag;
        int blockMs;  // as the settings program sets it for the format
    } formats[] = {{"IMA ADPCM", WAVE_FORMAT_IMA_ADPCM, 1010}, {"GSM 6.10", WAVE_FORMAT_GSM610, 1000}};
    const DWORD rates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000};
    struct Run {
        std::string what;
        std::vector<TakenBlock> blocks;
        std::size_t firstFile = 0;
    };
    std::vector<Run> runs;
    std::vector<std::filesystem::path> files;
    qel::test::TempDir dir;
    for (const auto& f : formats)
        for (DWORD rate : rates) {
            Run run{std::string(f.name) + " at " + std::to_string(rate) + " Hz", {}, files.size()};
            SCOPED_TRACE(run.what);
            auto rec = MakeCard({.rate = rate, .formatTag = f.tag, .blockMs = f.blockMs, .queueDepth = 8});
            TSoundBlaster sb(0);
            ASSERT_EQ(sb.Open(rec->rec), 1);
            for (std::size_t i = 1; i <= 6; ++i) {  // a buffer a step, each one block
                clock.advanceMs(f.blockMs);
                ASSERT_TRUE(WaitFor([&] { return sb.queued(0) >= i; }));
            }
            PcmFormat pcm;
            TargetFormat coded;
            MakeConvFormats(16, rate, f.tag, &pcm, &coded);
            while (AudioBlockPtr b = sb.PopBlock(0)) {
                run.blocks.push_back({*HeaderOf(b.get()), {}});
                files.push_back(dir / ("block" + std::to_string(files.size()) + ".wav"));
                qel::test::writeWav(files.back(), &coded.wfx, b.get() + 72, HeaderOf(b.get())->DataSize, 0);
            }
            runs.push_back(std::move(run));
        }
    const auto decoded = FfmpegDecodeEach(files);

    for (Run& run : runs) {
        SCOPED_TRACE(run.what);
        auto& blocks = run.blocks;
        ASSERT_GE(blocks.size(), 5u);
        for (std::size_t k = 0; k < blocks.size(); ++k) blocks[k].x = decoded[run.firstFile + k];
        const auto joins = JoinsMs(blocks);
        for (std::size_t k = 0; k < blocks.size(); ++k) {
            SCOPED_TRACE("block " + std::to_string(k));
            const std::size_t n = blocks[k].x.size();
            const std::uint32_t rate = blocks[k].h.Pcm.SampleRate;
            ASSERT_GT(n, 0u) << "ffmpeg decodes the block";
            EXPECT_EQ((n * 1000 + rate / 2) / rate, blocks[k].h.DurationMs)
                << n << " samples decoded: the duration is theirs, rounded to a millisecond";
            if (k + 1 < blocks.size()) {
                EXPECT_NEAR(joins[k], 0.0, 0.002) << "the next block starts where this one ends";
            }
            // The decoder starts each block from rest: the fit leaves its first codec blocks out.
            EXPECT_NEAR(PhaseOffStamp(blocks, k, kToneHz, 1000), 0.0, 0.1) << "the tone goes on unbroken";
        }
    }
}

}  // namespace
}  // namespace qel::sound::test
