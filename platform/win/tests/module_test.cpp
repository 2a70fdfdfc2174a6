#include <gtest/gtest.h>

#include <string>

#include "win/module.h"

namespace {

// A module that no trusted folder holds is reported once per process, with the folders looked
// in (a configured camera whose library is missing is not silent), and the call fails as before.
TEST(LoadLibrary, AMissingModuleIsReportedOnceWithTheFoldersLookedIn) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(LoadLibraryA("QelNoSuchModule"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(LoadLibraryA("QelNoSuchModule.dll"), nullptr);
    EXPECT_EQ(LoadLibraryA("QelNoSuchModule"), nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string report = "qel: module QelNoSuchModule not found (looked in: ";
    const auto at = err.find(report);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(report, at + 1), std::string::npos) << "once:\n" << err;
    EXPECT_NE(err.find("QelNoSuchModule.dll"), std::string::npos) << "another name is its own report:\n" << err;
    const auto folders = qel::module::searchFolders();
    ASSERT_FALSE(folders.empty());
    EXPECT_NE(err.find(folders.front().string()), std::string::npos) << err;
    for (const auto& f : folders) EXPECT_TRUE(f.is_absolute()) << f << ": never the current folder";
}

}  // namespace
