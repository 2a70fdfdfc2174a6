// The store writer, seen from several host threads while another process holds the registry's
// write lock: nobody waits, each thing is stored once the lock is free, a later store of the same
// thing replaces one still waiting, and a store that cannot succeed is not tried again.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/store_writer.h"
#include "win/registry.h"
#include "win/test_registry_lock.h"
#include "win/test_root.h"

namespace qel::sound {
namespace {

constexpr const char* kKey = "\\Software\\StoreWriter";

bool writeInt(const std::string& name, int v) {
    TRegistry reg;
    reg.RootKey = HKEY_LOCAL_MACHINE;
    if (!reg.OpenKey(kKey, true)) return false;
    reg.WriteInteger(name, v);
    return true;
}

int readInt(const std::string& name) {
    TRegistry reg(KEY_READ);
    reg.RootKey = HKEY_LOCAL_MACHINE;
    if (!reg.OpenKeyReadOnly(kKey) || !reg.ValueExists(name)) return -1;
    return reg.ReadInteger(name);
}

TEST(StoreWriter, StoresWhatWaitedOnceTheLockIsFreeLatestFirst) {
    qel::test::TempMachineRoot root;
    ASSERT_TRUE(writeInt("ready", 1));
    qel::test::RegistryWriteLock lock;
    ASSERT_TRUE(lock.held());

    constexpr int kThreads = 4;
    std::vector<std::thread> hosts;
    for (int t = 0; t < kThreads; ++t)
        hosts.emplace_back([t] {
            for (int v = 1; v <= 3; ++v)
                StoreSoon(std::string("value ").append(std::to_string(t)),
                          [t, v] { return writeInt(std::string("v").append(std::to_string(t)), v * 10 + t); });
        });
    for (auto& h : hosts) h.join();
    // One thing stored again and again from one thread: only the latest is kept waiting.
    for (int v = 1; v <= 5; ++v) StoreSoon("latest", [v] { return writeInt("latest", v); });
    std::atomic<int> failedTries{0};
    StoreSoon("impossible", [&] {
        ++failedTries;
        return false;
    });
    EXPECT_EQ(failedTries.load(), 1) << "a failure that is not the lock is given up at once";
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(readInt(std::string("v").append(std::to_string(t))), -1);

    lock.release();
    ASSERT_TRUE(StoreIdle(60000));
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(readInt(std::string("v").append(std::to_string(t))), 30 + t) << "thread " << t;
    EXPECT_EQ(readInt("latest"), 5);
    EXPECT_EQ(failedTries.load(), 1);
}

}  // namespace
}  // namespace qel::sound
