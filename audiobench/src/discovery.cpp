/*
 * Finds the capture and playback devices on this machine, holds them against the configuration
 * stored in the registry, and stores a new configuration when the operator accepts one. Search
 * drives the run: it reads the stored lists (copy A and the raw values), calls the Find methods in
 * a fixed order that passes the next device number through them, loads the stored lists again
 * (copy B), lets Merge pair each found record with a stored twin, and, when DevicesChanged or
 * OutputsChanged sees a difference from copy A, shows AskChange and hands its answer to
 * WriteRegistry. Found records go to the global NewDevList and NewOutList, with their names joined
 * in NewDevNames and NewOutNames. freeStored frees the stored lists at each exit of Search, and
 * the destructor frees the found and merged lists. The phone-line probe gets its answers through a
 * static event procedure, which finds the probing object through the atomic phoneProbe.
 */
#include "discovery.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "config/defaults.h"
#include "config/sound_lists.h"
#include "devices/ipcamera.h"
#include "devices/vostrelline_text.h"
#include "discovery_texts.h"
#include "program_hooks.h"
#include "linehw/vostrelhw.h"
#include "outside/lensgate.h"
#include "kaudcap/kaudcap_ioctl.h"
#include "tapelink/tapelink.h"
#include "texts.h"
#include "win/clock.h"
#include "win/devio.h"
#include "win/machine_root.h"
#include "win/mixer.h"
#include "win/module.h"
#include "win/registry.h"
#include "win/sync.h"
#include "win/wave.h"

// Records found by this run, in the order found, and their names joined by commas in the same
// order; WriteRegistry stores the names as the list value, and the destructor frees the records.
SoundDevList NewDevList;
SoundDevOutList NewOutList;
std::string NewDevNames;
std::string NewOutNames;
// When set, AskChange hands it the shown dialog instead of answering for a headless run, so a
// caller can press a button; PhoneProbeMs bounds in milliseconds how long ProbePhoneAdapter waits
// for line events.
std::function<void(TForm*)> SearchSoundDev::DialogShownHook;
int SearchSoundDev::PhoneProbeMs = 20000;

namespace {

// How long a read of the stored lists waits for another process's lock: what the registry lets
// any read wait.
constexpr int kReadWaitMs = 200;

// The object the phone library's event procedure reports to.
std::atomic<SearchSoundDev*> phoneProbe{nullptr};

// Puts a comma before every name but the first: appending "b" to "a" gives "a,b", and appending it
// to an empty string gives just "b".
void AppendName(std::string& names, const char* name) {
    if (!names.empty()) names += ',';
    names += name;
}

// Records vary in size, so the copy takes the size of the source record and copies it byte for
// byte; it is null when the allocation fails, and the callers skip it then.
SoundDevPar* CopyRecord(const SoundDevPar* rec) {
    const DWORD size = SoundDevPar::GetRecordSize(rec);
    SoundDevPar* copy = SoundDevPar::Allocate(size);
    if (copy) std::memcpy(SoundDevPar::Bytes(copy), SoundDevPar::Bytes(rec), size);
    return copy;
}

// Output records all have one size, so a plain assignment copies them; null when no new record
// could be made.
SoundDevOutPar* CopyOutput(const SoundDevOutPar* rec) {
    SoundDevOutPar* copy = NewSoundDevOutPar();
    if (copy) *copy = *rec;
    return copy;
}

// Compares at most room characters, so fixed-size text fields match on their first room bytes even
// without a terminating null.
bool SameText(const char* a, const char* b, std::size_t room) { return std::strncmp(a, b, room) == 0; }

// Builds a PCM format from channel count, sample width and rate: 2 channels of 16 bits give a
// block of 4 bytes and, at 8000 Hz, 32000 bytes a second.
WAVEFORMATEX PcmFormat(int channels, int bits, DWORD rate) {
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = static_cast<WORD>(channels);
    f.wBitsPerSample = static_cast<WORD>(bits);
    f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.nSamplesPerSec = rate;
    f.nAvgBytesPerSec = f.nBlockAlign * rate;
    return f;
}

}  // namespace

// The camera library may be missing: the handle then stays null and FindIpCameras finds no
// cameras.
SearchSoundDev::SearchSoundDev() {
    lensgate_ = LoadLibraryA("Lensgate");
    // The test engine's camera objects use this library and leave it loaded.
    qel::sound::TIPCamera::UseLibrary(lensgate_);
    // A machine without a first global number gets 1. A store another process kept from being
    // read is no such machine: its number stays (Search says why it could not read).
    int base = 0;
    bool unread = false;
    {
        // The wait limit covers only the read, and hitBusy is taken before the limit ends with its
        // scope.
        qel::RegistryWaitLimit reading(kReadWaitMs);
        base = ReadBaseNumber();
        unread = reading.hitBusy();
    }
    // The base is written through SaveStored, and only when the read gave 0 without being kept
    // out.
    if (base == 0 && !unread) SaveStored(kSavedBase, [] { return WriteBaseNumber(1); });
}

// Frees the merged and found lists and the stored copies, then lets go of the camera library: the
// camera class is told to drop it first, and the library's close export, when present, runs before
// the library is unloaded.
SearchSoundDev::~SearchSoundDev() {
    FreeParList(&MergedDevs);
    FreeParList(&MergedOuts);
    freeStored();
    FreeParList(&NewDevList);
    FreeParList(&NewOutList);
    NewDevNames.clear();
    NewOutNames.clear();
    qel::sound::TIPCamera::UseLibrary(nullptr);
    if (lensgate_) {
        if (auto close = reinterpret_cast<IPCamCloseLibraryFn>(GetProcAddress(lensgate_, "_IPCamCloseLibrary")))
            close();
        FreeLibrary(lensgate_);
    }
}

// Drops both stored copies (A, read before discovery, and B, loaded before the merge) and the raw
// stored values; Search calls it on each of its exits.
void SearchSoundDev::freeStored() {
    FreeParList(&StoredDevsA);
    FreeParList(&StoredDevsB);
    FreeParList(&StoredOutsA);
    FreeParList(&StoredOutsB);
    StoredDevValues.clear();
    StoredOutValues.clear();
}

// The last parenthesis decides: a closing one keeps the name up to and including it, and an
// opening one cuts the name before it. "Card (A)" stays whole, "Card (A) x" becomes "Card (A)",
// "Card (Re" becomes "Card " with its space, and a name without parentheses comes back as it is.
std::string SearchSoundDev::TrimProductName(const std::string& name) {
    for (std::size_t i = name.size(); i-- > 0;) {
        if (name[i] == ')') return name.substr(0, i + 1);
        if (name[i] == '(') return name.substr(0, i);
    }
    return name;
}

