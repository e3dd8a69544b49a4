// A minimal COM smart pointer: owns one reference.
#pragma once
#include <unknwn.h>
#include <utility>

namespace tavel {

template <class T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    // Takes a new reference to p.
    ComPtr(T* p) noexcept : m_p(p) {
        if (m_p) m_p->AddRef();
    }
    ComPtr(const ComPtr& other) noexcept : ComPtr(other.m_p) {}
    ComPtr(ComPtr&& other) noexcept : m_p(other.Detach()) {}
    ~ComPtr() { Reset(); }
    ComPtr& operator=(const ComPtr& other) noexcept {
        ComPtr(other).Swap(*this);
        return *this;
    }
    ComPtr& operator=(ComPtr&& other) noexcept {
        ComPtr(std::move(other)).Swap(*this);
        return *this;
    }
    ComPtr& operator=(std::nullptr_t) noexcept {
        Reset();
        return *this;
    }

    T* Get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }

    // Address for an out parameter; drops what is held first.
    T** Put() noexcept {
        Reset();
        return &m_p;
    }
    void** PutVoid() noexcept { return reinterpret_cast<void**>(Put()); }

    // Adopts an existing reference without adding one.
    void Attach(T* p) noexcept {
        Reset();
        m_p = p;
    }
    T* Detach() noexcept {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }
    void Reset() noexcept {
        if (T* p = Detach()) p->Release();
    }
    void Swap(ComPtr& other) noexcept { std::swap(m_p, other.m_p); }

    template <class U>
    HRESULT As(ComPtr<U>& out) const noexcept {
        if (!m_p) {
            out.Reset();
            return E_POINTER;
        }
        return m_p->QueryInterface(__uuidof(U), out.PutVoid());
    }

private:
    T* m_p = nullptr;
};

// Queries object for T into out. A refusal leaves out empty whatever the
// callee wrote into the out pointer (an object of someone else's may write
// something there and still refuse); so does a success that gives nothing,
// which counts as E_NOINTERFACE.
template <class T>
HRESULT QueryStrict(IUnknown* object, ComPtr<T>& out) noexcept {
    out.Reset();
    T* p = nullptr;
    const HRESULT hr = object->QueryInterface(__uuidof(T), reinterpret_cast<void**>(&p));
    if (FAILED(hr)) return hr;
    if (!p) return E_NOINTERFACE;
    out.Attach(p);
    return S_OK;
}

}  // namespace tavel
