// Construction and release of the player object.
#include "control/errors.h"
#include "control/player.h"

#include "audio/dsound_api.h"

using tavel::ScopedLock;

CRIRevuvu2::CRIRevuvu2() noexcept {
    // The object lock and then the event lock are initialised by their members
    // (declared in that order); the growable arrays, the sink list and the
    // timer's fields start empty. The framework's creator raises the module
    // lock count for the object's lifetime.
}

CRIRevuvu2::~CRIRevuvu2() {
    // The framework has run FinalRelease and lowered the module count already.
    ClearBlockQueue();
    // The locks are deleted by their members' destructors (event lock first,
    // since members are destroyed in reverse order); the remaining arrays free
    // their storage, and the connection point releases any sink still there.
}

HRESULT CRIRevuvu2::FinalConstruct() noexcept {
    m_notifyCountSetting = 10;
    m_notifyCount = 10;
    m_converter = nullptr;
    m_outputFormatObject = nullptr;
    m_dispatcherThread = nullptr;
    m_dispatchEvent = nullptr;
    m_notifyThread = nullptr;
    m_notifyEvent = nullptr;
    m_buffer = nullptr;
    m_primaryBuffer = nullptr;
    m_bufferNotify = nullptr;
    m_windowHandle = nullptr;
    m_notifyThreadId = 0;
    m_stopThreads.exchange(0);
    m_currentDevice = -1;
    m_deviceCount = 0;
    m_bufferMs = 1000;
    m_notifyBytes = 100;
    m_writeOffset = 0;
    m_queuedBytes = 0;
    m_requestInterval = 50;
    m_requestEnabled = 1;
    m_volume = 0;
    m_levelTimeRange = 20;
    m_levelDynamicRange = 2;
    m_started = 0;
    m_lastBlockFormat.Clear();

    HRESULT hr = ::CoCreateInstance(kClsidFormatConverter, nullptr, CLSCTX_INPROC_SERVER, IID_IFormatConverter,
                                    reinterpret_cast<void**>(&m_converter));
    if (SUCCEEDED(hr) && !m_converter) hr = E_NOINTERFACE;
    if (SUCCEEDED(hr)) {
        hr = ::CoCreateInstance(kClsidAudioFormat, nullptr, CLSCTX_INPROC_SERVER, IID_IAudioFormat,
                                reinterpret_cast<void**>(&m_outputFormatObject));
        if (SUCCEEDED(hr) && !m_outputFormatObject) hr = E_NOINTERFACE;
    }
    if (FAILED(hr)) return Error(tavel::kMsgNotInstalled, IID_IRIRevuvu2, tavel::kHrNotInstalled);

    tavel::GetDirectSoundApi().enumerate(&EnumDevicesCallback, this);
    BuildOutputFormat(44100, 2, 16, 0);
    Self()->put_CurentDevice(-1);

    StartWorkers();
    return S_OK;
}

void CRIRevuvu2::FinalRelease() noexcept {
    // A handler holding an uncounted pointer may call StartPlay while the
    // workers are being stopped; it must find the object closed.
    m_releasing.store(1);
    Self()->StopPlay();
    StopTimer();
    m_stopThreads.exchange(1);
    StopWorkers();

    if (m_outputFormatObject) {
        m_outputFormatObject->Release();
        m_outputFormatObject = nullptr;
    }
    if (m_converter) {
        m_converter->Release();
        m_converter = nullptr;
    }
    for (int i = 0; i < m_deviceNames.Count(); ++i) ::SysFreeString(m_deviceNames[i]);
    m_deviceNames.Free();
    m_deviceGuids.Free();

    WaitTimerThread();
}

STDMETHODIMP CRIRevuvu2::InterfaceSupportsErrorInfo(REFIID riid) noexcept {
    return ::IsEqualIID(riid, IID_IRIRevuvu2) ? S_OK : S_FALSE;
}
