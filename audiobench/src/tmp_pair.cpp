// Stand-in for the apply/cancel pair until the widgets land.
#include "pages.h"

// Stops at the first button that cannot be made. Both buttons are hidden only when both were made.
DrawButtonsDoBack::DrawButtonsDoBack(TWinControl* parent, int top) {
    if (!CreateButton(parent, apply, "\xCF\xF0\xE8\xEC\xE5\xED\xE8\xF2\xFC", 8, top, 100, 25)) return;
    if (!CreateButton(parent, cancel, "\xCE\xF2\xEC\xE5\xED\xE8\xF2\xFC", 120, top, 100, 25)) return;
    Hide();
}
void DrawButtonsDoBack::Show() {
    if (apply) apply->Show();
    if (cancel) cancel->Show();
}
void DrawButtonsDoBack::Hide() {
    if (apply) apply->Hide();
    if (cancel) cancel->Hide();
}
// Moves each existing button to the new parent and top; a missing one is skipped.
void DrawButtonsDoBack::Place(TWinControl* parent, int top) {
    for (TButton* b : {apply, cancel})
        if (b) {
            b->SetParent(parent);
            b->SetTop(top);
        }
}
