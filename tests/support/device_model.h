// A playing device in simulated time, behind the scripted DirectSound: its
// passes (or engine periods) move the ring's cursors and the primary
// buffer's as the platform would, play what the ring holds (or what the
// device already took of it), and signal the notification positions they
// cross. Two platforms, as profiles:
//
//   Wine as measured: passes of 10 ms from the start of the device (before
//     any ring plays); the ring's play cursor is where the next pass starts,
//     the write cursor one pass on; a pass takes the next 10 ms at the pass,
//     or what a Lock over the play cursor froze; the primary buffer counts
//     32-bit float, moves at the passes and falls back by a pass 1 ms before
//     each; the first pass after the opening takes 60 ms.
//   Windows as documented: engine periods of 10 ms (or of 5 to 9 ms); the
//     primary buffer still until a ring plays, then moving smoothly with the
//     clock (or not readable at all); the write cursor about 15 ms ahead;
//     the bytes the write cursor has passed are the engine's (what is
//     written there afterwards is not heard).
//
// Everything heard is kept frame by frame (as the 32-bit value a frame
// holds; 0 is silence), for a test to judge.
#pragma once
#include <windows.h>

#include <cstdint>
#include <random>
#include <vector>

#include "support/fake_dsound.h"

namespace tavel_test {

struct DeviceProfile {
    enum class Primary { Passes, Smooth, Unavailable };
    const char* name;
    DWORD periodUs;           // one pass, or the shortest engine period
    DWORD periodSpreadUs;     // periods vary over [periodUs, periodUs + spread]
    bool mixerRunsAlone;      // the primary's cursor moves before any ring plays
    Primary primary;
    DWORD writeLeadUs;        // how far the write cursor leads the play cursor
    bool takenAtWriteCursor;  // the engine takes what the write cursor passes
    DWORD firstPassUs;        // the first pass after the opening takes this much (0: one period)
};

extern const DeviceProfile kWineAsMeasured;
extern const DeviceProfile kWindows10ms;
extern const DeviceProfile kWindows5To9ms;
extern const DeviceProfile kWindowsNoPrimary;

class DeviceModel {
public:
    // Takes over `ds`'s primary buffer and cursors; frames are `frameBytes`.
    DeviceModel(FakeDirectSound& ds, const DeviceProfile& profile, DWORD bytesPerSec, DWORD frameBytes,
                uint32_t seed = 1);
    DeviceModel(const DeviceModel&) = delete;
    DeviceModel& operator=(const DeviceModel&) = delete;

    // The time of the next pass (or period) of the device.
    uint64_t NextStepUs() const noexcept { return m_nextStepUs; }
    // Plays every pass due up to `untilUs` and moves the clock there.
    void RunUntil(uint64_t untilUs);
    // Whether a pass since the last call crossed a notification position.
    bool TakeNotified() noexcept;
    // The device stops playing for good, as when its sound server is killed
    // under Wine: every call still succeeds, but the cursors stand still.
    // (A lost ring buffer, FakeDirectSound::LoseRing, stands still too until
    // it is restored and played again.)
    void StopForGood() noexcept { m_stopped = true; }

    // Values of the frames heard, in order (0: a silent frame).
    const std::vector<uint32_t>& Heard() const noexcept { return m_heard; }
    // Frames of the stream heard so far (non-silent).
    uint64_t StreamFramesHeard() const noexcept { return m_streamHeard; }
    const DeviceProfile& Profile() const noexcept { return m_profile; }

private:
    void Step();
    void StartRing();
    void Hear(const BYTE* bytes, DWORD count);
    DWORD BytesOfUs(uint64_t us) const noexcept;
    void UpdatePrimary();

    FakeDirectSound& m_ds;
    const DeviceProfile& m_profile;
    DWORD m_bytesPerSec;
    DWORD m_frameBytes;
    std::mt19937 m_random;
    uint64_t m_openedUs;
    uint64_t m_nextStepUs;
    uint64_t m_passes = 0;          // passes of the device since its opening
    uint64_t m_primaryBytes = 0;    // the primary's position, in its own bytes
    bool m_playing = false;         // the ring plays
    uint64_t m_playStartUs = 0;
    DWORD m_play = 0, m_write = 0;  // the ring's cursors
    std::vector<BYTE> m_taken;      // what the engine took of the ring (takenAtWriteCursor)
    std::vector<uint32_t> m_heard;
    uint64_t m_streamHeard = 0;
    bool m_notified = false;
    bool m_stopped = false;
};

}  // namespace tavel_test
