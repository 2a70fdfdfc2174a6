// Alarm music beside the host's threads: requests from several threads start one music, the
// host's play calls and stops race with the music thread, and closing the engine while music
// plays joins the thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "../engine/stored_config.h"
#include "engine/service_sound.h"
#include "play/debug_log.h"
#include "play_fixture.h"
#include "win/test_audio.h"

namespace qel::sound::test {
namespace {

class AlarmMusicThreads : public testing::Test {
protected:
    AlarmMusicThreads() {
        std::ofstream(root_.path() / "hardware.ini")
            << "[machine]\nreal-cards = no\n[soundcard]\nname = Speaker\nrates = 8000\nmixer.playback = wave\n";
        DebugLogResetForTest();
        StoreConfig({}, {});
        const auto tone = qel::test::tone(440, 8000, 8000 * 3);
        const WAVEFORMATEX f{WAVE_FORMAT_PCM, 1, 8000, 16000, 2, 16, 0};
        qel::test::writeWav(root_.path() / "alarm.wav", &f, tone.data(), tone.size() * 2, 0);
        ticker_ = std::jthread([this](std::stop_token st) {
            while (!st.stop_requested()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                clock_.advanceMs(10);
            }
        });
    }
    std::string Alarm() const { return (root_.path() / "alarm.wav").string(); }

    qel::test::TempMachineRoot root_;
    ManualClock clock_{46000.25};
    ScopedClock scoped_{clock_};
    std::jthread ticker_;
};

// Each request checks its file before it starts music (an MP3 file by decoding its start, with
// the process's one MP3 decoding): one starts, the others find it playing.
TEST_F(AlarmMusicThreads, RequestsFromManyThreadsStartOneMusic) {
    std::vector<std::pair<std::string, int>> files = {{Alarm(), 1}};
    const auto mp3 = root_.path() / "alarm.mp3";
    if (qel::test::haveTool("ffmpeg") &&
        std::system(("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000:duration=3 -ac 1 "
                     "-c:a libmp3lame -b:a 32k '" + mp3.string() + "' 2>/dev/null").c_str()) == 0)
        files.emplace_back(mp3.string(), 2);
    for (const auto& [file, kind] : files) {
        SCOPED_TRACE(file);
        ServiceSound e;
        std::atomic<int> started{0}, refused{0};
        const Bytes host = PcmKindBlock(kKindSoundCard, 5, 46000.5, 100, 8000, 16, 1, Bytes(1600));
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, file = file, kind = kind] {
                const int r = e.PlayAlarmMusic(file.c_str(), 1, 2);
                (r == kind ? started : refused)++;
                for (int i = 0; i < 20; ++i) {
                    e.PlayData(host.data());
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        threads.clear();
        EXPECT_EQ(started.load(), 1);
        EXPECT_EQ(refused.load(), 3);
        e.StopAlarmMusic();
        EXPECT_TRUE(Eventually([&] { return !e.alarmMusicPlaying(); }));
    }
}

TEST_F(AlarmMusicThreads, ClosingWhileMusicPlaysJoinsTheThread) {
    for (int round = 0; round < 3; ++round) {
        ServiceSound e;
        ASSERT_EQ(e.PlayAlarmMusic(Alarm().c_str(), 2, 600), 1);
        std::jthread host([&] {
            const Bytes b = PcmKindBlock(kKindSoundCard, 5, 46000.5, 100, 8000, 16, 1, Bytes(1600));
            for (int i = 0; i < 10; ++i) e.PlayData(b.data());
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(5 * round));
    }
}

}  // namespace
}  // namespace qel::sound::test
