// The simulated voice recorder through the driver's device files and control codes, as the
// recorder library reaches it.
#include "sim/voicerecorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "win/clock.h"
#include "win/devio.h"
#include "win/ezusb.h"
#include "win/sync.h"
#include "win/test_description.h"
#include "win/test_root.h"

namespace qel::sim {
namespace {

HANDLE OpenDevice(int n) {
    const std::string path = "\\\\.\\ezusb-" + std::to_string(n);
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
}

BOOL Vendor(HANDLE h, std::uint8_t req, std::uint16_t value, std::uint16_t index, std::uint16_t length,
            std::vector<std::uint8_t>& answer, std::uint8_t direction = VENDOR_DIRECTION_IN) {
    VENDOR_REQUEST_IN r{};
    r.bRequest = req;
    r.wValue = value;
    r.wIndex = index;
    r.wLength = length;
    r.direction = direction;
    answer.assign(length, 0xEE);
    DWORD got = 0;
    const BOOL ok = DeviceIoControl(h, IOCTL_Ezusb_VENDOR_REQUEST, &r, sizeof r, answer.data(),
                                    static_cast<DWORD>(answer.size()), &got, nullptr);
    answer.resize(ok ? got : 0);
    return ok;
}

struct PendingRead {
    std::vector<std::uint16_t> words;
    OVERLAPPED ov{};
    BOOL started = FALSE;
    DWORD error = 0;

    PendingRead(HANDLE h, std::size_t n, std::uint32_t pipe = 2) : words(n, 0xBEEF) {
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        BULK_TRANSFER_CONTROL p{pipe};
        DWORD got = 0;
        started = DeviceIoControl(h, IOCTL_EZUSB_BULK_READ, &p, sizeof p, words.data(),
                                  static_cast<DWORD>(n * 2), &got, &ov);
        error = started ? 0 : GetLastError();
    }
    ~PendingRead() { CloseHandle(ov.hEvent); }
    bool done() const { return WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0; }
    // Waits (real time) until the read ended; its bytes, or -1 with error set.
    long finish(HANDLE h, int ms = 2000) {
        // Real time: a manual clock does not move while the test waits.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!done()) return -2;
        DWORD got = 0;
        if (!GetOverlappedResult(h, &ov, &got, FALSE)) {
            error = GetLastError();
            return -1;
        }
        return static_cast<long>(got);
    }
};

SimVoiceRecorder::Config ToneRecorder(int device, const std::string& id) {
    SimVoiceRecorder::Config c;
    c.device = device;
    c.id = id;
    for (int ch = 0; ch < SimVoiceRecorder::kInputs; ++ch) c.sources.push_back(SignalSource::tone(300.0 + 100 * ch, 50));
    return c;
}

class VoiceRecorderSim : public ::testing::Test {
protected:
    qel::test::TempMachineRoot root;
};

TEST_F(VoiceRecorderSim, DescriptorIdLedAndParameters) {
    SimVoiceRecorder rec(ToneRecorder(4, "DR-77"));
    EXPECT_EQ(OpenDevice(4), INVALID_HANDLE_VALUE);  // not plugged in yet
    rec.plug();
    HANDLE h = OpenDevice(4);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    HANDLE second = OpenDevice(4);  // shared opening
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenDevice(3), INVALID_HANDLE_VALUE);

