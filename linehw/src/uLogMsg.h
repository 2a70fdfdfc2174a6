// The message log: a day file "app_<date>.log" of leveled messages, a ring of the latest 128
// messages that is saved to "app_LMSG.dmp" in the log folder when the library unloads and
// loaded again when the log is first used, and suppression of messages repeated too often.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qel::linehw {

#pragma pack(push, 1)
struct TLogMsgEntry {
    std::uint64_t Time;      // FILETIME, UTC
    std::uint8_t Level;      // severity in the high nibble, sub-level in the low nibble
    std::uint8_t First[31];  // length-prefixed, at most 30 characters
    std::uint8_t Code[31];   // length-prefixed, at most 30 characters
    std::uint8_t Second[185];  // length-prefixed, at most 184 characters
};
struct TLogMsgDumpHeader {
    char Magic[4];  // "FLMD"
    std::uint32_t Count;
    std::uint32_t Unread;
    std::uint32_t Zero;
};
#pragma pack(pop)
static_assert(sizeof(TLogMsgEntry) == 256);
static_assert(offsetof(TLogMsgEntry, Level) == 8);
static_assert(offsetof(TLogMsgEntry, First) == 9);
static_assert(offsetof(TLogMsgEntry, Code) == 40);
static_assert(offsetof(TLogMsgEntry, Second) == 71);
static_assert(sizeof(TLogMsgDumpHeader) == 16);

std::string EntryText(const std::uint8_t* field);  // the text of a length-prefixed field

class TLogMsgFifo {
public:
    static constexpr int kSize = 128;
    bool Push(std::uint8_t level, std::string_view first, std::string_view code, std::string_view second,
              std::uint64_t time);
    bool Pop(TLogMsgEntry& out);
    // The dump file image (empty when the ring holds nothing) and its reader; the reader refuses
    // a short, foreign or inconsistent image and leaves the ring empty then.
    std::string SaveToBytes() const;
    bool LoadFromBytes(std::string_view image);
    void SaveToFile(const std::string& path) const;
    bool LoadFromFile(const std::string& path);

    int Count() const { return count_; }
    int WriteIndex() const { return write_; }
    int ReadIndex() const { return read_; }
    bool Overflow() const { return overflow_; }

private:
    void Fill(const char* entries, int keep, std::uint64_t unread);  // the ring from a dump's latest entries

    TLogMsgEntry ring_[kSize]{};
    int count_ = 0, write_ = 0, read_ = 0;
    bool overflow_ = false;
};

class TLogMsgMaster {
public:
    TLogMsgMaster();   // loads the dump file
    ~TLogMsgMaster();  // saves the ring to the dump file
    void Post(std::uint8_t level, std::string_view first, std::uint32_t code, std::string_view second,
              std::uint64_t time);

private:
    struct Repeat {
        std::uint8_t level;
        std::uint32_t code;
        double times[4];
        bool suppressed;
    };
    std::recursive_mutex lock_;
    std::vector<Repeat> repeats_;
    TLogMsgFifo fifo_;
};

std::string DumpFilePath();  // LOGS/app_LMSG.dmp in the host folder
std::string InfoCodeText(std::uint32_t code);
std::string ErrorCodeText(std::uint32_t code);
const char* SeverityName(std::uint8_t level);
// Posts a message to the process's message log, making it on first use. time 0 means now.
void PostLogMessage(std::uint8_t level, std::string_view first, std::uint32_t code, std::string_view second,
                    std::uint64_t time = 0);
// Saves and frees the message log (done by itself when the library unloads).
void ShutdownLogMessages();

}  // namespace qel::linehw
