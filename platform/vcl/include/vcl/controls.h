// Standard and common controls of the VCL-like layer (included by vcl/vcl.h).
#pragma once
#include "vcl/vcl.h"

namespace vcl {

class TBitmap;
class TImageList;

class TPanel : public TWinControl {
public:
    explicit TPanel(TComponent* AOwner);

protected:
    void applyCaption() override;
};

class TGroupBox : public TWinControl {
public:
    explicit TGroupBox(TComponent* AOwner);

protected:
    void applyCaption() override;
};

class TLabel : public TControl {
public:
    explicit TLabel(TComponent* AOwner);

protected:
    void applyCaption() override;
    void applyFont() override;
    void adjustSize() override;
};

class TButton : public TWinControl {
public:
    explicit TButton(TComponent* AOwner);

protected:
    void applyCaption() override;
};

class TSpeedButton : public TControl {
public:
    explicit TSpeedButton(TComponent* AOwner);
    bool Flat() const { return flat_; }
    void SetFlat(bool f);
    // The glyph is copied.
    void SetGlyph(const TBitmap& b);

protected:
    void applyCaption() override;

private:
    bool flat_ = false;
};

class TCustomEdit : public TWinControl {
public:
    explicit TCustomEdit(TComponent* AOwner);
    AnsiString Text() const;
    void SetText(const AnsiString& s);
    bool ReadOnly() const { return readOnly_; }
    void SetReadOnly(bool v);
    bool AutoSelect = true;
    void SelectAll();
    int SelLength() const;
    // Raised on every change of the text, by the user or by code.
    TNotifyEvent OnChange;

protected:
    virtual void Change() { if (OnChange) OnChange(this); }
    void applyFont() override;
    void adjustSize() override;

private:
    bool readOnly_ = false;
};

class TEdit : public TCustomEdit {
public:
    explicit TEdit(TComponent* AOwner) : TCustomEdit(AOwner) {}
};

class TButtonControl : public TWinControl {
public:
    bool Checked() const { return checked_; }
    // A change of state raises OnClick, also when made by code (the VCL's rule).
    virtual void SetChecked(bool v);
    void Click() override;

protected:
    using TWinControl::TWinControl;
    void applyCaption() override;
    bool checked_ = false;
};

class TCheckBox : public TButtonControl {
public:
    explicit TCheckBox(TComponent* AOwner);
};

enum TAlignment { taLeftJustify, taRightJustify, taCenter };

class TRadioButton : public TButtonControl {
public:
    explicit TRadioButton(TComponent* AOwner);
    void SetChecked(bool v) override;
    void SetAlignment(TAlignment a);
};

enum TComboBoxStyle { csDropDown, csDropDownList };

class TComboBox : public TWinControl {
public:
    explicit TComboBox(TComponent* AOwner);
    TStrings* Items() { return &items_; }
    int ItemIndex() const;
    void SetItemIndex(int i);  // raises nothing
    TComboBoxStyle Style() const { return style_; }
    void SetStyle(TComboBoxStyle s) { style_ = s; }
    // Raised only when the user chooses an item.
    TNotifyEvent OnChange;
    // Acts as the user's choice of item i.
    void Choose(int i);

private:
    TStrings items_;
    TComboBoxStyle style_ = csDropDown;
};

class TRadioGroup : public TWinControl {
public:
    explicit TRadioGroup(TComponent* AOwner);
    TStrings* Items() { return &items_; }
    int ItemIndex() const { return itemIndex_; }
    // Selecting an item raises OnClick, also when done by code.
    void SetItemIndex(int i);
    int Columns() const { return columns_; }
    void SetColumns(int c);
    TRadioButton* Buttons(int i) const { return buttons_.at(size_t(i)); }
    void SetBounds(int l, int t, int w, int h) override;

protected:
    void applyCaption() override;

private:
    void rebuild();
    void arrange();
    TStrings items_;
    std::vector<TRadioButton*> buttons_;
    int itemIndex_ = -1;
    int columns_ = 1;
    bool updating_ = false;
};

enum TTickMark { tmBottomRight, tmTopLeft, tmBoth };
enum TTickStyle { tsNone, tsAuto, tsManual };

class TTrackBar : public TWinControl {
public:
    explicit TTrackBar(TComponent* AOwner);
    int Min() const { return min_; }
    int Max() const { return max_; }
    int Position() const { return position_; }
    void SetMin(int v);
    void SetMax(int v);
    // A change of position raises OnChange, by the user or by code.
    void SetPosition(int v);
    int ThumbLength = 20;
    void SetThumbLength(int v) { ThumbLength = v; }
    TTickMark TickMarks = tmBottomRight;
    TTickStyle TickStyle = tsAuto;
    void SetFrequency(int f);
    int Frequency() const { return frequency_; }
    int SelStart = 0, SelEnd = 0;
    TNotifyEvent OnChange;

private:
    int min_ = 0, max_ = 10, position_ = 0, frequency_ = 1;
};

class TPageControl;

class TTabSheet : public TWinControl {
public:
    explicit TTabSheet(TComponent* AOwner);
    ~TTabSheet() override;
    TPageControl* PageControl() const { return pageControl_; }
    void SetPageControl(TPageControl* pc);
    bool TabVisible() const { return tabVisible_; }
    void SetTabVisible(bool v);
    int PageIndex() const;

protected:
    void applyCaption() override;

private:
    TPageControl* pageControl_ = nullptr;
    bool tabVisible_ = true;
    friend class TPageControl;
};

class TPageControl : public TWinControl {
public:
    explicit TPageControl(TComponent* AOwner);
    ~TPageControl() override;
    int PageCount() const { return int(pages_.size()); }
    TTabSheet* Pages(int i) const { return pages_.at(size_t(i)); }
    int ActivePageIndex() const { return active_; }
    TTabSheet* ActivePage() const { return active_ >= 0 ? pages_[size_t(active_)] : nullptr; }
    // Selecting by code raises nothing.
    void SetActivePageIndex(int i);
    void SetActivePage(TTabSheet* s);
    void SetBounds(int l, int t, int w, int h) override;
    // Raised when the user chooses another tab.
    TNotifyEvent OnChange;
    // Acts as the user's click on tab i.
    void ChooseTab(int i);
    // The area the sheets cover, in the control's coordinates.
    int DisplayLeft() const { return 4; }
    int DisplayTop() const { return 24; }

protected:
    void applyFont() override;

private:
    void addPage(TTabSheet* s);
    void removePage(TTabSheet* s);
    void layoutPages();
    void syncTabs();
    std::vector<TTabSheet*> pages_;
    int active_ = -1;
    bool syncing_ = false;
    friend class TTabSheet;
};

class TScrollBox : public TWinControl {
public:
    explicit TScrollBox(TComponent* AOwner);
    QWidget* ClientWidget() const override;
    bool AutoScroll = true;

protected:
    void childBoundsChanged() override;
};

class TTreeView;

class TTreeNode {
public:
    const AnsiString& Text() const { return text_; }
    void SetText(const AnsiString& s);
    int ImageIndex() const { return image_; }
    void SetImageIndex(int i);
    int SelectedIndex = -1;
    int Index() const;
    bool Selected() const;
    void SetSelected(bool v);
    void MakeVisible() {}
    void* Data = nullptr;

private:
    TTreeView* tree_ = nullptr;
    void* item_ = nullptr;
    AnsiString text_;
    int image_ = -1;
    friend class TTreeView;
    friend class TTreeNodes;
};

class TTreeNodes {
public:
    int Count() const { return int(nodes_.size()); }
    TTreeNode* Item(int i) const { return nodes_.at(size_t(i)).get(); }
    // Adds a top-level node (the sibling argument only names the level, as in the VCL).
    TTreeNode* Add(TTreeNode* sibling, const AnsiString& text);
    void Clear();

private:
    TTreeView* tree_ = nullptr;
    std::vector<std::unique_ptr<TTreeNode>> nodes_;
    friend class TTreeView;
};

using TTVChangedEvent = std::function<void(TObject*, TTreeNode*)>;

class TTreeView : public TWinControl {
public:
    explicit TTreeView(TComponent* AOwner);
    ~TTreeView() override;
    TTreeNodes* Items() { return &items_; }
    TTreeNode* Selected() const;
    // Selecting by code raises OnChange too (the VCL's rule).
    void SetSelected(TTreeNode* n);
    void SetImages(TImageList* il);
    bool ReadOnly = false, ShowButtons = true, HideSelection = true;
    void FullExpand() {}
    TTVChangedEvent OnChange;

private:
    void refreshIcon(TTreeNode* n);
    TTreeNodes items_;
    TImageList* images_ = nullptr;
    bool clearing_ = false;
    friend class TTreeNode;
    friend class TTreeNodes;
};

enum TUpDownDirection { updNone, updUp, updDown };
using TUDChangingEventEx =
    std::function<void(TObject*, bool& AllowChange, short NewValue, TUpDownDirection)>;

class TUpDown : public TWinControl {
public:
    explicit TUpDown(TComponent* AOwner);
    int Min = 0, Max = 100, Increment = 1;
    int Position() const { return position_; }
    void SetPosition(int v) { position_ = v; }
    TUDChangingEventEx OnChangingEx;
    // Acts as a click on the upper or lower arrow.
    void ClickArrow(bool up);

private:
    int position_ = 0;
};

// The spin button of the VCL's sample components: a pair of up and down buttons with
// auto-repeat and a focus control.
class TCSpinButton : public TWinControl {
public:
    explicit TCSpinButton(TComponent* AOwner);
    TWinControl* FocusControl = nullptr;
    TNotifyEvent OnUpClick, OnDownClick;
    void ClickUp();
    void ClickDown();
    void SetBounds(int l, int t, int w, int h) override;
};

class TTimer : public TComponent {
public:
    explicit TTimer(TComponent* AOwner);
    ~TTimer() override;
    unsigned Interval() const { return interval_; }
    void SetInterval(unsigned ms);
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool v);
    TNotifyEvent OnTimer;
    // Raises OnTimer now, as if the interval had passed.
    void Fire() { if (OnTimer) OnTimer(this); }

private:
    void apply();
    unsigned interval_ = 1000;
    bool enabled_ = true;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class TMenuItem : public TComponent {
public:
    explicit TMenuItem(TComponent* AOwner);
    ~TMenuItem() override;
    const AnsiString& Caption() const { return caption_; }
    void SetCaption(const AnsiString& s);
    TNotifyEvent OnClick;
    void Click() { if (OnClick) OnClick(this); }
    // Sub-items of the root item of a popup menu.
    void Add(TMenuItem* item);
    int Count() const { return int(items_.size()); }
    TMenuItem* Items(int i) const { return items_.at(size_t(i)); }

private:
    AnsiString caption_;
    std::vector<TMenuItem*> items_;
    TMenuItem* parentItem_ = nullptr;
    void* action_ = nullptr;
    void* menu_ = nullptr;
    friend class TPopupMenu;
};

class TPopupMenu : public TComponent {
public:
    explicit TPopupMenu(TComponent* AOwner);
    ~TPopupMenu() override;
    TMenuItem* Items() { return root_; }
    // Pops the menu up at screen position (x, y).
    void Popup(int x, int y);
    bool PoppedUp() const;
    int LastX = 0, LastY = 0;

private:
    TMenuItem* root_;
};

}  // namespace vcl
