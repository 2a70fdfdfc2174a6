// The codec and orientation dialog shown while a writer is created: a small modal form built at
// run time with the control-creation functions, its four orientation pictures from the data
// module TDataModule1. Where no dialog can be shown (no display, or a thread that is not the
// GUI's), the writer takes the answers the operator gave last, or the defaults.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "qel_avi_write.h"
#include "win/registry.h"

#ifdef QEL_AVI_DIALOG
#include "libcreatecomp.h"
#endif

namespace qel::avi {

namespace {
std::mutex g_answerLock;
FormatDialogAnswer g_answer;

constexpr const char* kAnswersKey = "\\Software\\zq\\qel\\QelAviWrite";
}  // namespace

void SetFormatDialogAnswer(FormatDialogAnswer answer) {
    std::lock_guard lock(g_answerLock);
    g_answer = std::move(answer);
}

// ---------------------------------------------------------------- stored answers

FormatDialogResult StoredFormatAnswers() {
    FormatDialogResult r;
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAnswersKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return r;
    auto read = [&](const char* name, int lo, int hi, int& v) {
        DWORD type = 0, data = 0, size = sizeof data;
        if (RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) == ERROR_SUCCESS &&
            type == REG_DWORD && size == sizeof data && static_cast<int>(data) >= lo && static_cast<int>(data) <= hi)
            v = static_cast<int>(data);
    };
    read("VideoCodec", 1, 2, r.codecChoice);
    read("Orientation", 0, 3, r.orientation);
    RegCloseKey(k);
    return r;
}

void StoreFormatAnswers(const FormatDialogResult& r) {
    HKEY k = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kAnswersKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) !=
        ERROR_SUCCESS)
        return;
    const DWORD codec = static_cast<DWORD>(r.codecChoice), orientation = static_cast<DWORD>(r.orientation);
    RegSetValueExA(k, "VideoCodec", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&codec), sizeof codec);
    RegSetValueExA(k, "Orientation", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&orientation), sizeof orientation);
    RegCloseKey(k);
}

#ifdef QEL_AVI_DIALOG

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

// The form and its controls; the controls belong to the form.
struct FormatDialogForm {
    TDataModule1 module;
    TForm* form = nullptr;
    TLabel* label = nullptr;
    TRadioButton* mjpeg = nullptr;
    TRadioButton* h264 = nullptr;
    TGroupBox* group = nullptr;
    TImage* image = nullptr;
    TSpeedButton* orient[4] = {};
    TButton* proceed = nullptr;
    TImageList* List(int button) const {
        TImageList* lists[4] = {module.ImageList1, module.ImageList2, module.ImageList3, module.ImageList4};
        return lists[button];
    }
    ~FormatDialogForm() { delete form; }
};

void FormatDialogFormDeleter::operator()(FormatDialogForm* f) const {
    // Widgets go on the GUI thread.
    if (vcl::IsMainThread()) delete f;
    else vcl::RunOnMain([f] { delete f; });
}

namespace {

// Texts of the dialog (Windows-1251).
constexpr const char* kFormatLabel = "\xD4\xEE\xF0\xEC\xE0\xF2 \xE2\xE8\xE4\xE5\xEE \xE2 AVI \xF4\xE0\xE9\xEB\xE5 :";  // Формат видео в AVI файле :
constexpr const char* kFrameGroup = " \xD4\xEE\xF0\xEC\xE0\xF2 \xE2\xE8\xE4\xE5\xEE\xEA\xE0\xE4\xF0\xE0 ";  // " Формат видеокадра "
constexpr const char* kContinue = "\xCF\xF0\xEE\xE4\xEE\xEB\xE6\xE8\xF2\xFC";  // Продолжить

// The orientation each button sets.
constexpr int kButtonOrientation[4] = {0, 1, 3, 2};

bool HaveDisplay() {
    const char* qpa = std::getenv("QT_QPA_PLATFORM");
    if (qpa && *qpa && std::strncmp(qpa, "offscreen", 9) != 0 && std::strncmp(qpa, "minimal", 7) != 0) return true;
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (w && *w);
}

// A dialog can be shown when this thread runs the GUI (or the library may start the GUI here,
// there being a display and no GUI yet) and someone can answer it: an operator on a display, or
// a test's script. Otherwise nothing would ever close the dialog.
// The GUI is started only where it can start: Qt ends the process when its display cannot be
// reached, and a library never ends its host. Where no dialog is shown the log says why.
bool CanShowDialog() {
    if (!vcl::IsMainThread()) {
        LogLine("the GUI runs on another thread: no codec dialog, the stored answers are taken");
        return false;
    }
    if (!vcl::Application && !HaveDisplay() && !vcl::script::HasModalHandler()) {
        LogLine("no display: no codec dialog, the stored answers are taken");
        return false;
    }
    std::string why;
    if (!vcl::GuiReachable(&why)) {
        LogLine("%s: no codec dialog, the stored answers are taken", why.c_str());
        return false;
    }
    vcl::EnsureApplication();
    if (vcl::script::Headless() && !vcl::script::HasModalHandler()) {
        LogLine("no one can answer on the offscreen display: no codec dialog, the stored answers are taken");
        return false;
    }
    return true;
}

}  // namespace

