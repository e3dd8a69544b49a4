// Ring-buffer arithmetic as small pure functions, so every wrap and edge can
// be checked without a device. Offsets and sizes are bytes of the ring.
#pragma once
#include <windows.h>

#include <cstdint>

namespace tavel {

// Distance between notification positions: a whole number of frames, the
// ring split into `count` equal parts (the tail past the last part gets none).
inline DWORD NotifyIntervalBytes(DWORD bufferBytes, DWORD count, DWORD frameBytes) noexcept {
    if (count == 0 || frameBytes == 0) return 0;
    return frameBytes * ((bufferBytes / count) / frameBytes);
}

// Bytes the play cursor moved since the last look; a cursor below the last
// one has wrapped once round the ring.
inline int32_t PlayedDeltaBytes(DWORD lastPlayCursor, DWORD playCursor, DWORD bufferBytes) noexcept {
    int32_t delta = static_cast<int32_t>(playCursor - lastPlayCursor);
    if (delta < 0) delta += static_cast<int32_t>(bufferBytes);
    return delta;
}

// The region to silence after the cursor moved from last to now without
// wrapping: as long as the move, ending 4096 bytes behind the cursor, so a
// starved ring plays silence instead of a lap-old copy. Never reaches past
// the cursor and never wraps; after a wrap nothing is cleared.
struct ClearRegion {
    DWORD offset;
    DWORD bytes;
};
inline constexpr DWORD kClearLagBytes = 4096;
inline bool PlayedRegionToClear(DWORD lastPlayCursor, DWORD playCursor, ClearRegion* out) noexcept {
    if (!(lastPlayCursor < playCursor)) return false;
    const int64_t start = static_cast<int64_t>(lastPlayCursor) - kClearLagBytes;
    out->offset = start < 0 ? 0 : static_cast<DWORD>(start);
    out->bytes = playCursor - lastPlayCursor;
    return true;
}

// Bytes written ahead of DirectSound's write cursor.
inline DWORD AheadBytes(DWORD writeOffset, DWORD writeCursor, DWORD bufferBytes) noexcept {
    const DWORD offset = writeOffset < writeCursor ? writeOffset + bufferBytes : writeOffset;
    return offset - writeCursor;
}

// A write of n bytes at offset: the part up to the end of the ring, and the
// rest from offset 0.
struct WriteSplit {
    DWORD first;
    DWORD second;
};
inline WriteSplit SplitWrite(DWORD writeOffset, DWORD n, DWORD bufferBytes) noexcept {
    const DWORD room = bufferBytes - writeOffset;
    const DWORD first = n < room ? n : room;
    return {first, n - first};
}

// Advances a ring offset, wrapping at the end.
inline DWORD AdvanceOffset(DWORD offset, DWORD bytes, DWORD bufferBytes) noexcept {
    offset += bytes;
    if (offset >= bufferBytes) offset -= bufferBytes;
    return offset;
}

}  // namespace tavel
