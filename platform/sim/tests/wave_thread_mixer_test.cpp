// Thread callbacks through the message queues, and the mixer each card brings.
#include <thread>

#include "wave_fixture.h"
#include "win/message.h"
#include "win/mixer.h"
#include "win/thread.h"

namespace qel::test {
namespace {

class WaveThreadAndMixer : public WaveFixture {
protected:
    // Two cards are described: "Mixed", whose capture mixer lists microphone, line and cd, and
    // "Plain", with its mixer turned off. The mixer test expects them at indexes 0 and 1.
    void SetUp() override {
        writeHardware(
            "[soundcard]\nname = Mixed\nmixer.capture = microphone, line, cd\n"
            "[soundcard]\nname = Plain\nmixer = no\n");
    }
};

TEST_F(WaveThreadAndMixer, ThreadCallbackPostsOpenDataAndCloseToTheThreadsQueue) {
    std::vector<MSG> got;
    std::atomic<DWORD> tid{0};
    std::atomic<int> data{0};
    std::thread t([&] {
        MSG m;
        // A thread gets a message queue only once it calls a message function, so the queue must
        // exist before tid is published and waveInOpen posts MM_WIM_OPEN to it.
        PeekMessageA(&m, nullptr, 0, 0, PM_NOREMOVE);  // make the queue
        tid = GetCurrentThreadId();
        while (GetMessageA(&m, nullptr, 0, 0) > 0) {
            got.push_back(m);
            if (m.message == MM_WIM_DATA) ++data;
            if (m.message == MM_WIM_CLOSE) break;
        }
    });
    while (!tid) std::this_thread::yield();
    auto f = pcm(8000, 1, 16);
    HWAVEIN h = nullptr;
    // With CALLBACK_THREAD the callback argument is the thread id, so every notification is posted
    // to that thread's queue.
    ASSERT_EQ(waveInOpen(&h, 0, &f, tid, 0, CALLBACK_THREAD), MMSYSERR_NOERROR);
    Buffer a(160);
    waveInPrepareHeader(h, &a.hdr, sizeof a.hdr);
    waveInAddBuffer(h, &a.hdr, sizeof a.hdr);
    waveInStart(h);
    // At 8000 Hz, one channel and 16 bits, the 160-byte buffer holds 80 samples, which is exactly
    // 10 ms, so this advance fills it and raises MM_WIM_DATA.
    clock.advanceMs(10);
    // Delivery happens on the other thread, so this waits up to about ten seconds for the data
    // message to arrive.
    for (int i = 0; i < 10000 && data == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    waveInReset(h);
    ASSERT_EQ(waveInClose(h), MMSYSERR_NOERROR);
    // got is written only by the thread, so it is read only after join.
    t.join();
    // The loop stops at MM_WIM_CLOSE, so the vector holds open, data and close in that order.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].message, MM_WIM_OPEN);
    EXPECT_EQ(got[1].message, MM_WIM_DATA);
    EXPECT_EQ(got[1].wParam, reinterpret_cast<WPARAM>(h));
    EXPECT_EQ(got[1].lParam, reinterpret_cast<LPARAM>(&a.hdr));
    EXPECT_EQ(got[2].message, MM_WIM_CLOSE);
}

TEST_F(WaveThreadAndMixer, EachCardHasItsMixerAtItsOwnIndex) {
    ASSERT_EQ(waveInGetNumDevs(), 2u);
    auto f = pcm(8000, 1, 16);
    HWAVEIN h = nullptr;
    ASSERT_EQ(waveInOpen(&h, 0, &f, 0, 0, CALLBACK_NULL), MMSYSERR_NOERROR);
    HMIXER mx = nullptr;
    // The mixer is found through the open wave-in handle, so it is the mixer of that handle's
    // card.
    ASSERT_EQ(mixerOpen(&mx, reinterpret_cast<UINT_PTR>(h), 0, 0, MIXER_OBJECTF_HWAVEIN),
              MMSYSERR_NOERROR);
    MIXERCAPS caps{};
    ASSERT_EQ(mixerGetDevCaps(reinterpret_cast<UINT_PTR>(mx), &caps, sizeof caps), MMSYSERR_NOERROR);
    EXPECT_STREQ(caps.szPname, "Mixed");
    ASSERT_EQ(caps.cDestinations, 2u);
    MIXERLINE line{};
    line.cbStruct = sizeof line;
    line.dwDestination = 1;
    ASSERT_EQ(mixerGetLineInfo(mx, &line, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_DESTINATION), MMSYSERR_NOERROR);
    EXPECT_EQ(line.dwComponentType, MIXERLINE_COMPONENTTYPE_DST_WAVEIN);
    EXPECT_EQ(line.cConnections, 3u);
    std::vector<DWORD> types;
    // The sources come back by index, in the order the card's description lists them.
    for (DWORD s = 0; s < line.cConnections; ++s) {
        MIXERLINE src{};
        src.cbStruct = sizeof src;
        src.dwDestination = 1;
        src.dwSource = s;
        ASSERT_EQ(mixerGetLineInfo(mx, &src, MIXER_OBJECTF_HMIXER | MIXER_GETLINEINFOF_SOURCE), MMSYSERR_NOERROR);
        types.push_back(src.dwComponentType);
    }
    EXPECT_EQ(types, (std::vector<DWORD>{MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE,
                                         MIXERLINE_COMPONENTTYPE_SRC_LINE,
                                         MIXERLINE_COMPONENTTYPE_SRC_COMPACTDISC}));
    mixerClose(mx);
    waveInClose(h);
    // A card described without a mixer has none.
    EXPECT_NE(mixerOpen(&mx, 1, 0, 0, MIXER_OBJECTF_MIXER), MMSYSERR_NOERROR);
}

}  // namespace
}  // namespace qel::test
