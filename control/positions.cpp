// The position properties: frames played, time played, what is still
// queued and the frames sent, read from the parts that count them.
#include "control/player.h"


STDMETHODIMP CRIRevuvu2::get_CurrentSample(LONGLONG* pVal) noexcept {
    ObjectLock lock(*this);
    if (!pVal) return E_POINTER;
    *pVal = m_ring.FramesPlayedNow(&m_device);
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::get_CurrentTime(DOUBLE* pVal) noexcept {
    ObjectLock lock(*this);
    if (!pVal) return E_POINTER;
    const int64_t played = m_ring.FramesPlayedNow(&m_device);
    const DWORD rate = m_playFormat.Wfx()->nSamplesPerSec;
    // A format without a rate (set while stopped) has no time: report 0.
    *pVal = rate ? static_cast<double>(played) * 1000.0 / static_cast<double>(rate) : 0.0;
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::get_BufferDuration(DOUBLE* pVal) noexcept {
    ObjectLock lock(*this);
    if (!pVal) return E_POINTER;
    const DWORD frameBytes = m_playFormat.Wfx()->nBlockAlign;
    const DWORD rate = m_playFormat.Wfx()->nSamplesPerSec;
    *pVal = (frameBytes && rate) ? static_cast<double>(m_intake.Blocks().QueuedBytes()) * 1000.0 /
                                       static_cast<double>(frameBytes) / static_cast<double>(rate)
                                 : 0.0;
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::get_SamplesSend(LONGLONG* pVal) noexcept {
    ObjectLock lock(*this);
    if (!pVal) return E_POINTER;
    *pVal = m_intake.FramesSent();
    return S_OK;
}
