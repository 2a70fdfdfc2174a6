// For tests: running an outside tool and converting text with the C library's converter, the
// references the tests compare the system's own code with.
#pragma once
#include <iconv.h>

#include <cstdio>
#include <string>

namespace qel::test {

// Runs a shell command and gives what it wrote to stdout and stderr.
inline std::string RunCommand(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return "popen failed";
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Text converted by glibc's iconv between two encodings; a marker text when it fails.
inline std::string IconvConvert(const char* to, const char* from, const std::string& in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return "<no iconv>";
    std::string src = in, out(in.size() * 4 + 4, '\0');
    char* ip = src.data();
    char* op = out.data();
    size_t il = src.size(), ol = out.size();
    size_t rc = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) return "<iconv failed>";
    out.resize(out.size() - ol);
    return out;
}

// The Windows-1251 bytes of a UTF-8 text, made by the C library rather than by our own table.
inline std::string Cp1251(const std::string& utf8) { return IconvConvert("CP1251", "UTF-8", utf8); }

}  // namespace qel::test