    USB_DEVICE_DESCRIPTOR d{};
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_Ezusb_GET_DEVICE_DESCRIPTOR, &d, sizeof d, &d, sizeof d, &got, nullptr));
    EXPECT_EQ(got, 18u);
    EXPECT_EQ(d.idVendor, 0x10C4);
    EXPECT_EQ(d.idProduct, 0x4500);

    std::vector<std::uint8_t> a;
    ASSERT_TRUE(Vendor(h, 0xC1, 0, 0, 21, a));
    ASSERT_EQ(a.size(), 21u);
    EXPECT_STREQ(reinterpret_cast<const char*>(a.data()), "DR-77");
    EXPECT_EQ(a[20], 0);

    ASSERT_TRUE(Vendor(second, 0xC3, 1, 0, 1, a));
    EXPECT_TRUE(rec.led());
    ASSERT_TRUE(Vendor(h, 0xC3, 0, 0, 1, a));
    EXPECT_FALSE(rec.led());

    // 2 channels at 44100 Hz: 24000000 / 88200 = 272.
    ASSERT_TRUE(Vendor(h, 0xC0, 1, static_cast<std::uint16_t>(65536 - 272), 1, a));
    EXPECT_EQ(rec.channels(), 2);
    EXPECT_EQ(rec.divisor(), 272u);
    // Refused by the firmware: 13 channels, a clock above 96000 words/s, an unknown request,
    // a request that is not device-to-host.
    EXPECT_FALSE(Vendor(h, 0xC0, 12, static_cast<std::uint16_t>(65536 - 250), 1, a));
    EXPECT_FALSE(Vendor(h, 0xC0, 11, static_cast<std::uint16_t>(65536 - 200), 1, a));
    EXPECT_FALSE(Vendor(h, 0xC7, 0, 0, 1, a));
    EXPECT_FALSE(Vendor(h, 0xC1, 0, 0, 21, a, 0));
    EXPECT_EQ(rec.channels(), 2);

    // A new identifier travels from the host in the output buffer.
    VENDOR_OR_CLASS_REQUEST_CONTROL w{0, 2, 0, 0, 0xC2, 0, 0, 0};
    char newId[21] = "NEW-ID";
    ASSERT_TRUE(DeviceIoControl(h, IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST, &w, sizeof w, newId, sizeof newId, &got,
                                nullptr));
    EXPECT_EQ(got, 21u);
    EXPECT_EQ(rec.id(), "NEW-ID");

    // Everything the host sent is kept.
    const auto sent = rec.requests();
    ASSERT_GE(sent.size(), 10u);
    EXPECT_EQ(sent.front().code, IOCTL_Ezusb_GET_DEVICE_DESCRIPTOR);
    EXPECT_EQ(sent.back().code, IOCTL_EZUSB_VENDOR_OR_CLASS_REQUEST);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent.back().data.data())), "NEW-ID");
    CloseHandle(second);
    CloseHandle(h);
}

TEST_F(VoiceRecorderSim, KeepsOnlyTheMostRecentRequests) {
    // A host asks many times a second for as long as it runs: a recorder keeps a bounded history
    // of what was sent, the newest last, and still answers every request.
    auto withHistory = [](int device, std::size_t history) {
        SimVoiceRecorder::Config c = ToneRecorder(device, "DR-H");
        c.requestHistory = history;
        auto r = std::make_unique<SimVoiceRecorder>(std::move(c));
        r->plug();
        return r;
    };
    struct Case {
        std::string name;
        std::unique_ptr<SimVoiceRecorder> rec;
        std::size_t kept;  // requests held after a long run
    };
    std::vector<Case> cases;
    cases.push_back({"a test's recorder", withHistory(3, SimVoiceRecorder::kRequestHistory),
                     SimVoiceRecorder::kRequestHistory});
    cases.push_back({"a short history", withHistory(5, 8), 8});
    cases.push_back({"no history", withHistory(6, 0), 0});
    std::vector<std::string> errors;
    auto described = SimVoiceRecorder::fromDescription(
        HardwareDescription::parse("[voicerecorder]\ndevice = 7\nid = DR-D\n"), ".", errors);
    ASSERT_TRUE(errors.empty()) << errors.front();
    ASSERT_EQ(described.size(), 1u);
    cases.push_back({"a recorder of the machine description", std::move(described[0]), 0});

    const int sent = 3 * static_cast<int>(SimVoiceRecorder::kRequestHistory) + 7;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE h = OpenDevice(c.rec->device());
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        std::vector<std::uint8_t> a;
        for (int i = 0; i < sent; ++i) {
            ASSERT_TRUE(Vendor(h, 0xC3, static_cast<std::uint16_t>(i % 2), static_cast<std::uint16_t>(i), 1, a)) << i;
            ASSERT_EQ(a.size(), 1u);
        }
        EXPECT_FALSE(c.rec->led());  // the last request switched the LED off
        const auto kept = c.rec->requests();
        ASSERT_EQ(kept.size(), c.kept);
        for (std::size_t k = 0; k < kept.size(); ++k) {
            VENDOR_REQUEST_IN r{};
            ASSERT_EQ(kept[k].input.size(), sizeof r);
            std::memcpy(&r, kept[k].input.data(), sizeof r);
            ASSERT_EQ(r.wIndex, static_cast<std::uint16_t>(sent - kept.size() + k)) << k;
        }
        c.rec->clearRequests();
        EXPECT_TRUE(c.rec->requests().empty());
        CloseHandle(h);
    }
}

