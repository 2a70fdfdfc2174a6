// Run-time creation of one control each, and the integer spin edit. Shared by the settings
// program and the AVI export library's format dialog.
#pragma once
#include <cstdint>

#include "vcl/vcl.h"

using namespace vcl;

// Each function creates a control with no owner, gives it its parent (all but CreateAutoForm)
// and then its properties; it writes the control to the out argument and gives 1, or writes null
// and gives 0 when the control cannot be created. The control belongs to its parent.
int CreateAutoForm(TForm*& form);
int CreatePanel(TWinControl* parent, TPanel*& out, int left, int top, int width, int height);
int CreateLabel(TWinControl* parent, TLabel*& out, const char* caption, int left, int top);
int CreateButton(TWinControl* parent, TButton*& out, const char* caption, int left, int top, int width,
                 int height);
int CreateEdit(TWinControl* parent, TEdit*& out, int left, int top, int width, int height);
int CreateCheckBox(TWinControl* parent, TCheckBox*& out, const char* caption, int left, int top, int width,
                   int height);
int CreateGroupBox(TWinControl* parent, TGroupBox*& out, const char* caption, int left, int top, int width,
                   int height);
int CreateRadioButton(TWinControl* parent, TRadioButton*& out, const char* caption, int left, int top,
                      int width, int height);
int CreateComboBox(TWinControl* parent, TComboBox*& out, int left, int top, int width, int height);

namespace libcreatecomp_test {
// Makes the next n creations fail as if no memory were left (tests of the failure paths).
void FailNextCreations(int n);
}  // namespace libcreatecomp_test

// An integer edit with an up/down button, a range, an increment and a change notification.
class MySpinEdit : public TCustomEdit {
public:
    MySpinEdit(TWinControl* parent, std::int32_t min, std::int32_t max, std::int32_t increment,
               std::int32_t value, int left, int top, int width, int height);

    std::int32_t GetValue();
    void SetValue(std::int32_t v);
    std::int32_t CheckValue(std::int32_t v);
    void SetBounds(int l, int t, int w, int h) override;

    AnsiString LastText;
    std::int32_t MinValue, MaxValue;
    std::int32_t Increment;
    TCSpinButton* Button = nullptr;
    bool EditorEnabled = true;
    // Called with the control as sender after every change of the text.
    TNotifyEvent OnValueChange;

    virtual bool IsValidChar(char key);
    virtual void UpClick(TObject* sender);
    virtual void DownClick(TObject* sender);
    int GetMinHeight();

protected:
    void KeyDown(std::uint16_t& key, TShiftState shift) override;
    void KeyPress(char& key) override;
    void DoEnter() override;  // CMEnter
    void DoExit() override;   // CMExit

private:
    void CChange(TObject* sender);
    void SetEditRect();
};
