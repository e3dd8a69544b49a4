/*
 * Ends a test process that hangs or crashes, first printing to stderr which calls its threads made
 * last. A CallSlot adds itself to g_slots when built and removes itself when destroyed; Begin and
 * End update its ring of call texts and its atomics, which a thread polling about every 100 ms
 * reads. g_mutex guards the slot list and the context text, while the bound, deadline and reporter
 * are atomics that can change at any time. Nothing is polled until StartWatchdog has run.
 */
#include "fuzz/watchdog.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace fuzz {
namespace {

std::mutex g_mutex;
std::vector<CallSlot*> g_slots;
std::string g_context;
// Null means no reporter. At a hang it runs on the watchdog thread with g_mutex held, so it must
// not create or destroy a CallSlot or set the context: the mutex is not recursive.
std::atomic<void (*)()> g_reporter{nullptr};
std::atomic<DWORD> g_boundMs{10000};
std::once_flag g_started;

// An absolute GetTickCount64 time, or 0 for none.
std::atomic<ULONGLONG> g_deadline{0};

// The caller must hold g_mutex, since this walks g_slots and reads g_context.
void ReportAllAndEnd(const char* what) {
    std::fprintf(stderr, "\nHANG: %s\n%s\n", what, g_context.c_str());
    for (CallSlot* other : g_slots)
        std::fprintf(stderr, "-- last calls of %s (thread %lu)%s:\n%s", other->Name(), other->ThreadId(),
                     other->Busy() ? ", the last still running" : "", other->Recent().c_str());
    if (auto report = g_reporter.load()) report();
    // TerminateProcess runs no exit handlers, so buffered output would be lost without these
    // flushes.
    std::fflush(stdout);
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), kHangExitCode);
}

DWORD WINAPI WatchdogProc(void*) {
    for (;;) {
        ::Sleep(100);
        // Held for the whole pass, so no slot can be destroyed while it is being examined.
        std::lock_guard<std::mutex> lock(g_mutex);
        const DWORD now = ::GetTickCount();  // after any wait for the lock
        if (const ULONGLONG d = g_deadline.load(); d && ::GetTickCount64() > d)
            ReportAllAndEnd("the process ran past its deadline");
        for (CallSlot* slot : g_slots) {
            DWORD elapsed = 0;
            if (!slot->OverdueSince(now, g_boundMs.load(), &elapsed)) continue;
            std::fprintf(stderr, "\nHANG: %s has been inside [%s] for %lu ms (bound %lu ms)\n%s\n", slot->Name(),
                         slot->LastCall().c_str(), static_cast<unsigned long>(elapsed),
                         static_cast<unsigned long>(g_boundMs.load()), g_context.c_str());
            // Every slot is printed, not just the overdue one, because the call may be waiting on
            // another thread.
            for (CallSlot* other : g_slots)
                std::fprintf(stderr, "-- last calls of %s (thread %lu)%s:\n%s", other->Name(), other->ThreadId(),
                             other->Busy() ? ", the last still running" : "", other->Recent().c_str());
            if (auto report = g_reporter.load()) report();
            std::fflush(stdout);
            std::fflush(stderr);
            ::TerminateProcess(::GetCurrentProcess(), kHangExitCode);
        }
    }
}

