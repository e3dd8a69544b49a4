// The decisions of flow control as pure functions of the stream's counters,
// so every threshold can be checked without a device or a clock. Frame
// counts are signed 64-bit and compared as such.
#pragma once
#include <windows.h>

#include <cstdint>

namespace tavel {

struct StreamCounts {
    int64_t sentFrames = 0;     // accepted by SendData in this run
    int64_t writtenFrames = 0;  // written into the ring
    int64_t playedFrames = 0;   // played, never above written after an update
    DWORD queuedBytes = 0;      // waiting in the block queue
    bool queueEmpty = true;
};

// Something has been written, every frame sent has been written and played,
// and nothing is queued.
inline bool IsDry(const StreamCounts& s) noexcept {
    return s.writtenFrames > 0 && s.playedFrames >= s.writtenFrames && s.sentFrames == s.writtenFrames &&
           s.queueEmpty;
}

// Every frame sent has been written and played (blocks shorter than a frame
// may still wait in the queue).
inline bool IsPlayedOut(const StreamCounts& s) noexcept {
    return s.writtenFrames > 0 && s.playedFrames >= s.sentFrames && s.sentFrames == s.writtenFrames;
}

// One request tick of a started control with requests enabled. OnTimer is
// queued on every such tick; OnRequest before it and OnStopPlay after it as
// said here.
struct RequestTick {
    bool request;       // OnRequest
    LONG starvedTicks;  // the dry-tick count after this tick
    bool stopPlay;      // OnStopPlay: more than five dry ticks in a row
};
inline RequestTick DecideRequestTick(const StreamCounts& s, DWORD framesPerSec, DWORD notifyCount,
                                     DWORD notifyBytes, LONG starvedTicks) noexcept {
    RequestTick tick{};
    // Asked for more when no more than a fifth of a second (two intervals'
    // worth of time at ten notifications) of what was sent is still to be
    // played, when under three intervals wait in the queue, or while the
    // stream keeps running dry.
    const DWORD lowWaterFrames = notifyCount ? 2 * framesPerSec / notifyCount : 0;
    tick.request = s.sentFrames - s.playedFrames <= static_cast<int64_t>(lowWaterFrames) ||
                   s.queuedBytes < 3 * notifyBytes || starvedTicks > 0;
    tick.starvedTicks = IsDry(s) ? starvedTicks + 1 : starvedTicks;
    tick.stopPlay = tick.starvedTicks > 5;
    return tick;
}

}  // namespace tavel
