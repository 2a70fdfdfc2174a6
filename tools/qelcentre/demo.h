#pragma once
#include <cstdio>

namespace qelcentre {

// Writes, numbers, saves, reloads and prints the demonstration machine's configuration in the
// current machine root. Gives the process exit code.
int runDemo(std::FILE* out);

}  // namespace qelcentre
