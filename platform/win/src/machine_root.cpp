#include "win/machine_root.h"

#include <cstdlib>
#include <system_error>

namespace qel {

std::filesystem::path machineRoot() {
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
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    return root;
}

}  // namespace qel
