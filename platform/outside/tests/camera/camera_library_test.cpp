// The camera library stand-ins as their users reach them: Lensgate loaded by name from trusted
// folders only, its cameras from the machine description, their coded sound decoded by Camvoice
// back to the tones sent, drops and malformed answers.
#include <gtest/gtest.h>

#include <spandsp.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "outside/camvoice.h"
#include "outside/lensgate.h"
#include "win/clock.h"
#include "win/module.h"
#include "win/test_audio.h"
#include "win/test_root.h"

namespace {

// Members are initialised in declaration order, so the module handle h is loaded before any
// GetProcAddress call uses it.
struct Lensgate {
    HMODULE h = LoadLibraryA("Lensgate");
    IPCamGetNumbFn count = reinterpret_cast<IPCamGetNumbFn>(GetProcAddress(h, "IPCamGetNumb"));
    IPCamCheckSoundFn checkSound = reinterpret_cast<IPCamCheckSoundFn>(GetProcAddress(h, "IPCamCheckSound"));
    IPCamGetSoundParFn soundPar = reinterpret_cast<IPCamGetSoundParFn>(GetProcAddress(h, "IPCamGetSoundPar"));
    IPCamGetDataFn data = reinterpret_cast<IPCamGetDataFn>(GetProcAddress(h, "IPCamGetData"));
    IPCamCloseLibraryFn close = reinterpret_cast<IPCamCloseLibraryFn>(GetProcAddress(h, "_IPCamCloseLibrary"));
    IPCamSimSetOnlineFn setOnline = reinterpret_cast<IPCamSimSetOnlineFn>(GetProcAddress(h, "IPCamSimSetOnline"));
    IPCamSimFaultFn fault = reinterpret_cast<IPCamSimFaultFn>(GetProcAddress(h, "IPCamSimFault"));
    // The library's own close entry is called before the module is released, and each only if it
    // was found.
    ~Lensgate() {
        if (close) close();
        if (h) FreeLibrary(h);
    }
};

class CameraLibrary : public ::testing::Test {
protected:
    // The temporary stream is flushed and closed at the end of the statement, so the description
    // is on disk before the next call; each call replaces the whole file.
    void Describe(const std::string& text) { std::ofstream(root.path() / "hardware.ini") << text; }
    // All the camera's data for one channel, then decoded.
    std::vector<std::uint8_t> Take(Lensgate& lg, int camera, int channel, int room = 65536) {
        std::vector<std::uint8_t> buf(room);
        int len = room;
        // A false answer gives an empty vector, and otherwise the buffer shrinks to the reported
        // length, with a negative length treated as 0.
        if (!lg.data(static_cast<std::uint16_t>(camera), channel, buf.data(), &len)) return {};
        buf.resize(std::max(len, 0));
        return buf;
    }

