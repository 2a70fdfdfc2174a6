/*
 * Reads and writes sound-device records kept as flat calloc'ed byte blocks. The kind in the first
 * two bytes selects a row of kKinds and of the offset tables below, which place every field. All
 * access copies bytes at those offsets with memcpy. A null record, an unknown or other kind, or a
 * channel index not in use gives 0, null, an empty string or no write. Normalize fits a loaded
 * buffer to its kind's size, and a mutex-guarded map notes records loaded damaged until Free
 * releases them.
 */
#include "config/sound_dev_par.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "texts.h"

namespace {

// Each row's channel blocks start at the third number and lie end to end, followed by the 20-byte
// source and 84-byte target formats that end the record. For the camera row, 636 + 4 × 52 = 844,
// 844 + 20 = 864 and 864 + 84 = 948. The phone-line row, 128 + 8 × 68 = 672, has no formats, shown
// by offsets of 0.
constexpr SoundDevKindInfo kKinds[] = {
    {kKindSoundCard, "SoundBlaster", 900, 172, 52, 12, 2, 796, 816},
    {kKindPhoneLine, "VostrelLine", 672, 128, 68, 8, 8, 0, 0},
    {kKindVoiceRecorder, "Dalmentrix", 848, 168, 48, 12, 12, 744, 764},
    {kKindBt878, "Bt878", 328, 172, 52, 1, 1, 224, 244},
    {kKindTw6816, "TW6816", 512, 168, 60, 4, 4, 408, 428},
    {kKindIpCamera, "IPCamera", 948, 636, 52, 4, 4, 844, 864},
};

// Offsets inside a channel block of the fields whose place depends on the kind.
struct ChanFieldOffsets {
    int threshold;
    int gain;
    int chanWord;
    int chanLong;  // -1: none
};
// Unknown kinds also get the camera offsets, but callers write only once chanOffset has found a
// block.
ChanFieldOffsets chanFields(int kind) {
    switch (kind) {
        case kKindSoundCard:
        case kKindBt878: return {46, 48, 44, 40};
        case kKindPhoneLine: return {62, 64, 40, -1};
        case kKindVoiceRecorder: return {42, 44, 40, -1};
        case kKindTw6816: return {44, 52, 42, -1};
        default: return {42, 48, 40, -1};  // camera
    }
}

// Going through memcpy allows any offset, aligned or not, and any field type without accessing the
// record's bytes as a T object.
template <class T>
T rd(const SoundDevPar* rec, std::size_t off) {
    T v;
    std::memcpy(&v, SoundDevPar::Bytes(rec) + off, sizeof v);
    return v;
}
template <class T>
void wr(SoundDevPar* rec, std::size_t off, T v) {
    std::memcpy(SoundDevPar::Bytes(rec) + off, &v, sizeof v);
}

// Copies at most size - 1 characters and terminates; the rest of the field is left as it was.
void copyText(char* field, std::size_t size, const char* text) {
    // A null text stores an empty string; size must be at least 1.
    std::size_t n = text ? strnlen(text, size - 1) : 0;
    if (n) std::memcpy(field, text, n);
    field[n] = 0;
}

// on 1 sets the bits, 0 clears them, and any other value leaves the word as it is, so passing -1
// keeps it.
DWORD changeBits(DWORD word, DWORD bits, int on) {
    if (on == 1) return word | bits;
    if (on == 0) return word & ~bits;
    return word;
}

constexpr std::size_t kHead = sizeof(SoundDevHead);

// Offset of channel block i, or 0 when the index is not one in use.
std::size_t chanOffset(const SoundDevPar* rec, int i) {
    // Using 0 for none works because every kind's channel area starts at offset 128 or later.
    if (!SoundDevPar::IsChanIndexValid(rec, i)) return 0;
    const SoundDevKindInfo* k = GetSoundDevKindInfo(SoundDevPar::GetKind(rec));
    return k->firstChan + static_cast<std::size_t>(i) * k->chanSize;
}

}  // namespace

// Linear search over the six rows; gives null for an unknown kind.
const SoundDevKindInfo* GetSoundDevKindInfo(int kind) {
    for (const auto& k : kKinds)
        if (k.kind == kind) return &k;
    return nullptr;
}

SoundDevPar* SoundDevPar::Allocate(std::size_t size) {
    // calloc zeroes the whole record; asking for at least 1 byte keeps a size of 0 from giving a
    // null result that would read as failure.
    return static_cast<SoundDevPar*>(std::calloc(std::max<std::size_t>(size, 1), 1));
}

