/*
 * Reads the process's threads, handles and private memory through the shared counters, and asks
 * the system itself for thread ids and start addresses. ReadProcessCounters gathers the three
 * counts for Describe to print; a caller can compare two ThreadIds lists and hand each new id to
 * ThreadOrigin.
 */
#include "fuzz/process_counters.h"

#include <tlhelp32.h>

#include "support/process_counters.h"

#include <cstdio>
#include <vector>

namespace fuzz {

// The figures come from the shared counters, which probe this process's own
// handle values: the system-wide handle list stalls or crashes Wine 8's
// server while other processes of the prefix start or end.
long CountThreads() { return tavel_test::CountProcessThreads(); }

long CountHandles() { return tavel_test::CountProcessHandles(); }

uint64_t CountPrivateBytes() {
    const long long bytes = tavel_test::CountPrivateBytes();
    // A negative count becomes 0, since a cast of -1 would give a huge unsigned size.
    return bytes < 0 ? 0 : static_cast<uint64_t>(bytes);
}

std::vector<DWORD> ThreadIds() {
    std::vector<DWORD> ids;
    // The snapshot takes in the threads of every process whatever id is passed, hence the owner
    // check in the loop.
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 te{};
    // Thread32First fails unless dwSize is set first.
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
    // An NTSTATUS of zero or above means success; otherwise the "start unknown" text stands.
    if (query(t, kThreadQuerySetWin32StartAddress, &start, sizeof start, nullptr) >= 0) {
        HMODULE module = nullptr;
        char path[MAX_PATH] = "?";
        if (::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                 static_cast<LPCSTR>(start), &module))
            ::GetModuleFileNameA(module, path, MAX_PATH);
        // With the module at 0x10000000 and the start at 0x10001230, this prints +0x1230. If no
        // module holds the address, path stays "?" and the offset is the address itself, cut to 32
        // bits.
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
