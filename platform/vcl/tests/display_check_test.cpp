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

// "<prefix><n><suffix>", built by appending (GCC 12 warns, wrongly, of overlapping copies in
// a literal added to a temporary string).
std::string Named(const char* prefix, int n, const char* suffix = "") {
    std::string s = prefix;
    s += std::to_string(n);
    s += suffix;
    return s;
}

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
// takes, is still waiting a millisecond before its deadline, and gives up on the deadline. A
// server that says half an answer and holds the connection is as silent as one that says nothing.
TEST(DisplayCheck, ADisplayThatNeverAnswersIsUnreachableOnceTheDeadlinePasses) {
    const std::filesystem::path runtime =
        std::filesystem::temp_directory_path() / Named("qel-display-", getpid());
    std::filesystem::create_directories(runtime);
    using Env = std::map<std::string, std::optional<std::string>>;
    using Mode = FakeDisplay::Mode;
    Env (*xLocal)(const FakeDisplay&, const std::string&) = [](const FakeDisplay& d, const std::string&) {
        return Env{{"DISPLAY", Named(":", d.Number())}, {"QT_QPA_PLATFORM", std::nullopt},
                   {"XDG_SESSION_TYPE", std::nullopt}};
    };
    Env (*wayland)(const FakeDisplay&, const std::string&) = [](const FakeDisplay&, const std::string& dir) {
        return Env{{"WAYLAND_DISPLAY", "wayland-qel"}, {"XDG_RUNTIME_DIR", dir}, {"QT_QPA_PLATFORM", "wayland"}};
    };
    struct Case {
        const char* what;
        FakeDisplay::Where where;
        Mode mode;
        Env (*env)(const FakeDisplay&, const std::string& runtime);
        const char* why;
    } cases[] = {
        {"X display :N", FakeDisplay::Where::kXLocal, Mode::kSilent, xLocal, "X display :"},
        {"X display :N that says half a setup answer", FakeDisplay::Where::kXLocal, Mode::kHalfAnswer, xLocal,
         "X display :"},
        {"X display unix:N.0 named for the X platform", FakeDisplay::Where::kXLocal, Mode::kSilent,
         [](const FakeDisplay& d, const std::string&) {
             return Env{{"DISPLAY", Named("unix:", d.Number(), ".0")}, {"QT_QPA_PLATFORM", "xcb"}};
         },
         "X display unix:"},
        {"X display forwarded over TCP", FakeDisplay::Where::kXTcp, Mode::kSilent,
         [](const FakeDisplay& d, const std::string&) {
             return Env{{"DISPLAY", Named("localhost:", d.Number(), ".0")},
                        {"QT_QPA_PLATFORM", std::nullopt},
                        {"XDG_SESSION_TYPE", std::nullopt}};
         },
         "X display localhost:"},
        {"Wayland display", FakeDisplay::Where::kSocketFile, Mode::kSilent, wayland, "Wayland display wayland-qel"},
        {"Wayland display that says half an answer", FakeDisplay::Where::kSocketFile, Mode::kHalfAnswer, wayland,
         "Wayland display wayland-qel"},
        // Qt would try Wayland, then X: with no X display set, the reason is the Wayland display's.
        {"Wayland display in a Wayland session without an X display", FakeDisplay::Where::kSocketFile,
         Mode::kSilent,
         [](const FakeDisplay&, const std::string& dir) {
             return Env{{"WAYLAND_DISPLAY", "wayland-qel"}, {"XDG_RUNTIME_DIR", dir}, {"QT_QPA_PLATFORM", std::nullopt},
                        {"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", std::nullopt}};
         },
         "Wayland display wayland-qel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDisplay fake(c.where, c.mode, (runtime / "wayland-qel").string());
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
        EXPECT_NE(a.why.find(c.why), std::string::npos) << a.why;
        EXPECT_NE(a.why.find("did not answer within 3 s"), std::string::npos) << a.why;
        std::filesystem::remove(runtime / "wayland-qel");
    }
    std::filesystem::remove_all(runtime);
}

// A server that answers (accepting, refusing, or with something that is no answer of its
// protocol) or a display that nothing serves is told while the clock stands still: the deadline
// is only for silence.
TEST(DisplayCheck, ADisplayThatAnswersOrIsNotThereIsToldWithoutWaiting) {
    const std::filesystem::path runtime =
        std::filesystem::temp_directory_path() / Named("qel-display-answers-", getpid());
    std::filesystem::create_directories(runtime);
    const std::string socketFile = (runtime / "wayland-qel").string();
    using Env = std::map<std::string, std::optional<std::string>>;
    using Mode = FakeDisplay::Mode;
    using Where = FakeDisplay::Where;
    auto xLocal = [](const FakeDisplay& d) {
        return Env{{"DISPLAY", Named(":", d.Number())}, {"QT_QPA_PLATFORM", std::nullopt},
                   {"XDG_SESSION_TYPE", std::nullopt}};
    };
    const struct {
        const char* what;
        Where where;
        Mode mode;
        bool reachable;
        const char* why;
    } cases[] = {
        {"an X server that refuses", Where::kXLocal, Mode::kRefuseX, false, "cannot be reached (it refused the connection: no way in)"},
        {"an X server that accepts", Where::kXLocal, Mode::kAcceptX, true, ""},
        {"an X display that nothing serves", Where::kXLocal, Mode::kNotServing, false, "cannot be reached"},
        {"an HTTP error line on the X socket", Where::kXLocal, Mode::kGarbage, false,
         "cannot be reached (it does not answer as an X server)"},
        {"an HTTP error line on X's TCP port", Where::kXTcp, Mode::kGarbage, false,
         "cannot be reached (it does not answer as an X server)"},
        {"an HTTP error line on a Wayland socket", Where::kSocketFile, Mode::kGarbage, false,
         "cannot be reached (it does not answer as a Wayland compositor)"},
        {"a Wayland socket that nothing serves", Where::kSocketFile, Mode::kNotServing, false, "cannot be reached"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeDisplay fake(c.where, c.mode, socketFile);
        ASSERT_TRUE(fake.Listening());
        Env vars = c.where == Where::kSocketFile
                       ? Env{{"WAYLAND_DISPLAY", "wayland-qel"}, {"XDG_RUNTIME_DIR", runtime.string()},
                             {"QT_QPA_PLATFORM", "wayland"}}
                   : c.where == Where::kXTcp
                       ? Env{{"DISPLAY", Named("localhost:", fake.Number(), ".0")},
                             {"QT_QPA_PLATFORM", std::nullopt},
                             {"XDG_SESSION_TYPE", std::nullopt}}
                       : xLocal(fake);
        ScopedEnv env(vars);
        qel::ManualClock clock;
        qel::ScopedClock use(clock);
        auto answer = AskInTheBackground();
        if (!ReadyWithin(answer, 60s)) {
            ADD_FAILURE() << "still waiting for an answer that came";
            fake.Stop();
        }
        const Answer a = answer.get();
        EXPECT_EQ(a.reachable, c.reachable) << a.why;
        if (!c.reachable) {
            EXPECT_NE(a.why.find(c.why), std::string::npos) << a.why;
        }
        std::filesystem::remove(socketFile);
    }
    std::filesystem::remove_all(runtime);
}