namespace {
// The damaged records this process loaded (see NoteStoredDamage): why, and the stored value's name.
struct Damage {
    std::string why, storedName;
};
std::mutex g_damageMutex;
// Made by the first note and gone with the last one, so that a library unloaded with no damaged
// record left leaves nothing behind (and records freed late at exit find it still there).
std::unordered_map<const void*, Damage>* g_damaged = nullptr;

// Callers must hold g_damageMutex; the pointer is usable only while the lock is held and the entry
// is not erased.
const Damage* findDamage(const void* rec) {
    if (!g_damaged) return nullptr;
    auto it = g_damaged->find(rec);
    return it == g_damaged->end() ? nullptr : &it->second;
}
}  // namespace

void SoundDevPar::Free(SoundDevPar* rec) {
    if (!rec) return;
    // Drops any damage note first, so a later record allocated at the same address is not reported
    // as damaged.
    ForgetStoredDamage(rec);
    std::free(rec);
}

// Returns an empty string when the stored bytes can be loaded as they are, otherwise a reason. The
// kind is read little-endian from the first two bytes, the size must match the kind's record size
// exactly, and the in-use channel count may not exceed the kind's maximum. For example, 899 bytes
// of a 900-byte kind give "damaged (899 bytes stored, 900 expected)".
std::string SoundDevPar::StoredDamage(const BYTE* bytes, std::size_t size) {
    if (!bytes || size < 2) return "of no kind (" + std::to_string(size) + " bytes)";
    const int kind = bytes[0] | bytes[1] << 8;
    const SoundDevKindInfo* k = GetSoundDevKindInfo(kind);
    if (!k) return "of unknown kind " + std::to_string(kind);
    if (size != k->recordSize)
        return "damaged (" + std::to_string(size) + " bytes stored, " + std::to_string(k->recordSize) + " expected)";
    const int channels = bytes[offsetof(SoundDevHead, ChannelCount)];
    if (channels > k->maxChannels)
        return "damaged (" + std::to_string(channels) + " channels in use, at most " + std::to_string(k->maxChannels) +
               ")";
    return {};
}

std::string StoredOutputDamage(std::size_t size) {
    // Output records have one fixed size, so only the stored size is checked.
    if (size == sizeof(SoundDevOutPar)) return {};
    return "damaged (" + std::to_string(size) + " bytes stored, " + std::to_string(sizeof(SoundDevOutPar)) +
           " expected)";
}

// Creates the map on first use; noting the same record again replaces its earlier reason and name.
// A null record is ignored.
void NoteStoredDamage(const void* rec, const std::string& why, const std::string& storedName) {
    if (!rec) return;
    std::lock_guard lk(g_damageMutex);
    if (!g_damaged) g_damaged = new std::unordered_map<const void*, Damage>;
    (*g_damaged)[rec] = {why, storedName};
}

void ForgetStoredDamage(const void* rec) {
    std::lock_guard lk(g_damageMutex);
    // Returns at once when there is no map, the record was not in it, or other records remain;
    // only the erase that empties the map deletes it.
    if (!g_damaged || !g_damaged->erase(rec) || !g_damaged->empty()) return;
    delete g_damaged;
    g_damaged = nullptr;
}

bool IsStoredDamaged(const void* rec) {
    std::lock_guard lk(g_damageMutex);
    return findDamage(rec) != nullptr;
}

std::string StoredDamageOf(const void* rec) {
    std::lock_guard lk(g_damageMutex);
    const Damage* d = findDamage(rec);
    return d ? d->why : std::string();
}

std::string StoredNameOf(const void* rec) {
    std::lock_guard lk(g_damageMutex);
    const Damage* d = findDamage(rec);
    return d ? d->storedName : std::string();
}

// The record is zeroed apart from kind and maximum channel count. Its channel count is 0, so no
// channel index is valid until SetChannelCount is called.
SoundDevPar* SoundDevPar::Create(int kind) {
    const SoundDevKindInfo* k = GetSoundDevKindInfo(kind);
    if (!k) return nullptr;
    SoundDevPar* rec = Allocate(k->recordSize);
    if (!rec) return nullptr;
    SetKind(rec, kind);
    SetMaxChannels(rec, k->maxChannels);
    return rec;
}

int SoundDevPar::GetKind(const SoundDevPar* rec) { return rec ? GetKindUnchecked(rec) : -1; }
// Reads without a null check; the caller must pass a record.
int SoundDevPar::GetKindUnchecked(const SoundDevPar* rec) { return rd<WORD>(rec, 0); }
void SoundDevPar::SetKind(SoundDevPar* rec, int kind) {
    if (rec) wr<WORD>(rec, 0, static_cast<WORD>(kind));
}

