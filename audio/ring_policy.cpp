#include "audio/ring_policy.h"

namespace tavel {

const char* RingModeName(RingMode mode) noexcept {
    switch (mode) {
        case RingMode::Plain: return "plain";
        case RingMode::ShortRing: return "short ring";
        case RingMode::OnePass: return "one pass";
    }
    return "?";
}

bool FollowCheck::Observe(DWORD deviceBytes, DWORD ringBytesMoved, DWORD ringBytes) noexcept {
    if (m_state != State::Learning) return false;
    if (deviceBytes == 0 && ringBytesMoved == 0) return false;  // no pass: nothing to learn
    // Cursors that move at different looks are not the cursors of one mixer
    // running in passes (a device cursor that moves smoothly, say).
    if ((deviceBytes == 0) != (ringBytesMoved == 0)) {
        m_state = State::Off;
        return true;
    }
    if (!m_laps.Learnt()) {
        m_laps.MissedLaps(deviceBytes, ringBytesMoved, ringBytes);  // learns the ratio
        return false;
    }
    const uint64_t expected = m_laps.RingBytesOf(deviceBytes);
    const uint64_t off = expected > ringBytesMoved ? expected - ringBytesMoved : ringBytesMoved - expected;
    if (off > ringBytes / 4) {
        m_state = State::Off;
        return true;
    }
    if (++m_confirmed >= kConfirmLooks) {
        m_state = State::On;
        return true;
    }
    return false;
}

}  // namespace tavel
