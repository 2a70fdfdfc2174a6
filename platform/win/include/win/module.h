// Modules loaded by name at run time: LoadLibraryA, GetProcAddress, FreeLibrary over dlopen.
//
// A name without a folder ("Lensgate", "Lensgate.dll") is looked for as lib<name>.so and
// <name>.so only in trusted places, in this order: the program's own folder, the lib folder
// beside it (<program folder>/../lib), the folder that holds the platform library itself (where
// an installed tree keeps the system's libraries and the modules beside them), and the absolute
// folders listed in QEL_MODULE_PATH (separated by ':'). The current directory and the system's
// search path are never used, so a file dropped into the working folder cannot stand in for a
// module. A name with a folder is loaded from exactly that path. A bare name that no folder holds
// (or whose file does not load) is reported once per process on stderr.
#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "win/types.h"

using HMODULE = void*;
using FARPROC = void (*)();

constexpr LONG ERROR_MOD_NOT_FOUND = 126;
constexpr LONG ERROR_PROC_NOT_FOUND = 127;

extern "C" {
// Null with ERROR_MOD_NOT_FOUND when no trusted place holds the module or it does not load.
QEL_PLATFORM_API HMODULE LoadLibraryA(LPCSTR lpLibFileName);
// Null with ERROR_PROC_NOT_FOUND when the module has no such entry point.
QEL_PLATFORM_API FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
QEL_PLATFORM_API BOOL FreeLibrary(HMODULE hLibModule);
}

namespace qel::module {

// Name of the environment variable that lists further folders to load modules from.
inline constexpr const char* kModulePathEnv = "QEL_MODULE_PATH";

// The folders a bare name is looked for in, in order.
QEL_PLATFORM_API std::vector<std::filesystem::path> searchFolders();

}  // namespace qel::module
