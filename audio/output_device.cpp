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
}

// A device opened a moment ago has not mixed anything yet, and its first
// pass fills the sound system's whole buffer at once: under Wine 60 ms, taken
// in one go from a ring that is already playing. That is several laps of a
// short ring, played before any notification can bring more (and signalling
// none when it ends where it began), so the pre-fill is heard again and
// again. Once the device's own cursor has moved, it mixes in its ordinary
// steps. So a ring starts only once the device mixes: a few milliseconds
// when the first block follows StartPlay at once, nothing later on.
void OutputDevice::WaitForDeviceMixing() noexcept {
    if (!m_primaryBuffer || !m_deviceCursorsKnown) return;
    const DWORD start = ::GetTickCount();
    for (;;) {
        DWORD play = 0, write = 0;
        if (FAILED(m_primaryBuffer->GetCurrentPosition(&play, &write))) return;
        if (play != m_deviceOpenPlayCursor || write != m_deviceOpenWriteCursor) break;
        // A device whose cursor never moves is not waited for any longer.
        if (::GetTickCount() - start >= kDeviceStartWaitMs) break;
        ::Sleep(1);
    }
    m_deviceCursorsKnown = false;  // once per run
}

}  // namespace tavel
