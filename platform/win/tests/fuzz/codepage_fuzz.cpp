// Any bytes convert both ways without fault, and text of the code page survives the round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "win/codepage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    std::string cp = qel::utf8ToCp1251(in);
    std::string utf8 = qel::cp1251ToUtf8(cp);
    if (qel::utf8ToCp1251(utf8) != cp) std::abort();
    return 0;
}
