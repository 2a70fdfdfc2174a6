/*
 * Drives one USB adapter through four overlapped pipes: two interrupt pipes carry short command
 * packets and two bulk pipes carry sound. A worker thread calls Tick, which runs Step under
 * stepMutex_. Step polls the pipes and then acts on a state shared under Guard: Reset reopens the
 * pipes and starts the device, answers on the interrupt pipe move the start sequence on, and Work
 * hands bulk packets per line to a voice pool. The hardware id parameter chooses the adapter and
 * so forms the device path. A firmware upload takes the pipes for itself in SynchronousMode, which
 * only ForceState ends.
 */
#include "uRkUsb.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "uAsync.h"
#include "uRoot.h"
#include "uWinPnP.h"
#include "win/clock.h"
#include "win/devio.h"
#include "win/sync.h"
#include "win/thread.h"

namespace qel::linehw {

// delivery_ is built from the shape's child slot count; Init later sizes the voice pool and child
// slots from the same shape.
TRkUsb::TRkUsb(std::string className, const TUsbAdapterShape& shape)
    : TBlock(std::move(className)), delivery_(shape.childSlots), shape_(shape) {}

// ---- identity ----

std::string TRkUsb::GetPathPrefix() { return UsbPathPrefix(); }

// The prefix is formed from the vendor and product ids; GetDevicePath appends the hardware id, "#"
// and the interface guid, and OpenPipes appends each endpoint suffix to that.
std::string UsbPathPrefix() {
    return "\\\\?\\usb#vid_" + Hex4(kUsbVendorId) + "&pid_" + Hex4(kUsbProductId) + "#";
}

std::string TRkUsb::GetDevicePath() { return GetPathPrefix() + HwId() + "#" + kAdapterInterfaceGuid; }

// The identity strings are read and written only under Guard, so the worker and the parameter and
// action callers never touch them at the same moment.
std::string TRkUsb::HwId() {
    Guard g(this);
    return hwId_;
}
std::string TRkUsb::SerialLabel() {
    Guard g(this);
    return serialLabel_;
}
std::string TRkUsb::VersionLabel() {
    Guard g(this);
    return versionLabel_;
}
// Stores without checking and without a reset; SetHwId is the checked entry point.
void TRkUsb::StoreHwId(const std::string& id) {
    Guard g(this);
    hwId_ = id;
}
// An empty id is accepted and clears the choice of adapter; any other id must pass IsValidHwId.
// The same id again does nothing, so writing parameters back unchanged causes no reset. A new id
// requests a reset, so the next Step reopens the pipes on the new device path.
void TRkUsb::SetHwId(const std::string& id) {
    if (!id.empty() && !IsValidHwId(id)) {
        Log(locsError, "Refused hardware id");
        return;
    }
    if (id == HwId()) return;
    StoreHwId(id);
    RequestReset();
}
void TRkUsb::SetSerialLabel(const std::string& s) {
    Guard g(this);
    serialLabel_ = s;
}
void TRkUsb::SetVersionLabel(const std::string& s) {
    Guard g(this);
    versionLabel_ = s;
}

// ---- state ----

std::string TRkUsb::GetStateName(std::int32_t state) {
    switch (state) {
        case stReset: return "Reset";
        case stWork: return "Work";
        case stError: return "Error";
        case stWaitForReset: return "WaitForReset";
        case stWaitForAck: return "WaitForAck";
        case stAskVersion: return "AskVersion";
        case stWaitForVersion: return "WaitForVersion";
        case stAskChannels: return "AskChannels";
        case stWaitForChannels: return "WaitForChannels";
        case stAskLineHwMode: return "AskLineHwMode";
        case stWaitForLineHwMode: return "WaitForLineHwMode";
        case stSynchronousMode: return "SynchronousMode";
        // A state with no name is shown by its number in hex.
        default: return "??? 0x" + Hex8(static_cast<std::uint32_t>(state));
    }
}

// WaitForAck counts as working: the start sequence has finished and only one acknowledgement is
// outstanding. SendCommand and RefusedDuringStart both depend on this.
bool TRkUsb::IsWorking(std::int32_t state) { return state == stWork || state == stWaitForAck; }

std::int32_t TRkUsb::GetState() {
    Guard g(this);
    return state_;
}

std::uint32_t TRkUsb::StateTick() {
    Guard g(this);
    return stateTick_;
}

// While a firmware upload holds SynchronousMode, every request is ignored and only the log shows
// the attempted and the actual state. stateTick_ restarts on each accepted change, and all state
// time-outs are measured from it.
void TRkUsb::SetState(std::int32_t state) {
    std::int32_t actual;
    {
        Guard g(this);
        if (state_ != stSynchronousMode) {
            state_ = state;
            stateTick_ = GetTickCount();
        }
        actual = state_;
    }
    if (LogWanted(locsState)) Log(locsState, "STATE: Attempt=" + GetStateName(state) + "; Actual=" + GetStateName(actual));
}

// Entry is allowed only from Work, so an adapter that is still starting or in Error refuses the
// upload (false). The log line is written in both cases.
bool TRkUsb::EnterSynchronousMode() {
    bool entered = false;
    {
        Guard g(this);
        if (state_ == stWork) {
            state_ = stSynchronousMode;
            stateTick_ = GetTickCount();
            entered = true;
        }
    }
    Log(locsState, "STATE: SynchronousMode");
    return entered;
}

// Bypasses the SynchronousMode guard of SetState and is the way out of an upload. A request for
// SynchronousMode itself becomes Reset, so that EnterSynchronousMode stays the only way in.
void TRkUsb::ForceState(std::int32_t state) {
    if (state == stSynchronousMode) state = stReset;
    {
        Guard g(this);
        state_ = state;
        stateTick_ = GetTickCount();
    }
    if (LogWanted(locsState)) Log(locsState, "STATE: " + GetStateName(state));
}

void TRkUsb::StartThread() {
    // Reset comes first, so the worker's first Step opens the pipes and starts the device.
    SetState(stReset);
    TBlock::StartThread();
}

void TRkUsb::WorkerStarted() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL); }

