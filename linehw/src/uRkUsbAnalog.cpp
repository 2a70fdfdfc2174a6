/*
 * Drives the analog line adapter on top of TRkUsb. After the shared reset and version steps, the
 * start sequence asks for the line count and then for each line's hardware mode. Two tables per
 * line are kept under the object's lock: device_ holds what the adapter is known to have, and
 * wanted_ holds what host actions ask for. In Work, each tick sends one kind of difference for one
 * line; an ACK OK copies the acknowledged send bytes into device_. Interrupt packets become events
 * on the line's child object, and bulk packets are checked and appended to the voice pool.
 */
#include "uRkUsbAnalog.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "uRoot.h"
#include "win/clock.h"
#include "win/devio.h"
#include "win/sync.h"

namespace qel::linehw {

namespace {
// Debug mask names in bit order: position i names bit 1<<i, so locsCmdFlow at position 8 is 0x100,
// and "?" marks unnamed bits.
constexpr const char* kDebugVariants =
    "locsError,locsUsbDataFlow,locsState,locsSameCmd,locsUsbBulkFlow,?,?,?,locsCmdFlow,locsNoTicker";

// Nearest integer, halves to the even neighbour; values out of any sensible range are held at
// its ends, and a NaN counts as 0.
std::int64_t Nearest(double x) {
    if (std::isnan(x)) return 0;
    // Clamping keeps the cast to int64 defined; nearbyint rounds in the current rounding mode,
    // which is nearest-even by default.
    x = std::clamp(x, -1e9, 1e9);
    return static_cast<std::int64_t>(std::nearbyint(x));
}

float ClampF(float v, float lo, float hi) {
    // std::clamp compares, and every comparison with NaN is false, so it would pass a NaN through;
    // NaN is taken as the low end instead.
    if (std::isnan(v)) return lo;
    return std::clamp(v, lo, hi);
}

// Get and Put go through memcpy, so they read or write record fields at any alignment, in host
// byte order.
template <class T>
T Get(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <class T>
void Put(std::uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace

// Maps a host data format to the adapter's format code, for example 18 -> 8: -1 above 33, and 255
// for a format up to 33 that has no code.
std::int32_t DeviceFormatCode(std::uint16_t f) {
    if (f > 33) return -1;
    switch (f) {
        case 2: return 2;
        case 3: return 1;
        case 4: return 0;
        case 8: return 4;
        case 9: return 5;
        case 18: return 8;
        case 19: return 7;
        case 20: return 6;
        case 24: return 10;
        case 25: return 11;
        case 26: return 14;
        case 27: return 13;
        case 28: return 12;
        case 32: return 16;
        case 33: return 17;
        default: return 255;
    }
}

// Inverse of DeviceFormatCode indexed by device code (back[8] = 18). Codes 3, 9 and 15, and any
// code from 18 up, give format 0.
std::uint16_t DataFormatOfDeviceCode(std::uint8_t code) {
    static const std::uint16_t back[18] = {4, 3, 2, 0, 8, 9, 20, 19, 18, 0, 24, 25, 28, 27, 26, 0, 32, 33};
    return code < 18 ? back[code] : 0;
}

// Shape: one child slot per analog line, the analog pool size, and a pipe that fails to open is
// logged without its path.
TRkUsbAnalog::TRkUsbAnalog() : TRkUsb(kClassName, TUsbAdapterShape{kAnalogLines, kVoicePoolBlocks, false}) {}

TRkUsbAnalog::~TRkUsbAnalog() = default;

// ---- life ----

void TRkUsbAnalog::Init(const std::string& propText, const TBlockLinks& links) {
    TRkUsb::Init(propText, links);
}

void TRkUsbAnalog::DefineParams(const std::string& propText) {
    TRkUsb::DefineParams(propText);
    DefineDebugMask(propText, kDebugVariants);
}

void TRkUsbAnalog::ParamsChanged() {
    TRkUsb::ParamsChanged();
    SaveParams();
}

// ---- start sequence ----

void TRkUsbAnalog::StartDevice() {
    // If the reset could not be sent, the state is left as it is and the next step tries again.
    if (!SendReset()) return;
    {
        Guard g(this);
        for (auto& c : device_) c.fill(0);
        for (auto& c : wanted_) c.fill(0);
        syncPhase_ = 0;
        syncCursor_ = 0;
    }
    SetState(stWaitForReset);
}

void TRkUsbAnalog::StepState() {
    const std::int32_t state = GetState();
    // The shared steps cover the reset acknowledgement and the version; this switch continues with
    // the channel count and line modes.
    if (StepSharedStart(state)) return;
    switch (state) {
        case stAskChannels:
            // A failed send goes back to Reset, which starts the whole sequence again.
            SetState(Send(0, nullptr, false, cmdLineCount) ? stWaitForChannels : stReset);
            break;
        case stWaitForChannels:
            ResetWhenLate("channels");
            break;
        case stAskLineHwMode: {
            // All hardware mode questions go out in one step; the answers may come in any order
            // and are counted off in pendingModes_.
            const std::uint8_t count = LineCount();
            for (std::uint8_t line = 0; line < count; ++line)
                if (!Send(1, &line, false, cmdLineModeQuestion)) {
                    SetState(stReset);
                    return;
                }
            SetState(stWaitForLineHwMode);
            break;
        }
        case stWaitForLineHwMode:
            ResetWhenLate("line hw mode");
            break;
        case stWork:
            // One sync step per tick while working.
            SyncChannelStep();
            break;
        default:
            break;
    }
}

// Announces all kAnalogLines slots as PSTN lines, not only those below the reported line count.
void TRkUsbAnalog::AnnounceChannels() { TRkUsb::AnnounceChannels(kAnalogLines, "PSTN"); }

void TRkUsbAnalog::LogHwChan(std::int32_t line, const char* what) {
    // The mask is tested first so the hex text is not built when it would not be logged.
    if (!(GetDebugMask() & locsHwChanChg)) return;
    HwChan c = DeviceHwChan(line);
    Log(locsHwChanChg, "HwChan[" + IntText(line) + "] = " + BytesToHex(c.data(), c.size()) + what);
}

// The acknowledgement does not say which command it answers, so the command still in the send area
// is taken as acknowledged: byte 0 is the command, byte 2 the line, and its settings start at byte
// 3.
void TRkUsbAnalog::OnAckOk(std::uint8_t, std::uint8_t, std::int32_t, const std::uint8_t*) {
    Log(locsUsbDataFlow, "Received ACK OK");
    const char* what = nullptr;
    std::int32_t line = -1;
    {
        Guard g(this);
        const std::uint8_t* s = io_->Send;
        line = s[2];
        if (line < kAnalogLines) {
            HwChan& d = device_[line];
            const HwChan before = d;
            switch (s[0]) {
                case cmdSetupMainChannels:
                    std::memcpy(d.data(), s + 3, 8);
                    what = " ACK OK SETUPMAINCHANNELS";
                    break;
                case cmdTransmitSetup:
                    d[8] = s[3];
                    what = " ACK OK TRANSMITSETUP";
                    break;
                case cmdSetupLineHwMode:
                    std::memcpy(d.data() + 9, s + 3, 16);
                    what = " ACK OK SETUPLINEHWMODE";
                    break;
                default:
                    break;
            }
            // Only a change that really altered the table is logged.
            if (d == before) what = nullptr;
        }
    }
    if (what) LogHwChan(line, what);
    // An acknowledgement while waiting for the reset's moves the start on to the version; any
    // other returns to Work.
    SetState(GetState() == stWaitForReset ? stAskVersion : stWork);
}

// ---- Work: settings ----

void TRkUsbAnalog::SyncChannelStep() {
    // Each call handles one line in one of three phases: 0 for bytes 0-7, 1 for byte 8, 2 for
    // bytes 9-24, after which the cursor moves on. Eight lines take 24 calls per pass. Because
    // device_ changes only on ACK OK, an unacknowledged setting is sent again on the next pass.
    Guard g(this);
    if (lineCount_ == 0) return;
    if (syncCursor_ >= lineCount_) syncCursor_ = 0;
    const std::uint8_t line = syncCursor_;
    HwChan& want = wanted_[line];
    HwChan& dev = device_[line];
    // Power (byte 25) is checked on every call, without an acknowledgement, so device_ is updated
    // as soon as it is sent.
    if (want[25] != dev[25]) {
        const std::uint8_t d[2] = {line, want[25]};
        dev[25] = want[25];
        Send(2, d, false, cmdLinePower);
    }
    std::uint8_t d[17];
    d[0] = line;
    switch (syncPhase_) {
        case 0:
            syncPhase_ = 1;
            if (std::memcmp(want.data(), dev.data(), 8) != 0) {
                std::memcpy(d + 1, want.data(), 8);
                Send(9, d, true, cmdSetupMainChannels);
            }
            break;
        case 1:
            syncPhase_ = 2;
            if (want[8] != dev[8]) {
                d[1] = want[8];
                Send(2, d, true, cmdTransmitSetup);
            }
            break;
        default:
            syncPhase_ = 0;
            syncCursor_ = static_cast<std::uint8_t>(line + 1);
            if (std::memcmp(want.data() + 9, dev.data() + 9, 16) != 0) {
                std::memcpy(d + 1, want.data() + 9, 16);
                Send(17, d, true, cmdSetupLineHwMode);
            }
            break;
    }
}

// ---- packets from the adapter ----

bool TRkUsbAnalog::ValidLine(std::int32_t line) {
    // A line is valid when it fits the tables, lies below the count the adapter reported and has a
    // child object.
    if (line < 0 || line >= kAnalogLines) return false;
    {
        Guard g(this);
        if (line >= lineCount_) return false;
    }
    return Child(line) != nullptr;
}

void TRkUsbAnalog::Raise(std::int32_t line, std::int32_t code, void* data, std::int32_t* size) {
    ChildAct(line, code, data, size);
}

void TRkUsbAnalog::OnDeviceCommand(std::uint8_t command, std::uint8_t, std::int32_t size, const std::uint8_t* data) {
    const std::int32_t state = GetState();
    // Answers only move the start sequence on; each is matched to the state waiting for it and
    // needs a minimum length.
    if (command == cmdAnswer) {
        if (state == stWaitForVersion && size >= 7) {
            TakeVersion(data, stAskChannels);
        } else if (state == stWaitForChannels && size >= 2) {
            Log(locsCmdFlow, "MaxRecChannels = " + IntText(data[0]));
            // The tables hold eight lines: a larger count from the device is held at eight.
            const std::uint8_t count = std::min<std::uint8_t>(data[0], kAnalogLines);
            {
                Guard g(this);
                lineCount_ = count;
                // One bit per line still owed a mode answer: a count of 3 gives 0b111, and 8 gives
                // 255, which still fits the byte.
                pendingModes_ = static_cast<std::uint8_t>((1u << count) - 1);
            }
            // With no lines there is nothing to ask, so the adapter goes straight to Work.
            if (count > 0) {
                SetState(stAskLineHwMode);
            } else {
                SetState(stWork);
                AnnounceChannels();
            }
        } else if (state == stWaitForLineHwMode && size >= 17) {
            const std::uint8_t line = data[0];
            Log(locsCmdFlow, "LineHwMode(" + IntText(line) + ") = " + BytesToHex(data + 1, 16));
            if (line >= kAnalogLines) {
                Log(locsError, "   LineHwMode(" + IntText(line) + ") - wrong channel");
                return;
            }
            bool done;
            {
                Guard g(this);
                // The answered mode becomes both known and wanted, so it is not sent back. Option
                // bit 0x08 and transmit byte 8 = 1 differ from the cleared device table, so the
                // first Work pass sends main channels and transmit setup for the line.
                std::memcpy(device_[line].data() + 9, data + 1, 16);
                std::memcpy(wanted_[line].data() + 9, data + 1, 16);
                wanted_[line][1] |= 0x08;
                wanted_[line][8] = 1;
                // A repeated answer for a line clears a bit that is already clear and changes
                // nothing.
                pendingModes_ &= static_cast<std::uint8_t>(~(1u << line));
                done = pendingModes_ == 0;
            }
            if (done) {
                SetState(stWork);
                AnnounceChannels();
            }
        }
        return;
    }
    // Other commands are ignored until the start sequence has finished.
    if (state != stWork) return;
    switch (command) {
        case cmdVoxIn: {
            // Byte 0 is the line and byte 1 the vox value; bytes 2-3, when present, are passed on
            // as a level event.
            if (size < 2) return;
            const std::int32_t line = data[0];
            if (!ValidLine(line)) {
                Log(locsError, "VoxIn: Chan=" + IntText(line));
                return;
            }
            std::uint8_t vox = data[1];
            std::int32_t one = 1;
            Raise(line, evVox, &vox, &one);
            if (size >= 4) {
                std::uint8_t level[2] = {data[2], data[3]};
                std::int32_t two = 2;
                Raise(line, evLevel, level, &two);
            }
            break;
        }
        case cmdLineStatIn: {
            if (size < 2) return;
            const std::int32_t line = data[0];
            if (!ValidLine(line)) {
                Log(locsError, "LineStatIn: Chan=" + IntText(line));
                return;
            }
            const std::uint8_t s = data[1];
            auto byteEvent = [&](std::int32_t code, std::uint8_t v) {
                std::int32_t one = 1;
                Raise(line, code, &v, &one);
            };
            auto ring = [&] {
                std::int32_t zero = 0;
                Raise(line, evRing, nullptr, &zero);
            };
            // With bit 7 set, the low nibble is a DTMF digit, reported with kind 0.
            if (s & 0x80) {
                std::uint8_t dtmf[4];
                Put<std::uint16_t>(dtmf, 0);
                Put<std::uint16_t>(dtmf + 2, static_cast<std::uint16_t>(s & 15));
                std::int32_t four = 4;
                Raise(line, evDtmf, dtmf, &four);
                break;
            }
            // Low nibble codes: 1 gives line state 0 and signal 0, 2 gives state 1 and signal 0, 3
            // gives state 1 and signal 1, 4 adds a ring between them, and 5 is a ring alone.
            switch (s & 15) {
                case 1: byteEvent(evLineState, 0); byteEvent(evHwSignal, 0); break;
                case 2: byteEvent(evLineState, 1); byteEvent(evHwSignal, 0); break;
                case 3: byteEvent(evLineState, 1); byteEvent(evHwSignal, 1); break;
                case 4: byteEvent(evLineState, 1); ring(); byteEvent(evHwSignal, 1); break;
                case 5: ring(); break;
                default: break;
            }
            break;
        }
        case cmdDtmfIn:
            for (std::int32_t i = 0; i < size; ++i) {
                const std::uint8_t b = data[i];
                const std::int32_t line = b >> 5;
                if (!ValidLine(line)) continue;
                std::uint8_t dtmf[4];
                Put<std::uint16_t>(dtmf, static_cast<std::uint16_t>((b & 0x10) ? 2 : 1));
                Put<std::uint16_t>(dtmf + 2, static_cast<std::uint16_t>(b & 15));
                std::int32_t four = 4;
                Raise(line, evDtmf, dtmf, &four);
            }
            break;
        default:
            break;
    }
}

// ---- voice ----

namespace {
// Voice bytes of a packet of a device format code.
std::int32_t PacketVoiceBytes(std::uint8_t code) { return (code == 1 || code == 7 || code == 13) ? 60 : 62; }
}  // namespace

std::uint64_t TRkUsbAnalog::BulkPacketSound(std::uint8_t, std::uint8_t f) {
    // The low five bits of the format byte are the device code; the sound is the length of that
    // packet's voice bytes in the matching data format.
    const std::uint8_t code = f & 31;
    return VoiceSound(DataFormatOfDeviceCode(code), static_cast<std::uint64_t>(PacketVoiceBytes(code)));
}

void TRkUsbAnalog::OnBulkPacket(std::uint8_t line, std::uint8_t f, std::int32_t, const std::uint8_t* data) {
    // When the packet's first byte was heard: before the packets of its line that came after it.
    const TVoiceArrival arrival = delivery_.Take(line, BulkPacketSound(line, f));
    if (LogWanted(locsUsbBulkFlow))
        Log(locsUsbBulkFlow, "IN  BLK DATA 62 byte(s); chan=" + IntText(line) + "; fmt=" + IntText(f));
    if (line >= LineCount()) {
        Log(locsError, "Data packet: Channel=" + IntText(line));
        return;
    }
    // Codes above 17 have no entry in the back table.
    if ((f & 31) > 17) {
        Log(locsError, "Data packet: Format=" + IntText(f));
        return;
    }
    if (!Child(line)) return;
    bool enabled;
    bool changed = false;
    std::uint8_t code;
    {
        Guard g(this);
        enabled = (wanted_[line][8] & 1) != 0;
        // While the line is enabled, the format the adapter actually sends becomes the known
        // device format, so a different wanted format is sent again in phase 0.
        if (enabled && (f & 31) != device_[line][2]) {
            device_[line][2] = f & 31;
            changed = true;
        }
        code = device_[line][2];
    }
    if (changed) LogHwChan(line, " ON DATA");
    std::uint16_t dataFormat;
    // An overflowed packet is still appended, but with data format 0.
    if (f & 0x80) {
        Log(locsError, "Data packet: Overflow flag; Chan=" + IntText(line));
        dataFormat = 0;
    } else {
        dataFormat = DataFormatOfDeviceCode(code);
    }
    // A disabled line's packets are dropped after the checks.
    if (!enabled) return;
    ProcessVoice(line, dataFormat, PacketVoiceBytes(code), data, arrival);
}

void TRkUsbAnalog::ProcessVoice(std::int32_t line, std::uint16_t fmt, std::int32_t count, const std::uint8_t* bytes,
                                const TVoiceArrival& arrival) {
    if (LogWanted(locsUsbBulkFlow))
        Log(locsUsbBulkFlow, "ProcessVoice " + IntText(count) + " byte(s); chan=" + IntText(line) + "; fmt=" + IntText(fmt));
    // Only a pool shortage is logged; the other results pass silently.
    switch (AppendVoice(line, fmt, count, bytes, arrival)) {
        case TVoicePool::Result::NoFirstBlock: Log(locsUsbBulkFlow, "   No New Block 1"); break;
        case TVoicePool::Result::NoNextBlock: Log(locsUsbBulkFlow, "   No New Block 2"); break;
        default: break;
    }
}

// ---- host actions ----

std::uint8_t TRkUsbAnalog::LineCount() {
    Guard g(this);
    return lineCount_;
}

HwChan TRkUsbAnalog::DeviceHwChan(std::int32_t line) {
    Guard g(this);
    return line >= 0 && line < kAnalogLines ? device_[line] : HwChan{};
}

HwChan TRkUsbAnalog::WantedHwChan(std::int32_t line) {
    Guard g(this);
    return line >= 0 && line < kAnalogLines ? wanted_[line] : HwChan{};
}

std::int32_t TRkUsbAnalog::DoAction(std::int32_t code, void* data, std::int32_t* size) {
    // The base handles the action first, and its result is returned unchanged; here only the
    // channel actions are added.
    const std::int32_t result = TRkUsb::DoAction(code, data, size);
    static const struct {
        std::int32_t code;
        std::int32_t min;
    } actions[] = {{actChanFormat, 6},    {actChanEnable, 5},    {actChanOptions, 8},       {actChanGain, 21},
                   {actChanLineMode, 48}, {actChanDial, 260},    {actChanPhantomPower, 5}};
    // Each channel action needs a record of at least min bytes, starting with a 32-bit line index.
    // A dial needs 260 bytes: the line, a count byte, and room for 255 digits.
    std::int32_t min = -1;
    for (const auto& a : actions)
        if (a.code == code) min = a.min;
    if (min < 0 || !data || !size || *size < min) return result;
    auto* rec = static_cast<std::uint8_t*>(data);
    const std::int32_t line = Get<std::int32_t>(rec);
    if (line < 0 || line >= kAnalogLines || line >= LineCount()) return result;

    if (code == actChanDial) {
        const std::uint8_t n = rec[4];
        // Only a working adapter dials: during a restart the dial's acknowledgement would be
        // taken for the reset's. The state cannot change while the digits go out.
        Guard g(this);
        if (!IsWorking(GetState())) {
            Log(locsCmdFlow, "Dial ignored in state " + GetStateName(GetState()));
            return result;
        }
        try {
            for (std::uint8_t i = 0; i < n; ++i) {
                // Characters not in kDialChars are skipped; a zero byte would match the string's
                // terminator in strchr, so it is skipped explicitly. The index is the code sent,
                // with 'O' (index 17) sent as 0x90 and '#' sent as 11.
                const char* at = std::strchr(kDialChars, static_cast<char>(rec[5 + i]));
                if (!at || rec[5 + i] == 0) continue;
                const std::int32_t index = static_cast<std::int32_t>(at - kDialChars);
                const std::uint8_t d[2] = {static_cast<std::uint8_t>(line),
                                           static_cast<std::uint8_t>(index == 17 ? 0x90 : index)};
                Send(2, d, true, cmdDial);
            }
        } catch (const TStrException&) {
            // The worker sees the failed pipe too and restarts the adapter.
        }
        return result;
    }

    // The remaining actions only change wanted_; SyncChannelStep sends them on a later tick.
    Guard g(this);
    HwChan& w = wanted_[line];
    switch (code) {
        case actChanFormat: {
            const std::int32_t dev = DeviceFormatCode(Get<std::uint16_t>(rec + 4));
            // A format above 33 leaves the wanted format as it was.
            if (dev >= 0) w[2] = static_cast<std::uint8_t>(dev);
            break;
        }
        case actChanEnable:
            if (rec[4] <= 1) w[8] = rec[4];
            break;
        case actChanOptions:
            // Other bits of byte 1 are kept, and 0x08 is always set; record bytes 4-6 give bits
            // 0x10, 0x02 and 0x01, and byte 7 gives byte 24.
            w[1] = static_cast<std::uint8_t>((w[1] & ~0x13) | 0x08 | (rec[4] ? 0x10 : 0) | (rec[5] ? 0x02 : 0) |
                                             (rec[6] ? 0x01 : 0));
            w[24] = rec[7] ? 1 : 0;
            break;
        case actChanGain: {
            // Values are clamped and written back into the caller's record, so the caller sees
            // what is used. The steps are 1.5 dB of gain (7.6 -> 5, range 0-15), 1.5 from 1.6 for
            // the hardware gain, 6 for the program gain (0-6) and 100 for AGC (100-1000 gives
            // 0-9). Record byte 4 = 0 sets bit 0x20.
            const float gain = ClampF(Get<float>(rec + 5), 0.0f, 22.5f);
            const float hw = ClampF(Get<float>(rec + 9), 1.6f, 24.1f);
            const float prog = ClampF(Get<float>(rec + 13), 0.0f, 36.0f);
            const std::uint32_t agc = std::clamp<std::uint32_t>(Get<std::uint32_t>(rec + 17), 100, 1000);
            w[1] = static_cast<std::uint8_t>(rec[4] == 0 ? (w[1] | 0x20) : (w[1] & ~0x20));
            w[4] = static_cast<std::uint8_t>(Nearest(static_cast<double>(gain) / 1.5));
            w[5] = static_cast<std::uint8_t>(Nearest((static_cast<double>(hw) - 1.6) / 1.5));
            w[7] = static_cast<std::uint8_t>(Nearest(static_cast<double>(prog) / 6.0));
            w[6] = static_cast<std::uint8_t>((agc - 100) / 100);
            Put(rec + 5, gain);
            Put(rec + 9, hw);
            Put(rec + 13, prog);
            Put(rec + 17, agc);
            break;
        }
        case actChanLineMode: {
            for (int i = 0; i < 4; ++i)
                w[9 + i] = static_cast<std::uint8_t>(-Nearest(static_cast<double>(Get<float>(rec + 4 + 4 * i)) / 0.781));
            // The values at offsets 40 and 44 are divided by 8; the five values at offsets 20, 32,
            // 36, 24 and 28 are divided by 24 (240 -> 10), in that order, into bytes 15-19.
            w[13] = static_cast<std::uint8_t>(Get<std::uint32_t>(rec + 40) >> 3);
            w[14] = static_cast<std::uint8_t>(Get<std::uint32_t>(rec + 44) >> 3);
            const int offsets[5] = {20, 32, 36, 24, 28};
            for (int i = 0; i < 5; ++i) w[15 + i] = static_cast<std::uint8_t>(Get<std::uint32_t>(rec + offsets[i]) / 24);
            // A zero in bytes 13-19 is raised to 1.
            for (int i = 13; i <= 19; ++i)
                if (w[i] == 0) w[i] = 1;
            break;
        }
        case actChanPhantomPower:
            // Phantom power is bit 0 of byte 25; the next sync step sends it.
            w[25] = static_cast<std::uint8_t>((w[25] & ~1) | (rec[4] ? 1 : 0));
            break;
        default:
            break;
    }
    return result;
}

}  // namespace qel::linehw
