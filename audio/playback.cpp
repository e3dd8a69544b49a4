// The DirectSound objects of a playback run: StartPlay opens the device with a
// primary buffer in the output format, the first data block creates the ring
// buffer, StopPlay releases everything. Volume and balance act on the ring.
#include "control/errors.h"
#include "control/player.h"

#include <algorithm>
#include <cstring>

#include "audio/dsound_api.h"
#include "audio/ring_math.h"

using tavel::ScopedLock;

namespace {

template <class T>
void ReleaseAndNull(T*& p) noexcept {
    if (p) {
        p->Release();
        p = nullptr;
    }
}

constexpr DWORD kPrimaryFlags = DSBCAPS_PRIMARYBUFFER | DSBCAPS_STICKYFOCUS;
constexpr DWORD kRingFlags = DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME |
                             DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_GLOBALFOCUS | DSBCAPS_GETCURRENTPOSITION2;

}  // namespace

STDMETHODIMP CRIRevuvu2::StartPlay() noexcept {
    ScopedLock lock(m_objectLock);
    // Being released (a handler with an uncounted pointer restarting from an
    // event): nothing may be opened or started that the release would not stop.
    if (m_releasing.load()) return Error(tavel::kMsgUnexpected, IID_IRIRevuvu2, tavel::kHrUnexpected);
    if (m_started) return Error(tavel::kMsgBusy, IID_IRIRevuvu2, tavel::kHrBusy);

    LONG rate = 0, channels = 0, bits = 0, mask = 0;
    m_outputFormatObject->GetSampleRate(&rate);
    m_outputFormatObject->GetChannels(&channels);
    m_outputFormatObject->GetBitsPerSample(&bits);
    m_outputFormatObject->GetChannelMask(&mask);
    if (bits == 0) bits = 16;
    BuildOutputFormat(static_cast<DWORD>(rate), channels, bits, static_cast<DWORD>(mask));
    // DSBufferSize milliseconds of audio, rounded to the nearest byte and then
    // up to whole frames (DirectSound rounds a ring up to whole frames;
    // wrapping at the same point keeps frames whole across the end of the
    // ring). In 64 bits, so that no setting can wrap it to a ring of a few
    // bytes: what does not fit a DirectSound buffer is not played.
    const DWORD frameBytes = m_playFormat.Wfx()->nBlockAlign;
    const uint64_t ringBytes = tavel::RingBytesFor(m_playFormat.Wfx()->nAvgBytesPerSec, m_bufferMs, frameBytes);
    m_bufferBytes = ringBytes <= DSBSIZE_MAX ? static_cast<DWORD>(ringBytes) : 0;

    // Only formats a device plays safely are opened: a format with no frame
    // size or no rate cannot even be counted, and others the sound system
    // accepts and then crashes on. Refused like a device would, before
    // anything is opened.
    const bool playable = tavel::IsPlayableOutputFormat(static_cast<DWORD>(rate), channels, bits) &&
                          frameBytes != 0 && m_bufferBytes != 0;
    bool opened = false;
    if (playable) {
        ScopedLock device(tavel::DeviceLock());
        opened = OpenDevice() == S_OK;
        if (!opened) {
            ReleaseAndNull(m_primaryBuffer);
            ReleaseAndNull(m_directSound);
        }
    }
    if (!opened) return Error(tavel::kMsgUnexpected, IID_IRIRevuvu2, tavel::kHrUnexpected);
    if (m_converter) {
        m_converter->SetOutputFormat(m_outputFormatObject.Get());
        m_converter->Reset();
    }
    m_writeOffset = 0;
    m_intake.StartRun();
    m_samplesPlayed = 0;
    m_lastPlayCursor = 0;
    m_silenceAheadBytes = 0;
    m_dataBeforeSilenceBytes = 0;
    m_samplesWritten = 0;
    m_starvedTicks = 0;
    m_started = 1;
    m_workers.StartTimer(m_requestInterval);
    return S_OK;
}

HRESULT CRIRevuvu2::OpenDevice() noexcept {
    // Index 0 is the primary driver's own entry: like -1 it means the default
    // device, which DirectSound opens when given no GUID.
    const GUID* device = nullptr;
    if (m_currentDevice >= 1 && m_currentDevice < m_deviceGuids.Count()) device = &m_deviceGuids[m_currentDevice];
    HRESULT hr = tavel::GetDirectSoundApi().create8(device, &m_directSound, nullptr);
    if (FAILED(hr)) return hr;
    if (!m_directSound) return E_UNEXPECTED;

    hr = m_directSound->SetCooperativeLevel(m_windowHandle ? m_windowHandle : ::GetForegroundWindow(),
                                            DSSCL_PRIORITY);
    if (FAILED(hr)) return hr;

    DSBUFFERDESC desc{};
    desc.dwSize = sizeof(desc);
    desc.dwFlags = kPrimaryFlags;
    desc.dwBufferBytes = 0;
    desc.lpwfxFormat = nullptr;
    desc.guid3DAlgorithm = GUID_NULL;
    hr = m_directSound->CreateSoundBuffer(&desc, &m_primaryBuffer, nullptr);
    if (hr != DS_OK || !m_primaryBuffer) {
        // The caller reports its own error in place of this one.
        Error(tavel::kMsgOutputDriver, IID_IRIRevuvu2, tavel::kHrOutputDriver);
        return FAILED(hr) ? hr : E_FAIL;
    }
    hr = m_primaryBuffer->SetFormat(m_outputFormat.Wfx());
    m_deviceCursorsKnown =
        hr == S_OK && SUCCEEDED(m_primaryBuffer->GetCurrentPosition(&m_deviceOpenPlayCursor, &m_deviceOpenWriteCursor));
    return hr;
}