// ---- parameters ----

void TRkUsb::Init(const std::string& propText, const TBlockLinks& links) {
    // Everything the worker and the actions use exists before the object is filed.
    io_ = std::make_unique<UsbIoBuffer>();
    // Zeroing leaves the receive Count and the ring indexes at 0. SendReset zeroes both buffers
    // again before every reset.
    std::memset(io_.get(), 0, sizeof(UsbIoBuffer));
    ring_ = std::make_unique<BulkRing>();
    std::memset(ring_.get(), 0, sizeof(BulkRing));
    pool_ = std::make_unique<TVoicePool>(shape_.poolBlocks, shape_.childSlots);
    SetChildSlots(shape_.childSlots);
    TBlock::Init(propText, links);
    std::string text = propText;
    // Each read starts from a fresh copy of propText; DefineParams likewise restores text before
    // its second read.
    SetDebugMask(static_cast<std::uint32_t>(ReadHex(text, prmDebugMask, 0)));
    // ParamsChanged runs after loading, so the loaded hardware id takes effect and requests a
    // reset if it differs.
    LoadParams(false);
    ParamsChanged();
}

void TRkUsb::DestroyCommon() {
    // The worker stops before the pipes close, so no step can use a handle while it is being
    // closed; the parameters are saved last.
    StopThread();
    ClosePipes();
    SaveParams();
    TBlock::DestroyCommon();
}

void TRkUsb::DefineParams(const std::string& propText) {
    TBlock::DefineParams(propText);
    std::string text = propText;
    const std::string isStatic = ReadKey(text, "prmStatic", "");
    text = propText;
    const std::string id = ReadKey(text, prmDevHwID, "");
    // The hardware id is an enumeration whose variants begin as the id read from the property
    // text. Its name gets a "!" in front when prmStatic is non-empty.
    Params().AddEnum(std::string(isStatic.empty() ? "" : "!") + prmDevHwID, 0, 0, id);
    Params().AddString(prmDevSerialLabel, 0, "");
    Params().AddString(prmDevVersionLabel, 0, "");
}

// Applies the mask at once and also publishes it as a bit set named by the given variants.
void TRkUsb::DefineDebugMask(const std::string& propText, const char* variants) {
    std::string text = propText;
    const auto mask = static_cast<std::uint32_t>(ReadHex(text, prmDebugMask, 0));
    SetDebugMask(mask);
    Params().AddBitSet(prmDebugMask, 0, mask, variants);
}

std::string TRkUsb::GetDebugText() { return "prmDebugMask=" + Hex8(GetDebugMask()); }

// Turns the enumeration back into an id. The variants are quoted ids joined by commas and the
// index counts whole entries. Example: "","A1","B2" with index 2: the first cut leaves A1","B2",
// the second leaves B2", and cutting at the quote gives B2. Index 0 gives the empty first entry,
// which clears the id. An index past the last entry also gives an empty id.
void TRkUsb::ParamsChanged() {
    TBlock::ParamsChanged();
    std::string variants;
    std::uint32_t k = 0;
    {
        Guard g(this);
        TParam* p = Params().Find(prmDevHwID);
        // Without the parameter, the hardware id is left as it is.
        if (!p) return;
        variants = p->GetVariants();
        k = p->GetEnumIndex();
    }
    for (std::uint32_t i = 0; i < k; ++i) {
        const std::size_t cut = variants.find("\",\"");
        if (cut == std::string::npos) {
            variants.clear();
            break;
        }
        variants.erase(0, cut + 3);
    }
    if (const std::size_t q = variants.find('"'); q != std::string::npos) variants.resize(q);
    // Applied after the lock is released, through the checked path that also requests the reset.
    SetHwId(variants);
}

