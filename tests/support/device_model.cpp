/*
 * Simulates a sound device on the fake DirectSound's own clock, so that a test can compare what
 * would have been heard with what was written. The constructor hooks the fake's play, pause and
 * primary-cursor calls. RunUntil moves the clock from one mixer pass to the next, and each Step
 * takes bytes from the ring, records them through Hear, flags crossed notification positions and
 * publishes new cursors. The profile decides how long a pass is, when ring bytes are taken and how
 * the primary position behaves.
 */
#include "support/device_model.h"

#include <cstring>

namespace tavel_test {

const DeviceProfile kWineAsMeasured = {"wine", 10000, 0, true, DeviceProfile::Primary::Passes, 10000, false, 60000};
const DeviceProfile kWindows10ms = {"windows_10ms", 10000, 0, false, DeviceProfile::Primary::Smooth, 15000, true, 0};
const DeviceProfile kWindows5To9ms = {"windows_5to9ms", 5000, 4000, false, DeviceProfile::Primary::Smooth, 15000, true,
                                      0};
const DeviceProfile kWindowsNoPrimary = {"windows_no_primary", 10000, 0, false, DeviceProfile::Primary::Unavailable,
                                         15000, true, 0};

namespace {
constexpr DWORD kPrimaryBytes = 65536;
// Wine mixes in 32-bit float: its device counts twice a 16-bit stereo ring's bytes.
constexpr DWORD kPrimaryBytesPerRingByte = 2;
// Later than any reachable time, so RunUntil breaks out before a Step while no pass is scheduled.
constexpr uint64_t kNever = ~0ull;
}  // namespace

DeviceModel::DeviceModel(FakeDirectSound& ds, const DeviceProfile& profile, DWORD bytesPerSec, DWORD frameBytes,
                         uint32_t seed)
    : m_ds(ds), m_profile(profile), m_bytesPerSec(bytesPerSec), m_frameBytes(frameBytes), m_random(seed) {
    m_openedUs = ds.nowUs;
    m_nextStepUs = profile.mixerRunsAlone ? m_openedUs + 5000 : kNever;
    ds.primaryCursorStep = 0;
    ds.primaryCursor = 0;
    if (profile.primary == DeviceProfile::Primary::Unavailable) {
        ds.primaryBufferBytes = 0;
        ds.Fail(DsStep::PrimaryPosition);
    } else {
        ds.primaryBufferBytes = kPrimaryBytes;
    }
    // Wine: a Lock over the play cursor freezes the next pass as it is.
    if (!profile.takenAtWriteCursor) ds.commitBytes = BytesOfUs(profile.periodUs);
    // The hooks capture this, so the model must stay alive at the same address for as long as the
    // fake can call them.
    ds.primaryCursorHook = [this](FakeDirectSound&) { UpdatePrimary(); };
    ds.onPause = [this](FakeDirectSound& d, DWORD) { RunUntil(d.nowUs); };
    ds.onPlay = [this](FakeDirectSound&) { StartRing(); };
}

// The ring plays: from its start, with the write cursor its lead ahead (an
// engine that takes at the write cursor takes the lead at once, and starts
// its period clock with the ring).
void DeviceModel::StartRing() {
    const DWORD ringBytes = static_cast<DWORD>(m_ds.ring.bytes.size());
    // Both the play hook and RunUntil come here, so a second call must not rewind a ring that is
    // already playing.
    if (m_playing || !ringBytes || m_ds.ringLost) return;
    m_playing = true;
    m_playStartUs = m_ds.nowUs;
    m_play = 0;
    m_write = BytesOfUs(m_profile.writeLeadUs) % ringBytes;
    if (m_profile.takenAtWriteCursor) {
        m_taken.assign(ringBytes, 0);
        const DWORD lead = BytesOfUs(m_profile.writeLeadUs);
        // These bytes are fixed from now on: a later write between the play and write cursors is
        // not heard on this lap.
        for (DWORD i = 0; i < lead; ++i) m_taken[i % ringBytes] = m_ds.ring.bytes[i % ringBytes];
        m_nextStepUs = m_ds.nowUs + m_profile.periodUs;
    }
    m_ds.playCursor = m_play;
    m_ds.writeCursor = m_write;
}

DWORD DeviceModel::BytesOfUs(uint64_t us) const noexcept {
    // Rounds down to whole frames: at 176400 bytes a second and 4-byte frames, 15000 us is 2646
    // bytes, returned as 2644.
    const uint64_t bytes = us * m_bytesPerSec / 1000000;
    return static_cast<DWORD>(bytes - bytes % m_frameBytes);
}

bool DeviceModel::TakeNotified() noexcept {
    const bool n = m_notified;
    m_notified = false;
    return n;
}

void DeviceModel::Hear(const BYTE* bytes, DWORD count) {
    for (DWORD i = 0; i + m_frameBytes <= count; i += m_frameBytes) {
        uint32_t v = 0;
        // Only the first four bytes of a frame are kept, and a frame whose kept bytes are all zero
        // counts as heard but not as stream.
        std::memcpy(&v, bytes + i, m_frameBytes < 4 ? m_frameBytes : 4);
        m_heard.push_back(v);
        if (v) ++m_streamHeard;
    }
}

void DeviceModel::UpdatePrimary() {
    uint64_t at = m_primaryBytes;
    if (m_profile.primary == DeviceProfile::Primary::Smooth) {
        at = m_playing ? BytesOfUs(m_ds.nowUs - m_playStartUs) : 0;
    } else if (m_profile.primary == DeviceProfile::Primary::Passes && m_nextStepUs != kNever &&
               m_ds.nowUs + 1000 >= m_nextStepUs && at >= BytesOfUs(m_profile.periodUs) * kPrimaryBytesPerRingByte) {
        // Between passes the device's position falls back as the sound
        // server plays out what it holds, just before the next pass.
        at -= BytesOfUs(m_profile.periodUs) * kPrimaryBytesPerRingByte;
    }
    m_ds.primaryCursor = static_cast<DWORD>(at % kPrimaryBytes);
}

void DeviceModel::RunUntil(uint64_t untilUs) {
    for (;;) {
        const DWORD ringBytes = static_cast<DWORD>(m_ds.ring.bytes.size());
        // A lost ring stops; once restored it plays afresh from its start.
        if (m_ds.ringLost && m_playing) m_playing = false;
        if (m_ds.ring.playing && !m_playing && ringBytes) {
            StartRing();
        } else if (!m_ds.ring.playing && m_playing) {
            m_playing = false;
            if (m_profile.takenAtWriteCursor) m_nextStepUs = kNever;
        }
        if (m_nextStepUs > untilUs) break;
        // The clock may step back here when the pause hook passes a time already reached; untilUs
        // is a copy, so the target survives and is restored after the loop.
        m_ds.nowUs = m_nextStepUs;
        Step();
    }
    if (untilUs > m_ds.nowUs) m_ds.nowUs = untilUs;
}

void DeviceModel::Step() {
    DWORD periodUs = m_profile.periodUs;
    if (m_profile.periodSpreadUs) periodUs += m_random() % (m_profile.periodSpreadUs + 1);
    const DWORD period = BytesOfUs(periodUs);
    const DWORD ringBytes = static_cast<DWORD>(m_ds.ring.bytes.size());
    // Wine's first pass after the opening fills the sound system's whole
    // buffer at once.
    const DWORD take = m_passes == 0 && m_profile.firstPassUs ? BytesOfUs(m_profile.firstPassUs) : period;
    ++m_passes;
    // Advanced before the early returns below, since RunUntil would otherwise repeat the same pass
    // forever.
    m_nextStepUs += periodUs;
    if (m_stopped) return;
    if (!m_playing || ringBytes == 0 || m_ds.ringLost) {
        m_primaryBytes += static_cast<uint64_t>(take) * kPrimaryBytesPerRingByte;
        return;
    }
    std::vector<BYTE> heard(take);
    if (m_profile.takenAtWriteCursor) {
        for (DWORD i = 0; i < take; ++i) {
            const DWORD w = (m_write + i) % ringBytes;
            m_taken[w] = m_ds.ring.bytes[w];
        }
        for (DWORD i = 0; i < take; ++i) heard[i] = m_taken[(m_play + i) % ringBytes];
    } else {
        for (DWORD i = 0; i < take; ++i) {
            // Committed bytes replace the start of this one pass only; the flag is cleared after
            // it.
            const bool frozen = m_ds.ring.hasCommitted && i < m_ds.ring.committed.size();
            heard[i] = frozen ? m_ds.ring.committed[i] : m_ds.ring.bytes[(m_play + i) % ringBytes];
        }
        m_ds.ring.hasCommitted = false;
    }
    Hear(heard.data(), take);
    for (const auto& pos : m_ds.ring.positions) {
        // Forward distance from the play cursor, with ringBytes added to avoid unsigned
        // wraparound. In a 10000-byte ring with play at 9000, offset 500 is 1500 ahead, so a take
        // of 1764 crosses it.
        if (take >= ringBytes || (pos.dwOffset + ringBytes - m_play) % ringBytes < take) m_notified = true;
    }
    m_play = (m_play + take) % ringBytes;
    m_write = (m_play + BytesOfUs(m_profile.writeLeadUs)) % ringBytes;
    m_ds.playCursor = m_play;
    m_ds.writeCursor = m_write;
    m_primaryBytes += static_cast<uint64_t>(take) * kPrimaryBytesPerRingByte;
}

}  // namespace tavel_test
