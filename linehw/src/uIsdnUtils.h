// The ISDN adapter's outside files: the plug-in libraries "Isdn.dll" in the sub-folders of the
// plug-in folder beside the host program, and the adapter's ".prm" parameter file, whose lines
// of a hexadecimal key and value become parameter writes.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::linehw {

// One listed plug-in: its description and the folder that holds its library.
struct TIsdnPlugin {
    std::string description;
    std::string folder;  // the plug-in root + the sub-folder's name, without a trailing separator
};

// HostFolder() + "Plugin/Server/Isdn/".
std::string IsdnPluginRoot();
// Loads every "Isdn.dll" of the sub-folders of the plug-in root (the root itself through ".")
// for a moment, keeps those that export Description, CreateInstance and FreeInstance (and, when
// required, lie beside an "Isdn.def"), and answers their descriptions, in the order of the
// folder listing. Descriptions lose the characters that would change the variant list ('"',
// ',', '|' and control characters); folders whose name holds one are skipped, and so is "..",
// which lies outside the plug-in root.
std::vector<TIsdnPlugin> FindIsdnPlugins(bool definitionRequired);
// A plug-in's description from the 256-byte buffer its Description export filled (a length
// byte, then the characters), without the characters that would change the variant list.
std::string PluginDescriptionOf(const std::uint8_t (&buffer)[256]);
// Whether a sub-folder of the plug-in root may be listed under this name.
bool IsListablePluginFolder(std::string_view name);
// The variant text of the plug-in parameter: "" first, then "<description> | <folder>" per
// plug-in, each entry in double quotes, joined by commas.
std::string IsdnPluginVariants(const std::vector<TIsdnPlugin>& plugins);
// EnumIsdnPlugins: the list text of FindIsdnPlugins without the leading empty entry.
std::string EnumIsdnPlugins(bool definitionRequired);

// One parameter write of a parameter-file line: three address bytes and the value bytes.
struct TPrmWrite {
    std::uint8_t address[3];
    std::vector<std::uint8_t> value;
};
// The most value bytes one write can carry (a short packet of 30 data bytes, 3 of them the
// address); a longer value is skipped with its line.
constexpr std::size_t kPrmMaxValue = 27;
// A parameter file larger than this is not read.
constexpr std::size_t kPrmMaxFile = 1 << 20;
// The writes of a parameter file's text: CR LF separated lines "KKKKKKKK=VV[VV...]" (an 8-digit
// hexadecimal key k0 k1 k2 k3 and a value of at least 2 hexadecimal digits; blanks and control
// characters around lines, keys and values are ignored, lower case accepted), each giving the
// write [k0, k1, k3] with the value's bytes (pairs of digits up to the first non-digit, the
// rest 0). Every other line is skipped.
std::vector<TPrmWrite> ParsePrmText(std::string_view text);

}  // namespace qel::linehw
