// qelcentre: stands in for the centre application. For now it has one job, the demonstration:
//   qelcentre --demo [--root DIR]
// writes the configuration of a described simulated machine into the machine root (DIR, or the
// default root), numbers its channels, saves it through the configuration code, reads it back
// and prints the devices with their captions and global channel numbers.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "demo.h"
#include "win/machine_root.h"

namespace {

int usage() {
    std::fprintf(stderr, "usage: qelcentre --demo [--root DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool demo = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--demo") {
            demo = true;
        } else if (a == "--root" && i + 1 < argc) {
            setenv(qel::kMachineRootEnv, argv[++i], 1);
        } else {
            return usage();
        }
    }
    if (!demo) return usage();
    return qelcentre::runDemo(stdout);
}
