// The process counters move when the process gains a thread, a handle or
// committed memory, and come back when it lets them go: the leak checks
// built on them can fail.
#include <windows.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "support/process_counters.h"

using namespace tavel_test;

namespace {

DWORD WINAPI WaitForRelease(void* event) {
    ::WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 0;
}

// Thread exit is reported a moment after the thread's handle is signalled.
int ThreadsSettledAt(int expected) {
    int n = CountProcessThreads();
    for (int i = 0; i < 100 && n != expected; ++i) {
        ::Sleep(10);
        n = CountProcessThreads();
    }
    return n;
}

TEST(ProcessCounters, EveryCounterAnswers) {
    const ProcessCounts now = TakeProcessCounts();
    EXPECT_GE(now.threads, 1);
    EXPECT_GE(now.handles, 1);
    EXPECT_GT(now.privateBytes, 0);
    // What the plain figures say beside them, for the record.
    DWORD plainHandles = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &plainHandles);
    PROCESS_MEMORY_COUNTERS_EX memory{};
    memory.cb = sizeof(memory);
    ::GetProcessMemoryInfo(::GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory),
                           sizeof(memory));
    std::printf("threads %d, handles %ld (GetProcessHandleCount %lu), private %lld bytes (PrivateUsage %lu)\n",
                now.threads, now.handles, plainHandles, now.privateBytes,
                static_cast<unsigned long>(memory.PrivateUsage));
}

TEST(ProcessCounters, ThreadsAreCountedAndUncounted) {
    const int before = CountProcessThreads();
    HANDLE go = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(go, nullptr);
    std::vector<HANDLE> threads;
    for (int i = 0; i < 5; ++i) {
        HANDLE t = ::CreateThread(nullptr, 0, &WaitForRelease, go, 0, nullptr);
        ASSERT_NE(t, nullptr);
        threads.push_back(t);
    }
    EXPECT_EQ(CountProcessThreads(), before + 5);
    ::SetEvent(go);
    for (HANDLE t : threads) {
        EXPECT_EQ(::WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
        ::CloseHandle(t);
    }
    ::CloseHandle(go);
    EXPECT_EQ(ThreadsSettledAt(before), before);
}

TEST(ProcessCounters, HandlesAreCountedAndUncounted) {
    const long before = CountProcessHandles();
    std::vector<HANDLE> events;
    for (int i = 0; i < 20; ++i) events.push_back(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    EXPECT_EQ(CountProcessHandles(), before + 20);
    // A duplicate is one more handle to the same object.
    HANDLE copy = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), events[0], ::GetCurrentProcess(), &copy, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(CountProcessHandles(), before + 21);
    ::CloseHandle(copy);
    for (HANDLE e : events) ::CloseHandle(e);
    EXPECT_EQ(CountProcessHandles(), before);
}

TEST(ProcessCounters, HandlesAboveClosedOnesAreStillCounted) {
    const long before = CountProcessHandles();
    std::vector<HANDLE> events;
    for (int i = 0; i < 300; ++i) events.push_back(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    // Close all but the last ten: they now sit above a run of free slots.
    for (int i = 0; i < 290; ++i) ::CloseHandle(events[i]);
    EXPECT_EQ(CountProcessHandles(), before + 10);
    for (int i = 290; i < 300; ++i) ::CloseHandle(events[i]);
    EXPECT_EQ(CountProcessHandles(), before);
}

TEST(ProcessCounters, CommittedPrivateMemoryIsCountedAndUncounted) {
    constexpr long long kBytes = 4 << 20;
    const long long before = CountPrivateBytes();
    // Reserved only: not yet committed, not counted.
    void* region = ::VirtualAlloc(nullptr, kBytes, MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(CountPrivateBytes(), before);
    ASSERT_NE(::VirtualAlloc(region, kBytes, MEM_COMMIT, PAGE_READWRITE), nullptr);
    EXPECT_EQ(CountPrivateBytes(), before + kBytes);
    ::VirtualFree(region, 0, MEM_RELEASE);
    EXPECT_EQ(CountPrivateBytes(), before);

    // A large block from the process heap, as the control's block copies are.
    void* block = ::HeapAlloc(::GetProcessHeap(), 0, 3 << 20);
    ASSERT_NE(block, nullptr);
    EXPECT_GE(CountPrivateBytes(), before + (3 << 20));
    ::HeapFree(::GetProcessHeap(), 0, block);
    EXPECT_LT(CountPrivateBytes(), before + (1 << 20));
}

TEST(ProcessCounters, AThreadLeftBehindShowsInEveryCounter) {
    // A thread that is never ended holds its handle and its stack.
    const ProcessCounts before = TakeProcessCounts();
    HANDLE never = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = ::CreateThread(nullptr, 0, &WaitForRelease, never, 0, nullptr);
    ASSERT_NE(t, nullptr);
    ::Sleep(20);
    const ProcessCounts during = TakeProcessCounts();
    EXPECT_EQ(during.threads, before.threads + 1);
    EXPECT_EQ(during.handles, before.handles + 2);
    EXPECT_GT(during.privateBytes, before.privateBytes);
    std::printf("one idle thread: +%lld private bytes\n", during.privateBytes - before.privateBytes);
    ::SetEvent(never);
    ::WaitForSingleObject(t, 5000);
    ::CloseHandle(t);
    ::CloseHandle(never);
    EXPECT_EQ(ThreadsSettledAt(before.threads), before.threads);
}

}  // namespace
