/*
 * Passes the command-line arguments to AudiobenchMain and returns its result as the process exit
 * status.
 */
#include "startup.h"

int main(int argc, char** argv) { return AudiobenchMain(argc, argv); }
