// The main thread's wake-up signalled from other threads.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <atomic>
#include <thread>
#include <vector>

#include "vcl/main_signal.h"
#include "vcl/vcl.h"

namespace {

TEST(MainThreadSignal, HandlerRunsOnTheMainThreadAndSignalsMerge) {
    vcl::EnsureApplication();
    int runs = 0;
    bool onMain = true;
    int seen = 0;
    int written = 0;  // plain: handed over by the signal
    vcl::TMainThreadSignal signal([&] {
        ++runs;
        onMain = onMain && vcl::IsMainThread();
        seen = written;
    });
    std::thread t([&] {
        written = 42;
        for (int i = 0; i < 5; ++i) signal.Signal();
    });
    t.join();
    EXPECT_EQ(runs, 0);  // nothing runs outside the main thread's loop
    for (int i = 0; i < 5 && runs == 0; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(onMain);
    EXPECT_EQ(seen, 42);
    QCoreApplication::processEvents();
    EXPECT_EQ(runs, 1);
    signal.Signal();
    for (int i = 0; i < 5 && runs == 1; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(runs, 2);
}

}  // namespace
