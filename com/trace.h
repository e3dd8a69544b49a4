// The trace: one line for every decision a support engineer needs to see
// when a user hears a glitch (the mode a ring runs in and why, each lap or
// under-run verdict with its readings, a refused format, a failing
// DirectSound call, a worker ended by force). Off by default; switched on at
// run time, without a rebuild, by
//
//   the environment variable TAVELSTROM_TRACE, or
//   the value "Trace" under HKEY_CURRENT_USER\Software\tavelstrom (or the
//   same key under HKEY_LOCAL_MACHINE), a DWORD or a string:
//
//   1, on      lines go to OutputDebugString (a debug-output viewer on
//              Windows; WINEDEBUG=+debugstr under Wine)
//   stderr     also to the process's standard error (tavelplay --trace)
//   0, off     nothing (the environment variable wins over the registry)
//
// Read once, at the first trace point. Off, a trace point costs one load of
// an atomic flag. Lines are formatted on the stack: nothing is allocated and
// no lock of ours is taken, so a trace point may sit anywhere.
#pragma once
#include <windows.h>

#include <atomic>

namespace tavel {

// What a line is about, as its prefix says: "ring", "device", "flow",
// "workers", "format".
enum class TraceChannel { Ring, Device, Flow, Workers, Format };

namespace trace_detail {
// 0: not read yet, 1: off, 2: on.
extern std::atomic<int> g_state;
bool ReadSwitch() noexcept;
}  // namespace trace_detail

inline bool TraceOn() noexcept {
    const int state = trace_detail::g_state.load(std::memory_order_relaxed);
    if (state == 0) return trace_detail::ReadSwitch();
    return state == 2;
}

// One line, printf-style (the line ends where the text ends; longer than
// 480 characters is cut).
void TraceLine(TraceChannel channel, const char* format, ...) noexcept;

// Where lines go besides OutputDebugString, for tests: the sink sees every
// line while set, and setting one switches the trace on for the process.
using TraceSink = void (*)(void* context, const char* line);
void SetTraceSinkForTests(TraceSink sink, void* context) noexcept;

}  // namespace tavel

// A trace point: the arguments are evaluated only while the trace is on.
#define TAVEL_TRACE(channel, ...)                                         \
    do {                                                                  \
        if (::tavel::TraceOn()) ::tavel::TraceLine(channel, __VA_ARGS__); \
    } while (0)
