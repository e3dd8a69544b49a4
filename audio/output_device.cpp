#include "audio/output_device.h"

#include <atomic>

#include "audio/dsound_api.h"
#include "com/trace.h"

namespace tavel {
namespace {

constexpr DWORD kPrimaryFlags = DSBCAPS_PRIMARYBUFFER | DSBCAPS_STICKYFOCUS;

// What this process has seen of primary buffers: one that moved before any
// ring played, or one that stayed still until a ring played. Once a still
// one has been seen, no first block waits for a primary again.
enum PrimaryKind : int { kPrimaryUnknown, kPrimaryMovesAlone, kPrimaryStaysStill };
std::atomic<int> g_primaryKind{kPrimaryUnknown};

}  // namespace

HRESULT OutputDevice::OpenDevice(const GUID* device, HWND window, const WAVEFORMATEX* format) noexcept {
    ScopedLock lock(DeviceLock());
    Close();
    const char* step = "DirectSoundCreate8";
    HRESULT hr = GetDirectSoundApi().create8(device, m_directSound.Put(), nullptr);
    if (SUCCEEDED(hr) && !m_directSound) hr = E_UNEXPECTED;
    if (SUCCEEDED(hr)) {
        step = "SetCooperativeLevel";
        hr = m_directSound->SetCooperativeLevel(window ? window : ::GetForegroundWindow(), DSSCL_PRIORITY);
    }
    if (SUCCEEDED(hr)) {
        step = "CreateSoundBuffer (primary)";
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
    if (hr == S_OK) {
        step = "SetFormat (primary)";
        hr = m_primaryBuffer->SetFormat(format);
    }
    if (hr != S_OK) {
        TAVEL_TRACE(TraceChannel::Device, "opening the device failed at %s: 0x%08lx (%lu Hz, %u channels, %u bits)",
                    step, static_cast<unsigned long>(hr), format ? format->nSamplesPerSec : 0UL,
                    format ? format->nChannels : 0u, format ? format->wBitsPerSample : 0u);
        Close();
        return FAILED(hr) ? hr : E_FAIL;
    }
    DSBCAPS caps{};
    caps.dwSize = sizeof(caps);
    m_primaryBufferBytes = SUCCEEDED(m_primaryBuffer->GetCaps(&caps)) ? caps.dwBufferBytes : 0;
    m_openCursorsKnown = SUCCEEDED(m_primaryBuffer->GetCurrentPosition(&m_openPlayCursor, &m_openWriteCursor));
    m_openedUs = DeviceNowUs();
    m_seenMoving = false;
    TAVEL_TRACE(TraceChannel::Device, "opened %s: %lu Hz, %u channels, %u bits; primary buffer %lu bytes%s",
                device ? "a device" : "the default device", format->nSamplesPerSec, format->nChannels,
                format->wBitsPerSample, static_cast<unsigned long>(m_primaryBufferBytes),
                m_openCursorsKnown ? "" : ", its position unreadable");
    return S_OK;
}

void OutputDevice::Close() noexcept {
    if (!m_primaryBuffer && !m_directSound) return;
    ScopedLock lock(DeviceLock());
    m_primaryBuffer.Reset();
    m_directSound.Reset();
    m_primaryBufferBytes = 0;
    m_openCursorsKnown = false;
    m_seenMoving = false;
}

HRESULT OutputDevice::ReadPrimary(DWORD& play, DWORD& write) const noexcept {
    play = write = 0;
    if (!m_primaryBuffer) return E_UNEXPECTED;
    return m_primaryBuffer->GetCurrentPosition(&play, &write);
}

void ForgetPrimaryKindForTests() noexcept { g_primaryKind.store(kPrimaryUnknown); }

bool OutputDevice::MixerRunsAlone(bool mayWait) noexcept {
    if (!m_primaryBuffer || !m_openCursorsKnown) return false;
    if (m_seenMoving) return true;
    for (;;) {
        DWORD play = 0, write = 0;
        if (FAILED(m_primaryBuffer->GetCurrentPosition(&play, &write))) return false;
        if (play != m_openPlayCursor || write != m_openWriteCursor) {
            TAVEL_TRACE(TraceChannel::Device, "the primary buffer moved before any ring played (seen %.1f ms after the opening)",
                        static_cast<double>(DeviceNowUs() - m_openedUs) / 1000.0);
            m_seenMoving = true;
            g_primaryKind.store(kPrimaryMovesAlone);
            return true;
        }
        const int kind = g_primaryKind.load();
        const uint64_t sinceOpenUs = DeviceNowUs() - m_openedUs;
        const DWORD boundMs = kind == kPrimaryMovesAlone ? kKnownMixerStartWaitMs : kDeviceStartWaitMs;
        if (sinceOpenUs >= boundMs * 1000u) {
            // Still, long after the opening: a primary buffer that waits for
            // a ring to play (or, where one was seen moving before, a device
            // that does not mix at all).
            if (kind == kPrimaryUnknown) g_primaryKind.store(kPrimaryStaysStill);
            TAVEL_TRACE(TraceChannel::Device, "the primary buffer has not moved in the %.1f ms since the opening%s",
                        static_cast<double>(sinceOpenUs) / 1000.0,
                        kind == kPrimaryUnknown ? ": taken for one that waits for a ring, as from now on all are"
                                                : "");
            return false;
        }
        if (!mayWait || g_primaryKind.load() == kPrimaryStaysStill) return false;
        DevicePauseMs(1);
    }
}

}  // namespace tavel
