// The main of every GoogleTest program of the build. Each test case runs in a home of its own:
// HOME and XDG_DATA_HOME name a fresh, empty folder and QEL_MACHINE_ROOT is unset, so the
// per-user default machine root a test reaches (and every program it starts inherits) is an
// empty folder of that case, never the root of the user who runs the tests (the settings
// program's default place, which may hold a configuration). A test that wants a root of its own
// still sets QEL_MACHINE_ROOT (qel::test::TempMachineRoot); the folder goes when the case ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Points HOME and XDG_DATA_HOME at home (made here) and unsets QEL_MACHINE_ROOT.
void LiveIn(const fs::path& home) {
    std::error_code ec;
    fs::create_directories(home, ec);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    unsetenv("QEL_MACHINE_ROOT");
}

class FreshHomes final : public testing::EmptyTestEventListener {
public:
    explicit FreshHomes(fs::path base) : base_(std::move(base)) {}

    // Before the fixture is made: the case's own home.
    void OnTestStart(const testing::TestInfo&) override {
        current_ = base_ / ("case-" + std::to_string(++cases_));
        LiveIn(current_);
    }
    // After the fixture is gone: the case's folder goes, and what runs between cases lives in
    // the empty home of the program.
    void OnTestEnd(const testing::TestInfo&) override {
        std::error_code ec;
        fs::remove_all(current_, ec);
        LiveIn(base_ / "between");
    }

private:
    fs::path base_;
    fs::path current_;
    unsigned cases_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    std::string pattern = (fs::temp_directory_path() / "qeltest-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::perror("qeltest: no temporary folder for the tests' homes");
        return 1;
    }
    const fs::path base = pattern;
    LiveIn(base / "between");
    testing::InitGoogleMock(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new FreshHomes(base));
    const int rc = RUN_ALL_TESTS();
    std::error_code ec;
    fs::remove_all(base, ec);
    return rc;
}
