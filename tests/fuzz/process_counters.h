// What a process holds right now, counted the way that works under Wine too
// (support/process_counters.h), with a description for reports and the
// origin of left-over threads.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

struct ProcessCounters {
    long threads = -1;
    long handles = -1;        // -1: could not be counted
    uint64_t privateBytes = 0;
};

ProcessCounters ReadProcessCounters();
long CountThreads();
long CountHandles();
uint64_t CountPrivateBytes();

std::string Describe(const ProcessCounters& c);

// The ids of this process's threads, and for one thread where it started
// (module and offset), to tell which threads are left over.
std::vector<DWORD> ThreadIds();
std::string ThreadOrigin(DWORD threadId);

}  // namespace fuzz