TEST_F(VoiceRecorderSim, BulkReadsArePacedInterleavedAndTagged) {
    qel::ManualClock clock;
    qel::ScopedClock use(clock);
    SimVoiceRecorder::Config c = ToneRecorder(0, "DR-1");
    c.sources[5] = SignalSource::silence();
    SimVoiceRecorder rec(c);
    rec.plug();
    HANDLE h = OpenDevice(0);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);

    // 960 words are 10 ms at 96000 words/s.
    PendingRead r(h, 960);
    ASSERT_FALSE(r.started);
    ASSERT_EQ(r.error, static_cast<DWORD>(ERROR_IO_PENDING));
    clock.advanceMs(9);
    EXPECT_EQ(r.finish(h, 30), -2);  // not yet
    clock.advanceMs(1);
    ASSERT_EQ(r.finish(h), 1920);
    for (std::size_t k = 0; k < r.words.size(); ++k) {
        const int ch = static_cast<int>(k % 12);
        ASSERT_EQ(r.words[k] & 0xF, ch) << k;
        const std::int16_t want = c.sources[static_cast<std::size_t>(ch)].sample(k / 12, 8000);
        ASSERT_EQ(r.words[k] & 0xFFF0, static_cast<std::uint16_t>(want) & 0xFFF0) << k;
    }
    EXPECT_EQ(r.words[5] & 0xFFF0, 0);  // the silent input

    // The next read carries on where this one ended; what the host did not fetch waits.
    clock.advanceMs(20);
    PendingRead r2(h, 960);
    ASSERT_EQ(r2.finish(h), 1920);
    EXPECT_EQ(static_cast<std::uint16_t>(r2.words[0] & 0xFFF0),
              static_cast<std::uint16_t>(c.sources[0].sample(80, 8000)) & 0xFFF0);
    EXPECT_EQ(rec.wordsDelivered(), 1920u);
    EXPECT_EQ(rec.readsCompleted(), 2u);

    // A read of another pipe is refused.
    PendingRead bad(h, 4, 6);
    EXPECT_FALSE(bad.started);
    EXPECT_EQ(bad.error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    CloseHandle(h);
}

