#include "support/process_counters.h"

#include <windows.h>
#include <tlhelp32.h>

namespace tavel_test {
namespace {

// Handle values are multiples of 4 from 4 up, and a new handle takes the
// lowest free slot, so every handle the process holds lies below the first
// long run of free slots.
constexpr ULONG_PTR kHandleStep = 4;
constexpr int kFreeSlotsAfterLast = 512;

}  // namespace

int CountProcessThreads() noexcept {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    int n = 0;
    const DWORD pid = ::GetCurrentProcessId();
    for (BOOL ok = ::Thread32First(snap, &entry); ok; ok = ::Thread32Next(snap, &entry))
        if (entry.th32OwnerProcessID == pid) ++n;
    ::CloseHandle(snap);
    return n;
}

long CountProcessHandles() noexcept {
    long n = 0;
    int freeRun = 0;
    for (ULONG_PTR value = kHandleStep; freeRun < kFreeSlotsAfterLast; value += kHandleStep) {
        DWORD flags = 0;
        if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++n;
            freeRun = 0;
        } else {
            ++freeRun;
        }
    }
    return n;
}

long long CountPrivateBytes() noexcept {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    const auto* address = static_cast<const BYTE*>(info.lpMinimumApplicationAddress);
    const auto* end = static_cast<const BYTE*>(info.lpMaximumApplicationAddress);
    long long total = 0;
    while (address < end) {
        MEMORY_BASIC_INFORMATION region{};
        if (::VirtualQuery(address, &region, sizeof(region)) != sizeof(region)) break;
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += static_cast<long long>(region.RegionSize);
        const auto* next = static_cast<const BYTE*>(region.BaseAddress) + region.RegionSize;
        if (next <= address) break;
        address = next;
    }
    return total;
}

ProcessCounts TakeProcessCounts() noexcept {
    ProcessCounts counts;
    counts.threads = CountProcessThreads();
    counts.handles = CountProcessHandles();
    counts.privateBytes = CountPrivateBytes();
    return counts;
}

}  // namespace tavel_test
