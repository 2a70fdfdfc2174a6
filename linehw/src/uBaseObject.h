// The base of every addressed object of the phone-line library: its address, its debug mask,
// its class name and its own day log file, plus the library's exception class and pointer list.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "linehw/vostrelhw.h"
#include "uHelpers.h"

namespace qel::linehw {

// Log masks: bit 0 is every class's error bit; kLogAlways is written whatever the debug mask.
constexpr std::uint32_t kLogError = 1;
constexpr std::uint32_t kLogAlways = 0x80000000u;

TObjId MakeObjId(std::uint16_t cat, std::uint16_t inCat, std::int32_t extra);
// Cat in the low 16 bits, InCat in the high 16 bits.
inline std::uint32_t AddressWord(const TObjId& id) {
    return static_cast<std::uint32_t>(id.Cat) | (static_cast<std::uint32_t>(id.InCat) << 16);
}

// The library's exception: a message text and the code address that raised it.
class TStrException {
public:
    explicit TStrException(std::string message);
    const std::string& Message() const { return message_; }
    const void* RaiseAddress() const { return where_; }

private:
    std::string message_;
    const void* where_;
};

// A list of references it does not own; grows by 10 slots.
class TSimpleList {
public:
    ~TSimpleList() { Clear(); }
    std::int32_t Add(void* item);
    void Clear();
    void Delete(std::int32_t index);
    void* Get(std::int32_t index) const;
    std::int32_t Count() const { return count_; }
    std::int32_t Capacity() const { return static_cast<std::int32_t>(items_.size()); }

private:
    std::vector<void*> items_;
    std::int32_t count_ = 0;
};

class TBaseObject {
public:
    // Reads "CAT" and "INCAT" (hexadecimal) from the property text; Extra := the tick count.
    TBaseObject(std::string className, std::string_view propText);
    explicit TBaseObject(std::string className) : className_(std::move(className)) {}
    virtual ~TBaseObject();
    TBaseObject(const TBaseObject&) = delete;
    TBaseObject& operator=(const TBaseObject&) = delete;

    virtual TObjId GetObjId();
    virtual void SetObjId(TObjId id);
    virtual std::uint32_t GetDebugMask();
    virtual void SetDebugMask(std::uint32_t mask);
    virtual void Log(std::uint32_t mask, std::string_view text);
    virtual void LogFmt(std::uint32_t mask, std::string_view format, std::initializer_list<FmtArg> args = {});
    // The action entry point; the base answers 0 to everything.
    virtual std::int32_t RunAct(std::int32_t code, void* data, std::int32_t* size);

    const std::string& ClassName() const { return className_; }
    // True when a line with this mask would be written (callers test before building costly texts).
    bool LogWanted(std::uint32_t mask);

protected:
    // Cat and InCat from the property text (trimmed, upper-cased copy), Extra := the tick count.
    void ReadAddress(std::string_view propText);

    TObjId id_{};
    std::atomic<std::uint32_t> debugMask_{0};
    std::string className_;

private:
    void WriteLine(const std::string& line);
};

}  // namespace qel::linehw
