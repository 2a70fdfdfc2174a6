// Reading and setting one registry value of the machine root from the command line, through the
// registry layer (never by building SQL):
//   qelcentre [--root DIR] --get 'HKLM\Software\zq\qel\KeyDebugg'
//   qelcentre [--root DIR] --set 'HKLM\Software\zq\qel\KeyDebugg' dword:1
// A path is a hive (HKLM, HKEY_LOCAL_MACHINE, HKCU, HKEY_CURRENT_USER), the key and last the
// value's name, separated by '\'. Values are dword:NUMBER (decimal or 0x hexadecimal, 32 bits) or
// sz:TEXT (UTF-8 on the command line, stored in Windows-1251 as the system's texts are).
#pragma once
#include <cstdio>
#include <string>

namespace qelcentre {

struct RegistryPath {
    bool currentUser = false;
    std::string key;   // "\Software\zq\qel"
    std::string name;  // "KeyDebugg"
};

// False when text is not such a path.
bool parseRegistryPath(const std::string& text, RegistryPath& out);

struct RegistryValue {
    bool dword = true;
    unsigned long number = 0;
    std::string text;  // UTF-8
};

// False when text is neither dword:NUMBER nor sz:TEXT.
bool parseRegistryValue(const std::string& text, RegistryValue& out);

// Why a text (UTF-8) cannot be stored as it is: the first character Windows-1251 lacks (it would
// be stored as '?'), or a byte that is not UTF-8. Empty when it can.
std::string unstorableText(const std::string& utf8);

// Print the value ("dword:1", "sz:text") on out, or set it. 0 on success, 1 with the reason on
// stderr (shown with the path as the user gave it: the store and what kept the command from it).
// Neither makes a machine root: reading needs the root's store, setting the root's folder (the
// store is made when missing). Another process's lock on the store is waited for as long as the
// libraries wait for it, not for the writers' 30 s.
int getRegistryValue(std::FILE* out, const std::string& shown, const RegistryPath& path);
int setRegistryValue(const std::string& shown, const RegistryPath& path, const RegistryValue& value);

}  // namespace qelcentre