// Under Wine an unhandled exception goes to winedbg --auto, after which the
// process ends with status 0, so a crash would read as success. Report it
// here instead and end with a failing code.
LONG WINAPI ReportCrash(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* r = info ? info->ExceptionRecord : nullptr;
    std::fprintf(stderr, "\nCRASH: exception 0x%08lX at %p on thread %lu", r ? static_cast<unsigned long>(r->ExceptionCode) : 0ul,
                 r ? r->ExceptionAddress : nullptr, static_cast<unsigned long>(::GetCurrentThreadId()));
    // For an access violation the second parameter is the data address touched, which differs from
    // the instruction address printed above.
    if (r && r->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && r->NumberParameters >= 2)
        std::fprintf(stderr, " (%s address %p)", r->ExceptionInformation[0] ? "writing" : "reading",
                     reinterpret_cast<void*>(r->ExceptionInformation[1]));
    HMODULE module = nullptr;
    wchar_t path[MAX_PATH] = L"?";
    // The lookup takes no reference on the module, so there is nothing to free. An address outside
    // every module leaves the path as "?" and the offset counted from zero.
    if (r && ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                  static_cast<LPCWSTR>(r->ExceptionAddress), &module))
        ::GetModuleFileNameW(module, path, MAX_PATH);
    std::fprintf(stderr, "\n  in %ls at offset 0x%lx", path,
                 static_cast<unsigned long>(r ? static_cast<BYTE*>(r->ExceptionAddress) - reinterpret_cast<BYTE*>(module) : 0));
    std::fprintf(stderr, "\n%s\n", g_context.c_str());
    for (CallSlot* slot : g_slots)
        std::fprintf(stderr, "-- last calls of %s (thread %lu)%s:\n%s", slot->Name(), slot->ThreadId(),
                     slot->Busy() ? ", the last still running" : "", slot->Recent().c_str());
    if (auto report = g_reporter.load()) report();
    std::fflush(stdout);
    std::fflush(stderr);
    ::TerminateProcess(::GetCurrentProcess(), kCrashExitCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

CallSlot::CallSlot(const char* name) {
    // Names longer than 39 characters are cut, and the result is always terminated.
    std::snprintf(m_name, sizeof m_name, "%s", name);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_slots.push_back(this);
}

CallSlot::~CallSlot() {
    // Waits for a running watchdog pass to finish; afterwards no pointer to this slot remains in
    // the list.
    std::lock_guard<std::mutex> lock(g_mutex);
    for (auto it = g_slots.begin(); it != g_slots.end(); ++it)
        if (*it == this) {
            g_slots.erase(it);
            break;
        }
}

void CallSlot::Begin(const char* format, ...) {
    // Claims the next ring entry: with 12 entries, the 13th call gets index 0 and overwrites the
    // oldest text.
    const unsigned i = m_next.fetch_add(1) % kRecent;
    va_list args;
    va_start(args, format);
    std::vsnprintf(m_recent[i], kText, format, args);
    va_end(args);
    m_since.store(::GetTickCount());
    m_thread.store(::GetCurrentThreadId());
    // Set last, so a watchdog that sees the slot go busy also sees this call's start time and not
    // the previous one's.
    m_busy.store(true);
}

bool CallSlot::OverdueSince(DWORD now, DWORD boundMs, DWORD* elapsed) const {
    if (!m_busy.load()) return false;
    // A call begun after now was read is younger than now, not 2^32 ms old;
    // read as signed, the difference of two ticks also survives the wrap.
    const LONG age = static_cast<LONG>(now - m_since.load());
    *elapsed = age > 0 ? static_cast<DWORD>(age) : 0;
    // An age equal to the bound is not overdue. The second look at m_busy drops a call that ended
    // during the calculation.
    return *elapsed > boundMs && m_busy.load();
}

std::string CallSlot::LastCall() const {
    const unsigned n = m_next.load();
    return n ? std::string(m_recent[(n - 1) % kRecent]) : std::string();
}

std::string CallSlot::Recent() const {
    std::string out;
    const unsigned n = m_next.load();
    // After 15 calls this is 3, so calls 3 to 14 are listed oldest first, from indices 3 to 11 and
    // then 0 to 2.
    const unsigned first = n > kRecent ? n - kRecent : 0;
    for (unsigned k = first; k < n; ++k) {
        out += "   ";
        out += m_recent[k % kRecent];
        out += '\n';
    }
    return out;
}

void StartWatchdog(DWORD boundMs) {
    // Stored outside the call_once, so a later call changes the bound of the running watchdog
    // without starting a second thread.
    g_boundMs.store(boundMs);
    std::call_once(g_started, [] {
        ::SetUnhandledExceptionFilter(&ReportCrash);
        HANDLE t = ::CreateThread(nullptr, 0, &WatchdogProc, nullptr, 0, nullptr);
        // Closing the handle does not stop the thread.
        if (t) ::CloseHandle(t);
    });
}

void SetWatchdogContext(const std::string& text) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_context = text;
}

void SetWatchdogReporter(void (*report)()) { g_reporter.store(report); }

// Each call replaces the earlier deadline, counting from now.
void SetProcessDeadline(DWORD fromNowMs) { g_deadline.store(fromNowMs ? ::GetTickCount64() + fromNowMs : 0); }

}  // namespace fuzz
