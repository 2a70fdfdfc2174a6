// Loading modules by name from trusted folders only (see win/module.h).
#include "win/module.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

namespace qel::module {

namespace {

std::filesystem::path ProgramFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // An empty path means the executable's folder is unknown, and the caller then skips it.
    return ec ? std::filesystem::path() : exe.parent_path();
}

// The folder of the platform library itself: where an installed tree keeps the system's own
// libraries, and with them the modules loaded by name.
std::filesystem::path PlatformFolder() {
    Dl_info info{};
    // Asks which loaded file holds this function, which gives the platform library's own path.
    if (!dladdr(reinterpret_cast<void*>(&LoadLibraryA), &info) || !info.dli_fname) return {};
    const std::filesystem::path lib(info.dli_fname);
    if (!lib.is_absolute()) return {};  // never a folder relative to the current one
    return lib.parent_path();
}

// Says once per name on stderr that a module was looked for and not found, with the folders.
void ReportMissing(const std::string& name, const std::vector<std::filesystem::path>& folders,
                   const std::string& loadError) {
    static std::mutex m;
    static std::set<std::string> reported;
    {
        std::lock_guard lk(m);
        // Every name is kept in the set for the process's lifetime, so each name is reported once.
        if (!reported.insert(name).second) return;
    }
    std::string where;
    for (const auto& f : folders) where += (where.empty() ? "" : ", ") + f.string();
    // When a file existed but dlopen failed, the loader's error is shown instead of the folder
    // list.
    if (!loadError.empty())
        std::fprintf(stderr, "qel: module %s did not load: %s\n", name.c_str(), loadError.c_str());
    else
        std::fprintf(stderr, "qel: module %s not found (looked in: %s)\n", name.c_str(),
                     where.empty() ? "no folder" : where.c_str());
}

// File names a bare module name stands for.
std::vector<std::string> FileNames(std::string name) {
    // Removes at most one known extension, and only from names longer than 4 characters. So
    // "zlib.dll" gives "libzlib.so" and "zlib.so", while "a.so" keeps its extension and gives
    // "liba.so.so" and "a.so.so".
    for (const char* ext : {".dll", ".DLL", ".so"})
        if (name.size() > 4 && name.compare(name.size() - std::string(ext).size(), std::string::npos, ext) == 0) {
            name.resize(name.size() - std::string(ext).size());
            break;
        }
    return {"lib" + name + ".so", name + ".so"};
}

}  // namespace

std::vector<std::filesystem::path> searchFolders() {
    std::vector<std::filesystem::path> out;
    // The program's folder comes first, then its sibling lib folder, so they take precedence over
    // later folders.
    if (auto p = ProgramFolder(); !p.empty()) {
        out.push_back(p);
        out.push_back((p / ".." / "lib").lexically_normal());
    }
    if (auto p = PlatformFolder(); !p.empty()) {
        bool known = false;
        std::error_code ec;
        // equivalent yields false when a path is missing or cannot be compared, and the platform
        // folder is then added.
        for (const auto& o : out) known = known || std::filesystem::equivalent(o, p, ec);
        if (!known) out.push_back(p);
    }
    if (const char* env = std::getenv(kModulePathEnv)) {
        std::string s(env);
        std::size_t from = 0;
        // The <= also covers a trailing colon, which gives an empty last entry that is then
        // skipped as relative.
        while (from <= s.size()) {
            const std::size_t to = s.find(':', from);
            const std::filesystem::path dir = s.substr(from, to == std::string::npos ? std::string::npos : to - from);
            if (dir.is_absolute()) out.push_back(dir);  // a relative entry would mean the current directory
            if (to == std::string::npos) break;
            from = to + 1;
        }
    }
    return out;
}

}  // namespace qel::module

extern "C" {

HMODULE LoadLibraryA(LPCSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const std::string n(name);
    std::vector<std::filesystem::path> candidates;
    // Only bare names are reported as missing; paths are not.
    const bool bare = n.find('/') == std::string::npos && n.find('\\') == std::string::npos;
    // A name with '/' is only tried as given, and only when absolute. A name with '\' and no '/'
    // gets no candidates at all.
    if (n.find('/') != std::string::npos) {
        const std::filesystem::path p(n);
        if (p.is_absolute()) candidates.push_back(p);
    } else if (n.find('\\') == std::string::npos) {
        for (const auto& dir : qel::module::searchFolders())
            for (const auto& f : qel::module::FileNames(n)) candidates.push_back(dir / f);
    }
    std::string loadError;
    for (const auto& c : candidates) {
        std::error_code ec;
        // Only regular files are tried; missing or odd paths are skipped without touching dlerror.
        if (!std::filesystem::is_regular_file(c, ec)) continue;
        // RTLD_NOW binds every symbol at load, so a module with unresolved symbols fails here.
        // RTLD_LOCAL keeps its symbols out of later lookups in other modules.
        if (void* h = dlopen(c.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            SetLastError(0);
            return h;
        }
        // Keeps the first load error, the one for the most preferred candidate that existed.
        if (const char* e = dlerror(); e && loadError.empty()) loadError = e;
    }
    // The folders are computed again for the report.
    if (bare) qel::module::ReportMissing(n, qel::module::searchFolders(), loadError);
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
    if (!module || !name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The module is a dlopen handle from LoadLibraryA, and the name is looked up as given.
    void* p = dlsym(module, name);
    if (!p) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(p);
}

BOOL FreeLibrary(HMODULE module) {
    if (!module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // dlclose gives 0 on success.
    return dlclose(module) == 0 ? TRUE : FALSE;
}

}  // extern "C"