// The name occupies bytes 2 to 33 and the caption bytes 34 to 97; the setters keep at most 31 and
// 63 characters plus the terminator.
const char* SoundDevPar::GetName(const SoundDevPar* rec) {
    return rec ? reinterpret_cast<const char*>(Bytes(rec) + 2) : nullptr;
}
void SoundDevPar::SetName(SoundDevPar* rec, const char* name) {
    if (rec) copyText(reinterpret_cast<char*>(Bytes(rec) + 2), 32, name);
}
const char* SoundDevPar::GetCaption(const SoundDevPar* rec) {
    return rec ? reinterpret_cast<const char*>(Bytes(rec) + 34) : nullptr;
}
void SoundDevPar::SetCaption(SoundDevPar* rec, const char* caption) {
    if (rec) copyText(reinterpret_cast<char*>(Bytes(rec) + 34), 64, caption);
}

// Defines a getter that returns 0 for a null record and a setter that ignores one. Values are
// narrowed to the stored type, so SetBits(rec, 300) stores 44 in the single byte at 120.
#define QEL_HEAD_FIELD(Get, Set, T, off, R)                            \
    R SoundDevPar::Get(const SoundDevPar* rec) { return rec ? static_cast<R>(rd<T>(rec, off)) : 0; } \
    void SoundDevPar::Set(SoundDevPar* rec, R v) {                   \
        if (rec) wr<T>(rec, off, static_cast<T>(v));                  \
    }

QEL_HEAD_FIELD(GetCapFlags, SetCapFlags, DWORD, 100, DWORD)
QEL_HEAD_FIELD(GetUseFlags, SetUseFlags, DWORD, 104, DWORD)
QEL_HEAD_FIELD(GetHwIndex, SetHwIndex, WORD, 108, int)
QEL_HEAD_FIELD(GetDevNumber, SetDevNumber, WORD, 110, int)
QEL_HEAD_FIELD(GetFirstChannel, SetFirstChannel, WORD, 112, int)
QEL_HEAD_FIELD(GetRate, SetRate, DWORD, 116, DWORD)
QEL_HEAD_FIELD(GetBits, SetBits, BYTE, 120, int)
QEL_HEAD_FIELD(GetFormatTag, SetFormatTag, WORD, 122, int)
QEL_HEAD_FIELD(GetChannelCount, SetChannelCount, BYTE, 124, int)
QEL_HEAD_FIELD(GetMaxChannels, SetMaxChannels, BYTE, 125, int)
#undef QEL_HEAD_FIELD

void SoundDevPar::SetExtraByte(SoundDevPar* rec, int v) {
    if (rec) wr<BYTE>(rec, 126, static_cast<BYTE>(v));
}

// Reads, updates and writes back the whole flag word, with on handled as in changeBits.
void SoundDevPar::ChangeUseFlags(SoundDevPar* rec, DWORD bits, int on) {
    if (rec) SetUseFlags(rec, changeBits(GetUseFlags(rec), bits, on));
}
// A null record gives flags of 0, so every test is false.
bool SoundDevPar::TestUseFlags(const SoundDevPar* rec, DWORD bits) { return (GetUseFlags(rec) & bits) != 0; }
void SoundDevPar::ChangeCapFlags(SoundDevPar* rec, DWORD bits, int on) {
    if (rec) SetCapFlags(rec, changeBits(GetCapFlags(rec), bits, on));
}
bool SoundDevPar::TestCapFlags(const SoundDevPar* rec, DWORD bits) { return (GetCapFlags(rec) & bits) != 0; }
bool SoundDevPar::IsFullDuplex(const SoundDevPar* rec) { return TestCapFlags(rec, CAP_FULL_DUPLEX); }
void SoundDevPar::SetFullDuplex(SoundDevPar* rec, int on) { ChangeCapFlags(rec, CAP_FULL_DUPLEX, on); }
bool SoundDevPar::IsEnabled(const SoundDevPar* rec) { return TestUseFlags(rec, USE_ENABLED); }
void SoundDevPar::SetEnabled(SoundDevPar* rec, int on) { ChangeUseFlags(rec, USE_ENABLED, on); }
void SoundDevPar::SetUseFlag16(SoundDevPar* rec, int on) { ChangeUseFlags(rec, USE_FLAG16, on); }

