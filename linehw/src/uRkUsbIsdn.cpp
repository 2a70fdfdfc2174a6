/*
 * Drives one USB ISDN adapter whose child slots hold the lines first and, from kIsdnLines on, one
 * slot per interface. After a reset, the shared start steps run, then the serial-number question,
 * then a line setup that sends default parameters and the optional parameter file. In the work
 * state, each step polls the power of one interface at a time. Bulk reads are split into records
 * that go to a line's voice pool, to an interface slot (D channel), or to a line as DTMF or vox
 * events. Host actions become adapter parameters or requests whose answers go back through the
 * classifier; the line records, the chosen card, the plug-in list and the pending request are
 * shared under the object's Guard.
 */
#include "uRkUsbIsdn.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "uAsync.h"
#include "uRkUsbAnalog.h"
#include "uRoot.h"
#include "win/clock.h"
#include "win/devio.h"
#include "win/sync.h"

namespace qel::linehw {

namespace {
// Bit names of the debug mask in bit order: the constants below sit at the positions of locsVoice
// (15), locsNoVox (11), locsRawModChanData (17) and locsActions (18) in this list.
constexpr const char* kDebugVariants =
    "locsError,locsUsbDataFlow,locsState,locsSameCmd,locsUsbBulkFlow,?,?,?,locsCmdFlow,locsNoTicker,"
    "locsNoLineStatus,locsNoVox,locsHwChanChg,locsHwDataExchg,locsEnum,locsVoice,locsReloadPrm,"
    "locsRawModChanData,locsActions";
constexpr std::uint32_t kDebugVoice = 1u << 15;
constexpr std::uint32_t kDebugVox = 1u << 11;
constexpr std::uint32_t kDebugRawData = 1u << 17;
constexpr std::uint32_t kDebugActions = 1u << 18;
// Smallest dial record Dial accepts: an int32 line, a count byte at offset 4 and up to 255 digit
// characters from offset 5, so 4 + 1 + 255 = 260.
constexpr std::int32_t kDialRecord = 260;
// Category that the low 16 bits of the chosen control card must have before Dial sends anything;
// ListControlCards also walks this category.
constexpr std::uint16_t kControlCardCat = catControlCard;

// Reads a value from a byte position of any alignment in host byte order; memcpy avoids misaligned
// and aliasing access.
template <class T>
T Get(const std::uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Device format codes stored as voice: 0..17 without 3, 9 and 15, which IsMuLawFormat takes
// instead; callers clear the overflow bit 0x80 first.
bool IsVoiceFormat(std::uint8_t f) { return f <= 17 && f != 3 && f != 9 && f != 15; }

// Walks the records at the front of the buffer as the adapter takes them: bytes that do not
// start with the sync byte and headers of more than 60 bytes are skipped one byte at a time,
// empty records are passed over; each whole record goes to fn(kind, line, size, data, format)
// while fn answers true. Answers the bytes taken.
template <class Fn>
std::uint32_t WalkRecords(const std::uint8_t* data, std::uint32_t fill, Fn fn) {
    std::uint32_t pos = 0;
    // Four header bytes must be present: sync, format, then a 16-bit header; pos never passes
    // fill, so the unsigned difference cannot wrap.
    while (fill - pos >= 4) {
        const std::uint8_t* p = data + pos;
        if (p[0] != kBulkSync) {
            ++pos;
            continue;
        }
        const std::uint16_t header = static_cast<std::uint16_t>(p[2] | p[3] << 8);
        const std::uint32_t bytes = 2u * (header & 31u);
        // Five bits allow at most 31 words, so only a count of 31 (62 bytes) fails this test.
        if (bytes > 60) {
            ++pos;  // not a record: search on from the next byte
            continue;
        }
        if (bytes == 0) {
            pos += 4;
            continue;
        }
        // A partial record is left in place; the returned position stops before it, so ProcessBulk
        // keeps it at the front of the buffer.
        if (bytes + 4 > fill - pos) break;  // the rest comes with the next read
        // A refused record is not counted in pos, so it stays in the buffer for the next pass.
        if (!fn(static_cast<std::uint8_t>(header >> 12), (header >> 5) & 127, static_cast<std::int32_t>(bytes), p + 4,
                p[1]))
            break;
        pos += bytes + 4;
    }
    return pos;
}

// The sound of a voice record for a line, 0 for any other record.
std::uint64_t RecordSound(std::uint8_t k, std::int32_t l, std::int32_t s, std::uint8_t f) {
    // The top bit flags an overflow and is not part of the format code.
    f &= 0x7F;
    if (k != recVoice || l < 1 || l > kIsdnLines || s <= 0 || !IsVoiceFormat(f)) return 0;
    return VoiceSound(DataFormatOfDeviceCode(f), static_cast<std::uint64_t>(s));
}
bool IsMuLawFormat(std::uint8_t f) { return f == 3 || f == 9 || f == 15; }

// Last-write time of a file in nanoseconds, or false when it cannot be had.
bool WriteTimeOf(const std::string& path, std::int64_t& ns, std::int64_t& size) {
    struct stat st{};
    // Only regular files count; the time is built from the POSIX nanosecond fields of st_mtim.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    size = static_cast<std::int64_t>(st.st_size);
    return true;
}
}  // namespace

TRkUsbIsdn::TRkUsbIsdn() : TRkUsb(kClassName, TUsbAdapterShape{kIsdnSlots, kIsdnPoolBlocks, true}) {}

TRkUsbIsdn::~TRkUsbIsdn() = default;

// ---- life ----

void TRkUsbIsdn::Init(const std::string& propText, const TBlockLinks& links) {
    // The line records (NT power and DTMF switch) go back to their defaults on every Init.
    for (auto& l : lines_) l = LineRec{};
    TRkUsb::Init(propText, links);
}

// ---- parameters ----

void TRkUsbIsdn::DefineParams(const std::string& propText) {
    TRkUsb::DefineParams(propText);
    // Both enums start with no variants; RefreshParams and ListControlCards fill them in.
    Params().AddEnum(prmPoliceComCard, 0, 0, "");
    Params().AddEnum(prmAssignStation, 0, 0, "");
    DefineDebugMask(propText, kDebugVariants);
}

// The plug-in search runs without the lock, and the result is swapped in under it. The
// assign-station index is reset to 0, which ParamsChanged reads as no plug-in, so a chosen index
// always refers to the list now in plugins_.
void TRkUsbIsdn::RefreshParams() {
    TRkUsb::RefreshParams();
    ListControlCards();
    std::vector<TIsdnPlugin> plugins = FindIsdnPlugins(true);
    const std::string variants = IsdnPluginVariants(plugins);
    Guard g(this);
    plugins_ = std::move(plugins);
    if (TParam* p = Params().Find(prmAssignStation)) {
        p->SetVariants(variants);
        p->SetEnumIndex(0);
    }
}

// The chosen card is read under the lock, but the classifier is asked without it. The list starts
// with an empty entry, so the n-th alias found gets enum index n and index 0 means no card.
void TRkUsbIsdn::ListControlCards() {
    if (!classifier_) return;
    std::uint32_t chosen;
    {
        Guard g(this);
        chosen = controlCard_;
    }
    std::string list = "\"\"";
    std::int32_t index = -1;
    std::int32_t entries = 0;
    TObjId addr = MakeObjId(kControlCardCat, 0, 0);
    // The walk ends when GetNext no longer moves InCat forward, or after 65536 steps at most.
    for (std::int32_t guard = 0; guard <= 0xFFFF; ++guard) {
        char alias[256] = {};
        std::int32_t size = 255;
        std::int32_t result = 0;
        classifier_->RunAct(addr, actGetAlias, alias, &size, result, false);
        if (result == 1) {
            ++entries;
            // The reported size is clamped to the 255 bytes the buffer can hold with its zero end.
            const std::size_t n = static_cast<std::size_t>(std::clamp(size, 0, 255));
            std::string text(alias, n);
            // The alias joins a list of quoted entries: the characters that would end or split
            // an entry are left out.
            text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '"' || c == ','; }),
                       text.end());
            // Each entry is the address word in eight hex digits, a comma, a space and the alias,
            // for example ,"0000ABCD, Desk".
            list += ",\"" + Hex8(AddressWord(addr)) + ", " + text + "\"";
            if (AddressWord(addr) == chosen) index = entries;
        }
        const std::uint16_t last = addr.InCat;
        classifier_->GetNext(addr);
        if (addr.InCat <= last) break;
    }
    Guard g(this);
    if (TParam* p = Params().Find(prmPoliceComCard)) {
        p->SetVariants(list);
        // SetEnumIndex takes a byte; when the chosen card was not found, the index keeps its
        // previous value.
        if (index >= 0 && index <= 255) p->SetEnumIndex(static_cast<std::uint8_t>(index));
    }
}

