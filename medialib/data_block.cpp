#include "medialib/data_block.h"

#include <cstring>
#include <new>
#include <utility>

#include "com/result.h"

namespace tavel::media {

HRESULT CDataBlock::FinalConstruct() noexcept {
    CComObject<CAudioFormat>* format = nullptr;
    RETURN_IF_FAILED(CreateComObject(&format));
    m_format.Attach(format);
    return S_OK;
}

void CDataBlock::FinalRelease() noexcept {
    m_format.Reset();
    m_bytes.reset();
}

STDMETHODIMP CDataBlock::GetBuffer(BYTE** buffer) noexcept {
    if (!buffer) return E_POINTER;
    ScopedLock lock(m_lock);
    *buffer = m_bytes.get();
    return S_OK;
}

STDMETHODIMP CDataBlock::GetSize(LONG* bytes) noexcept {
    if (!bytes) return E_POINTER;
    ScopedLock lock(m_lock);
    *bytes = m_sizeBytes;
    return S_OK;
}

STDMETHODIMP CDataBlock::GetFormat(IUnknown** format) noexcept {
    if (!format) return E_POINTER;
    *format = nullptr;
    return m_format->GetObject(format);
}

STDMETHODIMP CDataBlock::SetWaveFormat(BYTE* formatRecord) noexcept { return m_format->SetRecord(formatRecord); }

STDMETHODIMP CDataBlock::SetData(BYTE* bytes, LONG size) noexcept {
    if (size < 0) return E_INVALIDARG;
    std::unique_ptr<BYTE[]> copy;
    if (size > 0) {
        copy.reset(new (std::nothrow) BYTE[static_cast<size_t>(size)]);
        if (!copy) return E_OUTOFMEMORY;
        if (bytes)
            std::memcpy(copy.get(), bytes, static_cast<size_t>(size));
        else
            std::memset(copy.get(), 0, static_cast<size_t>(size));
    }
    ScopedLock lock(m_lock);
    m_bytes = std::move(copy);
    m_sizeBytes = size;
    return S_OK;
}

HRESULT CDataBlock::Adopt(std::unique_ptr<BYTE[]> bytes, LONG size, const BYTE* formatRecord) noexcept {
    if (size < 0) return E_INVALIDARG;
    RETURN_IF_FAILED(m_format->SetRecord(formatRecord));
    ScopedLock lock(m_lock);
    m_bytes = std::move(bytes);
    m_sizeBytes = size;
    return S_OK;
}

}  // namespace tavel::media
