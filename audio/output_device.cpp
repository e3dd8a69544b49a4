#include "audio/output_device.h"

#include "audio/dsound_api.h"
#include "audio/ring_math.h"

namespace tavel {
namespace {

constexpr DWORD kPrimaryFlags = DSBCAPS_PRIMARYBUFFER | DSBCAPS_STICKYFOCUS;

}  // namespace

HRESULT OutputDevice::OpenDevice(const GUID* device, HWND window, const WAVEFORMATEX* format) noexcept {
    ScopedLock lock(DeviceLock());
    Close();
    HRESULT hr = GetDirectSoundApi().create8(device, m_directSound.Put(), nullptr);
    if (SUCCEEDED(hr) && !m_directSound) hr = E_UNEXPECTED;
    if (SUCCEEDED(hr)) hr = m_directSound->SetCooperativeLevel(window ? window : ::GetForegroundWindow(), DSSCL_PRIORITY);
    if (SUCCEEDED(hr)) {
        DSBUFFERDESC desc{};
        desc.dwSize = sizeof(desc);
        desc.dwFlags = kPrimaryFlags;
        desc.dwBufferBytes = 0;
        desc.lpwfxFormat = nullptr;
        desc.guid3DAlgorithm = GUID_NULL;
        hr = m_directSound->CreateSoundBuffer(&desc, m_primaryBuffer.Put(), nullptr);
        if (hr == DS_OK && !m_primaryBuffer) hr = E_FAIL;
        if (hr != DS_OK && SUCCEEDED(hr)) hr = E_FAIL;  // only DS_OK is a primary buffer
    }
    if (hr == S_OK) hr = m_primaryBuffer->SetFormat(format);
    if (hr != S_OK) {
        Close();
        return FAILED(hr) ? hr : E_FAIL;
    }
    m_deviceCursorsKnown =
        SUCCEEDED(m_primaryBuffer->GetCurrentPosition(&m_deviceOpenPlayCursor, &m_deviceOpenWriteCursor));
    return S_OK;
}

void OutputDevice::Close() noexcept {
    if (!m_primaryBuffer && !m_directSound) return;
    ScopedLock lock(DeviceLock());
    m_primaryBuffer.Reset();
    m_directSound.Reset();
    m_deviceCursorsKnown = false;
    m_devicePositionKnown = false;
    m_following = DeviceFollowing::None;
    m_deviceBufferBytes = 0;
}

// A device opened a moment ago has not mixed anything yet, and its first
// pass fills the sound system's whole buffer at once: under Wine 60 ms, taken
// in one go from a ring that is already playing. That is several laps of a
// short ring, played before any notification can bring more (and signalling
// none when it ends where it began), so the pre-fill is heard again and
// again. Once the device's own cursor has moved, it mixes in its ordinary
// steps. So a ring starts only once the device mixes: a few milliseconds
// when the first block follows StartPlay at once, nothing later on.
// The last reading is where the device stands as the ring starts: the ring's
// readings are checked against the device's from there on.
void OutputDevice::WaitForDeviceMixing(DeviceFollowing following) noexcept {
    if (!m_primaryBuffer || !m_deviceCursorsKnown) return;
    m_deviceCursorsKnown = false;  // once per run
    // A ring is checked against the device only when the device's buffer
    // length is known (its cursor wraps there).
    DSBCAPS caps{};
    caps.dwSize = sizeof(caps);
    const bool track = following != DeviceFollowing::None && SUCCEEDED(m_primaryBuffer->GetCaps(&caps)) &&
                       caps.dwBufferBytes != 0;
    m_deviceBufferBytes = track ? caps.dwBufferBytes : 0;
    m_laps.Reset();
    const DWORD start = ::GetTickCount();
    for (;;) {
        DWORD play = 0, write = 0;
        if (FAILED(m_primaryBuffer->GetCurrentPosition(&play, &write))) return;
        m_devicePositionKnown = track;
        m_following = track ? following : DeviceFollowing::None;
        m_lastDevicePlayCursor = play;
        m_lastDeviceWriteCursor = write;
        if (play != m_deviceOpenPlayCursor || write != m_deviceOpenWriteCursor) break;
        // A device whose cursor never moves is not waited for any longer.
        if (::GetTickCount() - start >= kDeviceStartWaitMs) break;
        ::Sleep(1);
    }
}

// The device's reading before Play is where the ring starts only if no pass
// came in between (one that did mixed nothing of the ring, or some of it:
// which is not known, so the first look then takes the device's position
// afresh).
void OutputDevice::ConfirmPositionAtPlay() noexcept {
    if (!m_primaryBuffer || !m_devicePositionKnown) return;
    DWORD play = 0, write = 0;
    if (FAILED(m_primaryBuffer->GetCurrentPosition(&play, &write)) || play != m_lastDevicePlayCursor ||
        write != m_lastDeviceWriteCursor)
        m_devicePositionKnown = false;
}

// A ring no longer than one pass of the device is played round whole by each
// pass (under Wine a 10 ms ring at 44.1 kHz is exactly one pass): its cursor
// comes back to where it was and no notification position is signalled, so
// the ring's own cursor cannot tell a pass from no pass, and what the pass
// played would be played again by the next. A short ring of a few passes is
// the same for a look that comes a lap late (a 20 ms ring is two passes). The
// device's own cursor (the primary buffer's) moves on at every pass. So a
// reading of the ring's cursor is taken between two readings of the device's
// that agree, and the device's movement since the last such reading tells
// the laps the ring's cursor does not show (LapEstimator; for a ring played
// round whole, any pass with the ring's cursor where it stood).
HRESULT OutputDevice::ReadBetweenPasses(IDirectSoundBuffer* ring, DWORD lastRingPlayCursor, DWORD ringBytes,
                                        DWORD& playCursor, DWORD& writeCursor, bool& lapped) noexcept {
    lapped = false;
    if (m_primaryBuffer && m_following != DeviceFollowing::None) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            DWORD play = 0, write = 0, playAfter = 0, writeAfter = 0;
            if (FAILED(m_primaryBuffer->GetCurrentPosition(&play, &write)) || play >= m_deviceBufferBytes) break;
            const HRESULT hr = ring->GetCurrentPosition(&playCursor, &writeCursor);
            if (FAILED(hr)) return hr;
            if (FAILED(m_primaryBuffer->GetCurrentPosition(&playAfter, &writeAfter))) break;
            // A pass between the two device readings may have come before
            // or after the ring's: read again.
            if (playAfter != play || writeAfter != write) continue;
            // Between passes the device's position falls back as its sound
            // server plays out what it holds (under Wine by a pass, just
            // before the next one); only mixing carries it forward. So a
            // step forward (less than half its buffer round) is a pass, and
            // the last forward reading is kept through a step back, which
            // the next pass then carries on from. A step back by more than
            // a quarter of its buffer is a device that started afresh: its
            // position is taken anew, and nothing is concluded.
            const DWORD forward = (play + m_deviceBufferBytes - m_lastDevicePlayCursor) % m_deviceBufferBytes;
            const bool stepped = m_devicePositionKnown && forward != 0 && forward < m_deviceBufferBytes / 2;
            if (stepped && m_following == DeviceFollowing::WholeRingPasses) {
                lapped = playCursor == lastRingPlayCursor;
            } else if (stepped && m_following == DeviceFollowing::Laps && ringBytes != 0 &&
                       lastRingPlayCursor < ringBytes && playCursor < ringBytes) {
                lapped = m_laps.MissedLaps(forward, RingDistanceBytes(lastRingPlayCursor, playCursor, ringBytes),
                                           ringBytes) > 0;
            }
            const bool fellBack = m_devicePositionKnown && !stepped && forward != 0 &&
                                  m_deviceBufferBytes - forward <= m_deviceBufferBytes / 4;
            if (!fellBack) {
                m_lastDevicePlayCursor = play;
                m_lastDeviceWriteCursor = write;
            }
            m_devicePositionKnown = true;
            return hr;
        }
        // No agreeing reading: nothing is concluded from this one, and the
        // next one starts afresh.
        m_devicePositionKnown = false;
    }
    return ring->GetCurrentPosition(&playCursor, &writeCursor);
}

}  // namespace tavel