// A format counts only if the query accepts it and a real open succeeds as well; the opened handle
// is closed at once.
bool SearchSoundDev::ProbeFormat(UINT id, int channels, int bits, DWORD rate) {
    const WAVEFORMATEX f = PcmFormat(channels, bits, rate);
    if (waveInOpen(nullptr, id, &f, 0, 0, WAVE_FORMAT_QUERY | WAVE_ALLOWSYNC) != MMSYSERR_NOERROR) return false;
    HWAVEIN h = nullptr;
    if (waveInOpen(&h, id, &f, 0, 0, WAVE_ALLOWSYNC | CALLBACK_NULL) != MMSYSERR_NOERROR) return false;
    waveInClose(h);
    return true;
}

// Playback and capture under this id are taken as one card that must run both ways only when they
// report the same product name. Capture is then opened in 2-channel 8-bit at the first rate and,
// while it is held, playback in 2-channel 16-bit at the second rate (the first when there is only
// one). With rates {8000, 16000} that is capture at 8000 Hz and playback at 16000 Hz. The caller
// passes at least one rate.
bool SearchSoundDev::ProbeFullDuplex(UINT id, const std::vector<DWORD>& rates) {
    WAVEOUTCAPSA oc{};
    WAVEINCAPSA ic{};
    if (waveOutGetDevCapsA(id, &oc, sizeof oc) != MMSYSERR_NOERROR ||
        waveInGetDevCapsA(id, &ic, sizeof ic) != MMSYSERR_NOERROR ||
        std::strncmp(oc.szPname, ic.szPname, MAXPNAMELEN) != 0)
        return true;  // capture and playback are different hardware
    const WAVEFORMATEX in = PcmFormat(2, 8, rates[0]);
    HWAVEIN hin = nullptr;
    // A card whose capture will not open at all is reported as not full duplex.
    if (waveInOpen(&hin, id, &in, 0, 0, CALLBACK_NULL) != MMSYSERR_NOERROR) return false;
    const WAVEFORMATEX out = PcmFormat(2, 16, rates.size() == 1 ? rates[0] : rates[1]);
    HWAVEOUT hout = nullptr;
    const MMRESULT r = waveOutOpen(&hout, id, &out, 0, 0, CALLBACK_NULL);
    // Capture is closed before the playback result is checked, so the failure path does not leave
    // it open.
    waveInClose(hin);
    if (r != MMSYSERR_NOERROR) return false;
    waveOutClose(hout);
    return true;
}

// Walks every source line of every mixer destination: a microphone sets capability bit 32, and a
// line or auxiliary input sets 64. A mixer that will not open leaves the flags as they were.
void SearchSoundDev::FindMixerLines(UINT id, SoundDevPar* rec) {
    HMIXER mixer = nullptr;
    if (mixerOpen(&mixer, id, 0, 0, MIXER_OBJECTF_WAVEIN) != MMSYSERR_NOERROR) return;
    MIXERCAPS caps{};
    if (mixerGetDevCaps(id, &caps, sizeof caps) == MMSYSERR_NOERROR) {
        for (DWORD d = 0; d < caps.cDestinations; ++d) {
            MIXERLINE dest{};
            dest.cbStruct = sizeof dest;
            dest.dwDestination = d;
            if (mixerGetLineInfo(reinterpret_cast<HMIXEROBJ>(mixer), &dest, MIXER_GETLINEINFOF_DESTINATION | MIXER_OBJECTF_HMIXER) !=
                MMSYSERR_NOERROR)
                continue;
            for (DWORD s = 0; s < dest.cConnections; ++s) {
                MIXERLINE src{};
                src.cbStruct = sizeof src;
                src.dwDestination = d;
                src.dwSource = s;
                if (mixerGetLineInfo(reinterpret_cast<HMIXEROBJ>(mixer), &src, MIXER_GETLINEINFOF_SOURCE | MIXER_OBJECTF_HMIXER) !=
                    MMSYSERR_NOERROR)
                    continue;
                if (src.dwComponentType == MIXERLINE_COMPONENTTYPE_SRC_MICROPHONE)
                    SoundDevPar::ChangeCapFlags(rec, 32, 1);
                else if (src.dwComponentType == MIXERLINE_COMPONENTTYPE_SRC_LINE ||
                         src.dwComponentType == MIXERLINE_COMPONENTTYPE_SRC_AUXILIARY)
                    SoundDevPar::ChangeCapFlags(rec, 64, 1);
            }
        }
    }
    mixerClose(mixer);
    // The input used is the microphone when there is one, else the line input. Use bits 1 and 2
    // are set so that exactly one of them is on, and a card with neither input keeps its use
    // flags.
    if (SoundDevPar::TestCapFlags(rec, 32)) {
        SoundDevPar::ChangeUseFlags(rec, 1, 1);
        SoundDevPar::ChangeUseFlags(rec, 2, 0);
    } else if (SoundDevPar::TestCapFlags(rec, 64)) {
        SoundDevPar::ChangeUseFlags(rec, 2, 1);
        SoundDevPar::ChangeUseFlags(rec, 1, 0);
    }
}