// Assign-station works as a one-shot action: its index is read and set back to 0 under the lock,
// so a plug-in path is sent once per choice.
void TRkUsbIsdn::ParamsChanged() {
    TRkUsb::ParamsChanged();
    std::string cardText;
    std::uint32_t cardIndex = 0, plugin = 0;
    std::string pluginFolder;
    {
        Guard g(this);
        if (TParam* p = Params().Find(prmPoliceComCard)) {
            cardText = p->GetVariants();
            cardIndex = p->GetEnumIndex();
        }
        if (TParam* p = Params().Find(prmAssignStation)) {
            plugin = p->GetEnumIndex();
            p->SetEnumIndex(0);
        }
        // The chosen plug-in is the one this library listed under that index, never a path
        // read back out of the variant text.
        if (plugin >= 1 && plugin <= plugins_.size()) pluginFolder = plugins_[plugin - 1].folder;
    }
    if (GetDebugMask() & kDebugActions)
        Log(locsActions, "OnAfterSetPrms:Police:<" + cardText + ">:" + IntText(static_cast<std::int32_t>(cardIndex)));
    // Each pass drops one entry up to its closing quote. For the list "","0000ABCD, Desk" with
    // index 1, the separator "," is found at position 1, and erasing three characters leaves
    // "0000ABCD, Desk". With index 0, the text keeps its empty first entry, the eight characters
    // after the quote are not all hex digits, and the id stays 0.
    for (std::uint32_t i = 0; i < cardIndex; ++i) {
        const std::size_t cut = cardText.find("\",\"");
        if (cut == std::string::npos) {
            cardText.clear();
            break;
        }
        cardText.erase(0, cut + 2);
    }
    if (GetDebugMask() & kDebugActions) Log(locsActions, "OnAfterSetPrms:Police...<" + cardText + ">");
    std::uint32_t id = 0;
    if (cardText.size() >= 9) {  // the entry's quote, then 8 hexadecimal digits
        const std::string digits = cardText.substr(1, 8);
        // stoul only sees eight checked hex digits, so it cannot throw and the value fits in 32
        // bits.
        if (digits.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos)
            id = static_cast<std::uint32_t>(std::stoul(digits, nullptr, 16));
    }
    {
        Guard g(this);
        controlCard_ = id;
    }
    // The path goes out after the lock is released, and the parameters are saved in every case.
    if (!pluginFolder.empty()) SendPluginPath(pluginFolder);
    SaveParams();
}

