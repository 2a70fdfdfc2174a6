// The codec and orientation dialog, driven as an operator drives it (offscreen: a script clicks
// its controls), and the answers a writer takes when no dialog can be shown.
#include <cstdlib>

#include "avi_test_util.h"
#include <QImage>

#include "vcl/test_display.h"
#include "vcl/vcl.h"

using namespace avitest;

namespace {

// The dialog's controls, found on the form as the operator sees them.
struct DialogControls {
    vcl::TRadioButton* h264 = nullptr;
    vcl::TButton* proceed = nullptr;
    std::vector<vcl::TSpeedButton*> orient;
    vcl::TLabel* label = nullptr;
};
DialogControls Find(vcl::TForm* f) {
    DialogControls c;
    for (int i = 0; i < f->ControlCount(); ++i) {
        vcl::TControl* x = f->Controls(i);
        if (auto* r = dynamic_cast<vcl::TRadioButton*>(x); r && r->Caption() == "H264") c.h264 = r;
        if (auto* b = dynamic_cast<vcl::TButton*>(x)) c.proceed = b;
        if (auto* s = dynamic_cast<vcl::TSpeedButton*>(x)) c.orient.push_back(s);
        if (auto* l = dynamic_cast<vcl::TLabel*>(x)) c.label = l;
    }
    return c;
}

class FormatDialogTest : public AviTest {
protected:
    void SetUp() override {
        AviTest::SetUp();
        vcl::EnsureApplication();
        qel::avi::SetFormatDialogAnswer(nullptr);  // the dialog itself asks
    }
    void TearDown() override {
        vcl::script::SetModalHandler(nullptr);
        AviTest::TearDown();
    }
};

}  // namespace

