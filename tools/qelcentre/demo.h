#pragma once
#include <cstdio>
#include <string>

namespace qelcentre {

struct DemoOptions {
    double seconds = 6.0;  // how long the centre runs (0: only the configuration)
    std::string library;   // libQelSound.so to load; empty: the one built beside this program
};

// Writes, numbers, saves, reloads and prints the demonstration machine's configuration and its
// hardware description in the current machine root, then runs the centre on it. Gives the
// process exit code.
int runDemo(std::FILE* out, const DemoOptions& opt);

}  // namespace qelcentre
