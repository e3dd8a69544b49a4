#include "fuzz/process_counters.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace fuzz {
namespace {

// The extended handle list (information class 64): one entry per handle of
// every process, with the owner's process id.
constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr LONG kStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004);

struct HandleEntry {
    PVOID object;
    ULONG_PTR uniqueProcessId;
    ULONG_PTR handleValue;
    ULONG grantedAccess;
    USHORT creatorBackTraceIndex;
    USHORT objectTypeIndex;
    ULONG handleAttributes;
    ULONG reserved;
};
struct HandleList {
    ULONG_PTR numberOfHandles;
    ULONG_PTR reserved;
    HandleEntry handles[1];
};

using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

}  // namespace

long CountThreads() {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 te{};
    te.dwSize = sizeof(te);
    long n = 0;
    const DWORD pid = ::GetCurrentProcessId();
    for (BOOL ok = ::Thread32First(snap, &te); ok; ok = ::Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == pid) ++n;
    ::CloseHandle(snap);
    return n;
}

long CountHandles() {
    static const auto query = reinterpret_cast<QuerySystemInformation>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) return -1;
    std::vector<BYTE> buffer(1 << 16);
    for (int attempt = 0; attempt < 16; ++attempt) {
        ULONG needed = 0;
        const LONG status = query(kSystemExtendedHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()),
                                  &needed);
        if (status == kStatusInfoLengthMismatch) {
            buffer.resize(std::max<size_t>(buffer.size() * 2, needed + 4096));
            continue;
        }
        if (status < 0) return -1;
        const auto* list = reinterpret_cast<const HandleList*>(buffer.data());
        const ULONG_PTR pid = ::GetCurrentProcessId();
        long n = 0;
        for (ULONG_PTR i = 0; i < list->numberOfHandles; ++i)
            if (list->handles[i].uniqueProcessId == pid) ++n;
        return n;
    }
    return -1;
}

uint64_t CountPrivateBytes() {
    SYSTEM_INFO si{};
    ::GetSystemInfo(&si);
    uint64_t total = 0;
    auto* p = static_cast<BYTE*>(si.lpMinimumApplicationAddress);
    auto* const end = static_cast<BYTE*>(si.lpMaximumApplicationAddress);
    MEMORY_BASIC_INFORMATION mbi{};
    while (p < end && ::VirtualQuery(p, &mbi, sizeof(mbi)) == sizeof(mbi)) {
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE) total += mbi.RegionSize;
        BYTE* next = static_cast<BYTE*>(mbi.BaseAddress) + mbi.RegionSize;
        if (next <= p) break;
        p = next;
    }
    return total;
}

std::vector<DWORD> ThreadIds() {
    std::vector<DWORD> ids;
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 te{};
    te.dwSize = sizeof(te);
    const DWORD pid = ::GetCurrentProcessId();
    for (BOOL ok = ::Thread32First(snap, &te); ok; ok = ::Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == pid) ids.push_back(te.th32ThreadID);
    ::CloseHandle(snap);
    return ids;
}

std::string ThreadOrigin(DWORD threadId) {
    using QueryThread = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    static const auto query = reinterpret_cast<QueryThread>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    constexpr ULONG kThreadQuerySetWin32StartAddress = 9;
    char text[MAX_PATH + 64];
    std::snprintf(text, sizeof text, "thread %lu: start unknown", static_cast<unsigned long>(threadId));
    HANDLE t = ::OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId);
    if (!t || !query) return text;
    void* start = nullptr;
    if (query(t, kThreadQuerySetWin32StartAddress, &start, sizeof start, nullptr) >= 0) {
        HMODULE module = nullptr;
        char path[MAX_PATH] = "?";
        if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 static_cast<LPCSTR>(start), &module))
            ::GetModuleFileNameA(module, path, MAX_PATH);
        std::snprintf(text, sizeof text, "thread %lu: started at %s+0x%lx", static_cast<unsigned long>(threadId), path,
                      static_cast<unsigned long>(static_cast<BYTE*>(start) - reinterpret_cast<BYTE*>(module)));
    }
    ::CloseHandle(t);
    return text;
}

ProcessCounters ReadProcessCounters() {
    ProcessCounters c;
    c.threads = CountThreads();
    c.handles = CountHandles();
    c.privateBytes = CountPrivateBytes();
    return c;
}

std::string Describe(const ProcessCounters& c) {
    char text[160];
    std::snprintf(text, sizeof text, "threads %ld, handles %ld, private %.2f MB", c.threads, c.handles,
                  static_cast<double>(c.privateBytes) / (1024.0 * 1024.0));
    return text;
}

}  // namespace fuzz
