// SendData on the control: the object lock, the checks before any block is
// read, the errors the host sees, and the first-data step that creates and
// starts the ring once a run has its first whole frame.
#include "control/errors.h"
#include "control/player.h"

#include "com/comptr.h"

using tavel::ComPtr;

STDMETHODIMP CRIRevuvu2::SendData(IUnknown* Array) noexcept {
    // A host object may drop the last reference to the control from one of
    // its methods; the control stays whole until this call has left it.
    const ComPtr<IRIRevuvu2> keepAlive(Self());
    ObjectLock lock(*this);
    if (!m_started || !Array) return S_OK;

    tavel::IntakeEnd end = tavel::IntakeEnd::Done;
    const tavel::IntakeFormats formats{m_converter.Get(), m_outputFormatObject.Get(), &m_playFormat};
    const HRESULT hr = m_intake.SendData(Array, m_runEnds, formats, *this, end);
    switch (end) {
        case tavel::IntakeEnd::Done: return hr;
        case tavel::IntakeEnd::Reentered: return Error(tavel::kMsgBusy, IID_IRIRevuvu2, tavel::kHrBusy);
        case tavel::IntakeEnd::NotADataBlock: return Error(tavel::kMsgMemory, IID_IRIRevuvu2, tavel::kHrMemory);
        case tavel::IntakeEnd::RingFailed: break;
    }
    lock.Unlock();
    Self()->StopPlay();
    return Error(tavel::kMsgOutputDriver, IID_IRIRevuvu2, tavel::kHrOutputDriver);
}

bool CRIRevuvu2::RingExists() const noexcept { return m_ring.Exists(); }

void CRIRevuvu2::BlockQueued() noexcept { m_flow.ResetStarvedTicks(); }

HRESULT CRIRevuvu2::StartRing() noexcept {
    HRESULT hr = m_ring.CreateRingBuffer(m_device.DirectSound(), m_notifyCountSetting, m_workers.NotifyEvent());
    if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
    Self()->put_Volume(m_volume);
    tavel::LookSchedule looks;
    hr = m_ring.Prime(m_intake.Blocks(), m_device, looks);
    if (FAILED(hr)) return hr;
    m_workers.SetNotifyWaitMs(looks.everyMs, looks.asNotification);
    return S_OK;
}
