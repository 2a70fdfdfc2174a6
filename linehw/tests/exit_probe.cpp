// A host that posts one message to the message log and ends normally, with the host folder left
// at its default (the program's own folder): the ring is saved by the library's end of process.
#include "uLogMsg.h"

int main() {
    qel::linehw::PostLogMessage(0x20, "ExitProbe", 7, "saved at exit");
    return 0;
}
