// Comparing what the process holds before and after a stretch of work.
// Threads and their handles go a moment after a release returns (a thread's
// exit is reported after its handle is signalled), so the figures are read
// until they settle or the wait runs out.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/process_counters.h"

namespace tavel_test {

// The process heap grows in steps of 64 KB and keeps what it grew: measured
// over 2000 create-play-release cycles, private bytes either stayed exactly
// flat or rose by one such step within the first 200 cycles and then stayed
// flat. A real leak keeps growing; one step over thousands of lives bounds
// a leak to a few bytes per life.
inline constexpr long long kHeapStepBytes = 64 * 1024;

// What may stay above the starting figures.
struct Tolerance {
    int threads = 0;
    long handles = 0;
    long long privateBytes = 0;
};

inline bool Within(const ProcessCounts& before, const ProcessCounts& now, const Tolerance& tol) {
    return now.threads <= before.threads + tol.threads && now.handles <= before.handles + tol.handles &&
           now.privateBytes <= before.privateBytes + tol.privateBytes;
}

inline ProcessCounts SettledCounts(const ProcessCounts& before, const Tolerance& tol, DWORD waitMs = 2000) {
    const DWORD start = ::GetTickCount();
    ProcessCounts now = TakeProcessCounts();
    while (!Within(before, now, tol) && ::GetTickCount() - start < waitMs) {
        ::Sleep(10);
        now = TakeProcessCounts();
    }
    return now;
}

inline std::string Describe(const char* label, const ProcessCounts& before, const ProcessCounts& after) {
    char text[256];
    std::snprintf(text, sizeof(text), "%s: threads %d -> %d, handles %ld -> %ld, private bytes %lld -> %lld (%+lld)",
                  label, before.threads, after.threads, before.handles, after.handles, before.privateBytes,
                  after.privateBytes, after.privateBytes - before.privateBytes);
    return text;
}

// Settles, prints the figures and checks them against the tolerance.
inline ::testing::AssertionResult CameBackTo(const char* label, const ProcessCounts& before, const Tolerance& tol) {
    const ProcessCounts after = SettledCounts(before, tol);
    const std::string text = Describe(label, before, after);
    std::printf("%s\n", text.c_str());
    if (before.threads < 0 || before.handles < 0 || before.privateBytes < 0)
        return ::testing::AssertionFailure() << "a counter gave no answer: " << text;
    if (Within(before, after, tol)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << text << "; allowed above the start: " << tol.threads << " threads, "
                                         << tol.handles << " handles, " << tol.privateBytes << " bytes";
}

}  // namespace tavel_test
