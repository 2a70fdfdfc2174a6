#pragma once
#include <iconv.h>

#include <cstring>
#include <string>

#include "config/sound_dev_par.h"

namespace cfgtest {

// UTF-8 text in Windows-1251, converted by glibc (the reference for the system's texts).
inline std::string cp1251(const std::string& utf8) {
    iconv_t cd = iconv_open("CP1251", "UTF-8");
    std::string src = utf8, out(utf8.size() + 4, '\0');
    char* ip = src.data();
    char* op = out.data();
    size_t il = src.size(), ol = out.size();
    size_t rc = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return "<iconv failed>";
    out.resize(out.size() - ol);
    return out;
}

template <class T>
T at(const SoundDevPar* rec, size_t off) {
    T v;
    std::memcpy(&v, SoundDevPar::Bytes(rec) + off, sizeof v);
    return v;
}
template <class T>
void put(SoundDevPar* rec, size_t off, T v) {
    std::memcpy(SoundDevPar::Bytes(rec) + off, &v, sizeof v);
}

struct RecDeleter {
    void operator()(SoundDevPar* p) const { SoundDevPar::Free(p); }
};

}  // namespace cfgtest
