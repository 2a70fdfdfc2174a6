// The pieces the settings controller shows on the device tab: the apply/cancel pair that the
// device and channel pages share, and the device and channel parameter pages of every kind.
#pragma once
#include <memory>

#include "config/sound_dev_par.h"
#include "libcreatecomp.h"

// "Применить" and "Отменить", both hidden until a page differs from its record. The controller
// keeps numbers for its handlers in the buttons' Tag fields.
class DrawButtonsDoBack {
public:
    DrawButtonsDoBack(TWinControl* parent, int top);
    void Show();
    void Hide();
    // Gives both buttons a new parent and top.
    void Place(TWinControl* parent, int top);

    TButton* apply = nullptr;
    TButton* cancel = nullptr;
};

// A device parameter page: shows and edits the device part of one record. Fill points every
// control's change event at onFill (which does nothing) while it shows the record, places the pair
// on the frame and hides it, shows the frame, and then points the events at onChange.
class DeviceParPage {
public:
    virtual ~DeviceParPage() = default;
    virtual void Fill(SoundDevPar* record, DrawButtonsDoBack* pair, TNotifyEvent onChange, TNotifyEvent onFill) = 0;
    // Writes the controls into the record (the controller passes its working copy).
    virtual void Store(SoundDevPar* record) = 0;
    virtual void Hide() = 0;
    virtual TGroupBox* Frame() const = 0;
};

// A channel parameter page: shows and edits channel i of one record.
class ChannelParPage {
public:
    virtual ~ChannelParPage() = default;
    virtual void Fill(SoundDevPar* record, int i, DrawButtonsDoBack* pair, TNotifyEvent onChange,
                      TNotifyEvent onFill) = 0;
    virtual void Store(SoundDevPar* record, int i) = 0;
    virtual void Hide() = 0;
    virtual TGroupBox* Frame() const = 0;
};

// The page of a device kind (1 sound card .. 6 IP camera), created hidden on parent; null for a
// kind without a device page (the phone-line adapter, 2) and for unknown kinds.
std::unique_ptr<DeviceParPage> MakeDevicePage(int kind, TWinControl* parent);
std::unique_ptr<ChannelParPage> MakeChannelPage(int kind, TWinControl* parent);
