/*
 * Builds address records, an exception that keeps the code address of whoever raised it, a
 * growable list of pointers it does not own, and the base object that reads its address from
 * property text and writes log lines to a per-class day file. Log and LogFmt each test LogWanted
 * first, then put the time and the hex address word in front of the text and hand the line to
 * WriteLine.
 */
#include "uBaseObject.h"

#include "win/clock.h"

namespace qel::linehw {

TObjId MakeObjId(std::uint16_t cat, std::uint16_t inCat, std::int32_t extra) {
    TObjId id{};
    id.Cat = cat;
    id.InCat = inCat;
    id.Extra = extra;
    return id;
}

// noinline gives the constructor a frame of its own, so the return address taken here lies in the
// code that constructed the exception, not in a caller further up.
__attribute__((noinline)) TStrException::TStrException(std::string message)
    : message_(std::move(message)), where_(__builtin_return_address(0)) {}

std::int32_t TSimpleList::Add(void* item) {
    // Grows by 10 null slots only when full: the first Add gives 10 slots, and the eleventh item
    // makes 20.
    if (count_ >= static_cast<std::int32_t>(items_.size())) items_.resize(items_.size() + 10, nullptr);
    items_[static_cast<std::size_t>(count_)] = item;
    return count_++;
}

void TSimpleList::Clear() {
    items_.clear();
    items_.shrink_to_fit();
    count_ = 0;
}

void TSimpleList::Delete(std::int32_t index) {
    if (index < 0 || index >= count_) return;
    // Later items move down one place to keep their order; the last used slot is then nulled so no
    // stale copy stays past count_.
    for (std::int32_t i = index; i + 1 < count_; ++i) items_[static_cast<std::size_t>(i)] = items_[static_cast<std::size_t>(i) + 1];
    items_[static_cast<std::size_t>(count_) - 1] = nullptr;
    --count_;
}

void* TSimpleList::Get(std::int32_t index) const {
    return (index >= 0 && index < count_) ? items_[static_cast<std::size_t>(index)] : nullptr;
}

TBaseObject::TBaseObject(std::string className, std::string_view propText) : className_(std::move(className)) {
    ReadAddress(propText);
}

void TBaseObject::ReadAddress(std::string_view propText) {
    std::string copy = UpperText(TrimText(propText));
    id_.Cat = static_cast<std::uint16_t>(ReadHex(copy, "CAT", 0));
    id_.InCat = static_cast<std::uint16_t>(ReadHex(copy, "INCAT", 0));
    // Extra comes from the tick count at construction, never from the text.
    id_.Extra = static_cast<std::int32_t>(GetTickCount());
}

TBaseObject::~TBaseObject() = default;

TObjId TBaseObject::GetObjId() { return id_; }
void TBaseObject::SetObjId(TObjId id) { id_ = id; }
std::uint32_t TBaseObject::GetDebugMask() { return debugMask_.load(std::memory_order_relaxed); }
void TBaseObject::SetDebugMask(std::uint32_t mask) { debugMask_.store(mask, std::memory_order_relaxed); }
std::int32_t TBaseObject::RunAct(std::int32_t, void*, std::int32_t*) { return 0; }

bool TBaseObject::LogWanted(std::uint32_t mask) {
    // An object without a class name never logs, whatever the mask.
    if (className_.empty()) return false;
    // kLogAlways passes even with a debug mask of 0; any other mask needs a bit in common, e.g.
    // mask 1 with debug mask 3 is written, mask 2 with debug mask 1 is not.
    return (mask & GetDebugMask()) != 0 || mask == kLogAlways;
}

void TBaseObject::WriteLine(const std::string& line) {
    AppendLineToFile(LogFolder() + className_ + "_" + DateText() + ".log", line);
}

void TBaseObject::Log(std::uint32_t mask, std::string_view text) {
    if (!LogWanted(mask)) return;
    std::string line = TimeText(true) + ": " + Hex8(AddressWord(GetObjId())) + ": ";
    if (mask & kLogError) line += "******** ";
    line += text;
    WriteLine(line);
}

void TBaseObject::LogFmt(std::uint32_t mask, std::string_view format, std::initializer_list<FmtArg> args) {
    if (!LogWanted(mask)) return;
    try {
        std::string fmt = TimeText(true) + ": " + Hex8(AddressWord(GetObjId())) + ": ";
        if (mask & kLogError) fmt += "******** ";
        fmt += format;
        // The prefix holds no "%", so formatting the whole line is the same as formatting the format.
        WriteLine(FormatText(fmt, args));
    } catch (...) {
        // A failed format loses the line, never the caller.
    }
}

}  // namespace qel::linehw