void TRkUsb::RefreshParams() {
    TBlock::RefreshParams();
    // Only the presence check is done under the lock; the slow device enumeration below runs
    // outside it.
    const bool hasId = [&] {
        Guard g(this);
        return Params().Find(prmDevHwID) != nullptr;
    }();
    if (!hasId) return;
    std::string list = EnumDeviceIds(GetPathPrefix(), kAdapterInterfaceGuid);
    const std::string current = HwId();
    std::uint8_t index = 0;
    // The index is the entry's position plus 1, because slot 0 is the empty entry put in front of
    // the list below. Example: ids A and B with current id b give index 2 (the comparison ignores
    // case). The 254 limit keeps the index within one byte, counting the empty entry.
    auto ids = SplitIdList(list);
    for (std::size_t i = 0; i < ids.size() && i < 254; ++i)
        if (CompareTextNoCase(ids[i], current) == 0) {
            index = static_cast<std::uint8_t>(i + 1);
            break;
        }
    // An adapter that is absent now (unplugged, or not yet found) stays the chosen one: its id
    // joins the list, so that parameters written back after this read keep it.
    if (index == 0 && !current.empty() && ids.size() < 254) {
        if (!list.empty()) list += ",";
        list += "\"" + current + "\"";
        index = static_cast<std::uint8_t>(ids.size() + 1);
    }
    // Both labels are read through their own locked accessors before the lock below is taken; all
    // three parameters are then written under that single lock.
    const std::string serial = SerialLabel();
    const std::string version = VersionLabel();
    Guard g(this);
    if (TParam* p = Params().Find(prmDevHwID)) {
        // An empty list gives no variants at all rather than a lone empty entry, and the index
        // stays 0.
        p->SetVariants(list.empty() ? std::string() : "\"\"," + list);
        p->SetEnumIndex(index);
    }
    if (TParam* p = Params().Find(prmDevVersionLabel)) p->SetString(version);
    if (TParam* p = Params().Find(prmDevSerialLabel)) p->SetString(serial);
}

void TRkUsb::GetInfo(TBlockInfo& info) {
    TBlock::GetInfo(info);
    info.State = static_cast<std::uint8_t>(GetState());
}

// ---- actions ----

std::int32_t TRkUsb::DoAction(std::int32_t code, void* data, std::int32_t* size) {
    // have is 0 when either pointer is null, so every case below refuses a missing buffer with 0.
    // On success *size is set to the number of bytes used.
    const std::int32_t have = (data && size) ? *size : 0;
    auto* bytes = static_cast<std::uint8_t*>(data);
    switch (code) {
        case actAdapterState:
            if (have < 1) return 0;
            bytes[0] = static_cast<std::uint8_t>(GetState());
            *size = 1;
            return 1;
        // The 267-byte record is zeroed first; it holds its own length in two bytes in host order,
        // the object id from byte 2 and the state at byte 10.
        case actAdapterInfo: {
            if (have < 267) return 0;
            std::memset(bytes, 0, 267);
            const std::uint16_t len = 267;
            std::memcpy(bytes, &len, 2);
            const TObjId id = GetObjId();
            std::memcpy(bytes + 2, &id, sizeof id);
            bytes[10] = static_cast<std::uint8_t>(GetState());
            *size = 267;
            return 1;
        }
        // Byte 0 holds the id's length (at most 255) and the id follows; bytes after the id are
        // left as they were.
        case actGetHwId: {
            if (have < 256) return 0;
            const std::string id = HwId().substr(0, 255);
            bytes[0] = static_cast<std::uint8_t>(id.size());
            std::memcpy(bytes + 1, id.data(), id.size());
            *size = 256;
            return 1;
        }
        // Reads the same 256-byte form. An empty id is accepted and clears the choice; a refused
        // id returns 0 and leaves *size as it was.
        case actSetHwId: {
            if (have < 256) return 0;
            const std::string id(reinterpret_cast<const char*>(bytes + 1), bytes[0]);
            if (!id.empty() && !IsValidHwId(id)) {
                Log(locsError, "Refused hardware id");
                return 0;
            }
            *size = 256;
            SetHwId(id);
            return 1;
        }
        default:
            return TBlock::DoAction(code, data, size);
    }
}

// ---- pipes ----

bool TRkUsb::OpenPipes() {
    // The endpoint suffixes are opened in the order of this table and each is requested for
    // overlapped I/O with share mode 0.
    static const struct {
        const char* suffix;
        DWORD access;
        const char* failure;
    } pipes[4] = {{"\\81", GENERIC_READ, "-InterruptIn"},
                  {"\\02", GENERIC_READ | GENERIC_WRITE, "-InterruptOut"},
                  {"\\83", GENERIC_READ, "-BulkIn"},
                  {"\\04", GENERIC_READ | GENERIC_WRITE, "-BulkOut"}};
    const std::string path = GetDevicePath();
    Guard g(this);
    HANDLE* handles[4] = {&intIn_, &intOut_, &bulkIn_, &bulkOut_};
    for (int i = 0; i < 4; ++i) {
        *handles[i] = CreateFileA((path + pipes[i].suffix).c_str(), pipes[i].access, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED, nullptr);
        // Handles opened before a failure stay set; Step calls ClosePipes before every OpenPipes,
        // and DestroyCommon calls it too.
        if (*handles[i] == INVALID_HANDLE_VALUE) {
            Log(locsError, shape_.pipePathsInLog ? std::string(pipes[i].failure) + " <" + path + pipes[i].suffix + ">"
                                                 : std::string(pipes[i].failure));
            return false;
        }
    }
    return true;
}

