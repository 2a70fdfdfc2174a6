// Device-interface enumeration of the USB adapters.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace qel::linehw {

// The hardware ids of the present interfaces whose path begins with the prefix and ends with
// the GUID text (letter case ignored), each in double quotes, comma-separated, in enumeration
// order; empty when none or when SetupAPI is not available. Ids that could change what a path
// or the list means are left out.
std::string EnumDeviceIds(std::string_view pathPrefix, std::string_view guidText);
// The entries of such a list, without their quotes.
std::vector<std::string> SplitIdList(std::string_view list);

}  // namespace qel::linehw