// Each way through the dialog, and what the writer then writes: the codec of the file and its
// name, the picture turned as the orientation says, or nothing at all once the dialog was closed
// with its close box.
TEST_F(FormatDialogTest, OperatorsChoicesBecomeTheWritersCodecAndOrientation) {
    struct Case {
        const char* what;
        bool h264;
        int button;  // orientation button 1..4, 0 for none
        bool closeBox;
        int codec, orientation;
    } cases[] = {
        {"continue at once", false, 0, false, 1, 0},
        {"H264 and the second button", true, 2, false, 2, 1},
        {"third button: lying, head left", false, 3, false, 1, 3},
        {"H264 and the fourth button", true, 4, false, 2, 2},
        {"first button after another", false, 1, false, 1, 0},
        {"close box after choosing", true, 2, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        bool shown = false;
        vcl::script::SetModalHandler([&](vcl::TForm* f) {
            shown = true;
            DialogControls d = Find(f);
            ASSERT_TRUE(d.h264 && d.proceed && d.orient.size() == 4u && d.label);
            EXPECT_TRUE(f->Showing());
            EXPECT_EQ(f->Width(), 310);
            EXPECT_EQ(f->Height(), 252);
            EXPECT_EQ(d.proceed->Caption(), "\xCF\xF0\xEE\xE4\xEE\xEB\xE6\xE8\xF2\xFC");  // Продолжить
            if (c.h264) d.h264->Click();
            if (c.button == 1) d.orient[2]->Click();  // another first, then the first
            if (c.button) d.orient[static_cast<std::size_t>(c.button - 1)]->Click();
            if (c.closeBox) f->Close();
            else d.proceed->Click();
        });
        void* h = _QelAviWriteOpen(prefix.c_str(), 4);
        ASSERT_NE(h, nullptr);
        EXPECT_TRUE(shown);
        auto* w = static_cast<qel::avi::QelAviWrite*>(h);
        EXPECT_EQ(w->Cancelled(), c.closeBox);
        _QelAviWriteSetVideoQuality(h, 0x100 + 50);
        auto f = RawFrame(4, 64, 48);
        const double t = DateTime(2014, 3, 3, 14, 5, 10);
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(_QelAviWriteVideo(h, f.data(), static_cast<int>(f.size()), 64, 48, AddMs(t, 40 * i), nullptr),
                      c.closeBox ? -1 : 0);
        if (!c.closeBox) {
            EXPECT_EQ(w->Codec(), c.codec == 2 ? MakeFourCC('h', '2', '6', '4') : MakeFourCC('M', 'J', 'P', 'G'));
            EXPECT_EQ(w->Orientation(), c.orientation);
        }
        _QelAviWriteClose(h);
        auto files = AviFiles(dir);
        if (c.closeBox) {
            EXPECT_TRUE(files.empty());
            continue;
        }
        ASSERT_EQ(files.size(), 1u);
        EXPECT_NE(files[0].filename().string().find(c.codec == 2 ? "_H264.avi" : "_JPEG.avi"), std::string::npos);
        const bool quarter = c.orientation >= 2;
        EXPECT_EQ(ProbeFile(files[0]).video, std::string(c.codec == 2 ? "h264" : "mjpeg") + "," +
                                                 (quarter ? "48,64" : "64,48") + ",25/1,2");
    }
}

// The dialog always opens on MJPEG and the upright picture, whatever the last answers were:
// left untouched, the file gets what it shows (MJPEG, no rotation), not the stored orientation.
TEST_F(FormatDialogTest, UntouchedDialogWritesWhatItShowsNotTheStoredAnswers) {
    qel::avi::FormatDialogResult stored;
    stored.codecChoice = 2;
    stored.orientation = 2;
    qel::avi::StoreFormatAnswers(stored);
    vcl::script::SetModalHandler([&](vcl::TForm* f) {
        DialogControls d = Find(f);
        ASSERT_TRUE(d.h264 && d.proceed);
        EXPECT_FALSE(d.h264->Checked());
        d.proceed->Click();
    });
    void* h = _QelAviWriteOpen(prefix.c_str(), 4);
    ASSERT_NE(h, nullptr);
    auto* w = static_cast<qel::avi::QelAviWrite*>(h);
    EXPECT_EQ(w->Codec(), MakeFourCC('M', 'J', 'P', 'G'));
    EXPECT_EQ(w->Orientation(), 0);
    _QelAviWriteSetVideoQuality(h, 0x100 + 50);
    auto f = RawFrame(4, 64, 48);
    EXPECT_EQ(_QelAviWriteVideo(h, f.data(), static_cast<int>(f.size()), 64, 48, DateTime(2014, 3, 3, 14, 5, 10),
                                nullptr),
              0);
    _QelAviWriteClose(h);
    auto files = AviFiles(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(ProbeFile(files[0]).video, "mjpeg,64,48,25/1,1");
    // What was continued is stored for the writers that cannot ask.
    EXPECT_EQ(qel::avi::StoredFormatAnswers().orientation, 0);
    EXPECT_EQ(qel::avi::StoredFormatAnswers().codecChoice, 1);
}

// The dialog as it looks, saved as a picture (QEL_AVI_DIALOG_PNG names a file to keep it): the
// form's client area with the label, the codec choice, the frame symbol and the four buttons.
TEST_F(FormatDialogTest, DialogDrawsItsControlsAndSymbols) {
    const std::string png = (dir / "dialog.png").string();
    vcl::script::SetModalHandler([&](vcl::TForm* f) {
        DialogControls d = Find(f);
        d.h264->Click();
        d.orient[2]->Click();
        EXPECT_TRUE(f->SaveToPng(png));
        if (const char* keep = std::getenv("QEL_AVI_DIALOG_PNG")) f->SaveToPng(keep);
        QImage img = f->Grab();
        EXPECT_EQ(img.width(), 302);
        EXPECT_EQ(img.height(), 225);
        d.proceed->Click();
    });
    void* h = _QelAviWriteOpen(prefix.c_str(), 4);
    _QelAviWriteClose(h);
    EXPECT_GT(std::filesystem::file_size(png), 1000u);
}

// Continued answers are kept for the writers that cannot ask: with no one to answer the dialog
// (the offscreen platform without a script) a writer takes them at once instead of waiting, and
// a fresh machine takes the defaults.
TEST_F(FormatDialogTest, WithoutAnyoneToAnswerTheStoredAnswersAreTaken) {
    {
        void* h = _QelAviWriteOpen(prefix.c_str(), 4);
        auto* w = static_cast<qel::avi::QelAviWrite*>(h);
        EXPECT_FALSE(w->Cancelled());
        EXPECT_EQ(w->Codec(), MakeFourCC('M', 'J', 'P', 'G'));
        EXPECT_EQ(w->Orientation(), 0);
        EXPECT_EQ(w->DialogForm(), nullptr);
        _QelAviWriteClose(h);
    }
    vcl::script::SetModalHandler([&](vcl::TForm* f) {
        DialogControls d = Find(f);
        d.h264->Click();
        d.orient[3]->Click();
        d.proceed->Click();
    });
    _QelAviWriteClose(_QelAviWriteOpen(prefix.c_str(), 4));
    vcl::script::SetModalHandler(nullptr);
    void* h = _QelAviWriteOpen(prefix.c_str(), 4);
    auto* w = static_cast<qel::avi::QelAviWrite*>(h);
    EXPECT_FALSE(w->Cancelled());
    EXPECT_EQ(w->Codec(), MakeFourCC('h', '2', '6', '4'));
    EXPECT_EQ(w->Orientation(), 2);
    _QelAviWriteClose(h);
}

// A host in plain C, without a GUI loop of its own, opens a writer: on a machine without a
// display, or with a display that cannot be reached (a stale forwarding), it takes the stored
// answers at once (no GUI is started, nothing waits, the host lives on) and the log says why; a
// display that takes the connection and never answers (a hung forwarding) gets a few seconds;
// with a display (a virtual one, answered by no one) the library starts the GUI on the host's
// thread itself and, with nobody to answer, takes the stored answers as well.
TEST_F(AviTest, PlainCHostOpensAWriterWithOrWithoutADisplay) {
    qel::avi::FormatDialogResult stored;
    stored.codecChoice = 2;
    stored.orientation = 0;
    qel::avi::StoreFormatAnswers(stored);
    // The GUI the library starts lives as long as the process: leaks are not looked for.
    const fs::path log = root.path() / "host.err";
    const std::string run = "ASAN_OPTIONS=detect_leaks=0 QEL_MACHINE_ROOT=" + Q(root.path()) + " timeout 120 " +
                            QEL_AVI_C_HOST + " " + QEL_AVI_LIBRARY + " " + Q(prefix) + " 2>" + Q(log) + " && echo ok";
    // A display number that nothing serves, held so that no other test's display takes it.
    vcl::test::FakeDisplay unserved(vcl::test::FakeDisplay::Where::kXLocal, vcl::test::FakeDisplay::Mode::kNotServing);
    ASSERT_TRUE(unserved.Listening());
    const std::string unreachable = "DISPLAY=:" + std::to_string(unserved.Number());
    vcl::test::FakeDisplay silent(vcl::test::FakeDisplay::Where::kXLocal);
    ASSERT_TRUE(silent.Listening());
    struct Variant {
        const char* what;
        std::string command;
        const char* logSays;
    } variants[] = {
        {"no display", "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u QEL_VCL_SCRIPT " + run, "no display"},
        {"unreachable display",
         "env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u QEL_VCL_SCRIPT " + unreachable + " " + run,
         "cannot be reached"},
        {"unreachable display named for the X platform",
         "env -u WAYLAND_DISPLAY -u QEL_VCL_SCRIPT QT_QPA_PLATFORM=xcb " + unreachable + " " + run,
         "cannot be reached"},
        {"display that never answers",
         "env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM -u QEL_VCL_SCRIPT -u XDG_SESSION_TYPE DISPLAY=:" +
             std::to_string(silent.Number()) + " " + run,
         "did not answer within 3 s"},
        {"virtual display", "xvfb-run -a env -u QT_QPA_PLATFORM QEL_VCL_SCRIPT=auto " + run, nullptr},
    };
    for (const auto& v : variants) {
        SCOPED_TRACE(v.what);
        if (std::string(v.what) == "virtual display" && avitest::Run("command -v xvfb-run").empty()) {
            GTEST_LOG_(INFO) << "xvfb-run is missing: the virtual display is not tried";
            continue;
        }
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        EXPECT_EQ(avitest::Run(v.command + " 2>/dev/null"), "opened\nclosed\nok\n");
        EXPECT_EQ(Names(dir), std::vector<std::string>{"cam1_03032014_140510__140510_H264.avi"});
        if (v.logSays) {
            std::ifstream in(log);
            const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_NE(said.find(v.logSays), std::string::npos) << said;
            EXPECT_NE(said.find("stored answers"), std::string::npos) << said;
        }
    }
}
