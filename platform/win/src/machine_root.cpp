/*
 * Picks a per-user data directory from the override variable, then XDG_DATA_HOME, then HOME, then
 * the temp directory. machineRoot also creates it. The root counts as read-only when the read-only
 * variable is exactly "1" or the filesystem is mounted read-only.
 */
#include "win/machine_root.h"

#include <sys/statvfs.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

namespace qel {

bool machineRootIsDefault() {
    const char* env = std::getenv(kMachineRootEnv);
    return !env || !*env;
}

std::filesystem::path machineRootPath() {
    std::filesystem::path root;
    if (const char* env = std::getenv(kMachineRootEnv); env && *env) {
        root = env;
    } else if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        root = std::filesystem::path(xdg) / "qel-machine";
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        root = std::filesystem::path(home) / ".local/share/qel-machine";
    } else {
        root = std::filesystem::temp_directory_path() / "qel-machine";
    }
    return root;
}

std::filesystem::path machineRoot() {
    std::filesystem::path root = machineRootPath();
    std::error_code ec;
    // Errors are ignored, and the path is returned even if it could not be created.
    std::filesystem::create_directories(root, ec);
    return root;
}

bool machineRootReadOnly() {
    if (const char* forced = std::getenv(kMachineRootReadOnlyEnv); forced && std::strcmp(forced, "1") == 0)
        return true;
    struct statvfs fs {};
    // If statvfs fails, for example because the path is missing, the root is not read-only.
    return ::statvfs(machineRootPath().c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
}

}  // namespace qel
