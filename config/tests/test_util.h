#pragma once

#include <cstring>
#include <string>

#include "config/sound_dev_par.h"
#include "win/test_tools.h"

namespace cfgtest {

// UTF-8 text in Windows-1251, converted by glibc (the reference for the system's texts).
using qel::test::Cp1251;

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
