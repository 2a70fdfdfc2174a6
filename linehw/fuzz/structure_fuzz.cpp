// Fuzzes the structure text reader (action 608 to the root) and the structure listing of what
// it built: outside text must never crash the library, and the listing must fit its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "uRoot.h"

using namespace qel::linehw;

namespace {
// A card with eight line slots and no thread, standing in for the adapters.
class TFuzzCard : public TBlock {
public:
    static constexpr const char* kClassName = "TFuzzCard";
    TFuzzCard() : TBlock(kClassName) {}
    bool NeedsLock() override { return true; }
    bool CanGrowChildren() override { return false; }
    void Init(const std::string& propText, const TBlockLinks& links) override {
        TBlock::Init(propText, links);
        SetChildSlots(8);
    }
    std::string GetDebugText() override { return " "; }
};

std::int32_t NoEvents(std::uint32_t, std::uint32_t, std::int32_t, void*, std::int32_t*) { return 0; }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    SetHostFolder((std::filesystem::temp_directory_path() / "linehw-fuzz").string());
    AddLibraryClass(catRecCard, BlockClassOf<TFuzzCard>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;
    THwInitRec rec{&NoEvents};
    if (InitVostrelHw(&rec) != 0) std::abort();
    std::string text(reinterpret_cast<const char*>(data), size);
    std::int32_t n = static_cast<std::int32_t>(text.size());
    CommandToHw(catRoot, 0, actSetStructure, text.data(), &n);

    std::int32_t measure = 0;
    const std::int32_t total = CommandToHw(catRoot, 0, actGetStructure, nullptr, &measure);
    if (total < 0 || measure != -total) std::abort();
    std::string listing(static_cast<std::size_t>(total) + 8, '#');
    std::int32_t room = total;
    if (CommandToHw(catRoot, 0, actGetStructure, listing.data(), &room) != total || room != 0) std::abort();
    if (listing.compare(static_cast<std::size_t>(total), 8, "########") != 0) std::abort();

    char buf[64];
    std::int32_t b = sizeof buf;
    CommandToHw(catAll, kAllInCat, actGetAlias, buf, &b);
    if (b < 0 || b > static_cast<std::int32_t>(sizeof buf)) std::abort();
    DoneVostrelHw();
    return 0;
}
