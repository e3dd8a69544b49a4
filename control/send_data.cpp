// SendData on the control: the object lock, the checks before any block is
// read, the errors the host sees, and the first-data step that creates and
// starts the ring once a run has its first whole frame.
#include "control/errors.h"
#include "control/player.h"

#include "audio/ring_math.h"
#include "com/comptr.h"

using tavel::ComPtr;

namespace {

constexpr int kMinPrefillMs = 100;

}  // namespace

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
    // A ring that one pass of the device can play round whole signals no
    // notification, and the frame where its play cursor starts stays silent:
    // the cursor that crosses it plays silence, not a frame of ours.
    const DWORD pollMs = tavel::RingPollMs(m_bufferMs);
    if (pollMs != INFINITE) m_ring.LeaveStartFrameSilent();
    tavel::BlockQueue& blocks = m_intake.Blocks();
    m_ring.WriteRingBuffer(blocks);
    // Two intervals of a short ring are gone before the first notification
    // can bring more (DirectSound's write cursor starts tens of milliseconds
    // ahead, and the device takes a pass of 10 ms or more at a time), so a
    // short ring is pre-filled with as much as it holds, up to 100 ms. One
    // frame stays free: a full ring would end where the play cursor starts.
    const DWORD frameBytes = m_playFormat.Wfx()->nBlockAlign;
    DWORD target =
        static_cast<DWORD>(::MulDiv(static_cast<int>(m_playFormat.Wfx()->nAvgBytesPerSec), kMinPrefillMs, 1000));
    target -= target % frameBytes;
    const DWORD ringBytes = m_ring.BufferBytes();
    const DWORD cap = ringBytes > frameBytes ? ringBytes - frameBytes : 0;
    if (target > cap) target = cap;
    while (!blocks.Empty() && m_ring.WriteOffset() < target) {
        const DWORD before = m_ring.WriteOffset();
        m_ring.WriteRingBuffer(blocks, target - before);
        if (m_ring.WriteOffset() == before) break;  // a Lock failed: play what is there
    }
    // Started only once the device mixes: its first pass may be longer than
    // a short ring, and what that pass covered would be heard again.
    const bool lapChecked = pollMs == INFINITE && m_bufferMs <= tavel::kLapCheckMaxRingMs;
    m_device.WaitForDeviceMixing(pollMs != INFINITE ? tavel::DeviceFollowing::WholeRingPasses
                                 : lapChecked       ? tavel::DeviceFollowing::Laps
                                                    : tavel::DeviceFollowing::None);
    hr = m_ring.Play();
    if (FAILED(hr)) return hr;
    m_device.ConfirmPositionAtPlay();
    // Such a ring is looked at often by the notification thread instead, and
    // each look that finds its cursor where it was is a pass round it whole.
    m_ring.SetWholeRingPasses(pollMs != INFINITE);
    m_ring.SetSilenceUpToCursor(lapChecked && m_device.TracksPasses());
    m_workers.SetNotifyWaitMs(pollMs);
    return S_OK;
}
