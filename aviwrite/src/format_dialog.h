// The codec and orientation dialog's window, shared by the writer (which shows it on the GUI of
// the process that runs one already: the host's own, or a test's) and by the dialog program
// QelAviFormatDialog, which shows it for a host without a GUI, so that the display connection
// belongs to that program: Qt ends the process whose display connection breaks, and a display
// that goes away then ends only the program, never the host.
#pragma once
#include <memory>
#include <string>

#include "qel_avi_write.h"

#ifdef QEL_AVI_DIALOG
#include "vcl/vcl.h"
#endif

namespace qel::avi {

// The dialog program's name; it is installed beside the library.
constexpr char kDialogProgram[] = "QelAviFormatDialog";

// What the program says on its output, one line each:
//   "answer CONTINUED CODEC ORIENTATION"     the operator's answer (1/0, 1 or 2, 0 to 3)
//   "none REASON"                            no dialog could be shown, and why
// Its error output is the host's log's. Anything else, or an end without an answer, leaves the
// writer with the stored answers.
constexpr char kSaidAnswer[] = "answer";
constexpr char kSaidNone[] = "none";

#ifdef QEL_AVI_DIALOG

class TDataModule1;

// The form and its controls, the data module of its pictures, and what the operator chose. It
// lives on the GUI thread of the process that shows it.
class FormatDialogWindow {
public:
    FormatDialogWindow();
    ~FormatDialogWindow();
    FormatDialogWindow(const FormatDialogWindow&) = delete;
    FormatDialogWindow& operator=(const FormatDialogWindow&) = delete;

    // Builds the form; false when it could not be made.
    bool Build();
    // Shows the form modally. The answer: codec and orientation as the form showed them,
    // continued only when it was left through "Продолжить".
    FormatDialogResult Show();
    vcl::TForm* Form() const { return form_; }

    void OnOrientButtonClick(int button);
    void OnContinueClick();
    void OnClose();

private:
    vcl::TImageList* List(int button) const;

    std::unique_ptr<TDataModule1> module_;
    vcl::TForm* form_ = nullptr;
    vcl::TLabel* label_ = nullptr;
    vcl::TRadioButton* mjpeg_ = nullptr;
    vcl::TRadioButton* h264_ = nullptr;
    vcl::TGroupBox* group_ = nullptr;
    vcl::TImage* image_ = nullptr;
    vcl::TSpeedButton* orient_[4] = {};
    vcl::TButton* proceed_ = nullptr;
    FormatDialogResult result_;  // MJPEG and upright until the operator chooses
    bool continueFlag_ = false;  // set by the continue button before the form closes
    bool cancelled_ = false;
};

// The dialog program's body: shows the window on the display of its environment and says the
// answer on its output (see above). argv[1], when given, is the host's process id: the program
// ends with its host.
int FormatDialogProgram(int argc, char** argv);

#endif

}  // namespace qel::avi
