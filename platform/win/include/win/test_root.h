// For tests: a fresh machine root for the lifetime of an object (QEL_MACHINE_ROOT points at it).
#pragma once
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace qel::test {

// Holds a fresh directory under the system temp directory and points QEL_MACHINE_ROOT at it while
// the object lives; the destructor puts back the earlier value, or removes the variable, and then
// deletes the directory.
class TempMachineRoot {
public:
    TempMachineRoot() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qelroot-XXXXXX").string();
        // mkdtemp rewrites the X's in place, so the template must be a writable string; if it
        // fails, the test process aborts.
        if (!mkdtemp(tmpl.data())) std::abort();
        path_ = tmpl;
        // A value that was already set is kept so that the destructor can restore it unchanged.
        if (const char* old = std::getenv("QEL_MACHINE_ROOT")) old_ = old, hadOld_ = true;
        setenv("QEL_MACHINE_ROOT", path_.c_str(), 1);
    }
    ~TempMachineRoot() {
        if (hadOld_) setenv("QEL_MACHINE_ROOT", old_.c_str(), 1);
        else unsetenv("QEL_MACHINE_ROOT");
        // The error_code form keeps remove_all from throwing inside the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempMachineRoot(const TempMachineRoot&) = delete;
    TempMachineRoot& operator=(const TempMachineRoot&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::string old_;
    bool hadOld_ = false;
};

}  // namespace qel::test
