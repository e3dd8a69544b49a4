// The DirectSound objects of a playback run: StartPlay opens the device with a
// primary buffer in the output format, the first data block creates the ring
// buffer, StopPlay releases everything. Volume and balance act on the ring.
#include "control/errors.h"
#include "control/player.h"

#include <algorithm>

#include "audio/dsound_api.h"
#include "audio/ring_math.h"
#include "com/trace.h"
#include "events/event_codes.h"

using tavel::ScopedLock;

STDMETHODIMP CRIRevuvu2::StartPlay() noexcept {
    ObjectLock lock(*this);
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
    const DWORD bufferBytes = ringBytes <= DSBSIZE_MAX ? static_cast<DWORD>(ringBytes) : 0;

    // Only formats a device plays safely are opened: a format with no frame
    // size or no rate cannot even be counted, and others the sound system
    // accepts and then crashes on. Refused like a device would, before
    // anything is opened.
    const bool playable = tavel::IsPlayableOutputFormat(static_cast<DWORD>(rate), channels, bits) &&
                          frameBytes != 0 && bufferBytes != 0;
    // Index 0 is the primary driver's own entry: like -1 it means the default
    // device, which DirectSound opens when given no GUID.
    const GUID* device = nullptr;
    if (m_currentDevice >= 1 && m_currentDevice < m_deviceGuids.Count()) device = &m_deviceGuids[m_currentDevice];
    if (!playable) {
        TAVEL_TRACE(tavel::TraceChannel::Format,
                    "StartPlay refuses the format %ld Hz, %ld channels, %ld bits (a %ld ms ring of %llu bytes)",
                    rate, channels, bits, m_bufferMs, static_cast<unsigned long long>(ringBytes));
        return Error(tavel::kMsgUnexpected, IID_IRIRevuvu2, tavel::kHrUnexpected);
    }
    if (m_device.OpenDevice(device, m_windowHandle, m_outputFormat.Wfx()) != S_OK)
        return Error(tavel::kMsgUnexpected, IID_IRIRevuvu2, tavel::kHrUnexpected);
    if (m_converter) {
        m_converter->SetOutputFormat(m_outputFormatObject.Get());
        m_converter->Reset();
    }
    m_ring.StartRun(bufferBytes, m_playFormat);
    m_intake.StartRun();
    m_flow.ResetStarvedTicks();
    m_started = 1;
    m_workers.StartTimer(m_requestInterval);
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::StopPlay() noexcept {
    ObjectLock lock(*this);
    if (!m_started) return S_OK;
    EndRun();
    return S_OK;
}

void CRIRevuvu2::EndRunOfGoneDevice() noexcept {
    if (!m_started) return;
    // The device has stopped playing for good: the run ends as StopPlay ends
    // it, and OnStopPlay (of the time after the run) tells the host that
    // nothing more will play. A later StartPlay opens the device afresh.
    TAVEL_TRACE(tavel::TraceChannel::Device,
                "the device stopped playing: the run ends with %lld of %lld frames played; OnStopPlay",
                static_cast<long long>(m_ring.FramesPlayed()), static_cast<long long>(m_intake.FramesSent()));
    EndRun();
    m_workers.EventCodes().PushEventCode(tavel::kEventStopPlay);
}

void CRIRevuvu2::EndRun() noexcept {
    m_started = 0;
    ++m_runEnds;
    // No event of the run reaches a sink from here on: what it queued and
    // the dispatcher has not taken yet is dropped.
    m_workers.EventCodes().EndRun();
    {
        // Both under one hold of the device lock, as they were opened.
        ScopedLock device(tavel::DeviceLock());
        m_ring.ReleaseRing();
        m_device.Close();
    }
    // No ring plays that the notification thread would need to look at.
    m_workers.SetNotifyWaitMs(INFINITE);
    m_intake.Blocks().ClearBlockQueue();
}

STDMETHODIMP CRIRevuvu2::get_Volume(LONG* pVal) noexcept {
    ObjectLock lock(*this);
    if (!pVal) return E_POINTER;
    *pVal = 0;
    if (RingPlaying()) {
        LONG v = 0;
        if (SUCCEEDED(m_ring.Buffer()->GetVolume(&v))) *pVal = v;
    }
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::put_Volume(LONG newVal) noexcept {
    ObjectLock lock(*this);
    m_volume = std::clamp(newVal, static_cast<LONG>(DSBVOLUME_MIN), static_cast<LONG>(DSBVOLUME_MAX));
    if (RingPlaying()) m_ring.Buffer()->SetVolume(m_volume);
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::get_VolumeBalance(LONG* pVal) noexcept {
    ObjectLock lock(*this);
    if (!pVal) return E_POINTER;
    *pVal = 0;
    if (RingPlaying()) {
        LONG v = 0;
        if (SUCCEEDED(m_ring.Buffer()->GetPan(&v))) *pVal = v;
    }
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::put_VolumeBalance(LONG newVal) noexcept {
    ObjectLock lock(*this);
    // The balance lives only in the ring buffer: a new ring starts centred.
    if (RingPlaying()) m_ring.Buffer()->SetPan(newVal);
    return S_OK;
}

bool CRIRevuvu2::RingPlaying() const noexcept { return m_started && m_ring.Exists() && m_device.IsOpen(); }
