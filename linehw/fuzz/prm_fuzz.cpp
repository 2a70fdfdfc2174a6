// Fuzzes the reader of the ISDN adapter's parameter files: any text gives writes of three
// address bytes and 1 to 27 value bytes, each from a line of an 8-digit key and a value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "uIsdnUtils.h"

using namespace qel::linehw;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto writes = ParsePrmText(text);
    if (writes.size() > size / 11 + 1) std::abort();  // a write needs at least "KKKKKKKK=VV"
    for (const auto& w : writes)
        if (w.value.empty() || w.value.size() > kPrmMaxValue) std::abort();
    return 0;
}
