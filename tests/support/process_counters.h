// What this process holds right now: threads, kernel handles and committed
// private memory. Wine answers GetProcessHandleCount and the PrivateUsage of
// GetProcessMemoryInfo with 0, so a leak check built on those could never
// fail; these read the figures from sources Wine does fill in:
//   threads  - a Toolhelp thread snapshot, filtered to this process;
//   handles  - every handle value of this process probed in turn with
//              GetHandleInformation. The system-wide handle lists of
//              NtQuerySystemInformation (classes 16 and 64) would give the
//              same figure, but Wine 8's server crashes now and then while
//              it builds them as other processes start or end, taking every
//              process of the prefix with it;
//   private  - the sum of committed MEM_PRIVATE regions, walked with
//              VirtualQuery (heaps, thread stacks, VirtualAlloc).
// Depends only on Windows, so any test or tool may compile it in.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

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

// "threads N, handles N, private N.NN MB", for reports.
std::string DescribeCounts(const ProcessCounts& counts);

// The ids of this process's threads, and for one thread where it started
// (module and offset), to tell which threads are left over.
std::vector<DWORD> ThreadIds();
std::string ThreadOrigin(DWORD threadId);

}  // namespace tavel_test