// The file name is appended after a slash, and the text is cut to 255 characters so its length
// fits the leading byte. The same path goes to every interface slot from kIsdnLines up to
// kIsdnSlots.
void TRkUsbIsdn::SendPluginPath(const std::string& folder) {
    std::string path = folder;
    if (!path.empty()) {
        if (path.back() != '/') path += '/';
        path += "Isdn.dll";
    }
    if (path.size() > 255) path.resize(255);
    for (std::int32_t i = kIsdnLines; i < kIsdnSlots; ++i) {
        std::uint8_t buf[256] = {};
        buf[0] = static_cast<std::uint8_t>(path.size());
        std::memcpy(buf + 1, path.data(), path.size());
        std::int32_t size = sizeof buf;
        ChildAct(i, actPluginPath, buf, &size);
    }
}

// Yields the host folder followed by the class name, an underscore, the decimal InCat of the
// object id and .prm, for example <class name>_3.prm for InCat 3.
std::string TRkUsbIsdn::PrmFilePath() {
    return HostFolder() + ClassName() + "_" + IntText(GetObjId().InCat) + ".prm";
}

// Answers false only when the file is missing, not regular or cannot be opened. The write time is
// stored before the contents are read, so an empty, oversized or failing file is not read again by
// an only-when-changed call until it is written again.
bool TRkUsbIsdn::LoadPrmFile(bool onlyWhenChanged) {
    const std::string path = PrmFilePath();
    std::int64_t written = 0, size = 0;
    if (!WriteTimeOf(path, written, size)) return false;
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    {
        Guard g(this);
        if (onlyWhenChanged && written == prmWriteTime_) return true;
        prmWriteTime_ = written;
    }
    if (size <= 0) return true;
    if (static_cast<std::uint64_t>(size) > kPrmMaxFile) {
        Log(locsError, "Parameter file too large: " + Int64Text(size) + " byte(s)");
        return true;
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    f.read(text.data(), size);
    // The text shrinks to the bytes actually read, in case the file became shorter after stat.
    text.resize(static_cast<std::size_t>(std::max<std::streamsize>(f.gcount(), 0)));
    if (GetDebugMask() & locsReloadPrm) Log(locsReloadPrm, "Parameter file " + path);
    try {
        for (const TPrmWrite& w : ParsePrmText(text))
            SendParam(w.address[0], w.address[1], w.address[2], w.value.data(), static_cast<std::int32_t>(w.value.size()));
    } catch (const TStrException&) {
        // A failed send ends the file's processing; the worker restarts the adapter.
        if (IsWorkerThread()) throw;
    }
    return true;
}

// ---- sending ----

bool TRkUsbIsdn::Send(std::int32_t size, const std::uint8_t* data, bool wantAck, std::uint8_t command) {
    // Every command is built in the one send area that the worker and the host threads share.
    if (IsWorkerThread()) return TRkUsb::Send(size, data, wantAck, command);
    // On a host thread a pipe failure becomes false, so host actions answer 0 instead of letting
    // the exception reach the host.
    try {
        return TRkUsb::Send(size, data, wantAck, command);
    } catch (const TStrException&) {
        return false;  // the worker meets the failed pipe too and restarts the adapter
    }
}

// Sends three address bytes followed by the values, without an acknowledgement. At most
// kMaxShortData - 3 value bytes fit, and an empty or missing value list sends nothing.
bool TRkUsbIsdn::SendParam(std::uint8_t a1, std::uint8_t a2, std::uint8_t a3, const std::uint8_t* values,
                           std::int32_t count) {
    if (count < 1 || !values) return false;
    if (count > kMaxShortData - 3) {
        Log(locsError, "SendParam: " + IntText(count) + " value byte(s)");
        return false;
    }
    std::uint8_t d[kMaxShortData];
    d[0] = a1, d[1] = a2, d[2] = a3;
    std::memcpy(d + 3, values, static_cast<std::size_t>(count));
    return Send(count + 3, d, false, cmdIsdnSetParam);
}

// ---- start sequence ----

void TRkUsbIsdn::StartDevice() {
    // The state only moves to waiting when the reset was sent; otherwise it is left unchanged.
    if (SendReset()) SetState(stWaitForReset);
}

void TRkUsbIsdn::StepState() {
    const std::int32_t state = GetState();
    // The reset, version and other common start steps belong to the base class; only the steps it
    // leaves are handled here.
    if (StepSharedStart(state)) return;
    switch (state) {
        case stAskSerial:
            // A serial question that cannot be sent starts the sequence over from the reset.
            SetState(Send(0, nullptr, false, cmdIsdnSerial) ? std::int32_t{stWaitForSerial} : std::int32_t{stReset});
            break;
        case stWaitForSerial:
            ResetWhenLate("Serial");
            break;
        case stLineSetup:
            LineSetup();
            break;
        case stWork:
            // With the reload debug bit set, each work step checks the parameter file's write
            // time, so edits take effect without a restart.
            if (GetDebugMask() & locsReloadPrm) LoadPrmFile(true);
            PowerPoll();
            break;
        default:
            break;
    }
}

void TRkUsbIsdn::LineSetup() {
    SetState(stWork);
    // A question of the power poll that was asked before the restart is never answered now.
    pollPhase_ = 0;
    // Every slot that has a child gets the value 1 at addresses (1, slot, 2), (2, slot, 0), (4,
    // slot, 0) and (3, slot, 0), with slots numbered from 1. The parameter file is sent after
    // these defaults.
    for (std::int32_t i = 0; i < kIsdnSlots; ++i) {
        if (!Child(i)) continue;
        const std::uint8_t a = static_cast<std::uint8_t>(i + 1);
        const std::uint8_t one = 1;
        SendParam(1, a, 2, &one, 1);
        SendParam(2, a, 0, &one, 1);
        SendParam(4, a, 0, &one, 1);
        SendParam(3, a, 0, &one, 1);
    }
    AnnounceChannels();
    LoadPrmFile(false);
}

void TRkUsbIsdn::AnnounceChannels() { TRkUsb::AnnounceChannels(kIsdnSlots, "ISDN/BRI"); }

// ---- power poll ----

void TRkUsbIsdn::PowerPoll() {
    // The poll phases are 0 (idle), 1 (the NT question, parameter 6/interface/2, was asked), 2
    // (the NT answer arrived) and 3 (the TE question, 6/interface/3, was asked). Interfaces cycle
    // 1 to 8 with one question per 100-ms slot; after interface 8 the next is 1.
    if ((pollPhase_ == 1 || pollPhase_ == 3) && TickTimedOut(askedTick_, kPowerAnswerTimeoutMs)) {
        // An answer that never comes does not stop the poll: the next slot asks the next interface.
        Log(locsError | locsNoVox, "Power poll: no answer from interface " + Hex2(pollInterface_));
        pollPhase_ = 0;
    }
    // pollStarted_ is false on the first call, so the first question goes out without waiting for
    // a slot.
    if (pollStarted_ && !TickTimedOut(pollTick_, 100)) return;
    if (pollPhase_ == 0) {
        pollPhase_ = 1;
        pollInterface_ = static_cast<std::uint8_t>(pollInterface_ >= 8 ? 1 : pollInterface_ + 1);
        pollTick_ = askedTick_ = GetTickCount();
        pollStarted_ = true;
        const std::uint8_t q[3] = {6, pollInterface_, 2};
        Send(3, q, false, cmdIsdnGetParam);
    } else if (pollPhase_ == 2) {
        // The second question of an interface also waits for its own 100-ms slot.
        pollPhase_ = 3;
        pollTick_ = askedTick_ = GetTickCount();
        const std::uint8_t q[3] = {6, pollInterface_, 3};
        Send(3, q, false, cmdIsdnGetParam);
    }
}

void TRkUsbIsdn::OnPowerAnswer(std::int32_t size, const std::uint8_t* data) {
    // The answer is tied to the poll only through the phase and the interface last asked.
    const std::int32_t n = pollInterface_;
    const std::uint8_t value = size >= 1 ? data[0] : 0;
    if (pollPhase_ == 1) {
        if (n >= 1 && n <= 8) {
            Guard g(this);
            lines_[n - 1].ntPower = value;
            lines_[n + 7].ntPower = value;
        }
        pollPhase_ = 2;
        if (LogWanted(locsNoVox))
            Log(locsNoVox, "Burst NT Power [" + Hex2(static_cast<std::uint8_t>(n)) + "]: " +
                               BytesToHex(data, static_cast<std::size_t>(std::max(size, 0))));
    } else if (pollPhase_ == 3) {
        if (n >= 1 && n <= 8) {
            bool nt;
            {
                Guard g(this);
                nt = lines_[n - 1].ntPower >= 6;
            }
            // The line is reported as up only when both the NT and the TE values are at least 6;
            // the state goes to the same two lines.
            std::uint8_t on = value >= 6 && nt ? 1 : 0;
            std::int32_t one = 1;
            ChildAct(n - 1, evLineState, &on, &one);
            one = 1;
            ChildAct(n + 7, evLineState, &on, &one);
        }
        pollPhase_ = 0;
        if (LogWanted(locsNoVox))
            Log(locsNoVox, "Burst TE Power [" + Hex2(static_cast<std::uint8_t>(n)) + "]: " +
                               BytesToHex(data, static_cast<std::size_t>(std::max(size, 0))));
    }
}

// ---- answers and requests ----

void TRkUsbIsdn::OnDeviceCommand(std::uint8_t command, std::uint8_t, std::int32_t size, const std::uint8_t* data) {
    const std::int32_t state = GetState();
    if (command == cmdAnswer && state == stWaitForVersion) {
        // A version answer needs 7 bytes and a serial answer 6; shorter answers are ignored and
        // the state keeps waiting.
        if (size >= 7) TakeVersion(data, stAskSerial);
        return;
    }
    if (command == cmdAnswer && state == stWaitForSerial) {
        if (size < 6) return;
        const std::string serial = BytesToHex(data, static_cast<std::size_t>(size));
        SetSerialLabel(serial);
        Log(locsCmdFlow, "Serial: " + serial);
        SetState(stLineSetup);
        return;
    }
    if (command != cmdAnswer && command != cmdLongPacket) return;
    // Every short answer or long packet frees the pending request. In the work state, a short
    // answer also goes on to the power poll.
    AnswerRequest(command, size, data);
    if (command == cmdAnswer && state == stWork) OnPowerAnswer(size, data);
}

// Only one request is pending at a time. The event code comes from pairing the reply kind with the
// pending command, and a pair that does not match delivers nothing while still clearing the
// pending request.
void TRkUsbIsdn::AnswerRequest(std::uint8_t command, std::int32_t size, const std::uint8_t* data) {
    TObjId requester{};
    std::uint8_t pending = 0;
    bool any;
    {
        Guard g(this);
        any = AddressWord(pendingId_) != 0;
        requester = pendingId_;
        pending = pendingCommand_;
    }
    if (any) {
        std::int32_t code = 0;
        if (command == cmdAnswer && pending == cmdIsdnSetParam) code = evDevSetParamAnswer;
        if (command == cmdAnswer && pending == cmdIsdnGetParam) code = evDevGetParamAnswer;
        if (command == cmdLongPacket && pending == cmdIsdnQuery) code = evDevQueryAnswer;
        if (command == cmdLongPacket && pending == cmdIsdnQueryArgs) code = evDevQueryArgsAnswer;
        if (code && classifier_) {
            // The requester gets its own copy of the data, with the size in n.
            std::vector<std::uint8_t> copy(data, data + std::max(size, 0));
            std::int32_t n = size;
            std::int32_t result = 0;
            classifier_->RunAct(requester, code, copy.empty() ? nullptr : copy.data(), &n, result, false);
        }
    }
    Guard g(this);
    pendingId_ = TObjId{};
    pendingCommand_ = 0;
}

bool TRkUsbIsdn::SendRequest(TObjId requester, std::uint8_t command, const std::uint8_t* data, std::int32_t size) {
    {
        Guard g(this);
        // A second request is refused while one is pending. The requester is recorded before the
        // send, so an answer that arrives on the worker finds it, and it is cleared again when the
        // send fails.
        if (AddressWord(pendingId_) != 0) return false;
        pendingId_ = requester;
        pendingCommand_ = command;
        if (Send(size, data, false, command)) return true;
        pendingId_ = TObjId{};
        pendingCommand_ = 0;
    }
    return false;
}

// ---- bulk stream ----

bool TRkUsbIsdn::ReadBulk(HANDLE pipe, BulkRing* buffer) {
    if (!pipe || pipe == INVALID_HANDLE_VALUE || !buffer) return false;
    std::uint32_t& fill = buffer->WriteIndex;
    // A write index beyond the buffer is taken as lost, and filling starts over from the front.
    if (fill > kIsdnBulkBuffer) fill = 0;
    const std::uint32_t room = static_cast<std::uint32_t>(kIsdnBulkBuffer) - fill;
    if (room == 0) {
        NoteBulkRead(0, 0, 0);  // the buffer is full: the adapter may hold more
        return false;
    }
    const std::uint64_t began = NowFileTime();
    DWORD n = room;
    // A failed read throws, so the worker restarts the adapter.
    if (!ReadWithTimeout(pipe, buffer->Data + fill, n, kPipeTimeoutMs)) {
        Log(locsError, "RD: BulkIn");
        throw TStrException("RD: BulkIn");
    }
    NoteBulkRead(began, room, n);
    if (n > 0) {
        if (LogWanted(locsUsbBulkFlow)) Log(locsUsbBulkFlow, "IN  BLK " + IntText(static_cast<std::int32_t>(n)) + " byte(s)");
        // The count is capped at the room asked for, so the index never passes the buffer size.
        fill += std::min<std::uint32_t>(n, room);
    }
    return true;
}

void TRkUsbIsdn::ProcessBulk(HANDLE pipe, BulkRing* buffer) {
    if (!pipe || pipe == INVALID_HANDLE_VALUE || !buffer) return;
    std::uint32_t& fill = buffer->WriteIndex;
    if (fill > kIsdnBulkBuffer) fill = 0;
    // Outside the work state, every byte read is discarded, and the voice streams of all lines
    // (-1) are broken when any data was held.
    if (GetState() != stWork) {
        if (fill > 0) pool_->Break(-1);  // the sound it held is lost
        fill = 0;
        return;
    }
    // The sound of every voice record held counts for the records of its line before it.
    delivery_.Begin(BulkReadTime(), BulkReadExact());
    // The first pass registers the sound of every whole record with delivery_ without dispatching
    // anything. The second pass can stop early on termination, but it walks the same records.
    WalkRecords(buffer->Data, fill, [&](std::uint8_t k, std::int32_t l, std::int32_t s, const std::uint8_t*, std::uint8_t f) {
        delivery_.Add(l - 1, RecordSound(k, l, s, f));
        return true;
    });
    const std::uint32_t pos =
        WalkRecords(buffer->Data, fill, [&](std::uint8_t k, std::int32_t l, std::int32_t s, const std::uint8_t* d, std::uint8_t f) {
            if (IsTerminated()) return false;
            OnIncomingData(k, l, s, d, f);
            return true;
        });
    delivery_.End();
    // The unused tail moves to the front; for example, with fill 100 and pos 84, the 16 bytes of a
    // partial record go to offset 0 and fill becomes 16.
    if (pos > 0) {
        std::memmove(buffer->Data, buffer->Data + pos, fill - pos);
        fill -= pos;
    }
}

// Routes a record by format and then checks that its kind, line and size fit that format; records
// that do not fit are only logged.
void TRkUsbIsdn::OnIncomingData(std::uint8_t k, std::int32_t l, std::int32_t s, const std::uint8_t* data,
                                std::uint8_t f) {
    const std::uint64_t arrival = delivery_.Time();
    // When a voice record's first byte was heard: before the records of its line that came after it.
    const TVoiceArrival heard = delivery_.Take(l - 1, RecordSound(k, l, s, f));
    const std::uint32_t mask = GetDebugMask();
    const std::string kl = Hex2(k) + ":" + Hex2(static_cast<std::uint8_t>(l));
    // With the raw-data debug bit set, every record is appended to a file named by the object id,
    // kind and line.
    if ((mask & kDebugRawData) && s > 0) {
        const std::string name = "Dx" + Hex8(AddressWord(GetObjId())) + "Mx" + Hex2(k) + "Cx" +
                                 Hex2(static_cast<std::uint8_t>(l)) + ".dat";
        AppendBytesToFile(name, data, static_cast<std::size_t>(s));
    }
    const bool overflow = (f & 0x80) != 0;
    if (overflow) {
        Log(locsError, "OnIncomingData:OVERFLOW " + kl + " Fmt=" + Hex2(f) + " DSize=" + IntText(s));
        f &= 0x7F;
    }
    const bool bLine = l >= 1 && l <= kIsdnLines;
    const std::string c = Hex2(static_cast<std::uint8_t>(l - 1));
    if (IsVoiceFormat(f)) {
        const std::uint16_t dataFormat = DataFormatOfDeviceCode(f);
        if (k == recVoice && bLine && s > 0) {
            // The adapter lost sound of the line before this record.
            if (overflow) pool_->Break(l - 1);
            if (Child(l - 1)) ProcessVoice(l - 1, dataFormat, s, data, heard);
            if (LogWanted(locsVoice))
                Log(locsVoice, "___VOI: C=0x" + c + " Fmt=" + Hex2(f) + " " + IntText(s) + " byte(s) ");
        } else {
            Log(locsError, "OnIncomingData:Voice " + kl + " SlFmt=" + Hex2(static_cast<std::uint8_t>(dataFormat)) +
                               " DSize=" + IntText(s));
        }
        return;
    }
    if (IsMuLawFormat(f)) {
        if (k == recVoice && bLine && s > 0)
            Log(locsVoice | locsError, "___VOI_MULAW: C=0x" + c + " Fmt=" + Hex2(f) + " " + IntText(s) + " byte(s) ");
        else
            Log(locsError, "OnIncomingData:Voice " + kl + " SlFmt=" +
                               Hex2(static_cast<std::uint8_t>(DataFormatOfDeviceCode(f))) + " DSize=" + IntText(s));
        return;
    }
    switch (f) {
        case fmtDChannel:
            if (k == recDChannel && bLine && s > 0) {
                TDChannelData rec{arrival, static_cast<std::uint32_t>((l - 1) / 8), data, static_cast<std::uint32_t>(s)};
                std::int32_t size = static_cast<std::int32_t>(sizeof rec);
                ChildAct(kIsdnLines + (l - 1) % 8, evDChannelData, &rec, &size);
                if (mask & kDebugVoice) LogFmt(locsVoice, "__CTRL: C=%#02x %d byte(s)", {l - 1, s});
            } else {
                Log(locsError, "OnIncomingData:DChan " + kl + " DSize=" + IntText(s));
            }
            break;
        case fmtDtmf:
            if (k == recDtmf && bLine && s > 0) {
                bool on;
                {
                    Guard g(this);
                    on = lines_[l - 1].dtmf != 0;
                }
                // DTMF is only reported when actChanOptions switched it on for the line. Each byte
                // pair becomes one four-byte event, and an odd last byte is dropped.
                if (on) {
                    for (std::int32_t i = 0; i + 1 < s; i += 2) {
                        std::uint8_t ev[4] = {1, 0, data[i], data[i + 1]};
                        std::int32_t four = 4;
                        ChildAct(l - 1, evDtmf, ev, &four);
                    }
                }
                if (mask & kDebugVoice)
                    Log(locsVoice, "__DTMF: C=0x" + c + " " + IntText(s) + " byte(s) " +
                                       BytesToHex(data, static_cast<std::size_t>(s)));
            } else {
                Log(locsError, "OnIncomingData:Dtmf " + kl + " DSize=" + IntText(s));
            }
            break;
        case fmtVox:
            if (k == recVox && l >= 1 && l <= ChildSlots() && s > 0) {
                if (mask & kDebugVox) Log(locsNoVox, "__PreVAD:  C=0x" + c);
                // Only the first byte of a vox record is reported.
                std::uint8_t vox = data[0];
                std::int32_t one = 1;
                ChildAct(l - 1, evVox, &vox, &one);
                if (mask & kDebugVox) Log(locsNoVox, "__VAD:  C=0x" + c + " " + IntText(data[0]));
            } else {
                Log(locsError, "OnIncomingData:Vox " + kl + " DSize=" + IntText(s));
            }
            break;
        case fmtIgnored:
            break;
        default:
            Log(locsError, "OnIncomingData:Wrong format");
            break;
    }
}

void TRkUsbIsdn::ProcessVoice(std::int32_t line, std::uint16_t fmt, std::int32_t count, const std::uint8_t* bytes,
                              const TVoiceArrival& arrival) {
    // A record that finds no free block is dropped without a log.
    AppendVoice(line, fmt, count, bytes, arrival);
}

// ---- host actions ----

std::uint32_t TRkUsbIsdn::ControlCardId() {
    Guard g(this);
    return controlCard_;
}

std::uint8_t TRkUsbIsdn::NtPower(std::int32_t line) {
    Guard g(this);
    // Lines outside 0 to kIsdnLines - 1 read as power 0.
    return line >= 0 && line < kIsdnLines ? lines_[line].ntPower : 0;
}

bool TRkUsbIsdn::DtmfReporting(std::int32_t line) {
    Guard g(this);
    return line >= 0 && line < kIsdnLines && lines_[line].dtmf != 0;
}

// The base class handles the action first; channel actions return its result, while request,
// firmware and query actions answer 1 or 0 of their own. have is 0 when data or size is null, so
// every size check refuses. Line numbers read from an int32 at offset 0.
std::int32_t TRkUsbIsdn::DoAction(std::int32_t code, void* data, std::int32_t* size) {
    const std::int32_t result = TRkUsb::DoAction(code, data, size);
    const std::int32_t have = (data && size) ? *size : 0;
    auto* rec = static_cast<std::uint8_t*>(data);
    auto requesterAt = [&](std::int32_t at) {
        TObjId id;
        std::memcpy(&id, rec + at, sizeof id);
        return id;
    };
    auto validLine = [&](std::int32_t line) { return line >= 0 && line < ChildSlots(); };
    switch (code) {
        case actChanFormat: {
            if (have < 6) return result;
            const std::int32_t line = Get<std::int32_t>(rec);
            const std::uint16_t f = Get<std::uint16_t>(rec + 4);
            Guard g(this);
            // Formats above 33 are refused because DeviceFormatCode gives -1 there; code 255 (no
            // device format) is sent as it is.
            if (!validLine(line) || GetState() != stWork || f > 33) return result;
            const std::uint8_t dev = static_cast<std::uint8_t>(DeviceFormatCode(f));
            // Parameter (1, line+1, 4) carries the device format of the line; (1, line+1, 3) below
            // carries the gain-control switch.
            SendParam(1, static_cast<std::uint8_t>(line + 1), 4, &dev, 1);
            return result;
        }
        case actChanOptions: {
            if (have < 8) return result;
            const std::int32_t line = Get<std::int32_t>(rec);
            if (line < 0 || line >= kIsdnLines) return result;
            Guard g(this);
            // Only the byte at offset 5 decides the DTMF switch; other option bytes are not read
            // here.
            lines_[line].dtmf = rec[5] != 0 ? 1 : 0;
            return result;
        }
        case actChanGain: {
            if (have < 21) return result;
            const std::int32_t line = Get<std::int32_t>(rec);
            Guard g(this);
            if (!validLine(line) || GetState() != stWork) return result;
            const std::uint8_t agc = rec[4] != 0 ? 1 : 0;
            SendParam(1, static_cast<std::uint8_t>(line + 1), 3, &agc, 1);
            return result;
        }
        case actDevQuery:
            if (have < 8) return 0;
            return SendRequest(requesterAt(0), cmdIsdnQuery, nullptr, 0) ? 1 : 0;
        case actDevQueryArgs: {
            if (have < 20) return 0;
            const std::uint8_t d[2] = {rec[4], rec[8]};
            return SendRequest(requesterAt(kQueryArgsRequester), cmdIsdnQueryArgs, d, 2) ? 1 : 0;
        }
        case actDevGetParam: {
            if (have < 24) return 0;
            const std::uint8_t d[3] = {rec[4], rec[8], rec[12]};
            return SendRequest(requesterAt(kParamRequester), cmdIsdnGetParam, d, 3) ? 1 : 0;
        }
        case actDevSetParam: {
            if (have < kParamValues) return 0;
            // Value bytes run from kParamValues to the end of the record; the three address bytes
            // come from offsets 4, 8 and 12.
            const std::int32_t values = have - kParamValues;
            if (values > kMaxShortData - 3) {
                Log(locsError, "DevSetParam: " + IntText(values) + " value byte(s)");
                return 0;
            }
            std::uint8_t d[kMaxShortData] = {rec[4], rec[8], rec[12]};
            std::memcpy(d + 3, rec + kParamValues, static_cast<std::size_t>(values));
            return SendRequest(requesterAt(kParamRequester), cmdIsdnSetParam, d, values + 3) ? 1 : 0;
        }
        case actUploadFirmware: {
            // The record carries pointers: its size is the one of this process.
            if (have < static_cast<std::int32_t>(sizeof(FirmwareUploadRec))) return 0;
            FirmwareUploadRec r;
            std::memcpy(&r, rec, sizeof r);
            try {
                // A failed upload that throws answers 0 instead of reaching the host.
                return UploadFirmware(r) ? 1 : 0;
            } catch (const TStrException&) {
                return 0;
            }
        }
        case actChanDial:
            Dial(rec, have);
            return result;
        default:
            return result;
    }
}

void TRkUsbIsdn::Dial(const std::uint8_t* rec, std::int32_t size) {
    const std::uint32_t mask = GetDebugMask();
    const std::uint32_t card = ControlCardId();
    if (mask & kDebugActions)
        Log(locsActions, "HalDial: ds=" + IntText(size) + " (>=" + IntText(kDialRecord) + "?), pcc.cat=" +
                             Hex4(static_cast<std::uint16_t>(card)) + " (=001C?), Classf=" +
                             Hex8(classifier_ ? static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(classifier_.get()))
                                              : 0));
    // Nothing is sent without a full record, a classifier and a chosen card of the control-card
    // category.
    if (!rec || size < kDialRecord || (card & 0xFFFF) != kControlCardCat || !classifier_) return;
    const std::int32_t line = Get<std::int32_t>(rec);
    if (line < 0 || line > 7) {
        if (mask & (1u | kDebugActions)) Log(locsActions | locsError, "Dial:Wrong chan:" + IntText(line));
        return;
    }
    const std::uint8_t n = rec[4];
    if (mask & kDebugActions)
        Log(locsActions, "Dial:<" + std::string(reinterpret_cast<const char*>(rec + 5), n) + ">");
    std::uint8_t codes[255];
    std::int32_t count = 0;
    for (std::uint8_t i = 0; i < n; ++i) {
        const char ch = static_cast<char>(rec[5 + i]);
        // A zero byte is skipped, since strchr would find the string's terminator. Characters
        // missing from kDialChars are dropped.
        const char* at = ch ? std::strchr(kDialChars, ch) : nullptr;
        if (!at) continue;
        codes[count++] = static_cast<std::uint8_t>(line * 32 + (at - kDialChars));
    }
    if (count == 0) return;
    if (mask & kDebugActions) Log(locsActions, "   Sending " + BytesToHex(codes, static_cast<std::size_t>(count)));
    TControlDial dial{0, codes, count};
    std::int32_t dialSize = static_cast<std::int32_t>(sizeof dial);
    std::int32_t result = 0;
    // The card's low 16 bits give the category and the high 16 bits the second part of the control
    // object's id.
    classifier_->RunAct(MakeObjId(static_cast<std::uint16_t>(card), static_cast<std::uint16_t>(card >> 16), 0),
                        actControlDial, &dial, &dialSize, result, false);
}

}  // namespace qel::linehw