DWORD SoundDevPar::GetRecordSize(const SoundDevPar* rec) {
    const SoundDevKindInfo* k = GetSoundDevKindInfo(GetKind(rec));
    return k ? k->recordSize : 0;
}
DWORD SoundDevPar::GetChanOffset(const SoundDevPar* rec) {
    const SoundDevKindInfo* k = GetSoundDevKindInfo(GetKind(rec));
    return k ? k->firstChan : 0;
}

// An index is in use only when it lies below both the stored channel count and the kind's block
// count; a stored count of 6 with 4 blocks allows 0 to 3.
bool SoundDevPar::IsChanIndexValid(const SoundDevPar* rec, int i) {
    const SoundDevKindInfo* k = GetSoundDevKindInfo(GetKind(rec));
    return k && i >= 0 && i < std::min<int>(GetChannelCount(rec), k->chanBlocks);
}

// The channel name is the first 32 bytes of each block; gives null for an index not in use.
char* SoundDevPar::GetChanName(SoundDevPar* rec, int i) {
    std::size_t off = chanOffset(rec, i);
    return off ? reinterpret_cast<char*>(Bytes(rec) + off) : nullptr;
}
const char* SoundDevPar::GetChanName(const SoundDevPar* rec, int i) {
    std::size_t off = chanOffset(rec, i);
    return off ? reinterpret_cast<const char*>(Bytes(rec) + off) : nullptr;
}
void SoundDevPar::SetChanName(SoundDevPar* rec, int i, const char* name) {
    if (std::size_t off = chanOffset(rec, i)) copyText(reinterpret_cast<char*>(Bytes(rec) + off), 32, name);
}

// Channel index and number are WORDs at 32 and 34, right after the name; both read 0 and ignore
// writes for an index not in use.
#define QEL_CHAN_FIELD(Get, Set, off)                                   \
    int SoundDevPar::Get(const SoundDevPar* rec, int i) {              \
        std::size_t o = chanOffset(rec, i);                            \
        return o ? rd<WORD>(rec, o + (off)) : 0;                       \
    }                                                                  \
    void SoundDevPar::Set(SoundDevPar* rec, int i, int v) {            \
        if (std::size_t o = chanOffset(rec, i)) wr<WORD>(rec, o + (off), static_cast<WORD>(v)); \
    }
QEL_CHAN_FIELD(GetChanIndex, SetChanIndex, 32)
QEL_CHAN_FIELD(GetChanNumber, SetChanNumber, 34)
#undef QEL_CHAN_FIELD

int SoundDevPar::GetChanTag(const SoundDevPar* rec, int i) {
    std::size_t o = chanOffset(rec, i);
    return o ? rd<WORD>(rec, o + 36) : 0;
}

int SoundDevPar::GetChanFlags(const SoundDevPar* rec, int i) {
    std::size_t o = chanOffset(rec, i);
    return o ? rd<WORD>(rec, o + 38) : 0;
}

void SoundDevPar::SetChanWord(SoundDevPar* rec, int i, int v) {
    if (std::size_t o = chanOffset(rec, i))
        wr<WORD>(rec, o + static_cast<std::size_t>(chanFields(GetKind(rec)).chanWord), static_cast<WORD>(v));
}

// Kinds whose chanFields entry is -1 have no such field, so the write is skipped.
void SoundDevPar::SetChanLong(SoundDevPar* rec, int i, LONG v) {
    std::size_t o = chanOffset(rec, i);
    int off = chanFields(GetKind(rec)).chanLong;
    if (o && off >= 0) wr<LONG>(rec, o + static_cast<std::size_t>(off), v);
}

// Channel flags are the WORD at 38 of the block; on works as in changeBits.
void SoundDevPar::ChangeChanFlags(SoundDevPar* rec, int i, WORD bits, int on) {
    if (std::size_t o = chanOffset(rec, i))
        wr<WORD>(rec, o + 38, static_cast<WORD>(changeBits(rd<WORD>(rec, o + 38), bits, on)));
}
bool SoundDevPar::TestChanFlags(const SoundDevPar* rec, int i, WORD bits) {
    return (GetChanFlags(rec, i) & bits) != 0;
}
bool SoundDevPar::IsChanEnabled(const SoundDevPar* rec, int i) { return TestChanFlags(rec, i, CHAN_ENABLED); }
void SoundDevPar::SetChanEnabled(SoundDevPar* rec, int i, int on) { ChangeChanFlags(rec, i, CHAN_ENABLED, on); }
bool SoundDevPar::IsChanLive(const SoundDevPar* rec, int i) { return TestChanFlags(rec, i, CHAN_LIVE); }
void SoundDevPar::SetChanLive(SoundDevPar* rec, int i, int on) { ChangeChanFlags(rec, i, CHAN_LIVE, on); }
bool SoundDevPar::IsChanAlarmOn(const SoundDevPar* rec, int i) { return TestChanFlags(rec, i, CHAN_ALARM); }
void SoundDevPar::SetChanAlarmOn(SoundDevPar* rec, int i, int on) { ChangeChanFlags(rec, i, CHAN_ALARM, on); }
bool SoundDevPar::IsChanGainOn(const SoundDevPar* rec, int i) { return TestChanFlags(rec, i, CHAN_GAIN); }
void SoundDevPar::SetChanGainOn(SoundDevPar* rec, int i, int on) { ChangeChanFlags(rec, i, CHAN_GAIN, on); }

