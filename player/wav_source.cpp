// A WAV file read through the media library's reader.
#include <cmath>

#include "com/bstr.h"
#include "com/handle.h"
#include "medialib/wave_file.h"
#include "player/source.h"
#include "media/media_interfaces.h"
#include "tavelmedia.h"

namespace {

// Lets ParseWaveFile read through an open file handle. The handle is borrowed, so its owner has to
// keep it open for as long as this object is used.
class FileBytes final : public tavel::media::ByteSource {
public:
    explicit FileBytes(HANDLE file) : m_file(file) {}
    bool ReadAt(uint64_t offset, void* buffer, size_t bytes, size_t* got) noexcept override {
        *got = 0;
        // The offset travels with each call, so no read depends on an earlier file position. It is
        // split into two 32-bit halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1.
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD read = 0;
        // ReadFile takes a 32-bit count, so one call asks for at most 1 GiB and `got` reports how
        // much came.
        const DWORD want = bytes > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes);
        // With an OVERLAPPED offset, reading at or past the end fails with ERROR_HANDLE_EOF. That
        // counts as success with zero bytes here.
        if (!::ReadFile(m_file, buffer, want, &read, &at) && ::GetLastError() != ERROR_HANDLE_EOF) return false;
        *got = read;
        return true;
    }

private:
    HANDLE m_file;
};

// Whether the file's data chunk claims more bytes than the file holds: the
// media library's own reading of the header, which the reader plays up to
// where the file ends without saying so.
bool DataChunkCut(const std::wstring& path) {
    tavel::UniqueFileHandle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                               nullptr, OPEN_EXISTING, 0, nullptr));
    LARGE_INTEGER size{};
    // A file that cannot be opened or measured is reported as not cut, as is one whose header does
    // not parse.
    if (!file || !::GetFileSizeEx(file.get(), &size)) return false;
    FileBytes bytes(file.get());
    tavel::media::WaveFileInfo info;
    const wchar_t* message = nullptr;
    return SUCCEEDED(tavel::media::ParseWaveFile(bytes, static_cast<uint64_t>(size.QuadPart), &info, &message)) &&
           info.dataCut;
}

// Plays forward through one IWaveReader. Open must succeed before Next or SeekMs, since both use
// m_reader unchecked. m_positionFrames mirrors the reader's own position and is refreshed after
// reads.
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
        // PositionMs divides by the rate, so it must never be zero.
        if (m_rate <= 0) m_rate = 1;
        m_reader->get_DurationMs(&m_durationMs);
        m_reader->get_LengthFrames(&m_lengthFrames);
        m_dataCut = DataChunkCut(path);
        return S_OK;
    }
    double DurationMs() const override { return m_durationMs; }
    bool DataCut() const override { return m_dataCut; }
    double PositionMs() const override { return m_positionFrames * 1000.0 / m_rate; }

    HRESULT Next(tavel::ComPtr<IUnknown>& block, double ms) override {
        block.Reset();
        // Rounds up so that a block covers at least the time asked for: 10 ms at 22050 Hz is 220.5
        // frames, read as 221. The limits below keep the count positive and within a LONG.
        double want = std::ceil(ms * m_rate / 1000.0);
        if (want < 1) want = 1;
        if (want > 0x7fffff) want = 0x7fffff;
        tavel::ComPtr<IUnknown> next;
        HRESULT hr = m_reader->Read(static_cast<LONG>(want), next.Put());
        if (FAILED(hr)) return hr;
        tavel::ComPtr<IDataBlock> data;
        // Success with an empty `block` is how the caller learns that there is no more data.
        if (!next || FAILED(next.As(data))) return S_OK;
        LONG size = 0;
        data->GetSize(&size);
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
        // A target at or ahead of the position keeps the current reader. Going back restarts at
        // frame 0, and the loop below then skips forward.
        if (target < m_positionFrames && FAILED(hr = Reopen())) return hr;
        while (m_positionFrames < target) {
            tavel::ComPtr<IUnknown> skipped;
            // Bounds the size of each discarded block: skipping 150000 frames takes reads of
            // 65536, 65536 and 18928.
            const LONG step = target - m_positionFrames < 65536 ? target - m_positionFrames : 65536;
            if (FAILED(hr = m_reader->Read(step, skipped.Put()))) return hr;
            const LONG before = m_positionFrames;
            m_reader->get_PositionFrames(&m_positionFrames);
            // A read that does not advance would repeat forever, so the seek settles for the
            // position reached.
            if (m_positionFrames == before) break;
        }
        return S_OK;
    }

private:
    // Replaces the reader with a fresh one on m_path, which must already be set. The position is
    // zeroed along with it, so the two agree.
    HRESULT Reopen() {
        m_reader.Reset();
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
    bool m_dataCut = false;
};

}  // namespace

// `out` is assigned only on success; after a failure it keeps what it held.
HRESULT MakeWavSource(const std::wstring& path, std::unique_ptr<Source>& out) {
    auto source = std::make_unique<WavSource>();
    const HRESULT hr = source->Open(path);
    if (FAILED(hr)) return hr;
    out = std::move(source);
    return S_OK;
}
