// The simple accessors: each reads or sets one field of the player state
// under the object lock, clamping instead of failing.
#include "control/player.h"

#include <algorithm>

#include "com/bstr.h"
#include "com/comptr.h"

using tavel::ComPtr;

STDMETHODIMP CRIRevuvu2::get_WindowHandle(LONGLONG* pVal) noexcept {
    ObjectLock lock(*this);
    if (!pVal) return E_POINTER;
    // A window handle is 32 bits here; it reads back sign-extended.
    *pVal = static_cast<LONGLONG>(static_cast<LONG>(reinterpret_cast<LONG_PTR>(m_windowHandle)));
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::put_WindowHandle(LONGLONG newVal) noexcept {
    ObjectLock lock(*this);
    // The low 32 bits are the handle; 64-bit code widens them with their sign,
    // as the system does with a handle from 32-bit code.
    m_windowHandle = static_cast<HWND>(LongToHandle(static_cast<LONG>(newVal & 0xFFFFFFFF)));
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::get_DevicesCount(LONG* pVal) noexcept {
    ObjectLock lock(*this);
    if (!pVal) return E_POINTER;
    *pVal = m_deviceNames.Count();
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::get_DeviceName(LONG Device, BSTR* pVal) noexcept {
    ObjectLock lock(*this);
    if (!pVal) return E_POINTER;
    *pVal = nullptr;
    if (Device < 0 || Device >= m_deviceNames.Count()) return S_OK;
    tavel::UniqueBstr copy;
    const HRESULT hr = tavel::UniqueBstr::Copy(m_deviceNames[Device], copy);
    if (FAILED(hr)) return hr;
    *pVal = copy.Detach();
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::get_CurentDevice(LONG* pVal) noexcept {
    ObjectLock lock(*this);
    if (!pVal) return E_POINTER;
    *pVal = m_currentDevice;
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::put_CurentDevice(LONG newVal) noexcept {
    ObjectLock lock(*this);
    // -1 is the default device; with no devices every value becomes -1.
    m_currentDevice = std::min(std::max(newVal, -1L), static_cast<LONG>(m_deviceNames.Count()) - 1);
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::get_audioFormat(IUnknown** pVal) noexcept {
    ObjectLock lock(*this);
    if (!pVal) return E_POINTER;
    *pVal = nullptr;
    IUnknown* object = nullptr;
    m_outputFormatObject->GetObject(&object);
    *pVal = object;
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::put_audioFormat(IUnknown* newVal) noexcept {
    // The host's object may drop the last reference to the control from one
    // of its getters; the control stays whole until this call has left it.
    const ComPtr<IRIRevuvu2> keepAlive(Self());
    ObjectLock lock(*this);
    // The format is read only through IAudioFormatInfo; an object without it,
    // or one whose reads fail, changes nothing.
    if (!newVal) return E_INVALIDARG;
    ComPtr<IAudioFormatInfo> info;
    HRESULT hr = tavel::QueryStrict(newVal, info);
    if (FAILED(hr)) return hr;
    LONG rate = 0, channels = 0, bits = 0, mask = 0;
    if (FAILED(hr = info->GetSampleRate(&rate)) || FAILED(hr = info->GetChannels(&channels)) ||
        FAILED(hr = info->GetBitsPerSample(&bits)) || FAILED(hr = info->GetChannelMask(&mask)))
        return hr;
    info.Reset();
    if (bits == 0) bits = 16;
    BuildOutputFormat(static_cast<DWORD>(rate), channels, bits, static_cast<DWORD>(mask));
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::IsStarted(VARIANT_BOOL* Result) noexcept {
    ObjectLock lock(*this);
    if (!Result) return E_POINTER;
    *Result = m_started ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::get_DSBufferSize(LONG* pVal) noexcept {
    ObjectLock lock(*this);
    if (!pVal) return E_POINTER;
    *pVal = m_bufferMs;
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::put_DSBufferSize(LONG newVal) noexcept {
    ObjectLock lock(*this);
    m_bufferMs = std::max(newVal, 10L);
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::get_RequestInterval(LONG* pVal) noexcept {
    ObjectLock lock(*this);
    if (!pVal) return E_POINTER;
    *pVal = m_requestInterval;
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::put_RequestInterval(LONG newVal) noexcept {
    ObjectLock lock(*this);
    m_requestInterval = newVal;
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::get_RequestEnabled(VARIANT_BOOL* pVal) noexcept {
    ObjectLock lock(*this);
    if (!pVal) return E_POINTER;
    *pVal = m_requestEnabled;
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::put_RequestEnabled(VARIANT_BOOL newVal) noexcept {
    ObjectLock lock(*this);
    m_requestEnabled = newVal;  // kept exactly as given; any nonzero value enables
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::get_LevelDynamicRange(LONG* pVal) noexcept {
    ObjectLock lock(*this);
    if (!pVal) return E_POINTER;
    *pVal = m_levelDynamicRange;
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::put_LevelDynamicRange(LONG newVal) noexcept {
    ObjectLock lock(*this);
    m_levelDynamicRange = newVal;
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::get_LevelTimeRange(LONG* pVal) noexcept {
    ObjectLock lock(*this);
    if (!pVal) return E_POINTER;
    *pVal = m_levelTimeRange;
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::put_LevelTimeRange(LONG newVal) noexcept {
    ObjectLock lock(*this);
    m_levelTimeRange = newVal;
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::GetChannelLevel(LONG Channel, LONG* Level) noexcept {
    ObjectLock lock(*this);
    if (!Level) return E_POINTER;
    *Level = 0;  // levels are not measured
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::SetParam(BSTR ParamName, VARIANT ParamValue) noexcept {
    ObjectLock lock(*this);
    // No parameter is recognised; the arguments are copied and dropped, so a
    // value that cannot be copied still reports the copy's failure.
    tavel::UniqueBstr name;
    if (ParamName) {
        name.Reset(::SysAllocStringByteLen(reinterpret_cast<const char*>(ParamName), ::SysStringByteLen(ParamName)));
        if (!name.Get()) return E_OUTOFMEMORY;
    }
    tavel::UniqueVariant value;
    const HRESULT hr = ::VariantCopy(value.Get(), &ParamValue);
    if (FAILED(hr)) return hr;
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::GetParam(BSTR ParamName, VARIANT* ParamValue) noexcept {
    ObjectLock lock(*this);
    if (!ParamValue) return E_POINTER;
    tavel::UniqueBstr name;
    if (ParamName) {
        name.Reset(::SysAllocStringByteLen(reinterpret_cast<const char*>(ParamName), ::SysStringByteLen(ParamName)));
        if (!name.Get()) return E_OUTOFMEMORY;
    }
    ::VariantInit(ParamValue);
    V_VT(ParamValue) = VT_EMPTY;
    return S_OK;
}
