// The sound card over the ALSA backend: ALSA's "file" plugin over a "null" device plays the part
// of the card, its input a tone that sox made.
#include <cstdlib>
#include <iterator>

#include "soundblaster_fixture.h"

namespace qel::sound::test {
namespace {

class AlsaSoundCard : public ::testing::Test {
protected:
    void SetUp() override {
        in = root.path() / "in.raw";
        std::string cmd = "sox -n -r 8000 -b 16 -c 1 -e signed-integer -t raw '" + in.string() +
                          "' synth 60 sine 440 vol 0.5 2>/dev/null";
        if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "sox is not installed";
        std::ofstream(root.path() / "alsa.conf")
            << "pcm.qelcard {\n type file\n slave.pcm { type null }\n file \"/dev/null\"\n infile \""
            << in.string() << "\"\n format \"raw\"\n}\n";
        std::ofstream(root.path() / "hardware.ini")
            << "[machine]\nreal-cards = no\n[alsa]\npcm = qelcard\nconfig = alsa.conf\nname = File card\n"
               "channels = 1\noutput = no\n";
    }
    qel::test::TempMachineRoot root;
    std::filesystem::path in;
};

TEST_F(AlsaSoundCard, CapturesTheFileIntoBlocks) {
    auto rec = MakeCard({.queueDepth = 255});
    TSoundBlaster sb(0);
    ASSERT_EQ(sb.Open(rec->rec), 1);
    ASSERT_TRUE(WaitFor([&] { return sb.queued(0) >= 2; }));
    sb.ChannelOff(0);
    AudioBlockPtr b = sb.PopBlock(0);
    ASSERT_TRUE(b);
    const AudioBlockHeader* h = HeaderOf(b.get());
    EXPECT_EQ(h->DataSize, 16000u);
    EXPECT_EQ(h->DevKind, 1);
    EXPECT_NEAR(h->Level, ToneLevel(440, 0.5), 3);
    std::ifstream f(in, std::ios::binary);
    std::vector<std::uint8_t> file{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    ASSERT_GE(file.size(), 16000u);
    // The first block is the file's first second, untouched (the DC offset is measured later).
    EXPECT_TRUE(std::equal(file.begin(), file.begin() + 16000, b.get() + 72));
}

}  // namespace
}  // namespace qel::sound::test
