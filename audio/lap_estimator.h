// Tells from the device's own cursor whether a ring went round whole laps
// between two looks that its play cursor cannot show: a cursor read a lap
// and a bit later looks like the bit alone. Under Wine a pass of the mixer
// moves a short ring's cursor by 10 ms (a 20 ms ring is two passes round), so
// a notification thread that wakes one pass late finds the cursor exactly
// where it was, and without this the ring would play the lap again.
//
// The device's cursor counts bytes of the format the device mixes in (under
// Wine 32-bit float, whatever format the primary buffer was given), so the
// ratio of its bytes to the ring's is learnt from the first ordinary looks:
// the middle one of five, so that one look that did miss a lap cannot teach
// it. The device's readings are taken between passes and so are exact: the
// difference is then whole laps, and the count is the nearest whole one.
#pragma once
#include <windows.h>

#include <algorithm>
#include <cstdint>

namespace tavel {

class LapEstimator {
public:
    void Reset() noexcept {
        m_samples = 0;
        m_ratioQ16 = 0;
    }

    // `deviceMovedBytes`: how far the device's cursor went forward since the
    // last look (its bytes); `ringMovedBytes`: how far the ring's cursor went
    // meanwhile (from the last reading forward, so less than a ring). The
    // whole laps the ring went round beyond that; 0 while the ratio is still
    // being learnt.
    DWORD MissedLaps(DWORD deviceMovedBytes, DWORD ringMovedBytes, DWORD ringBytes) noexcept {
        if (ringBytes == 0 || deviceMovedBytes == 0) return 0;
        if (m_ratioQ16 == 0) {
            if (ringMovedBytes == 0) return 0;  // nothing to learn from
            const uint64_t ratio = (static_cast<uint64_t>(deviceMovedBytes) << 16) / ringMovedBytes;
            if (ratio == 0) return 0;
            m_ratios[m_samples++] = ratio;
            if (m_samples == kLearnSamples) {
                std::sort(m_ratios, m_ratios + kLearnSamples);
                m_ratioQ16 = m_ratios[kLearnSamples / 2];
            }
            return 0;
        }
        const uint64_t expectedBytes = (static_cast<uint64_t>(deviceMovedBytes) << 16) / m_ratioQ16;
        if (expectedBytes <= ringMovedBytes) return 0;
        const uint64_t beyond = expectedBytes - ringMovedBytes;
        const uint64_t laps = (beyond + ringBytes / 2) / ringBytes;
        // Only a difference close to whole laps is taken for laps: cursors
        // that move in steps of different sizes (a device that reports its
        // position by periods, a ring read between them) can differ by half
        // a ring and more without any lap.
        const uint64_t wholeBytes = laps * ringBytes;
        const uint64_t off = beyond > wholeBytes ? beyond - wholeBytes : wholeBytes - beyond;
        return laps > 0 && off <= ringBytes / 4 ? static_cast<DWORD>(laps) : 0;
    }

    bool Learnt() const noexcept { return m_ratioQ16 != 0; }
    // The ring bytes that `deviceMovedBytes` of the device's amount to, once
    // the ratio is learnt (0 before).
    uint64_t RingBytesOf(DWORD deviceMovedBytes) const noexcept {
        return m_ratioQ16 ? (static_cast<uint64_t>(deviceMovedBytes) << 16) / m_ratioQ16 : 0;
    }

private:
    static constexpr int kLearnSamples = 5;
    uint64_t m_ratios[kLearnSamples] = {};
    int m_samples = 0;
    uint64_t m_ratioQ16 = 0;  // device bytes per ring byte, 16.16
};

}  // namespace tavel
