// The device parameter pages, one per kind with device settings (the phone-line adapter has
// none): capture format, compression of the blocks handed to the host, and the kind's own
// settings. Each frame is a group box " Параметры устройства " on the parent at (8, 248).
//
// Controls are public so that tests drive them as the operator does; a control that could not be
// created is null and skipped by every operation.
#pragma once
#include "pages.h"

// The bits, rate and compression choices that the sound card, Bt878 and TW6816 pages share.
struct FormatControls {
    TComboBox* bits = nullptr;
    TLabel* bitsLabel = nullptr;
    TComboBox* rate = nullptr;
    TLabel* rateLabel = nullptr;
    TComboBox* compression = nullptr;
    TLabel* compressionLabel = nullptr;

    // Selects the record's Bits, Rate (from its own rate list) and FormatTag.
    void Fill(const SoundDevPar* record);
    // Bits, Rate, SrcFormat, FormatTag, DstFormat and BlockMs; a combo without a selection leaves
    // its field as it is.
    void Store(SoundDevPar* record);
    void Hook(const TNotifyEvent& handler);
};

class DrawCommonParSoundBlaster : public DeviceParPage {
public:
    explicit DrawCommonParSoundBlaster(TWinControl* parent);
    void Fill(SoundDevPar* record, DrawButtonsDoBack* pair, TNotifyEvent onChange, TNotifyEvent onFill) override;
    void Store(SoundDevPar* record) override;
    void Hide() override;
    TGroupBox* Frame() const override { return frame; }

    TGroupBox* frame = nullptr;
    FormatControls format;
    TLabel* levelLabel = nullptr;
    MySpinEdit* level = nullptr;
    TRadioGroup* inputs = nullptr;

private:
    void hook(const TNotifyEvent& handler);
    // The items the input group shows for the last record (true: that input is listed).
    bool hasMicrophone_ = false;
    bool hasLine_ = false;
};

class DrawCommonParDalmentrix : public DeviceParPage {
public:
    explicit DrawCommonParDalmentrix(TWinControl* parent);
    void Fill(SoundDevPar* record, DrawButtonsDoBack* pair, TNotifyEvent onChange, TNotifyEvent onFill) override;
    void Store(SoundDevPar* record) override;
    void Hide() override;
    TGroupBox* Frame() const override { return frame; }

    TGroupBox* frame = nullptr;
    TComboBox* compression = nullptr;
    TLabel* compressionLabel = nullptr;
};

class DrawCommonParBt878 : public DeviceParPage {
public:
    explicit DrawCommonParBt878(TWinControl* parent);
    void Fill(SoundDevPar* record, DrawButtonsDoBack* pair, TNotifyEvent onChange, TNotifyEvent onFill) override;
    void Store(SoundDevPar* record) override;
    void Hide() override;
    TGroupBox* Frame() const override { return frame; }

    TGroupBox* frame = nullptr;
    FormatControls format;
    TLabel* levelLabel = nullptr;
    MySpinEdit* level = nullptr;
    TLabel* extraGainLabel = nullptr;
    TCheckBox* extraGain = nullptr;

private:
    void hook(const TNotifyEvent& handler);
};

class DrawCommonParTw6816 : public DeviceParPage {
public:
    explicit DrawCommonParTw6816(TWinControl* parent);
    void Fill(SoundDevPar* record, DrawButtonsDoBack* pair, TNotifyEvent onChange, TNotifyEvent onFill) override;
    void Store(SoundDevPar* record) override;
    void Hide() override;
    TGroupBox* Frame() const override { return frame; }

    TGroupBox* frame = nullptr;
    FormatControls format;
};

// The camera's page lays itself out from the camera's format list: the codec, then the bit
// rate, sample rate and bit depth of the chosen format, each as a combo (several values), a
// disabled edit (one value) or nothing (none), then the compression. Choosing another codec lays
// the page out again for that format.
class DrawCommonParIPCam : public DeviceParPage {
public:
    explicit DrawCommonParIPCam(TWinControl* parent);
    void Fill(SoundDevPar* record, DrawButtonsDoBack* pair, TNotifyEvent onChange, TNotifyEvent onFill) override;
    void Store(SoundDevPar* record) override;
    void Hide() override;
    TGroupBox* Frame() const override { return frame; }

    // One value group: a label over a combo or an edit.
    struct Group {
        TLabel* label = nullptr;
        TComboBox* combo = nullptr;
        TEdit* edit = nullptr;
    };
    TGroupBox* frame = nullptr;
    Group codec, bitRate, rate, bits;
    TComboBox* compression = nullptr;
    TLabel* compressionLabel = nullptr;

private:
    void fill(bool relayout);
    // The handlers of the bit-rate, rate, bits and compression combos.
    void hook(const TNotifyEvent& handler);
    // The codec combo: the fill-time handler while a fill runs, else a re-layout for the chosen
    // format and then the change handler.
    void onCodecChange(TObject* sender);
    bool filling_ = false;
    // The format entry the page shows (null when the camera lists none).
    const CamFormatEntry* shownEntry(const SoundDevPar* record) const;
    // The arguments of the last fill, for the re-layout after a codec change.
    SoundDevPar* record_ = nullptr;
    DrawButtonsDoBack* pair_ = nullptr;
    TNotifyEvent onChange_, onFill_;
};
