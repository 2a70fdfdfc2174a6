// Descriptions and folder names of ISDN plug-ins, as a plug-in library and the folder listing
// hand them over, turned into the plug-in parameter's variant list. Whatever they hold, the list
// keeps one quoted entry per plug-in after the empty one, each "<description> | <folder>", and
// the coded parameter list that carries it reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "uIsdnUtils.h"
#include "uParams.h"

using namespace qel::linehw;

namespace {
// The entries of a variant list: the texts between pairs of double quotes.
std::vector<std::string> Entries(const std::string& list) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = list.find('"', at)) != std::string::npos) {
        const std::size_t end = list.find('"', at + 1);
        if (end == std::string::npos) __builtin_trap();  // an entry left open
        out.push_back(list.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return out;
}
}  // namespace

// Input: the description buffer (its first 256 bytes, zero-padded), then folder names
// separated by zero bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t buffer[256] = {};
    const std::size_t head = size < sizeof buffer ? size : sizeof buffer;
    std::memcpy(buffer, data, head);
    const std::string description = PluginDescriptionOf(buffer);
    if (description.size() > buffer[0]) __builtin_trap();

    std::vector<TIsdnPlugin> plugins;
    std::string rest(reinterpret_cast<const char*>(data + head), size - head);
    std::size_t at = 0;
    while (at <= rest.size() && plugins.size() < 8) {
        std::size_t end = rest.find('\0', at);
        if (end == std::string::npos) end = rest.size();
        const std::string name = rest.substr(at, end - at);
        if (IsListablePluginFolder(name)) plugins.push_back({description, "/plugins/" + name});
        at = end + 1;
    }
    if (plugins.empty()) plugins.push_back({description, "/plugins/x"});

    const std::string list = IsdnPluginVariants(plugins);
    const std::vector<std::string> entries = Entries(list);
    if (entries.size() != plugins.size() + 1 || !entries[0].empty()) __builtin_trap();
    for (std::size_t i = 0; i < plugins.size(); ++i)
        if (entries[i + 1] != plugins[i].description + " | " + plugins[i].folder) __builtin_trap();

    TParams params;
    params.AddEnum("prmAssignStation", 0, 0, list);
    TParams back;
    if (!back.DecodeAll(params.EncodeAll(), true)) __builtin_trap();
    const TParam* p = back.Find("prmAssignStation");
    if (!p || p->GetVariants() != list) __builtin_trap();
    return 0;
}