// The threshold's offset depends on the kind; the getter reads only its low byte.
int SoundDevPar::GetChanThreshold(const SoundDevPar* rec, int i) {
    std::size_t o = chanOffset(rec, i);
    return o ? rd<BYTE>(rec, o + static_cast<std::size_t>(chanFields(GetKind(rec)).threshold)) : 0;
}
void SoundDevPar::SetChanThreshold(SoundDevPar* rec, int i, int v) {
    std::size_t o = chanOffset(rec, i);
    if (!o) return;
    std::size_t at = o + static_cast<std::size_t>(chanFields(GetKind(rec)).threshold);
    // The value is cut to a byte and then written as a WORD, which clears the byte above it; 300
    // stores 44 and 0.
    if (GetKind(rec) == kKindSoundCard) wr<WORD>(rec, at, static_cast<BYTE>(v));  // kept as 16 bits
    else wr<BYTE>(rec, at, static_cast<BYTE>(v));
}
float SoundDevPar::GetChanGain(const SoundDevPar* rec, int i) {
    std::size_t o = chanOffset(rec, i);
    return o ? rd<float>(rec, o + static_cast<std::size_t>(chanFields(GetKind(rec)).gain)) : 0.0f;
}
void SoundDevPar::SetChanGain(SoundDevPar* rec, int i, float v) {
    if (std::size_t o = chanOffset(rec, i))
        wr<float>(rec, o + static_cast<std::size_t>(chanFields(GetKind(rec)).gain), v);
}

// Walks indices from 0 up to the first one not in use, so it counts within min(channel count,
// blocks); a null record counts 0.
int SoundDevPar::CountEnabledChannels(const SoundDevPar* rec) {
    int n = 0;
    for (int i = 0; IsChanIndexValid(rec, i); ++i)
        if (IsChanEnabled(rec, i)) ++n;
    return n;
}

// Width w is clamped to 0..10. When the device is enabled and has enabled channels, the range
// starts at the first-channel field: number 3, first 5, two enabled channels and w 2 give "3 ( 5..
// 6) : " and then the caption. The "." sets precision 0, so a channel value of 0 prints as w
// spaces only. Otherwise the text is "3 : " and the caption, which is read up to 63 characters.
std::string SoundDevPar::MakeDevCaption(const SoundDevPar* rec, int w) {
    if (!rec) return std::string();
    w = std::clamp(w, 0, 10);
    char buf[kDevCaptionSize];
    const int number = GetDevNumber(rec);
    const int n = CountEnabledChannels(rec);
    const std::string caption(GetCaption(rec), strnlen(GetCaption(rec), 63));
    if (IsEnabled(rec) && n >= 1) {
        const int first = GetFirstChannel(rec);
        if (n == 1) std::snprintf(buf, sizeof buf, "%d (%*.d) : ", number, w, first);
        else std::snprintf(buf, sizeof buf, "%d (%*.d..%*.d) : ", number, w, first, w, first + n - 1);
    } else {
        std::snprintf(buf, sizeof buf, "%d : ", number);
    }
    return buf + caption;
}

// Writes at most kDevCaptionSize - 1 characters and a terminator; a null out is ignored.
void SoundDevPar::MakeDevCaption(char* out, const SoundDevPar* rec, int w) {
    if (!out) return;
    copyText(out, kDevCaptionSize, MakeDevCaption(rec, w).c_str());
}

// Builds the prefix text, then the channel number only when the channel is enabled, then the index
// in brackets: enabled number 7 at index 2 gives the prefix followed by "7 [2]". An index not in
// use gives an empty string.
std::string SoundDevPar::MakeChanCaption(const SoundDevPar* rec, int i) {
    if (!IsChanIndexValid(rec, i)) return std::string();
    std::string s = qelconfig_texts::kChannelCaption;
    if (IsChanEnabled(rec, i)) s += std::to_string(GetChanNumber(rec, i));
    s += " [" + std::to_string(GetChanIndex(rec, i)) + "]";
    return s;
}

