// A watchdog for calls into the control: every thread that calls in owns a
// slot, marks each call's start and end and keeps its last few calls. A call
// that has not returned within the bound ends the process with a failing
// code, after printing the run's context (seed, options) and every slot's
// last calls, so a hang shows as a failed test with something to reproduce.
#pragma once
#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <string>

namespace fuzz {

inline constexpr UINT kHangExitCode = 86;
inline constexpr UINT kCrashExitCode = 87;

class CallSlot {
public:
    explicit CallSlot(const char* name);
    ~CallSlot();
    CallSlot(const CallSlot&) = delete;
    CallSlot& operator=(const CallSlot&) = delete;

    // Records the call about to be made (printf-style) and starts its clock.
    void Begin(const char* format, ...);
    void End() { m_busy.store(false); }

    // For the watchdog and for failure reports.
    bool OverdueSince(DWORD now, DWORD boundMs, DWORD* elapsed) const;
    std::string Recent() const;
    const char* Name() const { return m_name; }
    std::string LastCall() const;
    unsigned long ThreadId() const { return m_thread.load(); }
    bool Busy() const { return m_busy.load(); }

private:
    static constexpr int kRecent = 12;
    static constexpr int kText = 112;
    char m_name[40];
    char m_recent[kRecent][kText] = {};
    std::atomic<unsigned> m_next{0};
    std::atomic<bool> m_busy{false};
    std::atomic<DWORD> m_since{0};
    std::atomic<unsigned long> m_thread{0};
};

// RAII for one call.
class InCall {
public:
    explicit InCall(CallSlot& slot) : m_slot(slot) {}
    ~InCall() { m_slot.End(); }
    InCall(const InCall&) = delete;
    InCall& operator=(const InCall&) = delete;

private:
    CallSlot& m_slot;
};

// The process-wide watchdog thread; started on first use, together with a
// report of any unhandled exception (printed like a hang, then the process
// ends with kCrashExitCode).
void StartWatchdog(DWORD boundMs);
// What a hang report prints first (seed, options, how to reproduce).
void SetWatchdogContext(const std::string& text);
// Ends the process as hung, with the report, once it runs that much longer
// (0: no deadline), whatever it is doing.
void SetProcessDeadline(DWORD fromNowMs);
// Printed at a hang after the context, e.g. the counts so far.
void SetWatchdogReporter(void (*report)());

}  // namespace fuzz
