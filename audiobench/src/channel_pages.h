// The channel parameter pages, one per device kind: each shows and edits one channel block of
// the record. The frame is a group box on the parent at (8, 248), 737 × 97 (phone line: 737 ×
// 113), captioned at each fill with the channel's caption.
//
// Widgets and controls are public so that tests drive them as the operator does; what could not
// be created is null and skipped by every operation.
#pragma once
#include <memory>

#include "pages.h"
#include "widgets.h"

// The pages of the sound card, voice recorder and Bt878 (name, software gain, alarm), and the
// base of the TW6816 and camera pages.
class CommonChanPage : public ChannelParPage {
public:
    void Fill(SoundDevPar* record, int i, DrawButtonsDoBack* pair, TNotifyEvent onChange,
              TNotifyEvent onFill) override;
    void Store(SoundDevPar* record, int i) override;
    void Hide() override;
    TGroupBox* Frame() const override { return frame; }

    TGroupBox* frame = nullptr;
    std::unique_ptr<DrawNameChannel> name;
    std::unique_ptr<DrawProgrGain> gain;
    std::unique_ptr<DrawAlarm> alarm;

protected:
    CommonChanPage(TWinControl* parent, int gainLeft, int alarmLeft);
    // The kind's own controls.
    virtual void hookOwn(const TNotifyEvent&) {}
    virtual void fillOwn(SoundDevPar*, int) {}
    virtual void storeOwn(SoundDevPar*, int) {}
    void hookAll(const TNotifyEvent& handler);
};

class DrawChanParSB : public CommonChanPage {
public:
    explicit DrawChanParSB(TWinControl* parent) : CommonChanPage(parent, 248, 408) {}
};

class DrawChanParDM : public CommonChanPage {
public:
    explicit DrawChanParDM(TWinControl* parent) : CommonChanPage(parent, 272, 432) {}
};

class DrawChanParBT : public CommonChanPage {
public:
    explicit DrawChanParBT(TWinControl* parent) : CommonChanPage(parent, 248, 408) {}
};

// Adds the electronic gain of the board's input (0.4 to 2.5 in steps of 0.2) into HwGain.
class DrawChanParTW : public CommonChanPage {
public:
    explicit DrawChanParTW(TWinControl* parent);
    ~DrawChanParTW() override;

    TLabel* hwGainLabel = nullptr;
    RealSpinEdit* hwGain = nullptr;

protected:
    void hookOwn(const TNotifyEvent& handler) override;
    void fillOwn(SoundDevPar* record, int i) override;
    void storeOwn(SoundDevPar* record, int i) override;
};

// Adds, once a camera with adjustable gain was shown, the electronic gain with that camera's
// range and step. The spin stays on the page; it is read into HwGain only for a camera whose
// gain is adjustable.
class DrawChanParIPCam : public CommonChanPage {
public:
    explicit DrawChanParIPCam(TWinControl* parent) : CommonChanPage(parent, 338, 501) {}
    ~DrawChanParIPCam() override;

    TLabel* hwGainLabel = nullptr;
    RealSpinEdit* hwGain = nullptr;

protected:
    void hookOwn(const TNotifyEvent& handler) override;
    void fillOwn(SoundDevPar* record, int i) override;
    void storeOwn(SoundDevPar* record, int i) override;
};

// The phone-line adapter's channel: automatic gain control, three gains, its time constant, the
// alarm, the data format and phantom power (no software gain).
class DrawChanParWQ : public ChannelParPage {
public:
    explicit DrawChanParWQ(TWinControl* parent);
    ~DrawChanParWQ() override;
    void Fill(SoundDevPar* record, int i, DrawButtonsDoBack* pair, TNotifyEvent onChange,
              TNotifyEvent onFill) override;
    void Store(SoundDevPar* record, int i) override;
    void Hide() override;
    TGroupBox* Frame() const override { return frame; }

    TGroupBox* frame = nullptr;
    std::unique_ptr<DrawNameChannel> name;
    TGroupBox* gainGroup = nullptr;
    TLabel* agcLabel = nullptr;
    TCheckBox* agc = nullptr;
    TLabel* noAgcLabel = nullptr;
    RealSpinEdit* gainNoAgc = nullptr;
    TLabel* progLabel = nullptr;
    RealSpinEdit* gainProg = nullptr;
    TLabel* hwLabel = nullptr;
    RealSpinEdit* gainHw = nullptr;
    TLabel* agcTimeLabel = nullptr;
    MySpinEdit* agcTime = nullptr;
    std::unique_ptr<DrawAlarm> alarm;
    TLabel* formatLabel = nullptr;
    TComboBox* format = nullptr;
    TLabel* phantomLabel = nullptr;
    TCheckBox* phantom = nullptr;

private:
    void hook(const TNotifyEvent& handler);
};