void SoundDevPar::MakeChanCaption(char* out, const SoundDevPar* rec, int i) {
    if (!out) return;
    copyText(out, kChanCaptionSize, MakeChanCaption(rec, i).c_str());
}

// Works on camera records only. n must be below both the table size and the stored format count.
// The entry's leading LONG is the codec code, which is looked up in the name table; a code not in
// it gives an empty string.
std::string SoundDevPar::GetCamCodecName(const SoundDevPar* rec, int n) {
    if (GetKind(rec) != kKindIpCamera || n < 0 || n >= kCamFormatEntries) return std::string();
    constexpr std::size_t sound = offsetof(SoundDevParCam, Sound);
    if (n >= rd<LONG>(rec, sound + offsetof(CamSoundPar, FormatCount))) return std::string();
    const LONG code = rd<LONG>(rec, sound + offsetof(CamSoundPar, Formats) +
                                        static_cast<std::size_t>(n) * sizeof(CamFormatEntry));
    for (const auto& c : qelconfig_texts::kCodecNames)
        if (c.code == code) return c.name;
    return std::string();
}

void SoundDevPar::GetCamCodecName(const SoundDevPar* rec, int n, char* out) {
    if (!out) return;
    copyText(out, kCodecNameSize, GetCamCodecName(rec, n).c_str());
}

// Fits a record read from storage, size bytes long, to its kind: a known kind gets exactly its
// record size, an unknown one at least the head size. A resized copy keeps the first min(size,
// want) bytes and zeroes the rest. Whenever a new block is made, the old one is freed, even on
// failure, so the caller must use only the returned pointer. Free also drops the old address's
// damage note, so notes belong after this call.
SoundDevPar* SoundDevPar::Normalize(SoundDevPar* rec, std::size_t size) {
    if (!rec) return nullptr;
    // The kind as the record reads once extended with zeros.
    const int kind = (size > 0 ? Bytes(rec)[0] : 0) | (size > 1 ? Bytes(rec)[1] << 8 : 0);
    const SoundDevKindInfo* k = GetSoundDevKindInfo(kind);
    std::size_t want = k ? k->recordSize : std::max(size, kHead);
    if (want != size) {
        SoundDevPar* fresh = Allocate(want);
        if (!fresh) {
            Free(rec);
            return nullptr;
        }
        std::memcpy(Bytes(fresh), Bytes(rec), std::min(size, want));
        Free(rec);
        rec = fresh;
    }
    // Forcing the last byte of the name, the caption and every block's channel name to zero keeps
    // reads of these texts inside their fields, whatever was stored.
    Bytes(rec)[2 + 31] = 0;
    Bytes(rec)[34 + 63] = 0;
    if (k)
        for (int i = 0; i < k->chanBlocks; ++i) Bytes(rec)[k->firstChan + static_cast<std::size_t>(i) * k->chanSize + 31] = 0;
    return rec;
}

SoundDevOutPar* NewSoundDevOutPar() {
    return static_cast<SoundDevOutPar*>(std::calloc(1, sizeof(SoundDevOutPar)));
}

// Frees each record with its damage note, nulls the entries and empties the list; the list object
// itself stays.
void FreeParList(SoundDevList* list) {
    if (!list) return;
    for (auto& rec : *list) {
        SoundDevPar::Free(rec);
        rec = nullptr;
    }
    list->clear();
}

// Output records are plain calloc blocks, so the damage note is dropped before std::free.
void FreeParList(SoundDevOutList* list) {
    if (!list) return;
    for (auto& rec : *list) {
        ForgetStoredDamage(rec);
        std::free(rec);
        rec = nullptr;
    }
    list->clear();
}

