// The display check asked before the GUI starts: a display server that takes the connection and
// never answers (a hung ssh X forwarding, a stopped compositor) counts as unreachable once the
// check's deadline has passed on the process clock; one that answers or refuses is told at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "vcl/test_display.h"
#include "vcl/vcl.h"
#include "win/clock.h"

namespace {

using namespace std::chrono_literals;
using vcl::test::FakeDisplay;

// Sets (or, with no value, removes) environment variables for a scope.
class ScopedEnv {
public:
    explicit ScopedEnv(const std::map<std::string, std::optional<std::string>>& vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            Set(name, value);
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) Set(name, value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    static void Set(const std::string& name, const std::optional<std::string>& value) {
        if (value) setenv(name.c_str(), value->c_str(), 1);
        else unsetenv(name.c_str());
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct Answer {
    bool reachable;
    std::string why;
};
std::future<Answer> AskInTheBackground() {
    return std::async(std::launch::async, [] {
        Answer a;
        a.reachable = vcl::DisplayReachable(&a.why);
        return a;
    });
}
bool ReadyWithin(std::future<Answer>& f, std::chrono::milliseconds realTime) {
    return f.wait_for(realTime) == std::future_status::ready;
}

}  // namespace

// Time stands still until the test moves it: the check keeps waiting however long it really
// takes, is still waiting a millisecond before its deadline, and gives up on the deadline.
TEST(DisplayCheck, ADisplayThatNeverAnswersIsUnreachableOnceTheDeadlinePasses) {
    const std::filesystem::path runtime =
        std::filesystem::temp_directory_path() / ("qel-display-" + std::to_string(getpid()));
    std::filesystem::create_directories(runtime);
    using Env = std::map<std::string, std::optional<std::string>>;
    struct Case {
        const char* what;
        FakeDisplay::Where where;
        Env (*env)(const FakeDisplay&, const std::string& runtime);
    } cases[] = {
        {"X display :N", FakeDisplay::Where::kXLocal,
         [](const FakeDisplay& d, const std::string&) {
             return Env{{"DISPLAY", ":" + std::to_string(d.Number())}, {"QT_QPA_PLATFORM", std::nullopt},
                        {"XDG_SESSION_TYPE", std::nullopt}};
         }},
        {"X display unix:N.0 named for the X platform", FakeDisplay::Where::kXLocal,
         [](const FakeDisplay& d, const std::string&) {
             return Env{{"DISPLAY", "unix:" + std::to_string(d.Number()) + ".0"}, {"QT_QPA_PLATFORM", "xcb"}};
         }},
        {"X display forwarded over TCP", FakeDisplay::Where::kXTcp,
         [](const FakeDisplay& d, const std::string&) {
             return Env{{"DISPLAY", "localhost:" + std::to_string(d.Number()) + ".0"},
                        {"QT_QPA_PLATFORM", std::nullopt},
                        {"XDG_SESSION_TYPE", std::nullopt}};
         }},
        {"Wayland display", FakeDisplay::Where::kSocketFile,
         [](const FakeDisplay&, const std::string& dir) {
             return Env{{"WAYLAND_DISPLAY", "wayland-qel"}, {"XDG_RUNTIME_DIR", dir}, {"QT_QPA_PLATFORM", "wayland"}};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDisplay fake(c.where, FakeDisplay::Mode::kSilent, (runtime / "wayland-qel").string());
        ASSERT_TRUE(fake.Listening());
        ScopedEnv env(c.env(fake, runtime.string()));
        qel::ManualClock clock;
        qel::ScopedClock use(clock);
        auto answer = AskInTheBackground();
        EXPECT_FALSE(ReadyWithin(answer, 300ms)) << "gave up while no time passed";
        clock.advanceMs(vcl::kDisplayAnswerMs - 1);
        EXPECT_FALSE(ReadyWithin(answer, 300ms)) << "gave up before its deadline";
        clock.advanceMs(1);
        if (!ReadyWithin(answer, 60s)) {
            ADD_FAILURE() << "still waiting for the display a minute after its deadline";
            fake.Stop();  // the check sees the connection end and returns
        }
        const Answer a = answer.get();
        EXPECT_FALSE(a.reachable);
        EXPECT_NE(a.why.find("did not answer within 3 s"), std::string::npos) << a.why;
        std::filesystem::remove(runtime / "wayland-qel");
    }
    std::filesystem::remove_all(runtime);
}

// A server that answers (here with a refusal) or a display that nothing serves is told while
// the clock stands still: the deadline is only for silence.
TEST(DisplayCheck, ADisplayThatAnswersOrIsNotThereIsToldWithoutWaiting) {
    FakeDisplay refusing(FakeDisplay::Where::kXLocal, FakeDisplay::Mode::kRefuseX);
    ASSERT_TRUE(refusing.Listening());
    int unserved = refusing.Number() + 1;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(unserved))) ++unserved;
    const struct {
        const char* what;
        int number;
    } cases[] = {{"a server that refuses", refusing.Number()}, {"no server", unserved}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv env({{"DISPLAY", ":" + std::to_string(c.number)},
                       {"QT_QPA_PLATFORM", std::nullopt},
                       {"XDG_SESSION_TYPE", std::nullopt}});
        qel::ManualClock clock;
        qel::ScopedClock use(clock);
        auto answer = AskInTheBackground();
        if (!ReadyWithin(answer, 60s)) {
            ADD_FAILURE() << "still waiting for an answer that came";
            refusing.Stop();
        }
        const Answer a = answer.get();
        EXPECT_FALSE(a.reachable);
        EXPECT_NE(a.why.find("cannot be reached"), std::string::npos) << a.why;
    }
}