// A device opened a moment ago has not mixed anything yet, and its first
// pass fills the sound system's whole buffer at once: under Wine 60 ms, taken
// in one go from a ring that is already playing. That is several laps of a
// short ring, played before any notification can bring more (and signalling
// none when it ends where it began), so the pre-fill is heard again and
// again. Once the device's own cursor has moved, it mixes in its ordinary
// steps. So a ring starts only once the device mixes: a few milliseconds
// when the first block follows StartPlay at once, nothing later on.
void CRIRevuvu2::WaitForDeviceMixing() noexcept {
    if (!m_primaryBuffer || !m_deviceCursorsKnown) return;
    const DWORD start = ::GetTickCount();
    for (;;) {
        DWORD play = 0, write = 0;
        if (FAILED(m_primaryBuffer->GetCurrentPosition(&play, &write))) return;
        if (play != m_deviceOpenPlayCursor || write != m_deviceOpenWriteCursor) break;
        // A device whose cursor never moves is not waited for any longer.
        if (::GetTickCount() - start >= tavel::kDeviceStartWaitMs) break;
        ::Sleep(1);
    }
    m_deviceCursorsKnown = false;  // once per run
}

HRESULT CRIRevuvu2::CreateRingBuffer() noexcept {
    const DWORD frameBytes = m_playFormat.Wfx()->nBlockAlign;
    // Fewer than ten frames leave no room for ten notification intervals:
    // every position would fall outside the ring and nothing could be written.
    if (frameBytes == 0 || tavel::NotifyIntervalBytes(m_bufferBytes, static_cast<DWORD>(m_notifyCountSetting),
                                                      frameBytes) == 0)
        return E_INVALIDARG;

    DSBUFFERDESC desc{};
    desc.dwSize = sizeof(desc);
    desc.dwFlags = kRingFlags;
    desc.dwBufferBytes = m_bufferBytes;
    desc.lpwfxFormat = m_playFormat.Wfx();
    desc.guid3DAlgorithm = GUID_NULL;
    HRESULT hr = m_directSound->CreateSoundBuffer(&desc, &m_buffer, nullptr);
    if (FAILED(hr)) return hr;
    if (!m_buffer) return E_UNEXPECTED;

    void* region = nullptr;
    DWORD regionBytes = 0;
    if (SUCCEEDED(m_buffer->Lock(0, m_bufferBytes, &region, &regionBytes, nullptr, nullptr, 0)) && region) {
        std::memset(region, tavel::SilenceByte(m_playFormat), regionBytes);
        m_buffer->Unlock(region, regionBytes, nullptr, 0);
    }

    hr = m_buffer->QueryInterface(IID_IDirectSoundNotify, reinterpret_cast<void**>(&m_bufferNotify));
    if (FAILED(hr)) return hr;
    if (!m_bufferNotify) return E_NOINTERFACE;

    m_notifyCount = m_notifyCountSetting;
    m_notifyBytes = tavel::NotifyIntervalBytes(m_bufferBytes, static_cast<DWORD>(m_notifyCount), frameBytes);
    DSBPOSITIONNOTIFY positions[16];
    const int count = std::min(m_notifyCount, 16L);
    for (int k = 1; k <= count; ++k) {
        positions[k - 1].dwOffset = m_notifyBytes * static_cast<DWORD>(k) - 1;  // last byte of interval k
        positions[k - 1].hEventNotify = m_workers.NotifyEvent();
    }
    hr = m_bufferNotify->SetNotificationPositions(static_cast<DWORD>(count), positions);
    ReleaseAndNull(m_bufferNotify);
    return hr;
}

STDMETHODIMP CRIRevuvu2::StopPlay() noexcept {
    ScopedLock lock(m_objectLock);
    if (!m_started) return S_OK;
    m_started = 0;
    ++m_runEnds;
    {
        ScopedLock device(tavel::DeviceLock());
        if (m_buffer) {
            m_buffer->Stop();
            ReleaseAndNull(m_buffer);
        }
        ReleaseAndNull(m_primaryBuffer);
        ReleaseAndNull(m_directSound);
        ReleaseAndNull(m_bufferNotify);
    }
    m_deviceCursorsKnown = false;
    m_intake.Blocks().ClearBlockQueue();
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::get_Volume(LONG* pVal) noexcept {
    ScopedLock lock(m_objectLock);
    if (!pVal) return E_POINTER;
    *pVal = 0;
    if (m_started && m_buffer && m_primaryBuffer) {
        LONG v = 0;
        if (SUCCEEDED(m_buffer->GetVolume(&v))) *pVal = v;
    }
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::put_Volume(LONG newVal) noexcept {
    ScopedLock lock(m_objectLock);
    m_volume = std::clamp(newVal, static_cast<LONG>(DSBVOLUME_MIN), static_cast<LONG>(DSBVOLUME_MAX));
    if (m_started && m_buffer && m_primaryBuffer) m_buffer->SetVolume(m_volume);
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::get_VolumeBalance(LONG* pVal) noexcept {
    ScopedLock lock(m_objectLock);
    if (!pVal) return E_POINTER;
    *pVal = 0;
    if (m_started && m_buffer && m_primaryBuffer) {
        LONG v = 0;
        if (SUCCEEDED(m_buffer->GetPan(&v))) *pVal = v;
    }
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::put_VolumeBalance(LONG newVal) noexcept {
    ScopedLock lock(m_objectLock);
    // The balance lives only in the ring buffer: a new ring starts centred.
    if (m_started && m_buffer && m_primaryBuffer) m_buffer->SetPan(newVal);
    return S_OK;
}