void TRkUsb::ClosePipes() {
    Guard g(this);
    for (HANDLE* h : {&intIn_, &intOut_, &bulkIn_, &bulkOut_}) {
        // Each handle is reset to INVALID_HANDLE_VALUE, so repeated calls do nothing more and the
        // pipe checks in the readers see a closed pipe.
        if (*h != INVALID_HANDLE_VALUE) CloseHandle(*h);
        *h = INVALID_HANDLE_VALUE;
    }
}

// The handles are copied under the lock and used outside it, so the blocking reads never hold the
// lock. tickWaited_, which Tick clears first, records whether an interrupt read actually ran.
// Interrupt traffic is handled before bulk, and termination is checked between them.
void TRkUsb::PollPipes() {
    HANDLE in, out, bulk;
    {
        Guard g(this);
        in = intIn_, out = intOut_, bulk = bulkIn_;
    }
    // The read waits until the adapter has something to say (or the pipe's timeout).
    tickWaited_.store(ReadInterrupt(in, io_.get()));
    ParseInterrupt(io_.get(), out);
    if (IsTerminated()) return;
    ReadBulk(bulk, ring_.get());
    ProcessBulk(bulk, ring_.get());
}

bool TRkUsb::Send(std::int32_t size, const std::uint8_t* data, bool wantAck, std::uint8_t command) {
    // Every command is built in the one send area that OnAckOk reads back.
    Guard g(this);
    return SendCommand(intOut_, io_.get(), size, data, wantAck, command);
}

// New bytes are appended after Count. A full buffer returns false without reading. A failed or
// timed-out read throws, and Tick then pauses and resets.
bool TRkUsb::ReadInterrupt(HANDLE pipe, UsbIoBuffer* buffer) {
    if (!pipe || pipe == INVALID_HANDLE_VALUE || !buffer) return false;
    const std::size_t room = ReceiveRoom(*buffer);
    if (room == 0) return false;
    DWORD n = static_cast<DWORD>(room);
    if (!ReadWithTimeout(pipe, buffer->Receive + buffer->Count, n, kPipeTimeoutMs)) {
        Log(locsError, "RD: InterruptIn");
        throw TStrException("RD: InterruptIn");
    }
    // Count never grows by more than the room that was offered.
    buffer->Count += static_cast<std::int32_t>(n > room ? room : n);
    return true;
}

// A short write counts as a failure. Failures throw rather than return false, so callers see false
// only for a missing pipe.
bool TRkUsb::WriteInterrupt(HANDLE pipe, const std::uint8_t* bytes, std::size_t count) {
    if (!pipe || pipe == INVALID_HANDLE_VALUE) return false;
    DWORD n = static_cast<DWORD>(count);
    const bool ok = WriteWithTimeout(pipe, bytes, n, kPipeTimeoutMs) && n == count;
    if (ok) return true;
    const DWORD error = GetLastError();
    std::string message = SystemErrorText(error);
    while (!message.empty() && (message.back() == ' ' || message.back() == '.')) message.pop_back();
    const std::string hex = PacketHex(bytes, count);
    Log(locsError, "WR: InterruptOut on <" + hex + ">; sent " + IntText(static_cast<std::int32_t>(n)) + " byte(s); " +
                       IntText(static_cast<std::int32_t>(error)) + ": " + message);
    throw TStrException("WR: InterruptOut on <" + hex + ">");
}

bool TRkUsb::SendCommand(HANDLE pipe, UsbIoBuffer* buffer, std::int32_t dataSize, const std::uint8_t* data,
                         bool wantAck, std::uint8_t command) {
    if (!buffer) return false;
    // The payload must be between 0 and kMaxShortData bytes; a packet builder that returns 0 also
    // means refusal.
    if (dataSize < 0 || dataSize > kMaxShortData) {
        Log(locsError, "SendCommand: DataSize=" + IntText(dataSize));
        return false;
    }
    const std::size_t n = BuildShortPacket(*buffer, command, data, dataSize, wantAck);
    if (n == 0) return false;
    if (!WriteInterrupt(pipe, buffer->Send, n)) return false;
    if (LogWanted(locsUsbDataFlow)) Log(locsUsbDataFlow, "OUT INT <" + PacketHex(buffer->Send, n) + ">");
    // Only a working adapter waits for the acknowledgement of its command: during the start
    // sequence the state says which answer comes next, and a firmware upload waits itself.
    if (wantAck) {
        bool waiting = false;
        {
            Guard g(this);
            if (IsWorking(state_)) {
                state_ = stWaitForAck;
                stateTick_ = GetTickCount();
                waiting = true;
            }
        }
        if (waiting && LogWanted(locsState)) Log(locsState, "STATE: " + GetStateName(stWaitForAck));
    }
    return true;
}

