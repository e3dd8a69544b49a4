// Flow control, and the control's two worker entry points: the request timer
// calls DSRequest and the notification thread DSNotify, each through the
// object's own interface like any other member, under the object lock.
#include "control/flow.h"

#include "com/trace.h"
#include "control/player.h"
#include "events/event_codes.h"

namespace tavel {

StreamCounts Flow::CountsOf(const Intake& intake, const RingWriter& ring) noexcept {
    StreamCounts s;
    s.sentFrames = intake.FramesSent();
    s.writtenFrames = ring.FramesWritten();
    s.playedFrames = ring.FramesPlayed();
    s.queuedBytes = intake.Blocks().QueuedBytes();
    s.queueEmpty = intake.Blocks().Empty();
    return s;
}

HRESULT Flow::DSRequest(const FlowState& state, FlowParts parts, bool& deviceGone) noexcept {
    deviceGone = false;
    if (!state.started) {
        // Between runs, a run that never wrote anything keeps asking for data.
        if (parts.ring.FramesWritten() == 0) return parts.events.PushEventCode(kEventRequest);
        return S_OK;
    }
    if (!state.requestEnabled) return S_OK;

    if (parts.ring.Look(LookKind::Tick, &parts.device, &parts.intake.Blocks()).deviceGone) {
        deviceGone = true;
        return S_OK;
    }
    const RequestTick tick = DecideRequestTick(CountsOf(parts.intake, parts.ring), state.framesPerSec,
                                               state.notifyCount, parts.ring.NotifyBytes(), m_starvedTicks);
    HRESULT hr = S_OK;
    if (tick.request && FAILED(hr = parts.events.PushEventCode(kEventRequest))) return hr;
    m_starvedTicks = tick.starvedTicks;
    if (FAILED(hr = parts.events.PushEventCode(kEventTimer))) return hr;
    if (tick.stopPlay && FAILED(hr = parts.events.PushEventCode(kEventStopPlay))) return hr;
    return S_OK;
}

HRESULT Flow::DSNotify(const FlowState& state, FlowParts parts, bool& deviceGone) noexcept {
    deviceGone = false;
    // The ring exists from the first block on, even when that block was
    // shorter than a frame and wrote no whole frame.
    if (!state.started || !parts.ring.Exists()) return S_OK;
    const LookResult look = parts.ring.Look(LookKind::Notification, &parts.device, &parts.intake.Blocks());
    if (look.deviceGone) {
        deviceGone = true;
        return S_OK;
    }
    // Without a cursor reading nothing can be decided; the next notification
    // reads again.
    if (!look.read) return S_OK;
    HRESULT hr = S_OK;
    if (IsPlayedOut(CountsOf(parts.intake, parts.ring)) && FAILED(hr = parts.events.PushEventCode(kEventStopPlay)))
        return hr;
    if (look.refilled && FAILED(hr = parts.events.PushEventCode(kEventEndData))) return hr;
    return S_OK;
}

}  // namespace tavel

tavel::FlowParts CRIRevuvu2::FlowPartsNow() noexcept {
    return tavel::FlowParts{m_intake, m_ring, m_device, m_workers.EventCodes()};
}

tavel::FlowState CRIRevuvu2::FlowStateNow() const noexcept {
    tavel::FlowState state{};
    state.started = m_started != 0;
    state.requestEnabled = m_requestEnabled != 0;
    state.framesPerSec = m_playFormat.Wfx()->nSamplesPerSec;
    state.notifyCount = static_cast<DWORD>(m_notifyCountSetting);
    return state;
}

STDMETHODIMP CRIRevuvu2::DSRequest() noexcept {
    ObjectLock lock(*this);
    bool deviceGone = false;
    const HRESULT hr = m_flow.DSRequest(FlowStateNow(), FlowPartsNow(), deviceGone);
    if (deviceGone) EndRunOfGoneDevice();
    return hr;
}

void CRIRevuvu2::CheckDevice() noexcept {
    ObjectLock lock(*this);
    if (m_started && m_ring.Look(tavel::LookKind::Tick, &m_device, &m_intake.Blocks()).deviceGone)
        EndRunOfGoneDevice();
}

STDMETHODIMP CRIRevuvu2::DSNotify() noexcept {
    ObjectLock lock(*this);
    bool deviceGone = false;
    const HRESULT hr = m_flow.DSNotify(FlowStateNow(), FlowPartsNow(), deviceGone);
    if (deviceGone) EndRunOfGoneDevice();
    return hr;
}
