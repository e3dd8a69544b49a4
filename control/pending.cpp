// Members whose behaviour is not built yet. They say so (E_NOTIMPL) instead of
// pretending to work; each moves to its own file as it is built.
#include "control/player.h"

using tavel::ScopedLock;

STDMETHODIMP CRIRevuvu2::StartPlay() noexcept { ScopedLock lock(m_objectLock); return E_NOTIMPL; }
STDMETHODIMP CRIRevuvu2::StopPlay() noexcept { ScopedLock lock(m_objectLock); return E_NOTIMPL; }
STDMETHODIMP CRIRevuvu2::SendData(IUnknown*) noexcept { ScopedLock lock(m_objectLock); return E_NOTIMPL; }
STDMETHODIMP CRIRevuvu2::get_Volume(LONG* pVal) noexcept {
    ScopedLock lock(m_objectLock);
    if (!pVal) return E_POINTER;
    return E_NOTIMPL;
}
STDMETHODIMP CRIRevuvu2::put_Volume(LONG) noexcept { ScopedLock lock(m_objectLock); return E_NOTIMPL; }
STDMETHODIMP CRIRevuvu2::get_VolumeBalance(LONG* pVal) noexcept {
    ScopedLock lock(m_objectLock);
    if (!pVal) return E_POINTER;
    return E_NOTIMPL;
}
STDMETHODIMP CRIRevuvu2::put_VolumeBalance(LONG) noexcept { ScopedLock lock(m_objectLock); return E_NOTIMPL; }
STDMETHODIMP CRIRevuvu2::get_CurrentSample(LONGLONG* pVal) noexcept {
    ScopedLock lock(m_objectLock);
    if (!pVal) return E_POINTER;
    return E_NOTIMPL;
}
STDMETHODIMP CRIRevuvu2::get_CurrentTime(DOUBLE* pVal) noexcept {
    ScopedLock lock(m_objectLock);
    if (!pVal) return E_POINTER;
    return E_NOTIMPL;
}
STDMETHODIMP CRIRevuvu2::get_BufferDuration(DOUBLE* pVal) noexcept {
    ScopedLock lock(m_objectLock);
    if (!pVal) return E_POINTER;
    return E_NOTIMPL;
}
STDMETHODIMP CRIRevuvu2::get_SamplesSend(LONGLONG* pVal) noexcept {
    ScopedLock lock(m_objectLock);
    if (!pVal) return E_POINTER;
    return E_NOTIMPL;
}
STDMETHODIMP CRIRevuvu2::DSRequest() noexcept { ScopedLock lock(m_objectLock); return E_NOTIMPL; }
STDMETHODIMP CRIRevuvu2::DSNotify() noexcept { ScopedLock lock(m_objectLock); return E_NOTIMPL; }

void CRIRevuvu2::TimerTick() noexcept { Self()->DSRequest(); }

HRESULT CRIRevuvu2::OpenDevice() noexcept { return E_NOTIMPL; }
HRESULT CRIRevuvu2::CreateRingBuffer() noexcept { return E_NOTIMPL; }
void CRIRevuvu2::WriteRingBuffer() noexcept {}
void CRIRevuvu2::UpdatePlayPosition() noexcept {}
HRESULT CRIRevuvu2::QueueBlock(const BYTE*, LONG, IDataBlock*) noexcept { return E_NOTIMPL; }
HRESULT CRIRevuvu2::RemoveHeadBlock() noexcept { return E_NOTIMPL; }
void CRIRevuvu2::ClearBlockQueue() noexcept { m_blocks.Free(); }
HRESULT CRIRevuvu2::PushEventCode(LONG) noexcept { return E_NOTIMPL; }
LONG CRIRevuvu2::PopEventCode() noexcept { return 0; }
void CRIRevuvu2::StartWorkers() noexcept {}
void CRIRevuvu2::StopWorkers() noexcept {}
void CRIRevuvu2::WaitTimerThread() noexcept {}
DWORD WINAPI CRIRevuvu2::DispatcherThreadProc(void*) { return 0; }
DWORD WINAPI CRIRevuvu2::NotifyThreadProc(void*) { return 0; }
