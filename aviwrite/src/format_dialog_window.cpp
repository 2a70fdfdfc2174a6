// The codec and orientation dialog's window: a small modal form built at run time with the
// control-creation functions, its four orientation pictures from the data module TDataModule1;
// and the dialog program that shows it for a host without a GUI of its own.
#include "format_dialog.h"

#ifdef QEL_AVI_DIALOG

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libcreatecomp.h"

namespace qel::avi {

// ---------------------------------------------------------------- pictures

// The data module: four image lists of one 46 × 46 picture each, the symbols of the orientations.
class TDataModule1 : public TComponent {
public:
    TDataModule1() : TComponent(nullptr) {
        TImageList** lists[4] = {&ImageList1, &ImageList2, &ImageList3, &ImageList4};
        for (int i = 0; i < 4; ++i) {
            *lists[i] = new TImageList(this, 46, 46);
            (*lists[i])->Add(Symbol(i));
        }
    }
    TImageList* ImageList1 = nullptr;  // upright, wide frame
    TImageList* ImageList2 = nullptr;  // upside down, wide frame
    TImageList* ImageList3 = nullptr;  // lying, head to the left, tall frame
    TImageList* ImageList4 = nullptr;  // lying, head to the right, tall frame

private:
    // A grey frame with a figure in it. The figure is drawn upright in its own coordinates
    // (x to the right, y down, both -1 to 1) and turned as the list's orientation shows it.
    static TBitmap Symbol(int list) {
        TBitmap b(46, 46);
        TCanvas& c = *b.Canvas();
        c.Brush()->Color = RGB(212, 208, 200);
        c.FillRect({0, 0, 46, 46});
        const bool tall = list >= 2;
        const int l = tall ? 10 : 3, t = tall ? 3 : 10, r = tall ? 36 : 43, btm = tall ? 43 : 36;
        c.Brush()->Color = RGB(128, 128, 128);
        c.FillRect({l, t, r, btm});
        c.Brush()->Color = RGB(236, 236, 236);
        c.FillRect({l + 3, t + 3, r - 3, btm - 3});
        const TColor ink = RGB(0, 0, 128);
        auto map = [&](double fx, double fy, int& x, int& y) {
            double u = fx, v = fy;
            switch (list) {
            case 1: u = -fx, v = -fy; break;  // upside down
            case 2: u = fy, v = -fx; break;   // head to the left
            case 3: u = -fy, v = fx; break;   // head to the right
            default: break;
            }
            x = static_cast<int>(23 + 11 * u + (u < 0 ? -0.5 : 0.5));
            y = static_cast<int>(23 + 11 * v + (v < 0 ? -0.5 : 0.5));
        };
        auto dot = [&](int x, int y) {
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) c.SetPixel(x + dx, y + dy, ink);
        };
        auto line = [&](double x0, double y0, double x1, double y1) {
            for (int i = 0; i <= 40; ++i) {
                int x, y;
                map(x0 + (x1 - x0) * i / 40, y0 + (y1 - y0) * i / 40, x, y);
                dot(x, y);
            }
        };
        for (int i = 0; i < 48; ++i) {  // the head, a ring
            const double a = i * 3.14159265358979 / 24;
            int x, y;
            map(0.28 * std::cos(a), -0.72 + 0.28 * std::sin(a), x, y);
            dot(x, y);
        }
        line(0, -0.44, 0, 0.35);      // body
        line(-0.55, -0.2, 0.55, -0.2);  // arms
        line(0, 0.35, -0.4, 0.95);    // legs
        line(0, 0.35, 0.4, 0.95);
        return b;
    }
};

// ---------------------------------------------------------------- the window

namespace {

// Texts of the dialog (Windows-1251).
constexpr const char* kFormatLabel = "\xD4\xEE\xF0\xEC\xE0\xF2 \xE2\xE8\xE4\xE5\xEE \xE2 AVI \xF4\xE0\xE9\xEB\xE5 :";  // Формат видео в AVI файле :
constexpr const char* kFrameGroup = " \xD4\xEE\xF0\xEC\xE0\xF2 \xE2\xE8\xE4\xE5\xEE\xEA\xE0\xE4\xF0\xE0 ";  // " Формат видеокадра "
constexpr const char* kContinue = "\xCF\xF0\xEE\xE4\xEE\xEB\xE6\xE8\xF2\xFC";  // Продолжить

// The orientation each button sets.
constexpr int kButtonOrientation[4] = {0, 1, 3, 2};

}  // namespace

FormatDialogWindow::FormatDialogWindow() : module_(std::make_unique<TDataModule1>()) {}

FormatDialogWindow::~FormatDialogWindow() { delete form_; }

TImageList* FormatDialogWindow::List(int button) const {
    TImageList* lists[4] = {module_->ImageList1, module_->ImageList2, module_->ImageList3, module_->ImageList4};
    return lists[button];
}