TEST_F(VoiceRecorderSim, CancelledReadEndsAtOnceAndIsNeverWritten) {
    qel::ManualClock clock;
    qel::ScopedClock use(clock);
    SimVoiceRecorder rec(ToneRecorder(1, "DR-2"));
    rec.plug();
    HANDLE h = OpenDevice(1);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    PendingRead r(h, 9600);
    ASSERT_EQ(r.error, static_cast<DWORD>(ERROR_IO_PENDING));
    ASSERT_TRUE(CancelIo(h));
    EXPECT_TRUE(r.done());
    EXPECT_EQ(r.finish(h), -1);
    EXPECT_EQ(r.error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
    clock.advanceMs(500);
    PendingRead next(h, 960);  // the pump moves on to the next read
    ASSERT_EQ(next.finish(h), 1920);
    for (auto w : r.words) ASSERT_EQ(w, 0xBEEF);
    CloseHandle(h);
}

TEST_F(VoiceRecorderSim, FaultsFailedRequestsReadsShortReadsAndUnplugging) {
    qel::ManualClock clock;
    qel::ScopedClock use(clock);
    SimVoiceRecorder rec(ToneRecorder(2, "DR-3"));
    rec.plug();
    HANDLE h = OpenDevice(2);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<std::uint8_t> a;

    rec.failRequest(0xC1, 1);
    EXPECT_FALSE(Vendor(h, 0xC1, 0, 0, 21, a));
    EXPECT_TRUE(Vendor(h, 0xC1, 0, 0, 21, a));

    rec.failReads(2);
    EXPECT_FALSE(PendingRead(h, 960).started);
    EXPECT_FALSE(PendingRead(h, 960).started);

    clock.advanceMs(100);
    rec.shortRead(100);
    PendingRead s(h, 960);
    ASSERT_EQ(s.finish(h), 200);
    EXPECT_EQ(s.words[100], 0xBEEF);

    PendingRead waiting(h, 96000);  // one second's worth
    ASSERT_EQ(waiting.error, static_cast<DWORD>(ERROR_IO_PENDING));
    rec.unplug();
    EXPECT_EQ(waiting.finish(h), -1);
    EXPECT_EQ(waiting.error, static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_FALSE(Vendor(h, 0xC1, 0, 0, 21, a));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(OpenDevice(2), INVALID_HANDLE_VALUE);
    CloseHandle(h);

    // Plugged in again: a fresh firmware, the old handle stays dead.
    rec.plug();
    h = OpenDevice(2);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(Vendor(h, 0xC1, 0, 0, 21, a));
    EXPECT_EQ(rec.channels(), 12);
    CloseHandle(h);
}

TEST_F(VoiceRecorderSim, DeviceBufferKeepsTheNewestWords) {
    qel::ManualClock clock;
    qel::ScopedClock use(clock);
    SimVoiceRecorder rec(ToneRecorder(0, "DR-4"));
    rec.plug();
    HANDLE h = OpenDevice(0);
    clock.advanceMs(60'000);  // a minute nobody read
    PendingRead r(h, 1200);
    ASSERT_EQ(r.finish(h), 2400);
    // Whole frames were lost: the first word is still input 0, of a frame of the last seconds.
    EXPECT_EQ(r.words[0] & 0xF, 0);
    EXPECT_EQ(r.words[1] & 0xF, 1);
    CloseHandle(h);
}

TEST_F(VoiceRecorderSim, MachineDescriptionListsRecorders) {
    {
        std::ofstream f(root.path() / kHardwareFileName);
        f << "[voicerecorder]\ndevice = 12\nid = ABCDEFGHIJKLMNOPQRSTUVWXYZ\nsource2 = hum\n"
             "[voicerecorder]\ndevice = 3\nid = DR-0042\nsource0 = tone 1000 40\nsource11 = silence\n"
             "[voicerecorder]\ndevice = 5\nvendor = 0x1234\nplugged = yes\n"
             "[voicerecorder]\ndevice = 6\nplugged = no\n";
    }
    std::vector<std::string> errors;
    auto recs = SimVoiceRecorder::fromDescription(HardwareDescription::load(root.path() / kHardwareFileName),
                                                  root.path(), errors);
    ASSERT_EQ(recs.size(), 4u);
    EXPECT_EQ(recs[0]->device(), 0);  // a bad device number falls back to the section's place
    EXPECT_EQ(recs[0]->id().size(), 20u);
    EXPECT_EQ(recs[1]->id(), "DR-0042");
    EXPECT_EQ(errors.size(), 3u);  // device 12, the long id, the unknown source
    recs.clear();

    HANDLE h = OpenDevice(3);  // the described machine appears when a device is opened
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<std::uint8_t> a;
    ASSERT_TRUE(Vendor(h, 0xC1, 0, 0, 21, a));
    EXPECT_STREQ(reinterpret_cast<const char*>(a.data()), "DR-0042");
    CloseHandle(h);
    HANDLE other = OpenDevice(5);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    USB_DEVICE_DESCRIPTOR d{};
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(other, IOCTL_Ezusb_GET_DEVICE_DESCRIPTOR, &d, sizeof d, &d, sizeof d, &got, nullptr));
    EXPECT_EQ(d.idVendor, 0x1234);
    CloseHandle(other);
    EXPECT_EQ(OpenDevice(6), INVALID_HANDLE_VALUE);  // unplugged
    // Paths outside the nine device names are not found.
    EXPECT_EQ(CreateFileA("\\\\.\\ezusb-9", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileA("\\\\.\\ezusb-30", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
}

// The machine's description changed but not where the recorder is described (the file touched,
// a comment, another device's section): the recorder a host holds open stays plugged and answers;
// a changed recorder section makes it again (the old one unplugged, the new one found).
TEST_F(VoiceRecorderSim, ARecorderDescribedAsBeforeStaysPluggedWhenTheFileChanges) {
    const auto file = root.path() / kHardwareFileName;
    std::ofstream(file) << "[voicerecorder]\ndevice = 3\nid = DR-0042\n";
    HANDLE h = OpenDevice(3);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<std::uint8_t> a;
    ASSERT_TRUE(Vendor(h, 0xC1, 0, 0, 21, a));
    for (const auto& change : qel::test::ChangesElsewhere(file, "[bt878]\nindex = 0\n")) {
        change.apply();
        HANDLE again = OpenDevice(3);  // the description is looked at again
        ASSERT_NE(again, INVALID_HANDLE_VALUE) << change.what;
        CloseHandle(again);
        EXPECT_TRUE(Vendor(h, 0xC1, 0, 0, 21, a)) << change.what << ": the open recorder still answers";
    }
    std::ofstream(file) << "[voicerecorder]\ndevice = 3\nid = DR-0043\n";
    HANDLE fresh = OpenDevice(3);
    ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(Vendor(fresh, 0xC1, 0, 0, 21, a));
    EXPECT_STREQ(reinterpret_cast<const char*>(a.data()), "DR-0043");
    EXPECT_FALSE(Vendor(h, 0xC1, 0, 0, 21, a)) << "the recorder described no more is unplugged";
    CloseHandle(fresh);
    CloseHandle(h);
}

}  // namespace
}  // namespace qel::sim
