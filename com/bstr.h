// Owners for BSTR, lists of BSTR and VARIANT.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include "com/growable_array.h"

namespace tavel {

class UniqueBstr {
public:
    UniqueBstr() noexcept = default;
    explicit UniqueBstr(BSTR s) noexcept : m_s(s) {}
    UniqueBstr(const UniqueBstr&) = delete;
    UniqueBstr& operator=(const UniqueBstr&) = delete;
    UniqueBstr(UniqueBstr&& o) noexcept : m_s(o.Detach()) {}
    UniqueBstr& operator=(UniqueBstr&& o) noexcept {
        if (this != &o) Reset(o.Detach());
        return *this;
    }
    ~UniqueBstr() { Reset(); }

    BSTR Get() const noexcept { return m_s; }
    BSTR* Put() noexcept {
        Reset();
        return &m_s;
    }
    BSTR Detach() noexcept {
        BSTR s = m_s;
        m_s = nullptr;
        return s;
    }
    void Reset(BSTR s = nullptr) noexcept {
        if (m_s) ::SysFreeString(m_s);
        m_s = s;
    }
    // Byte-exact copy (same byte length, embedded nulls kept); a null source
    // copies to null. Returns E_OUTOFMEMORY when the allocation fails.
    static HRESULT Copy(BSTR source, UniqueBstr& out) noexcept {
        out.Reset();
        if (!source) return S_OK;
        BSTR copy = ::SysAllocStringByteLen(reinterpret_cast<const char*>(source), ::SysStringByteLen(source));
        if (!copy) return E_OUTOFMEMORY;
        out.Reset(copy);
        return S_OK;
    }

private:
    BSTR m_s = nullptr;
};

// A list of strings it owns: each is freed with the list (or by Free), so
// no path can forget one.
class BstrList {
public:
    BstrList() noexcept = default;
    BstrList(const BstrList&) = delete;
    BstrList& operator=(const BstrList&) = delete;
    ~BstrList() { Free(); }

    int Count() const noexcept { return m_items.Count(); }
    BSTR operator[](int i) const noexcept { return m_items[i]; }
    // Room for `needed` strings, so that a later Append cannot fail.
    HRESULT Reserve(int needed) noexcept { return m_items.Reserve(needed); }
    // Takes the string over; on failure it is freed with `s`.
    HRESULT Append(UniqueBstr& s) noexcept {
        const HRESULT hr = m_items.Add(s.Get());
        if (SUCCEEDED(hr)) s.Detach();
        return hr;
    }
    void Free() noexcept {
        for (int i = 0; i < m_items.Count(); ++i) ::SysFreeString(m_items[i]);
        m_items.Free();
    }

private:
    GrowableArray<BSTR> m_items;
};

class UniqueVariant {
public:
    UniqueVariant() noexcept { ::VariantInit(&m_v); }
    UniqueVariant(const UniqueVariant&) = delete;
    UniqueVariant& operator=(const UniqueVariant&) = delete;
    ~UniqueVariant() { ::VariantClear(&m_v); }
    VARIANT* Get() noexcept { return &m_v; }
    const VARIANT* Get() const noexcept { return &m_v; }
    void Clear() noexcept { ::VariantClear(&m_v); }

private:
    VARIANT m_v;
};

}  // namespace tavel
