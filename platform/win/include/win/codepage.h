// The Windows-1251 code page of the system's stored texts, converted to and from UTF-8 for display
// and for input typed on this machine.
#pragma once
#include <string>
#include <string_view>

#include "win/types.h"

namespace qel {

// Every byte maps to one character; 0x98, which the code page leaves unassigned, becomes U+FFFD.
QEL_PLATFORM_API std::string cp1251ToUtf8(std::string_view cp1251);
// Characters the code page lacks, and bytes that are not UTF-8, become '?'.
QEL_PLATFORM_API std::string utf8ToCp1251(std::string_view utf8);

}  // namespace qel