// Returns the command code of one complete packet and removes that packet, or -1 when no packet is
// complete. Long packets are dispatched with a length byte of 0 and never acknowledged. Short
// packets that ask for it get ACK OK right after dispatch, even when dispatch is false. The packet
// is removed last, so p.data stays valid through logging and dispatch.
std::int32_t TRkUsb::TakePacket(UsbIoBuffer* buffer, HANDLE outPipe, bool dispatch) {
    UsbPacket p;
    const PacketScan scan = ScanPacket(*buffer, p);
    // The logged length is the little-endian pair at bytes 1 and 2: 0x10, 0x02 gives 528. Emptying
    // the whole buffer drops the packet together with anything after it.
    if (scan == PacketScan::Oversized) {
        // A long packet that can never fit: the stream cannot be followed past it.
        Log(locsError, "IN  INT: long packet of " + IntText(buffer->Receive[1] | buffer->Receive[2] << 8) +
                           " byte(s) dropped");
        buffer->Count = 0;
        return -1;
    }
    if (scan != PacketScan::Complete) return -1;
    if (p.command == cmdLongPacket) {
        if (LogWanted(locsUsbDataFlow)) {
            const std::string text = GetCommandText(p.command, p.data, p.size);
            if (!text.empty())
                Log(locsUsbDataFlow,
                    "IN  INT <81 " + Hex4(p.size) + " " + PacketHex(p.data, p.size) + "> " + text);
        }
        if (dispatch) DispatchCommand(cmdLongPacket, 0, p.size, p.data);
    } else {
        if (LogWanted(locsUsbDataFlow)) {
            const std::string text = GetCommandText(p.command, p.data, p.size);
            if (!text.empty())
                Log(locsUsbDataFlow, "IN  INT <" + Hex2(p.command) + Hex2(p.lengthByte) + PacketHex(p.data, p.size) +
                                         "> " + text);
        }
        if (dispatch) DispatchCommand(p.command, p.lengthByte, p.size, p.data);
        if (p.wantsAck()) {
            const std::uint8_t ack[2] = {cmdAckOk, 0};
            if (WriteInterrupt(outPipe, ack, 2) && LogWanted(locsUsbDataFlow))
                Log(locsUsbDataFlow, "OUT INT <E000> ACK OK");
        }
    }
    const std::int32_t command = p.command;
    DropReceived(*buffer, p.total);
    return command;
}

void TRkUsb::ParseInterrupt(UsbIoBuffer* buffer, HANDLE outPipe) {
    if (!buffer || !outPipe || outPipe == INVALID_HANDLE_VALUE) return;
    // A refusal that put the adapter into Error ends the parse: what follows it belongs to the
    // start sequence that is being given up, and the next reset clears it.
    while (buffer->Count > 1 && !IsTerminated() && GetState() != stError)
        if (TakePacket(buffer, outPipe, true) < 0) break;
}

void TRkUsb::DispatchCommand(std::uint8_t command, std::uint8_t lengthByte, std::int32_t size,
                             const std::uint8_t* data) {
    switch (command) {
        case cmdAckOk:
            OnAckOk(command, lengthByte, size, data);
            break;
        case cmdAckErr:
            // OnAckErr reads data[0], so an error acknowledgement without a data byte is ignored.
            if (size >= 1) OnAckErr(command, lengthByte, size, data);
            break;
        case cmdErrRxCmd:
            OnErrRxCmd(command, lengthByte, size, data);
            break;
        default:
            OnDeviceCommand(command, lengthByte, size, data);
            break;
    }
}

bool TRkUsb::RefusedDuringStart(const std::string& answer) {
    const std::int32_t state = GetState();
    // Returns false in Work, WaitForAck, SynchronousMode and Error; the callers then return to
    // Work, which ends a wait for an acknowledgement.
    if (IsWorking(state) || state == stSynchronousMode || state == stError) return false;
    // The adapter did not take what its start sequence sent (the reset, or a question): in Work
    // it would wait for announcements that never come. Error starts it again from the reset.
    Log(locsError, answer + " in " + GetStateName(state) + ": reset again after " + IntText(kErrorRetryMs) + " ms");
    SetState(stError);
    return true;
}

void TRkUsb::OnAckErr(std::uint8_t, std::uint8_t, std::int32_t, const std::uint8_t* data) {
    Log(locsError | locsUsbDataFlow, "Received ACK ERR: " + Hex2(data[0]));
    if (!RefusedDuringStart("ACK ERR " + Hex2(data[0]))) SetState(stWork);
}

void TRkUsb::OnAckOk(std::uint8_t, std::uint8_t, std::int32_t, const std::uint8_t*) {
    Log(locsUsbDataFlow, "Received ACK OK");
    // During the start sequence the reset's ACK OK moves on to asking the version; any other ACK
    // OK means Work.
    SetState(GetState() == stWaitForReset ? stAskVersion : stWork);
}