namespace {

// Offset of a head field in the record of this kind, 0 when the kind has none.
std::size_t headField(const SoundDevPar* rec, std::initializer_list<std::pair<int, std::size_t>> where) {
    const int kind = SoundDevPar::GetKind(rec);
    for (const auto& [k, off] : where)
        if (k == kind) return off;
    return 0;
}

// Per-kind offsets of head fields that kinds place differently. For the rate list at 128, the WORD
// count is followed from 132 by eight DWORD rates ending at 163, just before the buffer count at
// 164.
const std::initializer_list<std::pair<int, std::size_t>> kQueueDepthAt = {{1, 165}, {3, 165}, {4, 165}, {5, 165}, {6, 633}};
const std::initializer_list<std::pair<int, std::size_t>> kBlockMsAt = {{1, 166}, {3, 166}, {4, 166}, {5, 166}, {6, 634}};
const std::initializer_list<std::pair<int, std::size_t>> kInputLevelAt = {{1, 168}, {4, 168}};
const std::initializer_list<std::pair<int, std::size_t>> kBufferCountAt = {{1, 164}};
const std::initializer_list<std::pair<int, std::size_t>> kRatesAt = {{1, 128}, {4, 128}, {5, 128}};
const std::initializer_list<std::pair<int, std::size_t>> kCamAt = {{6, 128}};

// Offset of a field in channel block i of the given kind, 0 when not there.
std::size_t chanField(const SoundDevPar* rec, int i, int kind, std::size_t off) {
    if (SoundDevPar::GetKind(rec) != kind) return 0;
    std::size_t o = chanOffset(rec, i);
    return o ? o + off : 0;
}

}  // namespace

// Like the head fields but looked up per kind; delta reaches fields after the table's offset, so
// the camera codec sits at 128, its rate at 132, bits at 136 and the extra DWORD at 140.
#define QEL_KIND_FIELD(Get, Set, T, R, table, delta)                                 \
    R SoundDevPar::Get(const SoundDevPar* rec) {                                      \
        std::size_t o = headField(rec, table);                                        \
        return o ? static_cast<R>(rd<T>(rec, o + (delta))) : 0;                       \
    }                                                                                 \
    void SoundDevPar::Set(SoundDevPar* rec, R v) {                                    \
        if (std::size_t o = headField(rec, table)) wr<T>(rec, o + (delta), static_cast<T>(v)); \
    }
QEL_KIND_FIELD(GetBufferCount, SetBufferCount, BYTE, int, kBufferCountAt, 0)
QEL_KIND_FIELD(GetQueueDepth, SetQueueDepth, BYTE, int, kQueueDepthAt, 0)
QEL_KIND_FIELD(GetBlockMs, SetBlockMs, WORD, int, kBlockMsAt, 0)
QEL_KIND_FIELD(GetInputLevel, SetInputLevel, WORD, int, kInputLevelAt, 0)
QEL_KIND_FIELD(GetCamCodec, SetCamCodec, WORD, int, kCamAt, 0)
QEL_KIND_FIELD(GetCamRate, SetCamRate, DWORD, DWORD, kCamAt, 4)
QEL_KIND_FIELD(GetCamBits, SetCamBits, WORD, int, kCamAt, 8)
QEL_KIND_FIELD(GetCamExtra, SetCamExtra, DWORD, DWORD, kCamAt, 12)
#undef QEL_KIND_FIELD

int SoundDevPar::GetRateCount(const SoundDevPar* rec) {
    std::size_t o = headField(rec, kRatesAt);
    return o ? rd<WORD>(rec, o) : 0;
}

// A negative index, or one at or past min(stored count, 8), gives 0, so a stored count above 8
// cannot read past the eight slots.
DWORD SoundDevPar::GetRateAt(const SoundDevPar* rec, int i) {
    std::size_t o = headField(rec, kRatesAt);
    if (!o || i < 0 || i >= std::min(GetRateCount(rec), 8)) return 0;
    return rd<DWORD>(rec, o + 4 + static_cast<std::size_t>(i) * 4);
}

// count is clamped to 0..8, and a null array counts as 0. Unused slots are zeroed, so {8000,
// 16000} with count 2 stores count 2, the two rates and six zeros.
void SoundDevPar::SetRates(SoundDevPar* rec, const DWORD* rates, int count) {
    std::size_t o = headField(rec, kRatesAt);
    if (!o) return;
    count = std::clamp(count, 0, 8);
    if (!rates) count = 0;
    wr<WORD>(rec, o, static_cast<WORD>(count));
    for (int i = 0; i < 8; ++i) wr<DWORD>(rec, o + 4 + static_cast<std::size_t>(i) * 4, i < count ? rates[i] : 0);
}

// Returns a pointer into the record at the camera layout's Sound part; null for any other kind,
// including a null record.
CamSoundPar* SoundDevPar::GetCamSoundPar(SoundDevPar* rec) {
    return GetKind(rec) == kKindIpCamera ? reinterpret_cast<CamSoundPar*>(Bytes(rec) + offsetof(SoundDevParCam, Sound))
                                         : nullptr;
}
const CamSoundPar* SoundDevPar::GetCamSoundPar(const SoundDevPar* rec) {
    return GetKind(rec) == kKindIpCamera
               ? reinterpret_cast<const CamSoundPar*>(Bytes(rec) + offsetof(SoundDevParCam, Sound))
               : nullptr;
}

