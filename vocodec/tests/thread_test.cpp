// Filters share nothing: several threads, each with its own filter, decode at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "test_util.h"

TEST(VocodecThreads, FiltersOnSeparateThreadsAreIndependent) {
    const auto data = vocodec::test::RandomBytes(4000, 11);
    std::vector<std::vector<std::int16_t>> results(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        // i is captured by value because the loop moves on before the thread runs; results is
        // shared, but each thread writes only its own slot.
        threads.emplace_back([&, i] {
            const std::uint32_t type = (i % 2) ? 3 : 4;
            vocodec::test::FilterHandle f(type);
            results[i] = vocodec::test::DecodeWithFilter(f.h, type, data, 50, i + 1);
        });
    }
    for (auto& t : threads) t.join();
    // Threads 0 and 1 hold one result per type, and the other threads use different piece seeds,
    // so equality also shows the output does not depend on how the input was split.
    for (std::size_t i = 2; i < results.size(); ++i) EXPECT_EQ(results[i], results[i % 2]);
}
