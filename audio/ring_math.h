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

// A ring of `ms` milliseconds at `bytesPerSec`: rounded to the nearest byte,
// then up to whole frames. 0 for a length of 0 or less.
inline uint64_t RingBytesFor(DWORD bytesPerSec, LONG ms, DWORD frameBytes) noexcept {
    if (ms <= 0) return 0;
    uint64_t bytes = (static_cast<uint64_t>(bytesPerSec) * static_cast<uint64_t>(ms) + 500) / 1000;
    if (frameBytes && bytes % frameBytes) bytes += frameBytes - bytes % frameBytes;
    return bytes;
}

// Bytes the play cursor moved since the last look; a cursor below the last
// one has wrapped once round the ring.
inline int32_t PlayedDeltaBytes(DWORD lastPlayCursor, DWORD playCursor, DWORD bufferBytes) noexcept {
    int32_t delta = static_cast<int32_t>(playCursor - lastPlayCursor);
    if (delta < 0) delta += static_cast<int32_t>(bufferBytes);
    return delta;
}

// What to silence after the play cursor moved from last to now: the bytes
// just played, trailing a little behind the cursor, so a ring that runs dry
// plays silence instead of a lap-old copy. Distances count backwards from the
// cursor; bytes still waiting to be played (written ahead for the coming lap)
// lie at the far end of that scale and are never touched. Once nothing of
// ours is left to play (`dry`), everything beyond the trailing distance is
// old audio; in a ring too short for the full trailing distance the whole of
// it is cleared, whatever the cursor did meanwhile (such a ring can be played
// round more than once between two looks), at a cost of at most 16 KB per
// look. The region may wrap round the end of the ring, so it comes in at
// most two parts.
inline constexpr DWORD kClearLagBytes = 4096;
// The trailing distance: 4096 bytes, or a quarter of a ring too short for
// that, so that a byte is cleared long before the cursor comes round to it
// again. With a fixed 4096 a ring of about 4.5 KB or less was never cleared.
inline DWORD ClearLagBytes(DWORD bufferBytes) noexcept {
    return bufferBytes / 4 < kClearLagBytes ? bufferBytes / 4 : kClearLagBytes;
}
struct ClearRegion {
    DWORD offset;
    DWORD bytes;
};
struct ClearPlan {
    int parts = 0;
    ClearRegion part[2] = {};
};
// With `upToCursor` there is no trailing distance: everything played is
// silenced right up to the cursor (a short ring that a late look must find
// silent beyond its data).
inline ClearPlan PlanPlayedClear(DWORD lastPlayCursor, DWORD playCursor, DWORD bufferBytes,
                                 DWORD unplayedBytes, bool dry = false, bool upToCursor = false) noexcept {
    ClearPlan plan;
    if (bufferBytes == 0 || playCursor >= bufferBytes || lastPlayCursor >= bufferBytes) return plan;
    const DWORD lag = upToCursor ? 0 : ClearLagBytes(bufferBytes);
    const bool wholeRing = dry && lag < kClearLagBytes;
    if (playCursor == lastPlayCursor && !wholeRing) return plan;
    const DWORD moved = playCursor >= lastPlayCursor ? playCursor - lastPlayCursor
                                                     : playCursor + bufferBytes - lastPlayCursor;
    uint64_t farthest = wholeRing ? bufferBytes : static_cast<uint64_t>(lag) + moved;
    const uint64_t limit = wholeRing ? bufferBytes : unplayedBytes < bufferBytes ? bufferBytes - unplayedBytes : 0;
    if (farthest > limit) farthest = limit;
    if (farthest <= lag) return plan;
    const DWORD length = static_cast<DWORD>(farthest - lag);
    const DWORD start = static_cast<DWORD>((static_cast<uint64_t>(playCursor) + bufferBytes -
                                            farthest % bufferBytes) % bufferBytes);
    const DWORD first = length < bufferBytes - start ? length : bufferBytes - start;
    plan.part[plan.parts++] = {start, first};
    if (first < length) plan.part[plan.parts++] = {0, length - first};
    return plan;
}

// Bytes from offset `from` forward to offset `to`, going round the end of
// the ring when `to` lies before `from` (0 when they are equal).
inline DWORD RingDistanceBytes(DWORD from, DWORD to, DWORD bufferBytes) noexcept {
    const DWORD end = to < from ? to + bufferBytes : to;
    return end - from;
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
