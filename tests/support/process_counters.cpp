/*
 * Measures what the running process holds by asking the system each time, and words the result for
 * a report. The three figures are taken one after another with no state kept between calls, so
 * they are not one atomic picture, and a caller finds growth by comparing two sets. When thread
 * counts differ, the id list and the start address of a thread help to tell which one remained.
 */
#include "support/process_counters.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>

namespace tavel_test {
namespace {

// Handle values are multiples of 4 from 4 up, and a new handle takes the
// lowest free slot, so every handle the process holds lies below the first
// long run of free slots.
constexpr ULONG_PTR kHandleStep = 4;
// Closed handles leave gaps, so one free slot does not end the probe: it takes 512 in a row, a
// stretch of 2048 in handle values.
constexpr int kFreeSlotsAfterLast = 512;

}  // namespace

int CountProcessThreads() noexcept {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry{};
    // Thread32First fails unless dwSize is set beforehand.
    entry.dwSize = sizeof(entry);
    int n = 0;
    const DWORD pid = ::GetCurrentProcessId();
    // A thread snapshot covers the whole system whatever process id it was given, hence the
    // comparison with the owner.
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
        // The query fails for a value that is no open handle, and it opens nothing itself, so
        // probing does not change the count.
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
        // Reserved but uncommitted ranges, mapped files and loaded images are left out.
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += static_cast<long long>(region.RegionSize);
        // The step goes from the region's base: base 0x10000 with size 0x3000 leads to 0x13000. If
        // that does not move forward, as when the sum wraps, the walk ends instead of repeating.
        const auto* next = static_cast<const BYTE*>(region.BaseAddress) + region.RegionSize;
        if (next <= address) break;
        address = next;
    }
    return total;
}

ProcessCounts TakeProcessCounts() noexcept {
    ProcessCounts counts;
    // The snapshot handle is closed before this returns, so it does not enter the handle count
    // that follows.
    counts.threads = CountProcessThreads();
    counts.handles = CountProcessHandles();
    counts.privateBytes = CountPrivateBytes();
    return counts;
}

std::string DescribeCounts(const ProcessCounts& counts) {
    char text[160];
    std::snprintf(text, sizeof text, "threads %d, handles %ld, private %.2f MB", counts.threads, counts.handles,
                  static_cast<double>(counts.privateBytes) / (1024.0 * 1024.0));
    return text;
}

std::vector<DWORD> ThreadIds() {
    std::vector<DWORD> ids;
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    // A running process has at least one thread, so an empty list means that the snapshot failed.
    if (snap == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    const DWORD pid = ::GetCurrentProcessId();
    for (BOOL ok = ::Thread32First(snap, &entry); ok; ok = ::Thread32Next(snap, &entry))
        if (entry.th32OwnerProcessID == pid) ids.push_back(entry.th32ThreadID);
    ::CloseHandle(snap);
    return ids;
}

std::string ThreadOrigin(DWORD threadId) {
    using QueryThread = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    // Looked up on the first call and kept. If the export is absent, the pointer is null and the
    // text stays at "start unknown".
    static const auto query = reinterpret_cast<QueryThread>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    constexpr ULONG kThreadQuerySetWin32StartAddress = 9;
    char text[MAX_PATH + 64];
    // Filled in first, so that each later failure still returns a usable line.
    std::snprintf(text, sizeof text, "thread %lu: start unknown", static_cast<unsigned long>(threadId));
    HANDLE thread = ::OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId);
    if (!thread) return text;
    void* start = nullptr;
    if (query && query(thread, kThreadQuerySetWin32StartAddress, &start, sizeof start, nullptr) >= 0) {
        HMODULE module = nullptr;
        char path[MAX_PATH] = "?";
        // The start address stands in for a module name, and the module's reference count is left
        // alone, so there is nothing to free. If no module contains the address, the path stays
        // "?" and the offset is counted from zero.
        if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 static_cast<LPCSTR>(start), &module))
            ::GetModuleFileNameA(module, path, MAX_PATH);
        std::snprintf(text, sizeof text, "thread %lu: started at %s+0x%lx", static_cast<unsigned long>(threadId), path,
                      static_cast<unsigned long>(static_cast<BYTE*>(start) - reinterpret_cast<BYTE*>(module)));
    }
    ::CloseHandle(thread);
    return text;
}

}  // namespace tavel_test
