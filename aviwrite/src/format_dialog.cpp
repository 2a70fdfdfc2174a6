// The codec and orientation question asked when a writer is created. Until the dialog is built
// the writer takes its default answers (MJPEG, no rotation, continue) from here; tests answer
// in the operator's place.
#include <mutex>

#include "qel_avi_write.h"

namespace qel::avi {

namespace {
std::mutex g_answerLock;
FormatDialogAnswer g_answer;
}  // namespace

void SetFormatDialogAnswer(FormatDialogAnswer answer) {
    std::lock_guard lock(g_answerLock);
    g_answer = std::move(answer);
}

void QelAviWrite::BuildFormatDialog() { dialog_ = FormatDialogResult{}; }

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

}  // namespace qel::avi
