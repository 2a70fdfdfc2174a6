// libTapelink.so: the whole static core linked into one shared object; the version script
// (libTapelink.map) leaves only the ten exported functions visible.
