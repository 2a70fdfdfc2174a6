// For tests: changes of a machine's hardware description that leave what it says of one device
// kind as it was.
#pragma once
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace qel::test {

struct DescriptionChange {
    const char* what;
    std::function<void()> apply;
};

// The file touched, a comment added, a section of another kind (`otherSection`, whole lines)
// added: applied in this order, each to the file as the one before left it.
inline std::vector<DescriptionChange> ChangesElsewhere(const std::filesystem::path& file, const std::string& otherSection) {
    return {
        {"the file touched",
         [file] { std::filesystem::last_write_time(file, std::filesystem::last_write_time(file) + std::chrono::seconds(2)); }},
        {"a comment added", [file] { std::ofstream(file, std::ios::app) << "# put in on Monday\n"; }},
        {"another device's section added", [file, otherSection] { std::ofstream(file, std::ios::app) << otherSection; }},
    };
}

}  // namespace qel::test
