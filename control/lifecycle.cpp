// Construction and release of the player object.
#include "control/errors.h"
#include "control/player.h"

#include "audio/dsound_api.h"
#include "events/event_codes.h"


// The workers call the object through its own interface, as any client
// would, and take no reference (the release stops them first).
void CRIRevuvu2::NotifyCall(void* object) { static_cast<CRIRevuvu2*>(object)->Self()->DSNotify(); }
void CRIRevuvu2::RequestCall(void* object) { static_cast<CRIRevuvu2*>(object)->Self()->DSRequest(); }
void CRIRevuvu2::CheckCall(void* object) { static_cast<CRIRevuvu2*>(object)->CheckDevice(); }
void CRIRevuvu2::FireCall(void* object, LONG code, uint32_t run) {
    static_cast<CRIRevuvu2*>(object)->DispatchEventCode(code, run);
}

CRIRevuvu2::CRIRevuvu2() noexcept {
    // The object lock and then the event lock are initialised by their members
    // (declared in that order); the growable arrays, the sink list and the
    // timer's fields start empty. The framework's creator raises the module
    // lock count for the object's lifetime.
}

CRIRevuvu2::~CRIRevuvu2() {
    // The framework has run FinalRelease and lowered the module count already.
    m_intake.Blocks().ClearAndLetGo();
    // The locks are deleted by their members' destructors (event lock first,
    // since members are destroyed in reverse order); the remaining arrays free
    // their storage, and the connection point releases any sink still there.
}

HRESULT CRIRevuvu2::FinalConstruct() noexcept {
    // The parts start in their own initial state (no device, no ring, a
    // notification interval of 100 until the first ring, empty queues).
    m_notifyCountSetting = 10;
    m_converter.Reset();
    m_outputFormatObject.Reset();
    m_windowHandle = nullptr;
    m_currentDevice = -1;
    m_bufferMs = 1000;
    m_requestInterval = 50;
    m_requestEnabled = 1;
    m_volume = 0;
    m_levelTimeRange = 20;
    m_levelDynamicRange = 2;
    m_started = 0;

    HRESULT hr = ::CoCreateInstance(kClsidFormatConverter, nullptr, CLSCTX_INPROC_SERVER, IID_IFormatConverter,
                                    m_converter.PutVoid());
    if (SUCCEEDED(hr) && !m_converter) hr = E_NOINTERFACE;
    if (SUCCEEDED(hr)) {
        hr = ::CoCreateInstance(kClsidAudioFormat, nullptr, CLSCTX_INPROC_SERVER, IID_IAudioFormat,
                                m_outputFormatObject.PutVoid());
        if (SUCCEEDED(hr) && !m_outputFormatObject) hr = E_NOINTERFACE;
    }
    if (FAILED(hr)) return Error(tavel::kMsgNotInstalled, IID_IRIRevuvu2, tavel::kHrNotInstalled);

    tavel::GetDirectSoundApi().enumerate(&EnumDevicesCallback, this);
    BuildOutputFormat(44100, 2, 16, 0);
    Self()->put_CurentDevice(-1);

    // Creation results are not reported: a worker that could not be created
    // simply does not run, and release skips it.
    tavel::WorkerCalls calls;
    calls.object = this;
    calls.notify = &NotifyCall;
    calls.check = &CheckCall;
    calls.request = &RequestCall;
    calls.fire = &FireCall;
    m_workers.StartWorkers(calls);
    return S_OK;
}

void CRIRevuvu2::FinalRelease() noexcept {
    // A handler holding an uncounted pointer may call StartPlay while the
    // workers are being stopped; it must find the object closed.
    m_releasing.store(1);
    Self()->StopPlay();
    m_workers.StopTimer();
    m_workers.StopWorkers();

    m_outputFormatObject.Reset();
    m_converter.Reset();
    m_deviceNames.Free();
    m_deviceGuids.Free();

    m_workers.WaitTimerThreadEnd();
}

bool CRIRevuvu2::DeferDestruction(void (*destroy)(void*), void* object) noexcept {
    // The worker's call is still on its stack (a handler, or a block the
    // notification thread let go of): the worker destroys the object when
    // that call has returned, and then ends.
    if (m_workers.DeferDestruction(destroy, object)) return true;
    if (m_objectLock.HeldByCurrentThread()) {
        // Inside one of our methods on a host's thread (StopPlay letting go of
        // a block that held the last reference): the method finishes on a live
        // object, and the object goes when the lock is left for the last time.
        m_objectLock.RunAfterLeave(destroy, object);
        return true;
    }
    return false;
}

namespace {
// A code's run, for the check before each sink.
struct QueuedRun {
    const tavel::EventCodeQueue* queue;
    uint32_t run;
};
bool RunGoesOn(const void* context) {
    const auto* q = static_cast<const QueuedRun*>(context);
    return q->queue->IsCurrent(q->run);
}
}  // namespace

HRESULT CRIRevuvu2::DispatchEventCode(LONG code, uint32_t run) noexcept {
    // An event of a run that has ended meanwhile (its StopPlay came while the
    // code waited, or from a handler of this very event) is not fired, or no
    // further.
    const QueuedRun queued{&m_workers.EventCodes(), run};
    const FireCondition condition{&RunGoesOn, &queued};
    switch (code) {
        case tavel::kEventTimer:
        case tavel::kEventRequest:
        case tavel::kEventEndData:
        case tavel::kEventStopPlay: return FireWhile(code, condition);  // the code is the event's DISPID
        default: return S_FALSE;
    }
}

STDMETHODIMP CRIRevuvu2::InterfaceSupportsErrorInfo(REFIID riid) noexcept {
    return ::IsEqualIID(riid, IID_IRIRevuvu2) ? S_OK : S_FALSE;
}