bool FormatDialogWindow::Build() {
    if (!CreateAutoForm(form_)) return false;
    // The dialog opens on MJPEG and the upright picture; what it shows when continued is what
    // the files get.
    result_ = FormatDialogResult{};
    TForm* f = form_;
    // No minimise and maximise boxes, the system menu kept.
    f->SetBorderIcons(biSystemMenu);
    f->SetVisible(false);
    f->FormStyle = fsNormal;
    f->SetAutoSize(false);
    f->Font()->SetStyle(fsBold);
    f->SetWidth(310);
    f->SetHeight(252);
    f->SetLeft(vcl::ScreenWidth() / 2 - f->Width() / 2);
    f->SetTop(vcl::ScreenHeight() / 2 - f->Height() / 2);
    f->OnClose = [this](TObject*, TCloseAction&) { OnClose(); };

    CreateLabel(f, label_, kFormatLabel, 32, 16);
    CreateRadioButton(f, mjpeg_, "MJPEG", 64, 40, 113, 17);
    if (mjpeg_) {
        mjpeg_->SetAlignment(taLeftJustify);
        mjpeg_->SetChecked(true);
    }
    CreateRadioButton(f, h264_, "H264", 64, 64, 113, 17);
    if (h264_) h264_->SetAlignment(taLeftJustify);

    CreateGroupBox(f, group_, kFrameGroup, 8, 86, 144, 100);
    if (group_) {
        image_ = new TImage(group_);
        image_->SetParent(group_);
        image_->SetBounds(40, 20, 62, 62);
        image_->SetAutoSize(false);
        image_->SetCenter(true);
        image_->SetStretch(true);
        TBitmap b(62, 62);
        module_->ImageList1->Draw(b.Canvas(), 8, 8, 0);
        image_->SetPicture(b);
    }

    const int pos[4][2] = {{160, 90}, {220, 90}, {160, 140}, {220, 140}};
    for (int i = 0; i < 4; ++i) {
        auto* s = new TSpeedButton(f);
        s->SetParent(f);
        s->SetBounds(pos[i][0], pos[i][1], 46, 46);
        s->SetFlat(true);
        TBitmap glyph;
        List(i)->GetBitmap(0, &glyph);
        s->SetGlyph(glyph);
        s->OnClick = [this, i](TObject*) { OnOrientButtonClick(i); };
        orient_[i] = s;
    }

    CreateButton(f, proceed_, kContinue, 108, 194, 105, 25);
    if (proceed_) proceed_->OnClick = [this](TObject*) { OnContinueClick(); };
    vcl::Application->ProcessMessages();
    return true;
}

FormatDialogResult FormatDialogWindow::Show() {
    continueFlag_ = false;
    cancelled_ = false;
    form_->ShowModal();
    FormatDialogResult r = result_;
    r.continued = !cancelled_;
    return r;
}

void FormatDialogWindow::OnOrientButtonClick(int button) {
    if (image_) {
        TBitmap b(62, 62);
        TCanvas* c = b.Canvas();
        c->FillRect({0, 0, 62, 62});
        List(button)->Draw(c, 8, 8, 0);
        image_->SetPicture(b);
    }
    result_.orientation = kButtonOrientation[button];
}

void FormatDialogWindow::OnContinueClick() {
    if (mjpeg_ && mjpeg_->Checked()) result_.codecChoice = 1;
    if (h264_ && h264_->Checked()) result_.codecChoice = 2;
    // The flag is set before the form closes: its close handler tells a continue from a cancel.
    continueFlag_ = true;
    form_->Close();
    vcl::Application->ProcessMessages();
}

void FormatDialogWindow::OnClose() {
    if (continueFlag_) continueFlag_ = false;
    else cancelled_ = true;
}

// ---------------------------------------------------------------- the dialog program

namespace {
void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}
}  // namespace

int FormatDialogProgram(int argc, char** argv) {
    // A dialog nobody waits for any more is not left on the screen.
    if (argc > 1) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != static_cast<pid_t>(std::atol(argv[1]))) return 1;
    }
    // The host asked the display a moment ago; the control layer starts Qt with the offscreen
    // platform behind the display's, so a display gone since then is told here, not fatal.
    vcl::EnsureApplication();
    const char* script = std::getenv("QEL_VCL_SCRIPT");
    if (script && std::string(script) == "auto") {
        Say(std::string(kSaidNone) + " no one can answer (QEL_VCL_SCRIPT=auto)");
        return 0;
    }
    if (vcl::script::Headless()) {
        Say(std::string(kSaidNone) + " the display stopped answering before the dialog was shown");
        return 0;
    }
    FormatDialogWindow window;
    if (!window.Build()) {
        Say(std::string(kSaidNone) + " the dialog's form could not be made");
        return 0;
    }
    const FormatDialogResult r = window.Show();
    Say(std::string(kSaidAnswer) + " " + (r.continued ? "1" : "0") + " " + std::to_string(r.codecChoice) + " " +
        std::to_string(r.orientation));
    return 0;
}

}  // namespace qel::avi

#endif
