// The control's two worker entry points: the request timer calls DSRequest
// and the notification thread DSNotify, each through the object's own
// interface like any other member, under the object lock. Flow control
// itself (what a tick or a notification decides, reads and writes) is the
// intake's part (intake/flow.h).
#include "control/player.h"


tavel::FlowParts CRIRevuvu2::FlowPartsNow() noexcept {
    return tavel::FlowParts{m_intake, m_ring, m_device, m_workers.EventCodes()};
}

tavel::FlowState CRIRevuvu2::FlowStateNow() const noexcept {
    tavel::FlowState state{};
    state.started = m_started != 0;
    state.requestEnabled = m_requestEnabled != 0;
    state.framesPerSec = m_playFormat.Wfx()->nSamplesPerSec;
    state.frameBytes = m_playFormat.Wfx()->nBlockAlign;
    state.notifyCount = static_cast<DWORD>(m_notifyCountSetting);
    return state;
}

STDMETHODIMP CRIRevuvu2::DSRequest() noexcept {
    ObjectLock lock(*this);
    return m_flow.DSRequest(FlowStateNow(), FlowPartsNow());
}

STDMETHODIMP CRIRevuvu2::DSNotify() noexcept {
    ObjectLock lock(*this);
    return m_flow.DSNotify(FlowStateNow(), FlowPartsNow());
}
