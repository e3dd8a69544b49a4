// Connection points: the container and one connection point per outgoing
// interface. (Being filled in; until then the container's members say
// E_NOTIMPL rather than pretending to work.)
#pragma once
#include <windows.h>
#include <ocidl.h>

namespace tavel {

template <class... Points>
struct ConnectionPointList {};

template <class T>
class IConnectionPointContainerImpl : public IConnectionPointContainer {
public:
    STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** ppEnum) noexcept override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        return E_NOTIMPL;
    }
    STDMETHOD(FindConnectionPoint)(REFIID riid, IConnectionPoint** ppCP) noexcept override {
        if (!ppCP) return E_POINTER;
        *ppCP = nullptr;
        return E_NOTIMPL;
    }
};

template <class T, const IID* piid>
class IConnectionPointImpl {
public:
    static const IID& ConnectionIid() noexcept { return *piid; }
};

}  // namespace tavel
