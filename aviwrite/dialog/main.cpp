// QelAviFormatDialog: the AVI export library's codec and orientation dialog for a host that runs
// no GUI of its own. The library starts it beside itself, on the host's display, and reads the
// operator's answer from its output; the display connection is the program's, so a display that
// goes away ends the program and never the host.
#include "format_dialog.h"

int main(int argc, char** argv) { return qel::avi::FormatDialogProgram(argc, argv); }