void TRkUsb::OnErrRxCmd(std::uint8_t, std::uint8_t, std::int32_t, const std::uint8_t*) {
    Log(locsError | locsUsbDataFlow, "Received ERR RxCmd");
    if (!RefusedDuringStart("ERR RxCmd")) SetState(stWork);
}

bool TRkUsb::ReadBulk(HANDLE pipe, BulkRing* ring) {
    if (!pipe || pipe == INVALID_HANDLE_VALUE || !ring) return false;
    // Repairs the ring before its free space is measured.
    BulkRepair(*ring);
    const std::uint64_t began = NowFileTime();
    // A read never wraps: one that fills the ring up to its end goes on at its start, so the
    // ring takes everything the adapter holds whenever it has the room.
    for (int part = 0; part < 2; ++part) {
        const std::int64_t room = BulkFreeSpace(*ring);
        if (room <= 0) {
            if (part == 0) NoteBulkRead(0, 0, 0);  // the ring is full: the adapter may hold more
            // A full ring returns false only when nothing was read at all; a second part that
            // finds the ring full still returns true.
            return part > 0;
        }
        DWORD n = static_cast<DWORD>(room);
        if (!ReadWithTimeout(pipe, ring->Data + ring->WriteIndex, n, kPipeTimeoutMs)) {
            Log(locsError, "RD: BulkIn");
            throw TStrException("RD: BulkIn");
        }
        NoteBulkRead(began, static_cast<std::uint64_t>(room), n);
        if (n == 0) break;
        if (LogWanted(locsUsbBulkFlow)) Log(locsUsbBulkFlow, "IN  BLK " + IntText(static_cast<std::int32_t>(n)) + " byte(s)");
        const std::uint32_t kept = BulkCommit(*ring, n);
        if (kept != n) Log(locsError, "IN  BLK: partial packet of " + IntText(static_cast<std::int32_t>(n - kept)) + " byte(s) dropped");
        // A second part runs only if the first filled the room exactly and the commit wrapped the
        // write index to 0.
        if (n < room || ring->WriteIndex != 0) break;
    }
    return true;
}

// Counts as exact only when the read returned less than it was offered (the adapter had nothing
// more) and it finished within kPromptRead of its start. The call for a full ring, with 0 offered,
// is never exact.
void TRkUsb::NoteBulkRead(std::uint64_t began, std::uint64_t room, std::uint64_t got) {
    bulkReadTime_ = NowFileTime();
    bulkReadExact_ = got < room && bulkReadTime_ >= began && bulkReadTime_ - began <= kPromptRead;
}

void TRkUsb::ProcessBulk(HANDLE pipe, BulkRing* ring) {
    if (!pipe || pipe == INVALID_HANDLE_VALUE || !ring) return;
    // Outside Work the ring is emptied unread; if it held anything, every line's stream is broken.
    if (GetState() != stWork) {
        if (ring->ReadIndex != ring->WriteIndex) pool_->Break(-1);  // the sound it held is lost
        ring->ReadIndex = ring->WriteIndex;
        return;
    }
    // The sound of every packet held counts for the packets of its line before it.
    delivery_.Begin(BulkReadTime(), BulkReadExact());
    // Two passes over the same packets: the first only counts each line's sound for delivery_,
    // then ReadIndex is rewound and the second hands the packets on. Byte 0 of a packet is its
    // line, byte 1 goes along with it, and the sound starts at byte 2.
    const std::uint32_t first = ring->ReadIndex;
    while (const std::uint8_t* p = BulkTakePacket(*ring)) delivery_.Add(p[0], BulkPacketSound(p[0], p[1]));
    ring->ReadIndex = first;
    // On termination the packets not yet handed on stay in the ring, and End still runs.
    while (!IsTerminated()) {
        const std::uint8_t* p = BulkTakePacket(*ring);
        if (!p) break;
        OnBulkPacket(p[0], p[1], static_cast<std::int32_t>(kBulkVoiceBytes), p + 2);
    }
    delivery_.End();
}

// ---- start sequence ----

bool TRkUsb::SendReset() {
    {
        // Both buffers are zeroed under the lock, so no half-read packet or bulk data survives
        // into the new session.
        Guard g(this);
        std::memset(io_.get(), 0, sizeof(UsbIoBuffer));
        std::memset(ring_.get(), 0, sizeof(BulkRing));
    }
    // Whatever sound the adapter held is gone: every line starts a new stream.
    pool_->Break(-1);
    const std::uint8_t all = 0xFF;
    // 0xFF is the single data byte of the reset command. Send throws on a write failure, so the
    // one-second pause covers only a refused build.
    if (Send(1, &all, true, kAdapterResetCommand)) return true;
    Pause(1000);
    return false;
}

// The time is measured from the moment the waiting state was entered.
void TRkUsb::ResetWhenLate(const char* what) {
    if (!TickTimedOut(StateTick(), kStartAnswerTimeoutMs)) return;
    Log(locsError, std::string(what) + " timed out");
    SetState(stReset);
}