// The stored count is clamped to 0..kCamFormatEntries, so GetCamFormat never indexes outside the
// table.
int SoundDevPar::GetCamFormatCount(const SoundDevPar* rec) {
    if (GetKind(rec) != kKindIpCamera) return 0;
    return std::clamp<LONG>(rd<LONG>(rec, offsetof(SoundDevParCam, Sound) + offsetof(CamSoundPar, FormatCount)), 0,
                            kCamFormatEntries);
}

const CamFormatEntry* SoundDevPar::GetCamFormat(const SoundDevPar* rec, int n) {
    if (n < 0 || n >= GetCamFormatCount(rec)) return nullptr;
    return reinterpret_cast<const CamFormatEntry*>(Bytes(rec) + offsetof(SoundDevParCam, Sound) +
                                                   offsetof(CamSoundPar, Formats) +
                                                   static_cast<std::size_t>(n) * sizeof(CamFormatEntry));
}

// Gives null for an unknown kind or a kind whose format offset is 0.
BYTE* SoundDevPar::GetSrcFormat(SoundDevPar* rec) {
    const SoundDevKindInfo* k = GetSoundDevKindInfo(GetKind(rec));
    return k && k->srcFormat ? Bytes(rec) + k->srcFormat : nullptr;
}
BYTE* SoundDevPar::GetDstFormat(SoundDevPar* rec) {
    const SoundDevKindInfo* k = GetSoundDevKindInfo(GetKind(rec));
    return k && k->dstFormat ? Bytes(rec) + k->dstFormat : nullptr;
}

void SoundDevPar::SetChanTag(SoundDevPar* rec, int i, int v) {
    if (std::size_t o = chanOffset(rec, i)) wr<WORD>(rec, o + 36, static_cast<WORD>(v));
}

// The hardware gain lies at 48 in a TW6816 block and at 44 in a camera block. chanField gives 0
// for the other kind, so the second lookup matters only when the first fails.
float SoundDevPar::GetChanHwGain(const SoundDevPar* rec, int i) {
    std::size_t o = chanField(rec, i, kKindTw6816, 48);
    if (!o) o = chanField(rec, i, kKindIpCamera, 44);
    return o ? rd<float>(rec, o) : 0.0f;
}
void SoundDevPar::SetChanHwGain(SoundDevPar* rec, int i, float v) {
    std::size_t o = chanField(rec, i, kKindTw6816, 48);
    if (!o) o = chanField(rec, i, kKindIpCamera, 44);
    if (o) wr<float>(rec, o, v);
}

// These fields exist in one kind only; a record of another kind, or an index not in use, reads as
// R{} and ignores writes.
#define QEL_KIND_CHAN_FIELD(Get, Set, T, R, kind, off)                  \
    R SoundDevPar::Get(const SoundDevPar* rec, int i) {                  \
        std::size_t o = chanField(rec, i, kind, off);                    \
        return o ? static_cast<R>(rd<T>(rec, o)) : R{};                  \
    }                                                                    \
    void SoundDevPar::Set(SoundDevPar* rec, int i, R v) {                \
        if (std::size_t o = chanField(rec, i, kind, off)) wr<T>(rec, o, static_cast<T>(v)); \
    }
QEL_KIND_CHAN_FIELD(GetChanDriverWord, SetChanDriverWord, WORD, int, kKindTw6816, 40)
QEL_KIND_CHAN_FIELD(GetChanKaudcapNumber, SetChanKaudcapNumber, WORD, int, kKindTw6816, 58)
QEL_KIND_CHAN_FIELD(GetChanGainNoAgc, SetChanGainNoAgc, float, float, kKindPhoneLine, 44)
QEL_KIND_CHAN_FIELD(GetChanGainProg, SetChanGainProg, float, float, kKindPhoneLine, 48)
QEL_KIND_CHAN_FIELD(GetChanGainHw, SetChanGainHw, float, float, kKindPhoneLine, 52)
QEL_KIND_CHAN_FIELD(GetChanAgcTime, SetChanAgcTime, LONG, LONG, kKindPhoneLine, 56)
QEL_KIND_CHAN_FIELD(GetChanFormat, SetChanFormat, WORD, int, kKindPhoneLine, 60)
#undef QEL_KIND_CHAN_FIELD
