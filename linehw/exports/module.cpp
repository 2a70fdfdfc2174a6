// libVostrelHw.so: the whole static core linked into one shared object; the version script
// (libVostrelHw.map) leaves only the four exported functions visible.
