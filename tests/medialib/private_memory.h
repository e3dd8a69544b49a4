// Committed private memory of this process, summed over its regions with
// VirtualQuery: under Wine the process counters (PrivateUsage) read 0, so a
// memory check that relied on them could never fail.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace privatememory {

inline size_t CommittedPrivateBytes() {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    const BYTE* at = static_cast<const BYTE*>(info.lpMinimumApplicationAddress);
    const BYTE* end = static_cast<const BYTE*>(info.lpMaximumApplicationAddress);
    size_t total = 0;
    MEMORY_BASIC_INFORMATION region;
    while (at < end && ::VirtualQuery(at, &region, sizeof region) == sizeof region) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += region.RegionSize;
        const BYTE* next = static_cast<const BYTE*>(region.BaseAddress) + region.RegionSize;
        if (next <= at) break;
        at = next;
    }
    return total;
}

}  // namespace privatememory