    // Members are destroyed in reverse order, so the scoped clock is removed before the manual
    // clock it refers to.
    qel::test::TempMachineRoot root;
    qel::ManualClock clock{46000.5};
    qel::ScopedClock scoped{clock};
};

TEST_F(CameraLibrary, LoadsOnlyFromTrustedFolders) {
    Lensgate lg;
    ASSERT_TRUE(lg.h) << "found in the lib folder beside the program";
    for (void* f : {reinterpret_cast<void*>(lg.count), reinterpret_cast<void*>(lg.checkSound),
                    reinterpret_cast<void*>(lg.soundPar), reinterpret_cast<void*>(lg.data),
                    reinterpret_cast<void*>(lg.close)})
        EXPECT_TRUE(f);
    // An unknown entry point gives null and sets the last error, as on Windows.
    EXPECT_FALSE(GetProcAddress(lg.h, "IPCamNoSuchCall"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    // The name with its .dll suffix resolves to the same library.
    HMODULE dll = LoadLibraryA("Lensgate.dll");
    EXPECT_TRUE(dll);
    if (dll) FreeLibrary(dll);

    // A module in the current directory is not taken, nor through a relative search entry; an
    // absolute configured folder is.
    const auto lib = qel::module::searchFolders()[1] / "libLensgate.so";
    ASSERT_TRUE(std::filesystem::exists(lib));
    const auto here = std::filesystem::current_path();
    std::filesystem::current_path(root.path());
    // The copy sits in the current directory, which is now the temporary root.
    std::filesystem::copy_file(lib, root.path() / "libPlanted.so");
    EXPECT_FALSE(LoadLibraryA("Planted"));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    // A relative entry in the module path is refused even though "." names the folder holding the
    // copy.
    setenv(qel::module::kModulePathEnv, ".", 1);
    EXPECT_FALSE(LoadLibraryA("Planted"));
    // Only once the same folder is given as an absolute path does the load succeed.
    setenv(qel::module::kModulePathEnv, root.path().c_str(), 1);
    HMODULE planted = LoadLibraryA("Planted");
    EXPECT_TRUE(planted);
    if (planted) FreeLibrary(planted);
    unsetenv(qel::module::kModulePathEnv);
    // A name carrying a subfolder is refused.
    EXPECT_FALSE(LoadLibraryA("sub\\Planted"));
    // The working directory is restored for later tests; the checks above it cannot stop the test
    // early.
    std::filesystem::current_path(here);
}

TEST_F(CameraLibrary, CamerasAndTheirSoundParameters) {
    // The third section has no name, so its text falls back to one derived from its index, and
    // channels, rate and bits take their defaults.
    Describe(
        "[ipcamera]\nname = Gate\nchannels = 2\ncodec = 21\ngain = yes\n\n"
        "[ipcamera]\nname = Yard\nchannels = 9\ncodec = 1\nrate = 16000\nbits = 8\nsound = no\n\n"
        "[ipcamera]\ncodec = 52\n");
    Lensgate lg;
    ASSERT_EQ(lg.count(), 3);
    // Gate has no sound key and reports sound; Yard sets sound = no; index 3 is past the three
    // cameras.
    EXPECT_EQ(lg.checkSound(0), 1);
    EXPECT_EQ(lg.checkSound(1), 0);
    EXPECT_EQ(lg.checkSound(3), 0);
    struct Case {
        int camera;
        const char* text;
        int channels, codec;
        std::uint32_t rate;
        int bits;
        std::uint32_t bitRate;
        int gain;
    } cases[] = {{0, "Gate", 2, 21, 8000, 16, 64000, 1}, {1, "Yard", 9, 1, 16000, 8, 128000, 0},
                 {2, "IP camera 2", 1, 52, 8000, 8, 24000, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Bytes past the block keep the 0xEE fill, so byte 477 unchanged shows nothing was written
        // beyond 477 bytes.
        std::vector<std::uint8_t> raw(477 + 8, 0xEE);
        lg.soundPar(c.camera, raw.data());
        EXPECT_EQ(raw[477], 0xEE) << "the block is 477 bytes";
        LensgateSoundPar p;
        std::memcpy(&p, raw.data(), sizeof p);
        EXPECT_STREQ(p.Text, c.text);
        EXPECT_EQ(p.ChannelCount, c.channels);
        EXPECT_EQ(p.GainAdjustable, c.gain);
        EXPECT_EQ(p.FormatCount, 1);
        EXPECT_EQ(p.Formats[0].Codec, c.codec);
        EXPECT_EQ(p.Formats[0].Rates[0], c.rate);
        EXPECT_EQ(p.Formats[0].Bits[0], c.bits);
        // Each expected bit rate is the one the library reports for that codec, rate and bit
        // count, e.g. 16000 Hz at 8 bits for Yard gives 128000.
        EXPECT_EQ(p.Formats[0].BitRates[0], c.bitRate);
    }
}

TEST_F(CameraLibrary, CodedSoundDecodesToTheToneSent) {
    struct Case {
        int codec, bits;
        double minAmp;  // of the 0.5 sent
        // bytesPerSecond is the coded size of one second on one channel; every case decodes to
        // 8000 samples.
        int bytesPerSecond;
    } cases[] = {{1, 16, 0.49, 16000}, {1, 8, 0.48, 8000}, {10, 16, 0.48, 8000}, {11, 8, 0.48, 8000},
                 {20, 16, 0.48, 8000}, {21, 16, 0.48, 8000}, {50, 8, 0.45, 4000}, {51, 8, 0.35, 2000},
                 {52, 8, 0.42, 3000},  {53, 8, 0.45, 4000}, {54, 8, 0.46, 5000}};
    for (const auto& c : cases) {
        SCOPED_TRACE("codec " + std::to_string(c.codec) + " bits " + std::to_string(c.bits));
        // The expected amplitudes 0.5 and 0.2 on channels 0 and 1 go with the 50 and 20 of the two
        // source lines.
        Describe("[ipcamera]\nchannels = 2\ncodec = " + std::to_string(c.codec) + "\nbits = " + std::to_string(c.bits) +
                 "\nsource0 = tone 1000 50\nsource1 = tone 600 20\n# " + std::to_string(c.codec) + "\n");
        Lensgate lg;
        ASSERT_EQ(lg.count(), 1);
        // The first data call comes before the clock moves, so one second of advance gives exactly
        // one second of data.
        EXPECT_TRUE(Take(lg, 0, 0).empty()) << "nothing before time moves";
        clock.advanceMs(1000);
        for (int ch = 0; ch < 2; ++ch) {
            const auto coded = Take(lg, 0, ch);
            EXPECT_NEAR(static_cast<int>(coded.size()), c.bytesPerSecond, 1);
            void* d = CamvoiceCreate(static_cast<std::uint16_t>(c.codec));
            ASSERT_TRUE(d);
            const int room = CamvoiceMaxOutput(static_cast<std::uint16_t>(c.codec), static_cast<int>(coded.size()));
            // The 16 bytes past the stated room are a sentinel; out[room] must still hold 0xEE
            // after decoding.
            std::vector<std::uint8_t> out(room + 16, 0xEE);
            int len = room;
            const int n = CamvoiceDecode(d, coded.data(), static_cast<int>(coded.size()), out.data(), &len, 0, 0);
            CamvoiceRelease(d);
            EXPECT_EQ(n, len);
            EXPECT_EQ(out[room], 0xEE);
            std::vector<std::int16_t> x;
            // 16-bit output is read as little-endian pairs; 8-bit output is signed and scaled by
            // 256 to the same range.
            if (c.bits == 16)
                for (int i = 0; i + 1 < n; i += 2) x.push_back(static_cast<std::int16_t>(out[i] | out[i + 1] << 8));
            else
                for (int i = 0; i < n; ++i) x.push_back(static_cast<std::int16_t>(static_cast<std::int8_t>(out[i]) * 256));
            ASSERT_EQ(x.size(), 8000u);
            const double freq = ch ? 600 : 1000, amp = ch ? 0.2 : 0.5;
            // The first 100 samples are skipped before the tone is measured, and the result is
            // scaled to a fraction of full range.
            const double got = qel::test::componentAmplitude(x.data() + 100, x.size() - 100, freq, 8000) / 32767;
            // The lower bound scales with the channel's amplitude, e.g. minAmp 0.35 on channel 1
            // gives 0.2 * 0.35 / 0.5 = 0.14; the upper bound allows 3% over.
            EXPECT_GT(got, amp * c.minAmp / 0.5);
            EXPECT_LT(got, amp * 1.03);
        }
    }
}

TEST_F(CameraLibrary, DecoderMatchesSpandspAndKeepsToItsRoom) {
    // A G.726 stream at 24 kbit/s made by spandsp, decoded in pieces of odd sizes: the same
    // samples as spandsp's own decoder gives in one call, top bytes only.
    const auto tone = qel::test::tone(700, 8000, 4000, 9000);
    // The reference stream comes from spandsp itself, encoding 4000 samples with left packing.
    g726_state_t* enc = g726_init(nullptr, 24000, G726_ENCODING_LINEAR, G726_PACKING_LEFT);
    std::vector<std::uint8_t> coded(4000);
    coded.resize(g726_encode(enc, coded.data(), tone.data(), 4000));
    g726_free(enc);
    g726_state_t* ref = g726_init(nullptr, 24000, G726_ENCODING_LINEAR, G726_PACKING_LEFT);
    std::vector<std::int16_t> want(8000);
    want.resize(g726_decode(ref, want.data(), coded.data(), static_cast<int>(coded.size())));
    g726_free(ref);

    void* d = CamvoiceCreate(52);
    std::vector<std::uint8_t> got;
    for (std::size_t at = 0; at < coded.size();) {
        // Piece sizes cycle through 1 to 7 bytes, so codewords are split across calls and the
        // decoder must carry partial bits between them.
        const int piece = static_cast<int>(std::min<std::size_t>(coded.size() - at, 1 + at % 7));
        // 64 bytes is more than any piece of at most 7 bytes can decode to, so the room never
        // limits this loop.
        std::vector<std::uint8_t> out(64);
        int len = static_cast<int>(out.size());
        const int n = CamvoiceDecode(d, coded.data() + at, piece, out.data(), &len, 0, 0);
        got.insert(got.end(), out.begin(), out.begin() + n);
        at += piece;
    }
    ASSERT_EQ(got.size(), want.size());
    // The decoder writes one byte per sample, so it is compared with the top byte of spandsp's
    // 16-bit output.
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(static_cast<std::int8_t>(got[i]), want[i] >> 8) << i;

    // Room: nothing written past it, whatever the codec.
    for (int codec : {1, 10, 21, 51}) {
        void* e = CamvoiceCreate(static_cast<std::uint16_t>(codec));
        std::vector<std::uint8_t> out(40, 0xEE);
        int len = 31;
        // 100 bytes of the G.726 stream serve as input for each codec, with a room of 31 bytes
        // inside a 40-byte buffer.
        const int n = CamvoiceDecode(e, coded.data(), 100, out.data(), &len, 0, 0);
        EXPECT_LE(n, 31);
        EXPECT_EQ(len, n);
        for (int i = 31; i < 40; ++i) EXPECT_EQ(out[i], 0xEE) << "codec " << codec;
        CamvoiceRelease(e);
    }
    CamvoiceRelease(d);
    EXPECT_FALSE(CamvoiceCreate(5)) << "no decoder for other codes";
    EXPECT_FALSE(CamvoiceCreate(70));
    // A null decoder gives 0 without touching the null length pointer.
    EXPECT_EQ(CamvoiceDecode(nullptr, coded.data(), 10, coded.data(), nullptr, 0, 0), 0);
}

TEST_F(CameraLibrary, DropsLoseTheirSoundAndFaultsAreOneAnswer) {
    // 16-bit samples at the default rate make 16000 bytes a second, 1600 per 100 ms.
    Describe("[ipcamera]\ncodec = 1\nbits = 16\nsource0 = tone 1000 50\n");
    Lensgate lg;
    ASSERT_EQ(lg.count(), 1);
    Take(lg, 0, 0);
    clock.advanceMs(500);
    // The camera goes offline half a second after the first call.
    lg.setOnline(0, 0);
    EXPECT_TRUE(Take(lg, 0, 0).empty()) << "an offline camera answers nothing";
    clock.advanceMs(2000);
    lg.setOnline(0, 1);
    clock.advanceMs(100);
    // Only the 100 ms after the camera came back are delivered; the 2 s offline are lost.
    EXPECT_EQ(Take(lg, 0, 0).size(), 1600u) << "only what came after its return";

    // A camera more than a second behind keeps the last second.
    clock.advanceMs(3000);
    // Three seconds behind, only the last second, 16000 bytes, is delivered.
    EXPECT_EQ(Take(lg, 0, 0).size(), 16000u);
    // A small buffer takes what fits; the rest waits.
    clock.advanceMs(100);
    // The 1001-byte room yields 1000 bytes, an even count, and the other 600 of the 1600 are
    // delivered on the next call.
    EXPECT_EQ(Take(lg, 0, 0, 1001).size(), 1000u);
    EXPECT_EQ(Take(lg, 0, 0).size(), 600u);

    struct Case {
        int fault;
        int wantLength;
    } cases[] = {{kLensgateFaultLengthTooLarge, 65536 + 4096}, {kLensgateFaultNegativeLength, -1600},
                 {kLensgateFaultEmptyData, 0}, {kLensgateFaultOddLength, 1601}};
    for (const auto& c : cases) {
        // Each fault case first lets 100 ms of data build up.
        clock.advanceMs(100);
        lg.fault(0, c.fault);
        std::vector<std::uint8_t> buf(65536);
        int len = 65536;
        EXPECT_EQ(lg.data(0, 0, buf.data(), &len), 1);
        EXPECT_EQ(len, c.wantLength);
    }
    int len = 0;
    // A null buffer and channel 7 both get a false answer.
    EXPECT_EQ(lg.data(0, 0, nullptr, &len), 0);
    EXPECT_EQ(lg.data(0, 7, nullptr, &len), 0);
}

// A camera reconfigured (its description rewritten) is made afresh, whichever call sees it first:
// its parameters are the new ones and its next data call answers nothing, then the new codec's
// data follow. A caller that asks again after an empty answer knows what every answer holds.
TEST_F(CameraLibrary, AReconfiguredCameraAnswersNothingOnceThenSendsItsNewCodec) {
    // The reconfiguration is run twice, first seen by a data call and then by a parameter call.
    for (bool parametersFirst : {false, true}) {
        SCOPED_TRACE(parametersFirst ? "the parameters asked first" : "a data call first");
        Describe("[ipcamera]\ncodec = 20\nsource0 = tone 1000 50\n");
        Lensgate lg;
        ASSERT_EQ(lg.count(), 1);
        // This first call starts the camera before time moves.
        Take(lg, 0, 0);
        clock.advanceMs(100);
        EXPECT_EQ(Take(lg, 0, 0).size(), 800u) << "A-law, a byte a sample";
        // The added comment line makes the new text differ from the old.
        Describe("[ipcamera]\ncodec = 53\nsource0 = tone 1000 50\n# changed\n");
        clock.advanceMs(1000);  // the description is looked at again
        LensgateSoundPar p{};
        if (parametersFirst) {
            lg.soundPar(0, &p);
            EXPECT_EQ(p.Formats[0].Codec, 53);
        }
        // Even when the parameter call has already shown the new codec, the next data call still
        // answers nothing.
        EXPECT_TRUE(Take(lg, 0, 0).empty()) << "the first call after the change";
        lg.soundPar(0, &p);
        EXPECT_EQ(p.Formats[0].Codec, 53);
        clock.advanceMs(100);
        // 100 ms of the new codec is 400 bytes, half the 800 bytes the first codec gave for the
        // same time.
        EXPECT_EQ(Take(lg, 0, 0).size(), 400u) << "G.726 at 32 kbit/s, half a byte a sample";
    }
}

}  // namespace
