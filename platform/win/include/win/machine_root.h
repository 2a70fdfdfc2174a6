// The machine root: the folder that stands for this machine's persistent state (the registry
// database and the description of simulated hardware).
#pragma once
#include <filesystem>

#include "win/types.h"

namespace qel {

// Name of the environment variable that chooses the folder.
inline constexpr const char* kMachineRootEnv = "QEL_MACHINE_ROOT";

// The folder named by QEL_MACHINE_ROOT, else $XDG_DATA_HOME/qel-machine, else
// ~/.local/share/qel-machine. Created when missing: for a program that writes its files there.
// Read again at every call, so a test can point each case at a fresh folder.
QEL_PLATFORM_API std::filesystem::path machineRoot();
// The same folder, not created: for everything that only reads there (the registry makes it at
// its first write), so that a mistyped root is never made.
QEL_PLATFORM_API std::filesystem::path machineRootPath();

// Whether machineRoot() is the per-user default: QEL_MACHINE_ROOT is unset or empty.
QEL_PLATFORM_API bool machineRootIsDefault();

// Name of the environment variable that makes the machine root act as if its file system were
// mounted read-only (for tests, which run as root, for whom file modes do not stop writes).
inline constexpr const char* kMachineRootReadOnlyEnv = "QEL_MACHINE_ROOT_READONLY";

// Whether the machine root lies on a file system mounted read-only (or QEL_MACHINE_ROOT_READONLY
// is "1"): nothing can be created or written there.
QEL_PLATFORM_API bool machineRootReadOnly();

}  // namespace qel
