/*
 * Keeps process-wide state in file-level globals behind static methods: atomics for the lock count
 * and the per-user flag, a module handle, and a linked list of clean-up entries guarded by a slim
 * lock. FilePath gets its handle through Instance, which looks it up if none was set. Term takes
 * away the list that AddTermFunc builds before it runs the entries.
 */
#include "module.h"

#include <atomic>

#include "result.h"

namespace tavel {
namespace {

std::atomic<LONG> g_lockCount{0};
std::atomic<bool> g_perUser{false};
HINSTANCE g_instance = nullptr;

struct TermEntry {
    void (*func)(void*);
    void* context;
    TermEntry* next;
};
// Registered under this lock; the list is short (one entry per cached type info).
SRWLOCK g_termLock = SRWLOCK_INIT;
TermEntry* g_termHead = nullptr;

}  // namespace

void Module::Lock() noexcept { g_lockCount.fetch_add(1); }
void Module::Unlock() noexcept { g_lockCount.fetch_sub(1); }
LONG Module::LockCount() noexcept { return g_lockCount.load(); }

HINSTANCE Module::Instance() noexcept {
    // The address of g_lockCount lies inside this module's image, so it identifies the module. The
    // lookup takes no reference on the module, so there is none to give back.
    if (!g_instance) {
        // Static libraries linked into a test executable have no DllMain.
        ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                             reinterpret_cast<LPCWSTR>(&g_lockCount), &g_instance);
    }
    return g_instance;
}
void Module::SetInstance(HINSTANCE instance) noexcept { g_instance = instance; }

HRESULT Module::FilePath(std::wstring& path) noexcept {
    return GuardExceptions([&]() -> HRESULT {
        path.assign(MAX_PATH, L'\0');
        // A result equal to the buffer size means the path was cut short. The buffer doubles from
        // 260 to 520 and so on; if 33280, the first size past the limit, is still too small, the
        // loop gives up.
        for (;;) {
            const DWORD n = ::GetModuleFileNameW(Instance(), &path[0], static_cast<DWORD>(path.size()));
            if (n == 0) return HRESULT_FROM_WIN32(::GetLastError());
            if (n < path.size()) {
                path.resize(n);
                return S_OK;
            }
            if (path.size() >= 32768) return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
            path.resize(path.size() * 2);
        }
    });
}

bool Module::PerUser() noexcept { return g_perUser.load(); }
void Module::SetPerUser() noexcept { g_perUser.store(true); }

bool Module::AddTermFunc(void (*func)(void*), void* context) noexcept {
    auto* entry = static_cast<TermEntry*>(::HeapAlloc(::GetProcessHeap(), 0, sizeof(TermEntry)));
    // On false nothing was registered, so func will not be run by Term.
    if (!entry) return false;
    entry->func = func;
    entry->context = context;
    ::AcquireSRWLockExclusive(&g_termLock);
    entry->next = g_termHead;
    g_termHead = entry;
    ::ReleaseSRWLockExclusive(&g_termLock);
    return true;
}

void Module::Term() noexcept {
    ::AcquireSRWLockExclusive(&g_termLock);
    // Detached first so the functions run outside the lock. SRW locks are not recursive, and a
    // function that called AddTermFunc would otherwise deadlock.
    TermEntry* list = g_termHead;
    g_termHead = nullptr;
    ::ReleaseSRWLockExclusive(&g_termLock);
    while (list) {
        TermEntry* next = list->next;
        list->func(list->context);
        ::HeapFree(::GetProcessHeap(), 0, list);
        list = next;
    }
}

}  // namespace tavel
