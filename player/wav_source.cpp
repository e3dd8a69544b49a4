// A WAV file read through the media library's reader, a tenth of a second
// per block.
#include "com/bstr.h"
#include "player/source.h"
#include "media/media_interfaces.h"
#include "tavelmedia.h"

namespace {

class WavSource final : public Source {
public:
    HRESULT Open(const std::wstring& path) {
        HRESULT hr = ::CoCreateInstance(kClsidWaveReader, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IWaveReader),
                                        m_reader.PutVoid());
        if (FAILED(hr)) return hr;
        tavel::UniqueBstr name(::SysAllocString(path.c_str()));
        if (!name.Get()) return E_OUTOFMEMORY;
        if (FAILED(hr = m_reader->Open(name.Get()))) return hr;
        tavel::ComPtr<IUnknown> formatObject;
        if (FAILED(hr = m_reader->get_Format(formatObject.Put()))) return hr;
        tavel::ComPtr<IAudioFormat> format;
        if (FAILED(hr = formatObject.As(format))) return hr;
        LONG rate = 0;
        format->GetSampleRate(&rate);
        m_reader->get_DurationMs(&m_durationMs);
        m_blockFrames = rate >= 10 ? rate / 10 : 1;
        return S_OK;
    }
    double DurationMs() const override { return m_durationMs; }

    HRESULT Next(tavel::ComPtr<IUnknown>& block) override {
        block.Reset();
        tavel::ComPtr<IUnknown> next;
        // The first block starts the ring: half a second, so the control has
        // more than its pre-fill queued from the start.
        HRESULT hr = m_reader->Read(m_first ? m_blockFrames * 5 : m_blockFrames, next.Put());
        m_first = false;
        if (FAILED(hr)) return hr;
        tavel::ComPtr<IDataBlock> data;
        if (!next || FAILED(next.As(data))) return S_OK;
        LONG size = 0;
        data->GetSize(&size);
        if (size > 0) block = std::move(next);  // an empty block marks the end
        return S_OK;
    }

private:
    tavel::ComPtr<IWaveReader> m_reader;
    LONG m_blockFrames = 1;
    bool m_first = true;
    double m_durationMs = 0;
};

}  // namespace

HRESULT MakeWavSource(const std::wstring& path, std::unique_ptr<Source>& out) {
    auto source = std::make_unique<WavSource>();
    const HRESULT hr = source->Open(path);
    if (FAILED(hr)) return hr;
    out = std::move(source);
    return S_OK;
}