// Makes one record for each capture device that opens at 8 and 16 bits at 8000 or 16000 Hz and has
// a microphone or line input, then one output record for each playback device. Each kept capture
// record takes the next device number, and output records take none. Returns the number for the
// next device.
int SearchSoundDev::FindSoundCards(int devNumber) {
    const UINT count = waveInGetNumDevs();
    for (UINT id = 0; id < count; ++id) {
        WAVEINCAPSA caps{};
        if (waveInGetDevCapsA(id, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
        // A channel count of 0xFFFF is taken as two, and a device that reports no channels is
        // skipped.
        const int channels = caps.wChannels == 0xFFFF ? 2 : caps.wChannels;
        if (channels == 0) continue;
        std::vector<DWORD> rates;
        // A rate is kept only when both sample widths open: a card that opens 8000 Hz at 8 and 16
        // bits but 16000 Hz only at 16 bits gets the list {8000}.
        for (DWORD r : {8000u, 16000u})
            if (ProbeFormat(id, channels, 8, r) && ProbeFormat(id, channels, 16, r)) rates.push_back(r);
        if (rates.empty()) continue;
        const bool duplex = ProbeFullDuplex(id, rates);
        const std::string caption =
            TrimProductName(std::string(caps.szPname, strnlen(caps.szPname, MAXPNAMELEN)));
        SoundDevDefaults d;
        d.kind = kKindSoundCard;
        d.hwIndex = static_cast<int>(id);
        d.devNumber = devNumber;
        d.channels = channels;  // bounded to the record's two channels
        d.firstRate = rates[0];
        d.caption = caption.c_str();
        SoundDevPar* rec = MakeDefaultSoundDevPar(d);
        if (!rec) continue;
        FindMixerLines(id, rec);
        // A card whose mixer shows neither a microphone nor a line input is dropped after its
        // record is made, and its number stays free.
        if (!SoundDevPar::TestCapFlags(rec, 32) && !SoundDevPar::TestCapFlags(rec, 64)) {
            SoundDevPar::Free(rec);
            continue;
        }
        SoundDevPar::SetRates(rec, rates.data(), static_cast<int>(rates.size()));
        SoundDevPar::SetFullDuplex(rec, duplex ? 1 : 0);
        // Only the first card kept in this object's life can be disabled for lacking full duplex,
        // because firstCardSeen_ stays true after it.
        if (!firstCardSeen_ && !duplex) SoundDevPar::SetEnabled(rec, 0);
        firstCardSeen_ = true;
        NewDevList.push_back(rec);
        AppendName(NewDevNames, SoundDevPar::GetName(rec));
        ++devNumber;
    }
    const UINT outs = waveOutGetNumDevs();
    for (UINT id = 0; id < outs; ++id) {
        WAVEOUTCAPSA caps{};
        if (waveOutGetDevCapsA(id, &caps, sizeof caps) != MMSYSERR_NOERROR) continue;
        const std::string product(caps.szPname, strnlen(caps.szPname, MAXPNAMELEN));
        // firstOutput_ is true for the first output record made and false for every later one; a
        // failed make leaves it true for the next device.
        SoundDevOutPar* out = MakeDefaultSoundDevOutPar(static_cast<int>(id), product.c_str(), caps.wChannels,
                                                        (caps.dwSupport & WAVECAPS_VOLUME) != 0, firstOutput_);
        if (!out) continue;
        firstOutput_ = false;
        NewOutList.push_back(out);
        AppendName(NewOutNames, out->Name);
    }
    return devNumber;
}

// Runs on the phone library's side and finds the probing object through phoneProbe. With no object
// set, or for any event other than a voice block or VOX event of category 4, it does nothing.
std::int32_t SearchSoundDev::OnPhoneEvent(std::uint32_t cat, std::uint32_t index, std::int32_t code, void*,
                                          std::int32_t*) {
    SearchSoundDev* self = phoneProbe.load();
    if (!self || cat != 4 || (code != evVoiceBlock && code != evVox)) return 0;
    // Line k of adapter h reports as index h × 8 + k.
    const std::uint32_t first = qel::sound::line::LineObjectIndex(self->phoneAdapter_, 0);
    if (index >= first + 4 && index < first + qel::sound::line::kLinesPerAdapter) self->phoneCount_ = 8;
    // The 22nd counted event ends the wait in ProbePhoneAdapter, whether or not a high line was
    // heard.
    if (++self->phoneEvents_ > 21) self->phoneDone_ = 1;
    return 0;
}

// Starts the phone hardware with this object as the event target, describes adapter h with all its
// lines, starts it, and sets up each line. It then waits until OnPhoneEvent ends the wait or
// PhoneProbeMs runs out. Returns 8 when a high line reported and 4 otherwise, which includes the
// case where the hardware does not start.
int SearchSoundDev::ProbePhoneAdapter(int h, const std::string& hwId) {
    namespace line = qel::sound::line;
    // The shared fields are set before the hardware starts, so the first event already sees this
    // adapter and a fresh count.
    phoneCount_ = 4;
    phoneEvents_ = 0;
    phoneDone_ = 0;
    phoneAdapter_ = h;
    phoneProbe = this;
    THwInitRec init{};
    init.EventProc = &SearchSoundDev::OnPhoneEvent;
    if (InitVostrelHw(&init) != 0) {
        phoneProbe = nullptr;
        return 4;
    }
    // Every path after a successful start shuts the hardware down and detaches the event target
    // before reading the count, so no later event changes it.
    auto done = [this] {
        DoneVostrelHw();
        phoneProbe = nullptr;
        return phoneCount_.load();
    };
    std::string text = line::AdapterStructureLine(h, hwId);
    for (int c = 0; c < line::kLinesPerAdapter; ++c) text += line::ChannelStructureLine(h, c);
    std::int32_t size = static_cast<std::int32_t>(text.size());
    // A command answered with 0 ends the probe with the count so far, which is 4.
    if (CommandToHw(0, 0, actSetStructure, text.data(), &size) == 0) return done();
    Sleep(20);
    size = 0;
    if (CommandToHw(0, 0, actStart, nullptr, &size) == 0) return done();
    Sleep(20);
    for (int j = 0; j < line::kLinesPerAdapter; ++j) {
        const auto index = static_cast<std::uint16_t>(line::LineObjectIndex(h, j));
        // Each command waits 50 ms first and sends the record by address with the record's own
        // size; its answer is not looked at.
        auto send = [&](std::int32_t code, auto record) {
            Sleep(50);
            std::int32_t n = sizeof record;
            CommandToHw(4, index, code, &record, &n);
        };
        const auto lineNo = static_cast<std::uint32_t>(j);
        // Each line is enabled, given its format, gain and phantom settings, then enabled again,
        // in this order.
        send(actChanEnable, line::EnableRecord{lineNo, 1});
        send(actChanFormat, line::FormatRecord{lineNo, 2});
        send(actChanGain, line::GainRecord{lineNo, 0, 0.0f, 1.6f, 0.0f, 100});
        send(actChanPhantomPower, line::PhantomRecord{lineNo, 0});
        send(actChanEnable, line::EnableRecord{lineNo, 1});
    }
    // The deadline is in nanoseconds: the default 20000 ms is 2·10^10 ns, which needs the 64-bit
    // product.
    const std::int64_t deadline = qel::clock().monotonicNs() + std::int64_t(PhoneProbeMs) * 1'000'000;
    while (!phoneDone_ && qel::clock().monotonicNs() < deadline) {
        // Messages are processed while waiting; when Application is null, only the sleep runs.
        if (Application) Application->ProcessMessages();
        Sleep(20);
    }
    return done();
}

// Asks the phone library for its comma-separated identifier list and makes a record for each
// adapter that passes the identifier check, with the channel count its probe found.
int SearchSoundDev::FindPhoneAdapters(int devNumber) {
    namespace line = qel::sound::line;
    std::vector<char> buffer(2048, '\0');
    std::int32_t size = static_cast<std::int32_t>(buffer.size());
    // Only an answer of 1 counts as a list; any other answer means no adapters, and the number
    // passed in comes back unchanged.
    if (GetHwIdList(buffer.data(), &size) != 1) return devNumber;
    // The last byte is forced to null so the list ends inside the buffer even when the library
    // filled it.
    buffer.back() = '\0';
    const std::string list(buffer.data());
    std::vector<std::string> ids;
    // Splits on commas, strips one pair of surrounding double quotes and drops empty items:
    // "A1",B2,, gives A1 and B2.
    for (std::size_t from = 0; from < list.size();) {
        std::size_t comma = list.find(',', from);
        if (comma == std::string::npos) comma = list.size();
        std::string id = list.substr(from, comma - from);
        if (id.size() >= 2 && id.front() == '"' && id.back() == '"') id = id.substr(1, id.size() - 2);
        if (!id.empty()) ids.push_back(id);
        from = comma + 1;
    }
    // The hardware index is the position in the split list, counted with skipped identifiers too,
    // and the loop stops past kMaxHwIndex.
    for (std::size_t i = 0; i < ids.size() && static_cast<int>(i) <= line::kMaxHwIndex; ++i) {
        // An identifier that could add items to the structure text is not asked for.
        if (!line::IsSafeHwId(ids[i])) continue;
        const int channels = ProbePhoneAdapter(static_cast<int>(i), ids[i]);
        const std::string caption = "VostrelLine-" + ids[i];
        SoundDevDefaults d;
        d.kind = kKindPhoneLine;
        d.hwIndex = static_cast<int>(i);
        d.devNumber = devNumber;
        d.channels = channels;
        d.caption = caption.c_str();
        SoundDevPar* rec = MakeDefaultSoundDevPar(d);
        if (!rec) continue;
        NewDevList.push_back(rec);
        AppendName(NewDevNames, SoundDevPar::GetName(rec));
        ++devNumber;
    }
    return devNumber;
}

// Makes one 12-channel record for each recorder the recorder library lists, indexed by its
// position in that list.
int SearchSoundDev::FindRecorders(int devNumber) {
    char ids[TAPELINK_MAX_RECORDERS + 1][TAPELINK_ID_ROOM] = {};
    // The count the library reports is bounded by the room its identifiers fill.
    const int count = std::min<int>(_GetRecordersCount(ids), TAPELINK_MAX_RECORDERS + 1);
    // A negative count from the library gives no records.
    for (int i = 0; i < count; ++i) {
        // Identifiers are read up to the room of their slot, so one that fills its slot without a
        // null still ends there.
        const std::string id(ids[i], strnlen(ids[i], TAPELINK_ID_ROOM));
        const std::string caption = "Dalmentrix-" + id;
        SoundDevDefaults d;
        d.kind = kKindVoiceRecorder;
        d.hwIndex = i;
        d.devNumber = devNumber;
        d.channels = 12;
        d.caption = caption.c_str();
        SoundDevPar* rec = MakeDefaultSoundDevPar(d);
        if (!rec) continue;
        NewDevList.push_back(rec);
        AppendName(NewDevNames, SoundDevPar::GetName(rec));
        ++devNumber;
    }
    return devNumber;
}

// Board n owns device files 4n to 4n+3, and it is present when the first of them opens, for n from
// 0 to 7. Each of its four inputs is mapped to the device file whose instance the board reports
// for that input.
int SearchSoundDev::FindTw6816Boards(int devNumber) {
    auto open = [](int device) {
        const std::string path = "\\\\.\\KaudcapDevice" + std::to_string(device);
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    };
    for (int n = 0; n <= 7; ++n) {
        HANDLE h = open(4 * n);
        if (h == INVALID_HANDLE_VALUE) continue;
        CloseHandle(h);
        SoundDevDefaults d;
        d.kind = kKindTw6816;
        d.hwIndex = n;
        d.devNumber = devNumber;
        d.channels = 4;
        d.caption = "TW6816";
        SoundDevPar* rec = MakeDefaultSoundDevPar(d);
        if (!rec) continue;
        for (int c = 0; c < 4; ++c) {
            int instance = c;
            HANDLE in = open(4 * n + c);
            if (in != INVALID_HANDLE_VALUE) {
                // The instance is bits 4 to 6 of the first answer word, less 4. An answer of 0x60
                // gives 6 − 4 = 2, so the input reads from file 4n+2, while 0x20 gives −2 and
                // falls back below. A file that does not open or a failed request keeps the
                // input's own number.
                DWORD offset = 0x58, answer[2] = {}, got = 0;
                if (DeviceIoControl(in, kaudcap::KAUDCAP_IOCTL_READRG, &offset, sizeof offset, answer, sizeof answer, &got,
                                    nullptr))
                    instance = static_cast<int>((answer[0] >> 4) & 7) - 4;
                CloseHandle(in);
            }
            // An instance outside the board's four inputs keeps the input's own device.
            if (instance < 0 || instance > 3) instance = c;
            // Each input gets driver word 3 and a hardware gain of 1.
            SoundDevPar::SetChanDriverWord(rec, c, 3);
            SoundDevPar::SetChanHwGain(rec, c, 1.0f);
            SoundDevPar::SetChanKaudcapNumber(rec, c, 4 * n + instance);
        }
        NewDevList.push_back(rec);
        AppendName(NewDevNames, SoundDevPar::GetName(rec));
        ++devNumber;
    }
    return devNumber;
}

// Tells whether board n's audio route carries data: returns 1 when a read from its audio device
// yields a non-zero count within about three seconds, and 0 otherwise. The first call shows a
// searching window, which FindBt878Boards deletes after the last board.
int SearchSoundDev::ProbeBt878Express(int n) {
    // The window is made once; a failed creation leaves it null, and the next call tries again.
    if (!searchWindow_ && CreateAutoForm(searchWindow_)) {
        searchWindow_->SetColor(RGB(212, 208, 200));
        searchWindow_->SetAutoSize(false);
        searchWindow_->SetBounds(0, 0, 320, 120);
        searchWindow_->SetBorderIcons(0);
        searchWindow_->Font()->SetStyle(fsBold);
        searchWindow_->SetPosition(poScreenCenter);
        TLabel* label = nullptr;
        CreateLabel(searchWindow_, label, ab::text::kSearching, 42, 35);
        searchWindow_->Show();
        Application->ProcessMessages();
    }
    auto open = [](const std::string& path) {
        return CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    };
    // The audio route of the video chip exists only on a board with the video device: a board
    // without one is no Express board, whatever its audio device streams.
    HANDLE video = open("\\\\.\\Bt878vNmDevice" + std::to_string(n));
    if (video == INVALID_HANDLE_VALUE) return 0;
    // The audio device is opened now, but its failure is only acted on after the video device has
    // been written to and closed.
    HANDLE audio = open("\\\\.\\Bt878AudioDevice" + std::to_string(n));
    std::uint32_t v[16] = {};
    // The values the loop below sends; entries not set here are sent as 0.
    v[0] = v[1] = 0x11F;
    v[4] = 2;
    v[7] = 65;
    v[9] = 1;
    Sleep(10);
    // Ten words go to the video device. Each is built from v[j] shifted left by 8, its index
    // shifted to bit 17 and a fixed pattern, and is sent after the board number and 4, most
    // significant byte first. Each word goes three times, 10 ms apart, and no answer is checked.
    for (std::uint32_t j = 0; j < 10; ++j) {
        const std::uint32_t word = (v[j] << 8) | (j << 17) | 0x34000087u;
        std::uint8_t in[6] = {static_cast<std::uint8_t>(n), 4, static_cast<std::uint8_t>(word >> 24),
                              static_cast<std::uint8_t>(word >> 16), static_cast<std::uint8_t>(word >> 8),
                              static_cast<std::uint8_t>(word)};
        std::uint8_t out[80];
        for (int t = 0; t < 3; ++t) {
            DWORD got = 0;
            DeviceIoControl(video, 0x222028, in, sizeof in, out, sizeof out, &got, nullptr);
            Sleep(10);
        }
    }
    CloseHandle(video);
    if (audio == INVALID_HANDLE_VALUE) return 0;
    HANDLE wait = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    std::uint32_t config[6] = {1, 16, 8000, 100, 14, 0};
    std::uint32_t answer[2] = {};
    DWORD got = 0;
    // The driver's second answer word gives the read size; a failed request leaves it 0, so the
    // reader's buffer is then 32 bytes.
    DeviceIoControl(audio, 0x222000, config, sizeof config, answer, sizeof answer, &got, nullptr);
    // The read size is the driver's word; the buffer it sizes is bounded.
    const std::uint32_t readSize = std::min<std::uint32_t>(answer[1], 1u << 20);
    Sleep(100);
    std::uint32_t route = 0;
    DeviceIoControl(audio, 0x222020, &route, sizeof route, nullptr, 0, &got, nullptr);
    std::atomic<bool> running{true};
    std::atomic<int> result{0};
    // The reader polls every 80 ms and stops at the first read of at least 4 bytes whose leading
    // 32-bit count is not zero, setting the result and the event.
    std::thread reader([&] {
        std::vector<std::uint8_t> buffer(readSize + 32);
        while (running) {
            std::uint32_t zero = 0;
            DWORD n = 0;
            if (DeviceIoControl(audio, 0x222010, &zero, sizeof zero, buffer.data(), static_cast<DWORD>(buffer.size()),
                                &n, nullptr) &&
                n >= 4) {
                std::uint32_t count = 0;
                std::memcpy(&count, buffer.data(), 4);
                if (count) {
                    result = 1;
                    running = false;
                    SetEvent(wait);
                    return;
                }
            }
            Sleep(80);
        }
    });
    // The route request is sent again once the reader runs; the wait then ends on the reader's
    // event or after 3000 ms.
    DeviceIoControl(audio, 0x222020, &route, sizeof route, nullptr, 0, &got, nullptr);
    WaitForSingleObject(wait, 3000);
    // The reader is stopped and joined before the handles it uses are closed, so it never reads
    // from a closed device or signals a closed event.
    running = false;
    reader.join();
    DeviceIoControl(audio, 0x22201C, nullptr, 0, nullptr, 0, &got, nullptr);
    Sleep(100);
    CloseHandle(audio);
    CloseHandle(wait);
    return result;
}

// Looks for audio devices 0 to 19, and each one that opens becomes a one-channel record. Board 3
// gets a caption ending in "- Device3", with " (Express) " before the dash when a probe found
// data.
int SearchSoundDev::FindBt878Boards(int devNumber) {
    // A board's route is remembered in one of 20 flags: boards beyond them are not looked for.
    for (int n = 0; n < 20; ++n) {
        const std::string path = "\\\\.\\Bt878AudioDevice" + std::to_string(n);
        HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        if (h == INVALID_HANDLE_VALUE) continue;
        CloseHandle(h);
        bool express = false;
        // Each board is probed at most twice, and a first success skips the second probe.
        for (int t = 0; t < 2 && !express; ++t) express = ProbeBt878Express(n) == 1;
        const std::string caption =
            std::string("Bt878") + (express ? " (Express) " : " ") + "-" + " Device" + std::to_string(n);
        SoundDevDefaults d;
        d.kind = kKindBt878;
        d.hwIndex = n;
        d.devNumber = devNumber;
        d.channels = 1;
        d.caption = caption.c_str();
        d.express = express;
        SoundDevPar* rec = MakeDefaultSoundDevPar(d);
        if (!rec) continue;
        NewDevList.push_back(rec);
        AppendName(NewDevNames, SoundDevPar::GetName(rec));
        ++devNumber;
    }
    // The searching window made by the first probe is removed once every board has been tried;
    // with no board it was never made, and the delete does nothing.
    delete searchWindow_;
    searchWindow_ = nullptr;
    return devNumber;
}

// Without the camera library or any of its three exports, no camera is looked for. Each camera
// that reports sound gets a record carrying its sound parameters, with channel and format counts
// clamped to the record's room and the first format's codec, rate, bits and bit rate preselected.
int SearchSoundDev::FindIpCameras(int devNumber) {
    if (!lensgate_) return devNumber;
    auto getNumb = reinterpret_cast<IPCamGetNumbFn>(GetProcAddress(lensgate_, "IPCamGetNumb"));
    auto check = reinterpret_cast<IPCamCheckSoundFn>(GetProcAddress(lensgate_, "IPCamCheckSound"));
    auto getPar = reinterpret_cast<IPCamGetSoundParFn>(GetProcAddress(lensgate_, "IPCamGetSoundPar"));
    if (!getNumb || !check || !getPar) return devNumber;
    const int count = getNumb();
    for (int i = 0; i < count; ++i) {
        if (!check(i)) continue;
        CamSoundPar par{};
        getPar(i, &par);
        // The camera's text is cut at the last byte of its field, so the caption built from it
        // ends there.
        par.Text[sizeof par.Text - 1] = '\0';
        // Counts the camera reports are bounded by the room they index.
        par.ChannelCount = std::clamp<LONG>(par.ChannelCount, 1, 4);
        par.FormatCount = std::clamp<LONG>(par.FormatCount, 0, kCamFormatEntries);
        // Cameras are captioned by 1-based position: camera 0 reporting "Hall" becomes "IP 1 -
        // Hall".
        const std::string caption = "IP " + std::to_string(i + 1) + " - " + par.Text;
        SoundDevDefaults d;
        d.kind = kKindIpCamera;
        d.hwIndex = i;
        d.devNumber = devNumber;
        d.channels = par.ChannelCount;
        d.caption = caption.c_str();
        SoundDevPar* rec = MakeDefaultSoundDevPar(d);
        if (!rec) continue;
        std::memcpy(SoundDevPar::GetCamSoundPar(rec), &par, sizeof par);
        SoundDevPar::SetExtraByte(rec, par.ExtraByte);
        // A camera with adjustable gain gets capability bit 32, the same bit a sound card gets for
        // a microphone.
        if (par.GainAdjustable) SoundDevPar::ChangeCapFlags(rec, 32, 1);
        if (par.FormatCount > 0) {
            const CamFormatEntry& f = par.Formats[0];
            // A format without rates or bit depths falls back to 8000 Hz and 8 bits.
            const DWORD rate = f.RateCount > 0 ? f.Rates[0] : 8000;
            const int bits = f.BitsCount > 0 ? f.Bits[0] : 8;
            SoundDevPar::SetCamCodec(rec, f.Codec);
            SoundDevPar::SetCamRate(rec, rate);
            SoundDevPar::SetCamBits(rec, bits);
            // The device page opens its bit-rate list on this one.
            SoundDevPar::SetCamExtra(rec, f.BitRateCount > 0 ? f.BitRates[0] : 0);
            // The capture rate and width come from the codec's mapping, not straight from the
            // camera's values.
            const CameraSamples samples = CameraCaptureFormat(f.Codec, rate, bits);
            SoundDevPar::SetRate(rec, samples.rate);
            SoundDevPar::SetBits(rec, samples.bits);
        }
        NewDevList.push_back(rec);
        AppendName(NewDevNames, SoundDevPar::GetName(rec));
        ++devNumber;
    }
    return devNumber;
}

// The lists differ when their lengths differ or when, position by position, a stored record is
// damaged or differs in kind, caption or hardware index. Names are not compared, and the same
// devices in another order count as a change.
bool SearchSoundDev::DevicesChanged(const SoundDevList& stored, const SoundDevList& found) {
    if (stored.size() != found.size()) return true;
    for (std::size_t i = 0; i < stored.size(); ++i)
        if (IsStoredDamaged(stored[i]) || SoundDevPar::GetKind(stored[i]) != SoundDevPar::GetKind(found[i]) ||
            !SameText(SoundDevPar::GetCaption(stored[i]), SoundDevPar::GetCaption(found[i]), 64) ||
            SoundDevPar::GetHwIndex(stored[i]) != SoundDevPar::GetHwIndex(found[i]))
            return true;
    return false;
}

// The same test for outputs, on kind, product and device id.
bool SearchSoundDev::OutputsChanged(const SoundDevOutList& stored, const SoundDevOutList& found) {
    if (stored.size() != found.size()) return true;
    for (std::size_t i = 0; i < stored.size(); ++i)
        if (IsStoredDamaged(stored[i]) || stored[i]->Kind != found[i]->Kind ||
            !SameText(stored[i]->Product, found[i]->Product, 64) ||
            stored[i]->DeviceId != found[i]->DeviceId)
            return true;
    return false;
}

// Marks every stored record gone, then for each found record copies either its stored twin
// (keeping the stored settings) or, when it has none, the found record itself into the merged
// list. The twin's gone mark is cleared, or else the found record is marked new. The marks left
// afterwards drive the red and struck lines of the change dialog.
void SearchSoundDev::Merge() {
    for (SoundDevPar* s : StoredDevsB) {
        SoundDevPar::ChangeUseFlags(s, kMarkGone, 1);
        // A record of a kind this program does not know has no layout to carry over, and a
        // damaged one no settings to trust: it shows as gone and the device found under its name
        // gets the defaults (stored only when the operator chooses so).
        if (IsStoredDamaged(s))
            std::fprintf(stderr, "Audiobench: stored device \"%s\" (%.64s) is %s: left out\n", StoredNameOf(s).c_str(),
                         SoundDevPar::GetCaption(s), StoredDamageOf(s).c_str());
    }
    for (std::size_t j = 0; j < NewDevList.size(); ++j) {
        SoundDevPar* found = NewDevList[j];
        SoundDevPar* twin = nullptr;
        // A twin is the same device: same name, caption and kind (a record of another kind has
        // another size and layout).
        for (SoundDevPar* s : StoredDevsB)
            if (!IsStoredDamaged(s) && SoundDevPar::GetKind(s) == SoundDevPar::GetKind(found) &&
                SameText(SoundDevPar::GetName(s), SoundDevPar::GetName(found), 32) &&
                SameText(SoundDevPar::GetCaption(s), SoundDevPar::GetCaption(found), 64)) {
                twin = s;
                break;
            }
        // A copy that cannot be made is left out, so the merged list can be shorter than the found
        // list.
        SoundDevPar* copy = CopyRecord(twin ? twin : found);
        if (!copy) continue;
        // The copy carries no marks: they stay on the source lists for the dialog.
        SoundDevPar::ChangeUseFlags(copy, kMarkNew | kMarkGone, 0);
        // A merged record is numbered by its position among the found records, 1 for the first,
        // whatever number its stored twin had.
        SoundDevPar::SetDevNumber(copy, static_cast<int>(j) + 1);
        MergedDevs.push_back(copy);
        if (twin) SoundDevPar::ChangeUseFlags(twin, kMarkGone, 0);
        else SoundDevPar::ChangeUseFlags(found, kMarkNew, 1);
    }
    // Outputs are merged the same way, matched on name and product only, and they get no new
    // numbers.
    for (SoundDevOutPar* s : StoredOutsB) {
        s->UseFlags |= kMarkGone;
        if (IsStoredDamaged(s))
            std::fprintf(stderr, "Audiobench: stored playback card \"%s\" (%.64s) is %s: left out\n",
                         StoredNameOf(s).c_str(), s->Product, StoredDamageOf(s).c_str());
    }
    for (SoundDevOutPar* found : NewOutList) {
        SoundDevOutPar* twin = nullptr;
        for (SoundDevOutPar* s : StoredOutsB)
            if (!IsStoredDamaged(s) && SameText(s->Name, found->Name, 32) && SameText(s->Product, found->Product, 64)) {
                twin = s;
                break;
            }
        SoundDevOutPar* copy = CopyOutput(twin ? twin : found);
        if (!copy) continue;
        copy->UseFlags &= ~(kMarkNew | kMarkGone);
        MergedOuts.push_back(copy);
        if (twin) twin->UseFlags &= ~kMarkGone;
        else found->UseFlags |= kMarkNew;
    }
}

// Adds one bold label at (x, y) and moves y below it by its height plus a third, so a label 15
// pixels high gives y += 20; width grows to the widest label. A label that cannot be made leaves y
// and width as they were.
void SearchSoundDev::AddDialogLine(TWinControl* box, const std::string& text, int x, int& y, int& width, bool red,
                                   bool struck, TFontStyles extra) {
    TLabel* label = nullptr;
    if (!CreateLabel(box, label, text.c_str(), x, y)) return;
    label->SetParentFont(false);
    label->Font()->SetStyle(fsBold | extra | (struck ? TFontStyles(fsStrikeOut) : TFontStyles(0)));
    label->Font()->SetColor(red ? clRed : clWindowText);
    width = std::max(width, label->Width());
    y += label->Height() + label->Height() / 3;
}

// Writes a heading, the inputs as "number - caption" and the outputs as "id+1 - product". A line
// is red when marked new or gone, and struck through when gone. Returns the widest line, so the
// next column can start after it.
int SearchSoundDev::ShowDeviceColumn(TWinControl* box, const SoundDevList& devs, const SoundDevOutList& outs,
                                     const char* heading, int x, int y) {
    int width = 0;
    AddDialogLine(box, heading, x, y, width, false, false, fsUnderline);
    AddDialogLine(box, ab::text::kInputs, x, y, width, false, false, 0);
    for (const SoundDevPar* d : devs) {
        const DWORD use = SoundDevPar::GetUseFlags(d);
        const std::string line = std::to_string(SoundDevPar::GetDevNumber(d)) + " - " +
                                 std::string(SoundDevPar::GetCaption(d), strnlen(SoundDevPar::GetCaption(d), 64));
        AddDialogLine(box, line, x, y, width, (use & (kMarkNew | kMarkGone)) != 0, (use & kMarkGone) != 0, 0);
    }
    AddDialogLine(box, ab::text::kOutputs, x, y, width, false, false, 0);
    for (const SoundDevOutPar* o : outs) {
        const std::string line =
            std::to_string(o->DeviceId + 1) + " - " + std::string(o->Product, strnlen(o->Product, 64));
        AddDialogLine(box, line, x, y, width, (o->UseFlags & (kMarkNew | kMarkGone)) != 0,
                      (o->UseFlags & kMarkGone) != 0, 0);
    }
    return width;
}

void SearchSoundDev::OnChoice(TObject* sender) {
    // The button tag picks the choice: 0 keeps the settings, 1 takes all defaults, and any other
    // tag leaves.
    const int tag = static_cast<TComponent*>(sender)->Tag();
    Choice = tag == 0 ? kChoiceKeep : tag == 1 ? kChoiceDefaults : kChoiceLeave;
    SetEvent(choiceEvent_);
}

// Shows both configurations side by side and blocks, processing messages, until a button, closing
// the form, the hook or the headless rule gives a choice; a form that cannot be made answers
// leave.
int SearchSoundDev::AskChange() {
    TForm* form = nullptr;
    if (!CreateAutoForm(form)) return kChoiceLeave;
    form->SetVisible(false);
    form->SetBorderIcons(biSystemMenu);
    form->FormStyle = fsNormal;
    form->Font()->SetStyle(fsBold);
    form->SetBounds(10, 10, 600, 300);
    form->SetAutoSize(true);
    Choice = kChoiceLeave;
    // Closing the form hides it and counts as leave.
    form->OnClose = [this](TObject*, TCloseAction& action) {
        action = caHide;
        Choice = kChoiceLeave;
        SetEvent(choiceEvent_);
    };
    TLabel* title = nullptr;
    CreateLabel(form, title, ab::text::kChangeTitle, 8, 16);
    if (title) {
        title->SetParentFont(false);
        title->Font()->SetStyle(fsBold);
        title->Font()->SetColor(clRed);
    }
    auto* box = new TScrollBox(form);
    box->SetParent(form);
    box->AutoScroll = true;
    box->SetBounds(0, (title ? title->BoundsBottom() : 16) + 2, 0, 250);
    Application->ProcessMessages();
    const int w1 = ShowDeviceColumn(box, NewDevList, NewOutList, ab::text::kNewColumn, 8, 16);
    const int w2 = ShowDeviceColumn(box, StoredDevsB, StoredOutsB, ab::text::kOldColumn, w1 + 40, 16);
    box->SetWidth(w1 + w2 + 72);
    // The marks are cleared once both columns have drawn them.
    for (SoundDevPar* d : NewDevList) SoundDevPar::ChangeUseFlags(d, kMarkNew | kMarkGone, 0);
    for (SoundDevPar* d : StoredDevsB) SoundDevPar::ChangeUseFlags(d, kMarkNew | kMarkGone, 0);
    for (SoundDevOutPar* o : NewOutList) o->UseFlags &= ~(kMarkNew | kMarkGone);
    for (SoundDevOutPar* o : StoredOutsB) o->UseFlags &= ~(kMarkNew | kMarkGone);
    TLabel* help = nullptr;
    CreateLabel(form, help, ab::text::kChangeHelp, 8, box->BoundsBottom() + 12);
    // The event is created before any button exists, so every click has an event to signal.
    choiceEvent_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const int top = (help ? help->BoundsBottom() : box->BoundsBottom()) + 8;
    const struct {
        const char* caption;
        int left, width;
    } buttons[] = {{ab::text::kKeepSettings, 8, 195}, {ab::text::kAllDefaults, 211, 195}, {ab::text::kLeave, 414, 100}};
    for (int i = 0; i < 3; ++i) {
        TButton* b = nullptr;
        if (!CreateButton(form, b, buttons[i].caption, buttons[i].left, top, buttons[i].width, 25)) continue;
        b->SetTag(i);
        b->OnClick = [this](TObject* s) { OnChoice(s); };
    }
    Application->ProcessMessages();
    // The form is centred after messages are processed, because auto-size changes its size once
    // labels and buttons exist, and its left edge is set again after a second round.
    form->SetLeft((ScreenWidth() - form->Width()) / 2);
    form->SetTop((ScreenHeight() - form->Height()) / 2);
    Application->ProcessMessages();
    form->SetLeft((ScreenWidth() - form->Width()) / 2);
    form->Show();
    box->SetWidth(form->ClientWidth());
    if (title) title->SetLeft((form->ClientWidth() - title->Width()) / 2);
    // A hook gets the shown form and is left to answer; without a hook, a headless run answers at
    // once.
    if (DialogShownHook) {
        DialogShownHook(form);
    } else if (vcl::script::Headless()) {
        // Without an operator the dialog answers as message boxes do: with its first button.
        std::fprintf(stderr, "Audiobench: configuration changed, answered \"%s\"\n",
                     vcl::AnsiToUtf8(ab::text::kKeepSettings).c_str());
        Choice = kChoiceKeep;
        SetEvent(choiceEvent_);
    }
    while (WaitForSingleObject(choiceEvent_, 10) != WAIT_OBJECT_0) Application->ProcessMessages();
    CloseHandle(choiceEvent_);
    choiceEvent_ = nullptr;
    // The close handler is removed before the form is deleted, because the event it signals is
    // already closed.
    form->OnClose = nullptr;
    delete form;
    return Choice;
}

// Writes the saved copy of what was stored before the run and, for keep or defaults, the new
// configuration; a leave choice writes only the saved copy. Returns true only when the transaction
// commits.
bool SearchSoundDev::WriteRegistry(int choice) {
    // The first global number belongs to the centre's numbering: the new list keeps it.
    const int base = ReadBaseNumber();
    // The saved copy and the new configuration are written as one registry transaction: whatever
    // happens to the program meanwhile, the store holds the old configuration or the new one whole,
    // never a deleted key or half a list. A failure leaves the store as it was: every step's answer
    // is looked at, and the first that fails ends the save (the transaction then refuses the rest
    // at once, so the save waits for another process's lock once at most).
    const HANDLE tx = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    // Without a transaction nothing is written, and the save reports failure.
    if (!tx || tx == INVALID_HANDLE_VALUE) return false;
    bool ok = false;
    try {
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        reg.Transaction = tx;
        // A key opened (made when missing) in the transaction and emptied of its old records.
        const auto openEmpty = [&reg](const char* key) {
            if (!reg.OpenKey(key, true) || RegDeleteTreeA(reg.CurrentKey(), nullptr) != ERROR_SUCCESS)
                throw ERegistryException(key);
        };
        // The saved-copy key is emptied first, so records stored under names that are no longer
        // listed do not stay behind.
        openEmpty(kSoundSaveKey);
        // The saved copy holds exactly what was stored before the run: every record with its
        // own bytes under its own name, whatever its kind or size.
        reg.WriteString(kListSoundDev, HaveStoredDevs ? StoredDevNames : std::string());
        for (const StoredValue& v : StoredDevValues)
            reg.WriteBinaryData(v.name, v.bytes.data(), static_cast<int>(v.bytes.size()));
        reg.WriteString(kListSoundDevOut, HaveStoredOuts ? StoredOutNames : std::string());
        for (const StoredValue& v : StoredOutValues)
            reg.WriteBinaryData(v.name, v.bytes.data(), static_cast<int>(v.bytes.size()));
        reg.CloseKey();
        if (choice == kChoiceKeep || choice == kChoiceDefaults) {
            // Keep writes the merged records and defaults writes the found ones; both use the
            // found names list, because the merged list follows the found order.
            SoundDevList& devs = choice == kChoiceKeep ? MergedDevs : NewDevList;
            SoundDevOutList& outs = choice == kChoiceKeep ? MergedOuts : NewOutList;
            // Kept settings carry their old global numbers: number them again in the new order.
            NumberGlobalChannels(&devs);
            // The live key is emptied only for these choices, so its old records go only when new
            // ones replace them in the same transaction.
            openEmpty(kSoundKey);
            reg.WriteString(kListSoundDev, NewDevNames);
            for (const SoundDevPar* r : devs)
                reg.WriteBinaryData(SoundDevPar::GetName(r), r, static_cast<int>(SoundDevPar::GetRecordSize(r)));
            reg.WriteString(kListSoundDevOut, NewOutNames);
            for (const SoundDevOutPar* o : outs) reg.WriteBinaryData(o->Name, o, sizeof *o);
            // The channel count and, on a machine without one, the first global number go where
            // the centre and the capture library read them.
            if (!reg.OpenKey(kSoundChannelsKey, true)) throw ERegistryException("SoundChannels");
            // The first global number, read before the transaction, is written as 1 only when it
            // was 0.
            if (!base) WriteNumberValue(reg, kBaseNumber, 1);
            WriteNumberValue(reg, kTotalNumber, CountNumberedChannels(&devs));
            reg.CloseKey();
        }
        // A commit answer of 0 counts as failure.
        ok = CommitTransaction(tx) != 0;
    } catch (const ERegistryException&) {
        // Closing the transaction below takes back what it wrote.
    }
    CloseHandle(tx);
    return ok;
}

// Returns 0 when the store cannot be read, no device is found or the operator chooses leave, and 1
// otherwise, including when nothing changed.
int SearchSoundDev::Search() {
    // The stored lists are what every device found is held against, and what the saved copy and
    // the choices of the change dialog are made of: a list another process kept from being read
    // (or that could not be read at all) would pass for a stored configuration without those
    // devices. Discovery then ends with the reason, before it asks or writes anything.
    const auto unread = [this](bool busy) {
        const qel::RegistryStatus store = qel::CheckRegistry();
        const std::string problem =
            store.problem.empty() ? (qel::machineRoot() / qel::kRegistryFileName).string() : store.problem;
        MessageBox(((busy || store.busy ? ab::text::kStoreBusy : ab::text::kStoreUnreadable) + problem).c_str(),
                   ab::text::kError, MB_OK | MB_ICONERROR);
        freeStored();
        return 0;
    };
    {
        // A read waits for another process's lock as long as it always does (kReadWaitMs is no
        // shorter); the limit is there to tell whether one was kept out.
        qel::RegistryWaitLimit reading(kReadWaitMs);
        bool readAll = true;
        TRegistry reg;
        reg.RootKey = HKEY_LOCAL_MACHINE;
        // A missing key or list value is no failure: only the values present are read, and
        // HaveStoredDevs and HaveStoredOuts tell WriteRegistry whether a list existed.
        if (reg.OpenKeyReadOnly(kSoundKey)) {
            if (reg.ValueExists(kListSoundDev)) {
                HaveStoredDevs = true;
                StoredDevNames = reg.ReadString(kListSoundDev);
                readAll = ReadSoundDevList(&reg, &StoredDevsA) && readAll;
                readAll = ReadStoredValues(reg, kListSoundDev, &StoredDevValues) && readAll;
            }
            if (reg.ValueExists(kListSoundDevOut)) {
                HaveStoredOuts = true;
                StoredOutNames = reg.ReadString(kListSoundDevOut);
                readAll = ReadSoundDevOutList(&reg, &StoredOutsA) && readAll;
                readAll = ReadStoredValues(reg, kListSoundDevOut, &StoredOutValues) && readAll;
            }
            reg.CloseKey();
        }
        // hitBusy is read inside the scope of the wait limit.
        if (!readAll || reading.hitBusy()) return unread(reading.hitBusy());
    }
    // Discovery runs in this fixed order, each method taking the next free device number, so
    // records are numbered from 1 in the order they land in NewDevList; the number the cameras
    // return is not used.
    int n = 1;
    n = FindSoundCards(n);
    n = FindPhoneAdapters(n);
    n = FindRecorders(n);
    n = FindBt878Boards(n);
    n = FindTw6816Boards(n);
    FindIpCameras(n);
    // With neither a capture nor a playback device there is nothing to configure, so the stored
    // lists are freed and 0 returned without writing.
    if (NewDevList.empty() && NewOutList.empty()) {
        MessageBox(ab::text::kNoDevices, ab::text::kError, MB_OK | MB_ICONERROR);
        freeStored();
        return 0;
    }
    {
        qel::RegistryWaitLimit reading(kReadWaitMs);
        // These loads try again where another process kept them out: only their answer counts.
        if (!LoadSoundDevList(&StoredDevsB) || !LoadSoundDevOutList(&StoredOutsB)) return unread(reading.hitBusy());
    }
    Merge();
    // NoChange stands when the lists match, so the run returns 1 without asking or writing.
    Choice = kChoiceNoChange;
    if (DevicesChanged(StoredDevsA, NewDevList) || OutputsChanged(StoredOutsA, NewOutList)) {
        Choice = AskChange();
        // The answer is saved whatever it is, because even leave writes the saved copy.
        SaveStored(kSavedDiscovery, [&] { return WriteRegistry(Choice); });
    } else {
        // Without a dialog, Merge's marks on the found records and stored devices are cleared here
        // instead.
        for (SoundDevPar* d : NewDevList) SoundDevPar::ChangeUseFlags(d, kMarkNew | kMarkGone, 0);
        for (SoundDevPar* d : StoredDevsB) SoundDevPar::ChangeUseFlags(d, kMarkNew | kMarkGone, 0);
        for (SoundDevOutPar* o : NewOutList) o->UseFlags &= ~(kMarkNew | kMarkGone);
    }
    freeStored();
    return Choice == kChoiceLeave ? 0 : 1;
}
