// A WAV file read through the media library's reader.
#include <cmath>

#include "com/bstr.h"
#include "player/source.h"
#include "media/media_interfaces.h"
#include "tavelmedia.h"

namespace {

// Serves a WAV file as forward-only data blocks from a COM reader. Open must succeed before the
// other calls; after that Next and SeekMs move one shared frame position, which PositionMs turns
// into milliseconds with the file's own rate.
class WavSource final : public Source {
public:
    HRESULT Open(const std::wstring& path) {
        m_path = path;
        HRESULT hr = Reopen();
        if (FAILED(hr)) return hr;
        tavel::ComPtr<IUnknown> formatObject;
        if (FAILED(hr = m_reader->get_Format(formatObject.Put()))) return hr;
        tavel::ComPtr<IAudioFormat> format;
        if (FAILED(hr = formatObject.As(format))) return hr;
        format->GetSampleRate(&m_rate);
        // The rate is a divisor in PositionMs, so it must never be zero.
        if (m_rate <= 0) m_rate = 1;
        m_reader->get_DurationMs(&m_durationMs);
        m_reader->get_LengthFrames(&m_lengthFrames);
        return S_OK;
    }
    double DurationMs() const override { return m_durationMs; }
    double PositionMs() const override { return m_positionFrames * 1000.0 / m_rate; }

    HRESULT Next(tavel::ComPtr<IUnknown>& block, double ms) override {
        // Cleared first, so S_OK with a null block can signal the end.
        block.Reset();
        // Rounds up to whole frames: 100 ms at 11025 Hz is 1102.5, so 1103 are asked for. The
        // limits below keep the request at one frame or more and within a LONG.
        double want = std::ceil(ms * m_rate / 1000.0);
        if (want < 1) want = 1;
        if (want > 0x7fffff) want = 0x7fffff;
        tavel::ComPtr<IUnknown> next;
        HRESULT hr = m_reader->Read(static_cast<LONG>(want), next.Put());
        if (FAILED(hr)) return hr;
        tavel::ComPtr<IDataBlock> data;
        if (!next || FAILED(next.As(data))) return S_OK;
        LONG size = 0;
        data->GetSize(&size);
        // Taken from the reader rather than added up from the request, since the last block may be
        // shorter.
        m_reader->get_PositionFrames(&m_positionFrames);
        if (size > 0) block = std::move(next);  // an empty block marks the end
        return S_OK;
    }

    // The reader only reads forward: a seek opens the file again and skips
    // up to the frame asked for.
    HRESULT SeekMs(double ms) override {
        LONG target = static_cast<LONG>(ms * m_rate / 1000.0);
        if (target < 0) target = 0;
        if (target > m_lengthFrames) target = m_lengthFrames;
        HRESULT hr = S_OK;
        // Only a backward target reopens the file; a forward one reads on from the current frame.
        if (target < m_positionFrames && FAILED(hr = Reopen())) return hr;
        while (m_positionFrames < target) {
            tavel::ComPtr<IUnknown> skipped;
            // Skips in bounded steps: from 0 to frame 100000 it reads 65536, then 34464.
            const LONG step = target - m_positionFrames < 65536 ? target - m_positionFrames : 65536;
            if (FAILED(hr = m_reader->Read(step, skipped.Put()))) return hr;
            const LONG before = m_positionFrames;
            m_reader->get_PositionFrames(&m_positionFrames);
            // No progress means the data ended before the stated length; without this the loop
            // would never finish.
            if (m_positionFrames == before) break;
        }
        return S_OK;
    }

private:
    HRESULT Reopen() {
        m_reader.Reset();
        // Matches the new reader, which starts at the first frame; SeekMs counts its skip from
        // here.
        m_positionFrames = 0;
        HRESULT hr = ::CoCreateInstance(kClsidWaveReader, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IWaveReader),
                                        m_reader.PutVoid());
        if (FAILED(hr)) return hr;
        tavel::UniqueBstr name(::SysAllocString(m_path.c_str()));
        if (!name.Get()) return E_OUTOFMEMORY;
        return m_reader->Open(name.Get());
    }

    std::wstring m_path;
    tavel::ComPtr<IWaveReader> m_reader;
    LONG m_rate = 1;
    LONG m_lengthFrames = 0;
    LONG m_positionFrames = 0;
    double m_durationMs = 0;
};

}  // namespace

HRESULT MakeWavSource(const std::wstring& path, std::unique_ptr<Source>& out) {
    auto source = std::make_unique<WavSource>();
    const HRESULT hr = source->Open(path);
    if (FAILED(hr)) return hr;
    // Reached only after a successful Open, so on failure the caller's pointer stays as it was.
    out = std::move(source);
    return S_OK;
}
