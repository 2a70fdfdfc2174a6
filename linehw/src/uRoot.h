// The root of the tree, the recording channel, the catalogue of the library's creatable classes
// and the library state behind the exported functions.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "uBlock.h"

namespace qel::linehw {

class TRoot : public TBlock {
public:
    static constexpr const char* kClassName = "TRoot";
    TRoot() : TBlock(kClassName) {}
    bool NeedsLock() override { return true; }
    bool NeedsThread() override { return true; }
    bool HasTickWork() override { return false; }  // its worker only ticks the blocks below
    void Init(const std::string& propText, const TBlockLinks& links) override;
    void DefineParams(const std::string& propText) override;
    std::int32_t DoAction(std::int32_t code, void* data, std::int32_t* size) override;
    // Builds the tree from a structure text: one object per CR LF line. False, with nothing
    // made, when the text makes more objects (or cards) than the library has room for.
    bool SetStructure(std::string_view text);
};

// The root's debug-mask bits.
constexpr std::uint32_t dbgError = 1;
constexpr std::uint32_t dbgCreate = 2;

// One recorded line: passes line settings to its adapter and the adapter's events to the host.
class TVhwRecChannel : public TBlock {
public:
    static constexpr const char* kClassName = "TVhwRecChannel";
    TVhwRecChannel() : TBlock(kClassName) {}
    std::string GetDebugText() override { return " "; }
    bool HasTickWork() override { return false; }  // it acts on its adapter's events only
    std::int32_t DoAction(std::int32_t code, void* data, std::int32_t* size) override;
};

// The classes the root registers, with the category each is filed under, in registration order.
// Adapter classes join the list here (the emulated card, the analog and the ISDN adapter in
// category 19, before the recording channel in category 4).
struct TLibraryClass {
    std::uint16_t category;
    TBlockClass cls;
};
std::vector<TLibraryClass> LibraryClasses();
// Adds a class to the catalogue for roots made afterwards (extensions and tests); a class of
// the same name is replaced. RemoveLibraryClass takes one out again.
void AddLibraryClass(std::uint16_t category, const TBlockClass& cls);
void RemoveLibraryClass(std::string_view name);

template <class T>
TBlockClass BlockClassOf() {
    return TBlockClass{T::kClassName, &TBlock::Make<T>, CountsAsCard<T>()};
}

// Bytes per second of voice data in a DataFormat (1 for the codes without a rate), used to turn
// a data length into a duration.
std::uint32_t DataFormatRate(std::uint16_t format);
// The name of a category in the library's category table ("" for the others).
const char* CategoryName(std::uint16_t cat);

// A hardware id may not hold ';', a line break, '\', '/', '"' or any control character, and may
// not be empty.
bool IsValidHwId(std::string_view id);

// The present adapters' hardware ids (the USB transport installs its enumeration here).
using THwIdEnumerator = std::function<std::vector<std::string>()>;
void SetHwIdEnumerator(THwIdEnumerator e);

// The library state (for the exports, the extensions and tests).
THwEventProc CurrentEventProc();
std::shared_ptr<TClassifier> CurrentClassifier();
TRoot* CurrentRoot();

}  // namespace qel::linehw
