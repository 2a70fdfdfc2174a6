/*
 * Lists the hardware ids of present adapter interfaces through a SetupAPI module loaded at run
 * time, and splits such a list back into ids. EnumDeviceIds parses the GUID text into a GUID, asks
 * SetupAPI for the present interfaces of that class, and reads each interface's device path. It
 * keeps only paths that begin with the prefix and end in '#' plus the GUID text, ignoring letter
 * case. The part between the two becomes a quoted, comma-separated entry. SplitIdList takes back
 * the text between each pair of quotes.
 */
#include "uWinPnP.h"

#include <cstddef>
#include <cstdlib>
#include <vector>

#include "uBaseObject.h"
#include "uRoot.h"
#include "win/setupapi.h"

namespace qel::linehw {

namespace {
// Far more interfaces than any machine has; the loop ends here even when every index fails.
constexpr DWORD kMaxInterfaceIndex = 4096;

// Accepts only the 38-character braced form with dashes at fixed places; hex digits may be of
// either case.
bool ParseGuid(std::string_view t, GUID& g) {
    // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
    if (t.size() != 38 || t[0] != '{' || t[37] != '}' || t[9] != '-' || t[14] != '-' || t[19] != '-' || t[24] != '-')
        return false;
    auto hex = [&](std::size_t pos, std::size_t n, std::uint64_t& out) {
        out = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = t[pos + i];
            // Any character that is not a hex digit gives -1, which rejects the whole text.
            int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
            if (v < 0) return false;
            out = out * 16 + static_cast<std::uint64_t>(v);
        }
        return true;
    };
    std::uint64_t a, b, c, d, e;
    if (!hex(1, 8, a) || !hex(10, 4, b) || !hex(15, 4, c) || !hex(20, 4, d) || !hex(25, 12, e)) return false;
    g.Data1 = static_cast<std::uint32_t>(a);
    g.Data2 = static_cast<std::uint16_t>(b);
    g.Data3 = static_cast<std::uint16_t>(c);
    // The four digits of the fourth group give two bytes, high first (0x1234 gives 0x12 then
    // 0x34); the last twelve give six bytes, the top byte first.
    g.Data4[0] = static_cast<std::uint8_t>(d >> 8);
    g.Data4[1] = static_cast<std::uint8_t>(d);
    for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<std::uint8_t>(e >> (40 - 8 * i));
    return true;
}
}  // namespace

std::string EnumDeviceIds(std::string_view pathPrefix, std::string_view guidText) {
    const std::string prefix = UpperText(pathPrefix);
    const std::string guidUpper = UpperText(guidText);
    std::string list;
    GUID guid{};
    // The GUID is parsed from the text as given; the upper-case copy serves only to compare paths.
    if (!ParseGuid(guidText, guid)) return list;
    const qel::setupapi::Module* api = qel::setupapi::Load();
    if (!api) return list;
    // If any one of the four entry points is missing, the module is unloaded and the list stays
    // empty.
    if (!api->GetClassDevsA || !api->EnumDeviceInterfaces || !api->GetDeviceInterfaceDetailA ||
        !api->DestroyDeviceInfoList) {
        qel::setupapi::Unload(api);
        return list;
    }
    HDEVINFO set = api->GetClassDevsA(&guid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        qel::setupapi::Unload(api);
        return list;
    }
    for (DWORD index = 0; index < kMaxInterfaceIndex; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!api->EnumDeviceInterfaces(set, nullptr, &guid, index, &data)) {
            // An index that fails for another reason is skipped, not ended on.
            if (GetLastError() == static_cast<DWORD>(ERROR_NO_MORE_ITEMS)) break;
            continue;
        }
        DWORD needed = 0;
        // A call without a buffer only reports the size needed; a size too small for the record,
        // or over 64 KiB, skips the interface.
        api->GetDeviceInterfaceDetailA(set, &data, nullptr, 0, &needed, nullptr);
        if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) || needed > 65536) continue;
        // The extra zero byte gives the path a terminator even if the path fills the whole size
        // reported.
        std::vector<std::uint8_t> mem(needed + 1, 0);
        auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(mem.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);  // 5, the 32-bit size
        if (!api->GetDeviceInterfaceDetailA(set, &data, detail, needed, nullptr, nullptr)) continue;
        const char* chars = reinterpret_cast<const char*>(mem.data() + offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath));
        const std::string path = TrimText(std::string(chars));  // the vector ends in a zero byte
        const std::string upper = UpperText(path);
        // Room for the prefix, the '#' and the GUID is needed; an id of zero characters still
        // passes here and is left to IsValidHwId.
        if (upper.size() < prefix.size() + guidUpper.size() + 1) continue;
        if (upper.compare(0, prefix.size(), prefix) != 0) continue;
        if (upper.compare(upper.size() - guidUpper.size(), guidUpper.size(), guidUpper) != 0) continue;
        if (upper[upper.size() - guidUpper.size() - 1] != '#') continue;
        // Cut from the path as given, so the id keeps its own letter case.
        const std::string id = path.substr(prefix.size(), path.size() - prefix.size() - guidUpper.size() - 1);
        if (!IsValidHwId(id)) continue;
        if (!list.empty()) list += ",";
        list += "\"" + id + "\"";
    }
    api->DestroyDeviceInfoList(set);
    qel::setupapi::Unload(api);
    return list;
}

std::vector<std::string> SplitIdList(std::string_view list) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < list.size()) {
        // Text between closing and opening quotes, such as the commas, is skipped; an unmatched
        // last quote ends the scan.
        const std::size_t open = list.find('"', i);
        if (open == std::string_view::npos) break;
        const std::size_t close = list.find('"', open + 1);
        if (close == std::string_view::npos) break;
        out.emplace_back(list.substr(open + 1, close - open - 1));
        i = close + 1;
    }
    return out;
}

}  // namespace qel::linehw
