// The analog adapter under ThreadSanitizer: host threads send line settings, dial, read the
// parameters and the state, and upload firmware while the worker streams voice to the host.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "linehw/vostrelhw.h"
#include "sim/lineadapter.h"
#include "test_support.h"
#include "uRkUsbAnalog.h"
#include "win/clock.h"
#include "win/test_root.h"

namespace qel::linehw {
namespace {

std::atomic<long> g_blocks{0};
std::atomic<long> g_events{0};

std::int32_t Proc(std::uint32_t, std::uint32_t, std::int32_t code, void* data, std::int32_t* size) {
    if (code == evVoiceBlock && data && size && *size == kVoiceBlockSize) {
        VoiceBlockHeader h;
        std::memcpy(&h, data, sizeof h);
        if (h.InUse == 1 && h.Length <= kVoiceBlockMaxData) ++g_blocks;
    }
    ++g_events;
    // A host that answers an event with an action of its own.
    if (code == evVox) {
        std::uint8_t state = 0;
        std::int32_t one = 1;
        CommandToHw(catRecCard, 0, actAdapterState, &state, &one);
    }
    return 1;
}

TEST(UsbAdapterThreads, HostThreadsBesideTheWorker) {
    // The manual clock starts with auto-advance off, so time moves only when the ticker thread
    // below advances it.
    ManualClock clock(46000.5, false);
    ScopedClock scoped(clock);
    qel::test::TempMachineRoot machine;
    test::TempHostFolder host;
    qel::sim::SimLineAdapter::Config config;
    qel::sim::SimLineAdapter sim(config);
    sim.plug();
    THwInitRec rec{&Proc};
    ASSERT_EQ(InitVostrelHw(&rec), 0);
    // The structure text has one card record of category 13 bound to the simulator's hwId, then
    // four channel records of category 04 whose INCAT and InParent run 0 to 3 under that card.
    std::string text = "CAT=13; INCAT=0; ClassName=TRkUsbAnalog; ParentCat=0; ParentInCat=0; InParent=0; prmDevHwID=" +
                       config.hwId + ";\r\n";
    for (int k = 0; k < 4; ++k)
        text += FormatText("CAT=04; INCAT=%x; ClassName=TVhwRecChannel; ParentCat=13; ParentInCat=0; InParent=%x;\r\n",
                           {k, k});
    std::int32_t size = static_cast<std::int32_t>(text.size());
    // size goes in as the byte count of the text; the call must answer 1 for the structure to be
    // taken.
    ASSERT_EQ(CommandToHw(0, 0, actSetStructure, text.data(), &size), 1);
    size = 0;
    CommandToHw(0, 0, actStart, nullptr, &size);
    // The adapter object is looked up here so the firmware thread can call UploadFirmware on it
    // directly.
    auto* adapter = dynamic_cast<TRkUsbAnalog*>(CurrentClassifier()->Find(catRecCard, 0));
    ASSERT_NE(adapter, nullptr);

    std::atomic<bool> stop{false};
    // Every 300 µs of real time adds 1 ms to the clock, so the worker's timing keeps moving until
    // stop is set after the host threads are joined.
    std::thread ticker([&] {
        while (!stop) {
            clock.advanceMs(1);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    });
    auto state = [] {
        std::uint8_t b = 0;
        std::int32_t one = 1;
        CommandToHw(catRecCard, 0, actAdapterState, &b, &one);
        return b;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool working = false;
    // Polls the state for up to 60 s of real time; working records whether stWork was reached, and
    // the test goes on either way.
    while (!(working = state() == stWork) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(working);

    std::vector<std::thread> hosts;
    hosts.emplace_back([&] {  // line settings through the channels
        for (int i = 0; i < 200 && !stop; ++i) {
            std::uint8_t rec6[6] = {};
            // Even passes send format 4 and odd ones format 3 at bytes 4 and 5, and i % 4 cycles
            // the call over all four channels.
            const std::uint16_t fmt = (i & 1) ? 3 : 4;
            std::memcpy(rec6 + 4, &fmt, 2);
            std::int32_t n = 6;
            CommandToHw(catRecChannel, static_cast<std::uint16_t>(i % 4), actChanFormat, rec6, &n);
            std::uint8_t gain[21] = {};
            const float g = static_cast<float>(i % 20);
            // The gain is a float from 0 to 19 placed at byte 5 of the 21-byte record.
            std::memcpy(gain + 5, &g, 4);
            n = 21;
            CommandToHw(catRecChannel, static_cast<std::uint16_t>(i % 4), actChanGain, gain, &n);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    hosts.emplace_back([&] {  // parameters, identity and dialling
        for (int i = 0; i < 100 && !stop; ++i) {
            TParams* p = nullptr;
            // n is the size of a pointer because actGetParams writes a TParams pointer into p
            // rather than copying the parameters.
            std::int32_t n = sizeof p;
            CommandToHw(catRecCard, 0, actGetParams, &p, &n);  // the adapter keeps the copy
            std::uint8_t id[256] = {};
            n = 256;
            CommandToHw(catRecCard, 0, actGetHwId, id, &n);
            n = 256;
            CommandToHw(catRecCard, 0, actSetHwId, id, &n);  // the same id changes nothing
            std::uint8_t dial[260] = {};
            dial[4] = 2;
            dial[5] = '1';
            dial[6] = '#';
            n = 260;
            CommandToHw(catRecCard, 0, actChanDial, dial, &n);
            // A vox on line i % 4 reaches Proc as evVox, which calls back into CommandToHw from
            // the event path.
            sim.injectVox(i % 4, 1);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    });
    hosts.emplace_back([&] {  // firmware uploads while the worker runs
        // Byte 4 of the header holds 40, the length of image.
        std::uint8_t header[9] = {0, 0, 0, 0, 40, 0, 0, 0, 0};
        std::uint8_t image[40] = {};
        FirmwareUploadRec fw{header, image, 0, nullptr};
        for (int i = 0; i < 3 && !stop; ++i) {
            while (state() != stWork && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            // A failing upload is ignored, since the test checks only that the threads run beside
            // each other.
            try {
                adapter->UploadFirmware(fw);
            } catch (...) {
            }
        }
    });
    // The host threads are joined before stop is set, so the ticker keeps the clock moving while
    // they run.
    for (auto& t : hosts) t.join();
    EXPECT_GT(g_events.load(), 0);
    stop = true;
    ticker.join();
    // Auto-advance is switched back on once the ticker has stopped, so time still passes during
    // DoneVostrelHw.
    clock.setAutoAdvance(true);
    DoneVostrelHw();
}

}  // namespace
}  // namespace qel::linehw