void QelAviWrite::BuildFormatDialog() {
    dialog_ = StoredFormatAnswers();
    {
        std::lock_guard lock(g_answerLock);
        if (g_answer) return;  // a test answers in the operator's place
    }
    if (!CanShowDialog()) return;
    form_.reset(new FormatDialogForm);
    FormatDialogForm& d = *form_;
    if (!CreateAutoForm(d.form)) {
        form_.reset();
        return;
    }
    // The dialog opens on MJPEG and the upright picture; what it shows when continued is what
    // the files get. The stored answers serve only where no dialog is shown.
    dialog_ = FormatDialogResult{};
    TForm* f = d.form;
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
    f->OnClose = [this](TObject*, TCloseAction&) { OnFormatDialogClose(); };

    CreateLabel(f, d.label, kFormatLabel, 32, 16);
    CreateRadioButton(f, d.mjpeg, "MJPEG", 64, 40, 113, 17);
    if (d.mjpeg) {
        d.mjpeg->SetAlignment(taLeftJustify);
        d.mjpeg->SetChecked(true);
    }
    CreateRadioButton(f, d.h264, "H264", 64, 64, 113, 17);
    if (d.h264) d.h264->SetAlignment(taLeftJustify);

    CreateGroupBox(f, d.group, kFrameGroup, 8, 86, 144, 100);
    if (d.group) {
        d.image = new TImage(d.group);
        d.image->SetParent(d.group);
        d.image->SetBounds(40, 20, 62, 62);
        d.image->SetAutoSize(false);
        d.image->SetCenter(true);
        d.image->SetStretch(true);
        TBitmap b(62, 62);
        d.module.ImageList1->Draw(b.Canvas(), 8, 8, 0);
        d.image->SetPicture(b);
    }

    const int pos[4][2] = {{160, 90}, {220, 90}, {160, 140}, {220, 140}};
    for (int i = 0; i < 4; ++i) {
        auto* s = new TSpeedButton(f);
        s->SetParent(f);
        s->SetBounds(pos[i][0], pos[i][1], 46, 46);
        s->SetFlat(true);
        TBitmap glyph;
        d.List(i)->GetBitmap(0, &glyph);
        s->SetGlyph(glyph);
        s->OnClick = [this, i](TObject*) { OnOrientButtonClick(i); };
        d.orient[i] = s;
    }

    CreateButton(f, d.proceed, kContinue, 108, 194, 105, 25);
    if (d.proceed) d.proceed->OnClick = [this](TObject*) { OnContinueClick(); };
    vcl::Application->ProcessMessages();
}

void QelAviWrite::ShowFormatDialog() {
    bool asked = false;
    {
        std::lock_guard lock(g_answerLock);
        if (g_answer) g_answer(dialog_), asked = true;
    }
    if (!asked && form_) {
        continueFlag_ = false;
        cancelled_ = false;
        form_->form->ShowModal();
        // Closed through "Продолжить": the answers are remembered for the next writer that
        // cannot ask.
        dialog_.continued = !cancelled_;
        if (dialog_.continued) StoreFormatAnswers(dialog_);
    }
    if (!dialog_.continued) {
        cancelled_ = true;
        return;
    }
    cancelled_ = false;
    codecChoice_ = dialog_.codecChoice == 2 ? 2 : 1;
    codec_ = codecChoice_ == 2 ? MakeFourCC('h', '2', '6', '4') : MakeFourCC('M', 'J', 'P', 'G');
    orientation_ = dialog_.orientation >= 0 && dialog_.orientation <= 3 ? dialog_.orientation : 0;
}

void QelAviWrite::OnOrientButtonClick(int button) {
    FormatDialogForm& d = *form_;
    if (d.image) {
        TBitmap b(62, 62);
        TCanvas* c = b.Canvas();
        c->FillRect({0, 0, 62, 62});
        d.List(button)->Draw(c, 8, 8, 0);
        d.image->SetPicture(b);
    }
    dialog_.orientation = kButtonOrientation[button];
}

void QelAviWrite::OnContinueClick() {
    FormatDialogForm& d = *form_;
    if (d.mjpeg && d.mjpeg->Checked()) dialog_.codecChoice = 1;
    if (d.h264 && d.h264->Checked()) dialog_.codecChoice = 2;
    // The flag is set before the form closes: its close handler tells a continue from a cancel.
    continueFlag_ = true;
    d.form->Close();
    vcl::Application->ProcessMessages();
}

void QelAviWrite::OnFormatDialogClose() {
    if (continueFlag_) continueFlag_ = false;
    else cancelled_ = true;
}

#else  // built without the control layer: the stored answers are taken

void FormatDialogFormDeleter::operator()(FormatDialogForm*) const {}

void QelAviWrite::BuildFormatDialog() { dialog_ = StoredFormatAnswers(); }

void QelAviWrite::ShowFormatDialog() {
    {
        std::lock_guard lock(g_answerLock);
        if (g_answer) g_answer(dialog_);
    }
    if (!dialog_.continued) {
        cancelled_ = true;
        return;
    }
    codecChoice_ = dialog_.codecChoice == 2 ? 2 : 1;
    codec_ = codecChoice_ == 2 ? MakeFourCC('h', '2', '6', '4') : MakeFourCC('M', 'J', 'P', 'G');
    orientation_ = dialog_.orientation >= 0 && dialog_.orientation <= 3 ? dialog_.orientation : 0;
}

void QelAviWrite::OnOrientButtonClick(int) {}
void QelAviWrite::OnContinueClick() {}
void QelAviWrite::OnFormatDialogClose() {}

#endif

}  // namespace qel::avi
