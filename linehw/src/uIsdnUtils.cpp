/*
 * Finds the ISDN plug-in libraries under the host's plug-in folder and checks each one by loading
 * it briefly for its three exports. The libraries that pass become a quoted, comma-joined variant
 * text. Separately, CR LF parameter-file text is parsed into address-and-value writes.
 * FindIsdnPlugins walks the folder listing through IsListablePluginFolder, IsFolder and
 * ReadDescription, which fills each description through PluginDescriptionOf; IsdnPluginVariants
 * and EnumIsdnPlugins format the result. ParsePrmText uses ReadHexPairs for both keys and values.
 */
#include "uIsdnUtils.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "uHelpers.h"

namespace qel::linehw {

namespace {
constexpr const char* kPluginLibrary = "Isdn.dll";
constexpr const char* kPluginDefinition = "Isdn.def";
using DescriptionProc = void (*)(std::uint8_t* buffer);

bool Listable(char c) {
    const auto u = static_cast<unsigned char>(c);
    // The unsigned compare keeps bytes from 128 up; only control characters, DEL and the three
    // list separators are refused.
    return u >= 32 && u != 127 && c != '"' && c != ',' && c != '|';
}

bool IsFolder(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The library's description, or false when it cannot be loaded or lacks an export.
bool ReadDescription(const std::string& path, std::string& description) {
    // RTLD_NOW resolves every symbol at load, so a library with an unresolved import fails here
    // and is left out of the list.
    void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    auto describe = reinterpret_cast<DescriptionProc>(::dlsym(lib, "Description"));
    const bool complete = describe && ::dlsym(lib, "CreateInstance") && ::dlsym(lib, "FreeInstance");
    if (complete) {
        // The buffer is zeroed, so a Description export that writes nothing yields an empty
        // description; the length byte limits the read to 255 characters, which fits in the 256
        // bytes.
        std::uint8_t buffer[256] = {};
        describe(buffer);
        description = PluginDescriptionOf(buffer);
    }
    ::dlclose(lib);
    return complete;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Pairs of hexadecimal digits up to the first foreign character; the rest stays 0.
void ReadHexPairs(std::string_view text, std::uint8_t* out, std::size_t n) {
    std::memset(out, 0, n);
    // The test 2 * i + 1 < size keeps both digits of a pair inside the text, and a trailing odd
    // digit is ignored. Example: "12AB" with n 2 gives {0x12, 0xAB}, and "12G4" gives {0x12, 0}.
    for (std::size_t i = 0; i < n && 2 * i + 1 < text.size(); ++i) {
        const int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return;
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
}
}  // namespace

std::string PluginDescriptionOf(const std::uint8_t (&buffer)[256]) {
    std::string d(reinterpret_cast<const char*>(buffer + 1), buffer[0]);
    d.erase(std::remove_if(d.begin(), d.end(), [](char c) { return !Listable(c); }), d.end());
    return d;
}

bool IsListablePluginFolder(std::string_view name) {
    return name != ".." && !name.empty() && std::all_of(name.begin(), name.end(), Listable);
}

std::string IsdnPluginRoot() { return HostFolder() + "Plugin/Server/Isdn/"; }

std::vector<TIsdnPlugin> FindIsdnPlugins(bool definitionRequired) {
    std::vector<TIsdnPlugin> out;
    const std::string root = IsdnPluginRoot();
    DIR* dir = ::opendir(root.c_str());
    if (!dir) return out;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());  // the listing's order, made stable
    for (const std::string& name : names) {
        // Of the dot names, only ".." is rejected, so "." passes: the root's own Isdn.dll is
        // checked, with root + "." as its folder.
        if (!IsListablePluginFolder(name)) continue;
        if (!IsFolder(root + name)) continue;
        std::string description;
        if (!ReadDescription(root + name + "/" + kPluginLibrary, description)) continue;
        if (definitionRequired && !FileExistsAt(root + name + "/" + kPluginDefinition)) continue;
        out.push_back({description, root + name});
    }
    return out;
}

std::string IsdnPluginVariants(const std::vector<TIsdnPlugin>& plugins) {
    std::string t = "\"\"";
    // The empty first entry is present even with no plug-ins. Example: one plug-in "Card" in
    // sub-folder A gives "","Card | <root>A". Filtered descriptions and folder names cannot hold
    // '"', ',' or '|', so the entries split apart again.
    for (const auto& p : plugins) t += ",\"" + p.description + " | " + p.folder + "\"";
    return t;
}

std::string EnumIsdnPlugins(bool definitionRequired) {
    std::string t;
    for (const auto& p : FindIsdnPlugins(definitionRequired)) {
        // A comma goes only between entries, so no plug-ins gives an empty string.
        if (!t.empty()) t += ",";
        t += "\"" + p.description + " | " + p.folder + "\"";
    }
    return t;
}

std::vector<TPrmWrite> ParsePrmText(std::string_view text) {
    std::vector<TPrmWrite> out;
    text = TrimView(text);
    while (!text.empty()) {
        std::string_view line;
        // Only CR LF splits lines; a lone LF stays inside a line, and the '=' split and the key
        // length then decide whether that line is kept.
        const std::size_t crlf = text.find("\r\n");
        if (crlf == std::string_view::npos) {
            line = TrimView(text);
            text = {};
        } else {
            line = TrimView(text.substr(0, crlf));
            text = TrimView(text.substr(crlf + 2));
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = TrimView(line.substr(0, eq));
        const std::string_view value = TrimView(line.substr(eq + 1));
        // After trimming, the key must be exactly 8 characters; a value under 2 characters would
        // make no byte.
        if (key.size() != 8 || value.size() < 2) continue;
        // An odd digit count drops the last digit: "ABC" gives the single byte 0xAB.
        const std::size_t n = value.size() / 2;
        if (n > kPrmMaxValue) continue;
        std::uint8_t k[4];
        // Key characters are not checked first; a non-hexadecimal pair leaves that key byte and
        // all later ones 0.
        ReadHexPairs(key, k, 4);
        // Example: "01020304=AABB" gives address {0x01, 0x02, 0x04} and value {0xAA, 0xBB}.
        TPrmWrite w{{k[0], k[1], k[3]}, std::vector<std::uint8_t>(n)};
        ReadHexPairs(value, w.value.data(), n);
        out.push_back(std::move(w));
    }
    return out;
}

}  // namespace qel::linehw
