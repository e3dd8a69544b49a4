// The one output format of the control, and the properties that report it.
#include "control/player.h"

#include <cstring>


void CRIRevuvu2::BuildOutputFormat(DWORD samplesPerSec, LONG channels, LONG bitsPerSample,
                                   DWORD channelMask) noexcept {
    // A running playback keeps its format; a format set meanwhile is dropped.
    if (m_started) return;
    const DWORD mask = tavel::BuildFormatRecord(m_outputFormat, samplesPerSec, channels, bitsPerSample, channelMask);
    std::memcpy(m_playFormat.bytes, m_outputFormat.bytes, m_outputFormat.MeaningfulBytes());
    // The format object also hears the mask for one channel, so it reports
    // front left and right for mono set up with mask 0.
    m_outputFormatObject->SetChannelMask(static_cast<LONG>(mask));
    m_outputFormatObject->SetWaveFormat(m_playFormat.bytes);
    m_converter->SetOutputFormat(m_outputFormatObject.Get());
    m_converter->Reset();
}

STDMETHODIMP CRIRevuvu2::get_SampleRate(LONG* pVal) noexcept {
    ObjectLock lock(*this);
    if (!pVal) return E_POINTER;
    *pVal = static_cast<LONG>(m_outputFormat.Wfx()->nSamplesPerSec);
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::get_Channels(LONG* pVal) noexcept {
    ObjectLock lock(*this);
    if (!pVal) return E_POINTER;
    *pVal = static_cast<LONG>(m_outputFormat.Wfx()->nChannels);
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::get_SampleSize(LONG* pVal) noexcept {
    ObjectLock lock(*this);
    if (!pVal) return E_POINTER;
    *pVal = static_cast<LONG>(m_outputFormat.Wfx()->wBitsPerSample);
    return S_OK;
}
