#include "support/process_counters.h"

#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <vector>

namespace tavel_test {
namespace {

// The extended handle list's layout, as NtQuerySystemInformation fills it
// for information class 64 (one record per open handle in the system).
struct HandleRecord {
    void* object;
    ULONG_PTR processId;
    ULONG_PTR handleValue;
    ULONG grantedAccess;
    USHORT creatorBackTraceIndex;
    USHORT objectTypeIndex;
    ULONG handleAttributes;
    ULONG reserved;
};

struct HandleList {
    ULONG_PTR count;
    ULONG_PTR reserved;
    HandleRecord records[1];
};

constexpr ULONG kExtendedHandleInformation = 64;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

using QuerySystemInformation = LONG(WINAPI*)(ULONG infoClass, void* buffer, ULONG bytes, ULONG* needed);

QuerySystemInformation LookUpQuery() noexcept {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return nullptr;
    return reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQuerySystemInformation")));
}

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
    static const QuerySystemInformation query = LookUpQuery();
    if (!query) return -1;
    // The list covers every process; it grows between calls, so retry with
    // what the last call said it needed, plus room for newcomers.
    ULONG bytes = 256 * 1024;
    for (int attempt = 0; attempt < 8; ++attempt) {
        // From VirtualAlloc, not the heap: freed before returning, it leaves
        // no trace in the private-bytes figure taken next.
        void* buffer = ::VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (!buffer) return -1;
        ULONG needed = 0;
        const LONG status = query(kExtendedHandleInformation, buffer, bytes, &needed);
        long n = -1;
        if (status >= 0) {
            const auto* list = static_cast<const HandleList*>(buffer);
            const ULONG_PTR pid = ::GetCurrentProcessId();
            n = 0;
            for (ULONG_PTR i = 0; i < list->count; ++i)
                if (list->records[i].processId == pid) ++n;
        }
        ::VirtualFree(buffer, 0, MEM_RELEASE);
        if (status >= 0) return n;
        if (status != kStatusInfoLengthMismatch) return -1;
        bytes = (needed > bytes ? needed : bytes * 2) + 64 * 1024;
    }
    return -1;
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