// Handles the start steps shared by all adapter shapes and returns false for any other state, so
// the caller steps those itself. A version request that cannot be sent goes back to Reset.
bool TRkUsb::StepSharedStart(std::int32_t state) {
    switch (state) {
        case stWaitForReset:
            ResetWhenLate("reset");
            return true;
        case stAskVersion:
            SetState(Send(0, nullptr, false, kAdapterVersionCommand) ? stWaitForVersion : stReset);
            return true;
        case stWaitForVersion:
            ResetWhenLate("version");
            return true;
        default:
            return false;
    }
}

// Bytes 1 and 2 and bytes 5 and 6 are 16-bit fields in host order. On a little-endian host the
// data 1, 3, 0, 9, 7, 10, 0 gives "1.3 9/7/10".
void TRkUsb::TakeVersion(const std::uint8_t* data, std::int32_t next) {
    std::uint16_t major, year;
    std::memcpy(&major, data + 1, 2);
    std::memcpy(&year, data + 5, 2);
    const std::string v = FormatText("%d.%d %d/%d/%d", {data[0], major, data[3], data[4], year});
    SetVersionLabel(v);
    Log(locsCmdFlow, "Version " + v);
    SetState(next);
}

void TRkUsb::AnnounceChannels(std::int32_t count, const std::string& lineType) {
    for (std::int32_t i = 0; i < count; ++i) {
        // Slots without a child are skipped. Each child gets a channel reset and then its line
        // type: a length byte followed by up to 10 characters in an 11-byte area, with the rest
        // zero.
        if (!Child(i)) continue;
        ChildAct(i, evChannelReset, nullptr, nullptr);
        std::uint8_t type[11] = {static_cast<std::uint8_t>(lineType.size())};
        std::memcpy(type + 1, lineType.data(), std::min<std::size_t>(lineType.size(), 10));
        std::int32_t size = 11;
        ChildAct(i, evLineType, type, &size);
    }
}

TVoicePool::Result TRkUsb::AppendVoice(std::int32_t line, std::uint16_t dataFormat, std::int32_t count,
                                       const std::uint8_t* bytes, const TVoiceArrival& arrival) {
    // The callback captures nothing and gets the block through its self argument; each filled
    // block goes to its line's child as evVoiceBlock of kVoiceBlockSize bytes.
    auto handOver = [](void* self, std::int32_t ln, std::uint8_t* block) {
        std::int32_t size = kVoiceBlockSize;
        static_cast<TRkUsb*>(self)->ChildAct(ln, evVoiceBlock, block, &size);
    };
    return pool_->Append(line, dataFormat, count, bytes, arrival, handOver, this);
}

// ---- worker ----

void TRkUsb::Tick() {
    tickWaited_.store(false);
    TBlock::Tick();
    // try_to_lock keeps the worker from blocking: while a firmware upload holds stepMutex_, or
    // during SynchronousMode, it only sleeps 5 ms.
    std::unique_lock<std::mutex> step(stepMutex_, std::try_to_lock);
    if (!step.owns_lock() || GetState() == stSynchronousMode) {
        if (step.owns_lock()) step.unlock();
        Sleep(5);
        return;
    }
    try {
        Step();
    } catch (...) {
        // A failed or timed-out transfer, "NoACK" or an adapter's own error: start again.
        Pause(1000);
        // Has no effect while an upload holds SynchronousMode, because SetState ignores it.
        SetState(stReset);
    }
}

void TRkUsb::Step() {
    // The request is consumed atomically, so a reset asked for from another thread is acted on
    // exactly once.
    if (resetRequested_.exchange(false)) SetState(stReset);
    const std::int32_t before = GetState();
    // Polling comes before the state is read again below, because answers read in this step can
    // change it.
    if (before != stReset && before != stError) PollPipes();
    switch (GetState()) {
        case stReset:
            ClosePipes();
            if (OpenPipes()) StartDevice();
            else SetState(stError);
            break;
        case stError:
            if (TickTimedOut(StateTick(), kErrorRetryMs)) SetState(stReset);
            break;
        case stWaitForAck:
            // An acknowledgement missing for 5 seconds throws, and Tick then resets the adapter.
            if (TickTimedOut(StateTick(), 5000)) {
                Log(locsError, "NoACK");
                throw TStrException("NoACK");
            }
            break;
        default:
            StepState();
            break;
    }
    if (GetState() != stReset) OnPeriodic();
}

// ---- firmware ----

bool TRkUsb::WaitAnswer(HANDLE inPipe, HANDLE outPipe, UsbIoBuffer& buffer, std::uint32_t ms, bool strict) {
    // Packets are taken without dispatch, but those that ask for it are still acknowledged. In
    // strict mode any complete packet other than ACK OK fails at once; otherwise such packets are
    // skipped. The 1 ms sleep runs only when a read added nothing, so the loop does not spin.
    const std::uint32_t start = GetTickCount();
    for (;;) {
        const std::int32_t before = buffer.Count;
        ReadInterrupt(inPipe, &buffer);
        for (;;) {
            const std::int32_t command = TakePacket(&buffer, outPipe, false);
            if (command < 0) break;
            if (command == cmdAckOk) return true;
            if (strict) return false;
        }
        if (TickTimedOut(start, ms) || IsTerminated()) return false;
        if (buffer.Count == before) Sleep(1);
    }
}

