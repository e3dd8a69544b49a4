// The connection point for _IRIRevuvu2Events and its four firing methods.
#pragma once
#include "com/connpt.h"
#include "tavelstrom.h"

template <class T>
class CProxy_IRIRevuvu2Events : public tavel::IConnectionPointImpl<T, &DIID__IRIRevuvu2Events> {
public:
    HRESULT Fire_OnTimer() noexcept { return E_NOTIMPL; }
    HRESULT Fire_OnRequest() noexcept { return E_NOTIMPL; }
    HRESULT Fire_OnEndData() noexcept { return E_NOTIMPL; }
    HRESULT Fire_OnStopPlay() noexcept { return E_NOTIMPL; }
};
