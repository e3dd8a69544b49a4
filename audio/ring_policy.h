// The ring's policy as small pure functions and one learner, so that every
// decision can be checked without a device or a clock: which mode a ring
// runs in, whether the device's own cursor may be followed, and when a look
// has found the ring gone round laps that its play cursor cannot show.
//
// DirectSound documents neither how often its cursors move nor by how much.
// Two platforms are known: Wine, whose mixer runs in passes of 10 ms even
// before any ring plays, moving a ring's cursor and the primary buffer's at
// the same instants; and Windows, whose engine moves a ring's cursor in
// periods of 5 to 10 ms with the write cursor about 15 ms ahead, and whose
// primary buffer stays still until a ring plays. What only Wine does is
// relied on only where the device has shown it; everywhere else the ring is
// written as DirectSound's documentation promises.
#pragma once
#include <windows.h>

#include <cstdint>

#include "audio/lap_estimator.h"

namespace tavel {

// How a ring is written, chosen once when it is created.
enum class RingMode {
    // Longer than kShortRingMaxMs: at each notification, one write of at most
    // two intervals once four or fewer are ahead of the write cursor.
    Plain,
    // Longer than one device pass, up to kShortRingMaxMs: a notification may
    // come when a tenth of the ring is long gone (a device moves the cursor
    // by 10 ms at a time), so the ring is kept as full as it goes at every
    // look once an interval is free, what has played is silenced right up to
    // the cursor, and a look that comes a lap late is told by the clock (and
    // by the device's cursor where that may be followed).
    ShortRing,
    // No longer than one device pass, on a device whose mixer runs before any
    // ring plays (Wine): each pass plays the ring round whole, its cursor
    // comes back to where it was and no notification position is passed, so
    // it is looked at four times a lap and each pass is told by the device's
    // own cursor.
    OnePass,
};

const char* RingModeName(RingMode mode) noexcept;

// The device mixes in passes (or periods) of at most this long.
inline constexpr DWORD kDevicePassMs = 10;
// A look this soon after the device's last forward reading that finds the
// device not moved on came before its next pass (a primary buffer of 65536
// bytes lasts 186 ms at 8 bytes a frame).
inline constexpr DWORD kNoPassLookMs = 50;
// Rings up to this long run as ShortRing.
inline constexpr DWORD kShortRingMaxMs = 100;

// The ring's length in whole milliseconds (rounded down).
inline DWORD RingMsOf(DWORD ringBytes, DWORD bytesPerSec) noexcept {
    return bytesPerSec ? static_cast<DWORD>(static_cast<uint64_t>(ringBytes) * 1000 / bytesPerSec) : 0;
}

// `mixerRunsAlone`: the primary buffer's cursor moved before the ring played.
inline RingMode ChooseRingMode(DWORD ringBytes, DWORD bytesPerSec, bool mixerRunsAlone) noexcept {
    const uint64_t ringMs1000 = bytesPerSec ? static_cast<uint64_t>(ringBytes) * 1000000 / bytesPerSec : 0;
    if (ringMs1000 <= kDevicePassMs * 1000 && mixerRunsAlone) return RingMode::OnePass;
    if (ringMs1000 <= kShortRingMaxMs * 1000) return RingMode::ShortRing;
    return RingMode::Plain;
}

// When the notification thread looks at a ring without a notification: a
// ring one pass plays round whole passes no notification position, and is
// looked at four times a lap as at a notification; any other ring is only
// checked for a device that has stopped playing, when no notification has
// come for kStillLookMs.
struct LookSchedule {
    DWORD everyMs = INFINITE;
    bool asNotification = false;
};
inline constexpr DWORD kStillLookMs = 200;
inline LookSchedule LooksFor(RingMode mode, DWORD ringMs) noexcept {
    if (mode == RingMode::OnePass) return LookSchedule{ringMs / 4 ? ringMs / 4 : 1, true};
    return LookSchedule{kStillLookMs, false};
}

// A device whose cursor has stood still for this long while data waits to
// be played has stopped playing for good (a sound server gone, a device
// removed); so has one whose every call fails for this long. With a look at
// least every kStillLookMs, a host hears of it within a second.
inline constexpr DWORD kDeviceGoneMs = 750;

// Whether the device's own cursor may be followed for a short ring: only
// once the first looks have shown what the lap check relies on, the primary
// buffer's cursor stepping in the same looks as the ring's and by the same
// amount (within a quarter of the ring), once the ratio of its bytes to the
// ring's has been learnt. A look where one cursor moves and the other does
// not, or where they disagree, before that, and the device is not followed
// for the rest of the run.
class FollowCheck {
public:
    enum class State { Learning, On, Off };
    static constexpr int kConfirmLooks = 5;

    void Reset(bool possible) noexcept {
        m_state = possible ? State::Learning : State::Off;
        m_confirmed = 0;
        m_laps.Reset();
    }
    State Now() const noexcept { return m_state; }
    bool On() const noexcept { return m_state == State::On; }
    LapEstimator& Laps() noexcept { return m_laps; }

    // One look: the device moved forward by `deviceBytes` (its bytes), the
    // ring's cursor by `ringBytesMoved`. True when this look decided the
    // state (On or Off).
    bool Observe(DWORD deviceBytes, DWORD ringBytesMoved, DWORD ringBytes) noexcept;

private:
    State m_state = State::Off;
    int m_confirmed = 0;
    LapEstimator m_laps;
};

// Laps gone round unseen between two looks, as the clock tells them: the
// time elapsed is longer than the cursor's movement shows by about whole
// laps. A cursor read between two of the device's steps lags by up to one
// period, so the difference of two looks is within a period either way;
// only one of at least a lap less half a period counts, and only for rings
// of at least two periods (shorter ones are not told this way).
inline DWORD ClockLaps(uint64_t elapsedUs, DWORD movedBytes, DWORD ringBytes, DWORD bytesPerSec) noexcept {
    if (ringBytes == 0 || bytesPerSec == 0) return 0;
    const uint64_t ringUs = static_cast<uint64_t>(ringBytes) * 1000000 / bytesPerSec;
    const uint64_t slackUs = kDevicePassMs * 1000;
    if (ringUs < 2 * slackUs) return 0;
    const uint64_t movedUs = static_cast<uint64_t>(movedBytes) * 1000000 / bytesPerSec;
    if (elapsedUs <= movedUs) return 0;
    const uint64_t beyondUs = elapsedUs - movedUs;
    if (beyondUs + slackUs / 2 < ringUs) return 0;
    const uint64_t laps = (beyondUs + ringUs / 2) / ringUs;
    return laps ? static_cast<DWORD>(laps) : 1;
}

// Whether laps the device's cursor tells of fit the time elapsed: `laps`
// laps and the cursor's movement take at most the elapsed time and one pass.
inline bool LapsFitTime(DWORD laps, uint64_t elapsedUs, DWORD movedBytes, DWORD ringBytes,
                        DWORD bytesPerSec) noexcept {
    if (bytesPerSec == 0) return false;
    const uint64_t playedUs =
        (static_cast<uint64_t>(laps) * ringBytes + movedBytes) * 1000000 / bytesPerSec;
    return playedUs <= elapsedUs + kDevicePassMs * 1000;
}

}  // namespace tavel