// The handles are copied under the lock; the upload itself runs without it.
bool TRkUsb::UploadFirmware(const FirmwareUploadRec& rec) {
    HANDLE in, out;
    {
        Guard g(this);
        in = intIn_, out = intOut_;
    }
    return UploadFirmware(in, out, rec);
}

// The upload sends the reset, the 9-byte header and then the data in chunks of at most 30 bytes,
// each waiting for ACK OK. Only the data waits are strict. Progress stages are 1, 2 and 3, and
// only stage 3 passes a flag the callback can clear to stop. The size is 24 bits: header bytes 4
// and 5 little-endian, with byte 6 on top. Example: 0x00, 0x10, 0x01 gives 0x011000, which is
// 69632 bytes, or 2321 full chunks and one chunk of 2. The mode always ends with
// ForceState(stReset), and an exception is rethrown after that.
bool TRkUsb::UploadFirmware(HANDLE inPipe, HANDLE outPipe, const FirmwareUploadRec& rec) {
    if (!EnterSynchronousMode()) return false;
    // The worker may be in the middle of a step that started before the mode changed: wait for
    // it, and keep it out until the upload ends. Called on the worker thread (from a callback of
    // one of its events), the step is parked on this very call and holds the mutex already.
    std::unique_lock<std::mutex> step(stepMutex_, std::defer_lock);
    // Off the worker thread, this lock waits for any step already running and then keeps the
    // worker out until the upload ends.
    if (!IsWorkerThread()) step.lock();
    bool ok = true;
    try {
        if (!rec.Header) throw TStrException("UploadFirmware: no image header");
        auto buf = std::make_unique<UsbIoBuffer>();
        std::memset(buf.get(), 0, sizeof(UsbIoBuffer));
        const std::uint32_t total = static_cast<std::uint32_t>(rec.Header[6]) << 16 |
                                    static_cast<std::uint32_t>(rec.Header[4] | rec.Header[5] << 8);
        std::uint8_t ignored = 1;
        auto progress = [&](std::int32_t stage, std::uint32_t sent, bool failed, std::uint8_t* flag) {
            if (rec.Progress) rec.Progress(rec.User, stage, total, sent, failed ? 1 : 0, flag);
        };

        const std::uint8_t resetData = 0xFF;
        bool sent = SendCommand(outPipe, buf.get(), 1, &resetData, true, kAdapterResetCommand);
        if (!sent) Log(locsError | locsUsbDataFlow, "UploadFirmware: Send Reset Failed");
        progress(1, 0, !sent, &ignored);
        ok = sent;
        if (sent && !WaitAnswer(inPipe, outPipe, *buf, 5000, false)) {
            Log(locsError | locsUsbDataFlow, "UploadFirmware: Wait Reset Failed");
            ok = false;
        }

        if (ok) {
            sent = SendCommand(outPipe, buf.get(), 9, rec.Header, true, 0xD9);
            if (!sent) {
                Log(locsError | locsUsbDataFlow, "UploadFirmware: Send Start Failed");
                ok = false;
            }
            progress(2, 0, !ok, &ignored);
            if (sent && !WaitAnswer(inPipe, outPipe, *buf, 5000, false)) {
                Log(locsError | locsUsbDataFlow, "UploadFirmware: Wait Start Failed");
                ok = false;
            }
        } else {
            progress(2, 0, true, &ignored);
        }

        std::uint32_t done = 0;
        std::uint8_t proceed = 1;
        while (ok && done < total) {
            if (!rec.Data) throw TStrException("UploadFirmware: no image data");
            const std::uint32_t chunk = std::min<std::uint32_t>(30, total - done);
            bool chunkOk = SendCommand(outPipe, buf.get(), static_cast<std::int32_t>(chunk), rec.Data + done, true, 0xDA);
            if (!chunkOk) {
                LogFmt(locsError | locsUsbDataFlow, "UploadFirmware: Send Data(%u) Failed", {chunk});
            } else if (!WaitAnswer(inPipe, outPipe, *buf, 5000, true)) {
                LogFmt(locsError | locsUsbDataFlow, "UploadFirmware: Wait Data(%u) Failed", {chunk});
                chunkOk = false;
            }
            if (chunkOk) done += chunk;
            else ok = false;
            progress(3, done, !chunkOk, &proceed);
            if (!proceed && done < total) ok = false;
        }
    } catch (...) {
        if (step.owns_lock()) step.unlock();
        ForceState(stReset);
        throw;
    }
    if (step.owns_lock()) step.unlock();
    ForceState(stReset);
    return ok;
}

}  // namespace qel::linehw
