// What this process holds right now: threads, kernel handles and committed
// private memory. Wine answers GetProcessHandleCount and the PrivateUsage of
// GetProcessMemoryInfo with 0, so a leak check built on those could never
// fail; these read the figures from sources Wine does fill in:
//   threads  - a Toolhelp thread snapshot, filtered to this process;
//   handles  - the system handle list (NtQuerySystemInformation, extended
//              handle class), filtered to this process;
//   private  - the sum of committed MEM_PRIVATE regions, walked with
//              VirtualQuery (heaps, thread stacks, VirtualAlloc).
// Depends only on Windows, so any test or tool may compile it in.
#pragma once
#include <cstddef>

namespace tavel_test {

// Each returns -1 when the platform gives no answer.
int CountProcessThreads() noexcept;
long CountProcessHandles() noexcept;
long long CountPrivateBytes() noexcept;

struct ProcessCounts {
    int threads = -1;
    long handles = -1;
    long long privateBytes = -1;
};

ProcessCounts TakeProcessCounts() noexcept;

}  // namespace tavel_test
