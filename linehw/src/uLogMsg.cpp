/*
 * Keeps a fixed ring of 128 packed 256-byte message entries, writes each posted message as a line
 * to a per-day log file, and saves the ring to a dump file across runs. TLogMsgMaster::Post
 * filters repeats, formats and appends the line, then pushes and pops one TLogMsgFifo entry under
 * its lock. The fifo tracks read and write positions, a fill count and an overflow flag. A dump is
 * a 16-byte header followed by the entries from oldest to newest; PlanDump and Fill rebuild the
 * ring from either bytes or a file. PostLogMessage creates the single master lazily under a global
 * mutex, and a static object's destructor saves it at unload.
 */
#include "uLogMsg.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>

#include "uHelpers.h"

namespace qel::linehw {

namespace {
// Writes a length byte, then at most max characters; the field must hold max + 1 bytes, as the
// 31-byte First and Code fields do for 30 characters and the 185-byte Second field does for 184.
void PutField(std::uint8_t* field, std::string_view text, std::size_t max) {
    const std::size_t n = std::min(text.size(), max);
    field[0] = static_cast<std::uint8_t>(n);
    std::memcpy(field + 1, text.data(), n);
}

// A text longer than max gets "..." in its last three places and is cut to max.
std::string Ellipsis(std::string_view text, std::size_t max) {
    // Example: a 40-character code with max 30 becomes its first 27 characters plus "...". max
    // must be at least 3.
    if (text.size() <= max) return std::string(text);
    std::string r(text.substr(0, max));
    r.replace(max - 3, 3, "...");
    return r;
}
}  // namespace

std::string EntryText(const std::uint8_t* field) {
    return std::string(reinterpret_cast<const char*>(field + 1), field[0]);
}

bool TLogMsgFifo::Push(std::uint8_t level, std::string_view first, std::string_view code, std::string_view second,
                       std::uint64_t time) {
    if (overflow_) return false;
    TLogMsgEntry& e = ring_[write_];
    std::memset(&e, 0, sizeof e);
    e.Time = time ? time : NowFileTime();
    // One slot always stays free between write and read. When the next write would leave only that
    // gap, an Error overflow entry takes this slot instead of the message, and later pushes are
    // refused until Pop has drained the ring.
    if ((write_ + 2) % kSize == read_) {
        e.Level = 0x20;
        PutField(e.First, "TLogMsgFifo", 30);
        PutField(e.Code, ErrorCodeText(1), 30);
        PutField(e.Second, "", 184);
        overflow_ = true;
    } else {
        e.Level = level;
        PutField(e.First, first, 30);
        PutField(e.Code, Ellipsis(code, 30), 30);
        PutField(e.Second, Ellipsis(second, 184), 184);
    }
    write_ = (write_ + 1) % kSize;
    // count_ counts filled slots, not unread ones; it stops at kSize and tells SaveToBytes how
    // many entries hold history.
    if (count_ < kSize) ++count_;
    return true;
}

bool TLogMsgFifo::Pop(TLogMsgEntry& out) {
    if (read_ == write_) {
        // Overflow is cleared only once every entry has been read.
        overflow_ = false;
        return false;
    }
    out = ring_[read_];
    read_ = (read_ + 1) % kSize;
    return true;
}

std::string TLogMsgFifo::SaveToBytes() const {
    if (count_ == 0) return {};
    TLogMsgDumpHeader h{{'F', 'L', 'M', 'D'}, static_cast<std::uint32_t>(count_),
                        static_cast<std::uint32_t>((write_ - read_ + kSize) % kSize), 0};
    std::string r(reinterpret_cast<const char*>(&h), sizeof h);
    // The oldest kept entry sits count_ slots before write_: with count 128 and write 5 it is slot
    // 5, and with count 3 and write 3 it is slot 0.
    const int start = (write_ - count_ + kSize) % kSize;
    for (int i = 0; i < count_; ++i)
        r.append(reinterpret_cast<const char*>(&ring_[(start + i) % kSize]), sizeof(TLogMsgEntry));
    return r;
}

namespace {
// What a dump of the given header and total size holds: the entries to skip before the latest
// ones, how many of them the ring keeps, and the unread count. False for a foreign, empty or
// inconsistent dump, or one shorter than its header says.
bool PlanDump(const TLogMsgDumpHeader& h, std::uint64_t size, std::uint64_t& skip, int& keep,
              std::uint64_t& unread) {
    if (std::memcmp(h.Magic, "FLMD", 4) != 0) return false;
    const std::uint64_t n = h.Count;
    unread = h.Unread;
    if (n == 0 || n < unread) return false;
    // For a 32-bit Count, n times 256 fits in 64 bits, so this size check refuses a huge Count
    // without overflow.
    if (size < sizeof h + n * sizeof(TLogMsgEntry)) return false;
    const std::uint64_t kept = std::min<std::uint64_t>(n, TLogMsgFifo::kSize);  // the latest 128
    // Example: Count 200 gives skip 72 and keep 128.
    skip = n - kept;
    keep = static_cast<int>(kept);
    return true;
}
}  // namespace

void TLogMsgFifo::Fill(const char* entries, int keep, std::uint64_t unread) {
    // At most 127 entries stay unread, matching the free slot Push keeps. Example: keep 128 and
    // unread 127 give write 0, read 1 and overflow set, so the next Post drains the ring before
    // pushing.
    if (unread > kSize - 1) unread = kSize - 1;
    std::memcpy(ring_, entries, static_cast<std::size_t>(keep) * sizeof(TLogMsgEntry));
    count_ = keep;
    write_ = keep % kSize;
    read_ = static_cast<int>((static_cast<std::uint64_t>(keep) - unread) % kSize);
    overflow_ = read_ == (write_ + 1) % kSize;
}

bool TLogMsgFifo::LoadFromBytes(std::string_view image) {
    *this = TLogMsgFifo();
    // A dump needs at least its header and one byte past it.
    if (image.size() < sizeof(TLogMsgDumpHeader) + 1) return false;
    TLogMsgDumpHeader h;
    std::memcpy(&h, image.data(), sizeof h);
    std::uint64_t skip = 0, unread = 0;
    int keep = 0;
    if (!PlanDump(h, image.size(), skip, keep, unread)) return false;
    Fill(image.data() + sizeof h + static_cast<std::size_t>(skip) * sizeof(TLogMsgEntry), keep, unread);
    return true;
}

void TLogMsgFifo::SaveToFile(const std::string& path) const {
    std::string image = SaveToBytes();
    // An empty ring writes no file, so any earlier dump stays in place.
    if (image.empty()) return;
    ForceFolders(ExtractFolder(path));
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(image.data(), static_cast<std::streamsize>(image.size()));
}

bool TLogMsgFifo::LoadFromFile(const std::string& path) {
    *this = TLogMsgFifo();
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    // Only the header and the entries the ring keeps are read, whatever the file's size.
    TLogMsgDumpHeader h;
    if (!f.read(reinterpret_cast<char*>(&h), sizeof h)) return false;
    if (!f.seekg(0, std::ios::end)) return false;
    const std::streamoff size = f.tellg();
    // tellg reports failure as a negative position.
    if (size < 0) return false;
    std::uint64_t skip = 0, unread = 0;
    int keep = 0;
    if (!PlanDump(h, static_cast<std::uint64_t>(size), skip, keep, unread)) return false;
    std::string entries(static_cast<std::size_t>(keep) * sizeof(TLogMsgEntry), '\0');
    f.seekg(static_cast<std::streamoff>(sizeof h + skip * sizeof(TLogMsgEntry)));
    if (!f.read(entries.data(), static_cast<std::streamsize>(entries.size()))) return false;
    Fill(entries.data(), keep, unread);
    return true;
}

std::string DumpFilePath() { return LogFolder() + "app_LMSG.dmp"; }
std::string InfoCodeText(std::uint32_t code) { return std::string(1, 'I').append(Hex8(code)); }
std::string ErrorCodeText(std::uint32_t code) { return std::string(1, 'E').append(Hex8(code)); }

const char* SeverityName(std::uint8_t level) {
    // Only the high nibble picks the name: sub-levels 0x01 to 0x0F keep their severity's name, and
    // 0x40 and above give an empty name.
    switch (level & 0xF0) {
        case 0x00: return "Information";
        case 0x10: return "Warning";
        case 0x20: return "Error";
        case 0x30: return "Fatal error";
        default: return "";
    }
}

// A missing or refused dump leaves the ring empty.
TLogMsgMaster::TLogMsgMaster() { fifo_.LoadFromFile(DumpFilePath()); }

TLogMsgMaster::~TLogMsgMaster() {
    // Saving runs in a destructor, so any exception from the folder or file calls is swallowed.
    try {
        fifo_.SaveToFile(DumpFilePath());
    } catch (...) {
    }
}

void TLogMsgMaster::Post(std::uint8_t level, std::string_view first, std::uint32_t code, std::string_view second,
                         std::uint64_t time) {
    // Time 0 becomes now before the repeat check, so the window works on real times.
    if (time == 0) time = NowFileTime();
    std::lock_guard<std::recursive_mutex> lk(lock_);
    Repeat* r = nullptr;
    // A record is added only once per level and code pair, so at most one record matches.
    for (auto& x : repeats_)
        if (x.level == level && x.code == code) r = &x;
    if (!r) {
        repeats_.push_back(Repeat{level, code, {0, 0, 0, 0}, false});
        r = &repeats_.back();
    }
    // The last four post times of this level and code shift left; times[0] stays 0 until four
    // posts have been seen.
    for (int i = 0; i < 3; ++i) r->times[i] = r->times[i + 1];
    r->times[3] = FileTimeToLocalDateTime(time);
    std::string secondText(second);
    // When the oldest of the four times lies less than 1/1440 before the newest, the post is
    // replaced once by a Warning with code 4, whose second text names the original code. Later
    // posts are dropped until one falls outside the window. The times shift even for dropped
    // posts, so a steady stream stays suppressed.
    if (r->times[0] != 0 && r->times[3] - r->times[0] < 1.0 / 1440.0) {
        if (r->suppressed) return;
        level = 0x10;
        secondText = ErrorCodeText(code);
        code = 4;
        r->suppressed = true;
    } else {
        r->suppressed = false;
    }
    level = static_cast<std::uint8_t>(level & 0xF0);  // the sub-level of every code is 0
    const std::uint8_t sev = level & 0xF0;
    // Information and Warning get 'I'-prefixed code texts; Error and Fatal error get 'E'-prefixed
    // ones.
    const std::string codeText = (sev == 0x00 || sev == 0x10) ? InfoCodeText(code) : ErrorCodeText(code);
    const std::string line = FormatText("__d:%s\t __t:%02x:%s\t __s:%s __n:%s __e:%s",
                                        {FileTimeTimeText(time), level, SeverityName(level), first, codeText,
                                         secondText});
    AppendLineToFile(LogFolder() + "app_" + FileTimeDateText(time) + ".log", line);
    TLogMsgEntry drop;
    // The ring is drained only while it is overflowed, with at most 256 pops; Pop clears the flag
    // once read meets write.
    for (int i = 0; i < 256 && fifo_.Overflow(); ++i) fifo_.Pop(drop);
    fifo_.Push(level, first, codeText, secondText, time);
    // Pushing then popping one entry leaves the unread count as it was, while the ring still keeps
    // the entry for the dump.
    fifo_.Pop(drop);
}

namespace {
std::mutex g_masterMutex;
std::unique_ptr<TLogMsgMaster> g_master;
// Declared after g_masterMutex and g_master, so at static destruction it runs first, while the
// mutex and the pointer still exist, and the ring is saved.
struct MasterReaper {
    ~MasterReaper() { ShutdownLogMessages(); }
} g_reaper;
}  // namespace

void PostLogMessage(std::uint8_t level, std::string_view first, std::uint32_t code, std::string_view second,
                    std::uint64_t time) {
    std::lock_guard<std::mutex> lk(g_masterMutex);
    try {
        // The first post makes the master and loads the dump; after ShutdownLogMessages, the next
        // post makes a fresh master that loads the dump again.
        if (!g_master) g_master = std::make_unique<TLogMsgMaster>();
        g_master->Post(level, first, code, second, time);
    } catch (...) {
        // A message log that cannot be made or written drops the message.
    }
}

void ShutdownLogMessages() {
    std::lock_guard<std::mutex> lk(g_masterMutex);
    // Destroying the master saves its ring to the dump file.
    g_master.reset();
}

}  // namespace qel::linehw
