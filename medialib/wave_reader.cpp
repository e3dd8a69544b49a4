/*
 * Reads a WAV file front to back for COM callers. Open parses the headers into m_info and keeps
 * the handle; Read then works out a file offset from m_positionFrames, copies that range through
 * FileSource into a fresh buffer and hands it over as a data block carrying the file's format
 * record. The parser and Read both go through FileSource, which passes an explicit offset with
 * each request, so neither depends on where the other left the file pointer. m_file doubles as the
 * open flag: the other two fields mean something only while it is set, and m_lock guards all
 * three.
 */
#include "medialib/wave_reader.h"

#include <climits>
#include <cwchar>
#include <memory>
#include <new>

#include "com/result.h"
#include "medialib/audio_format.h"
#include "medialib/data_block.h"
#include "medialib/errors.h"

namespace tavel::media {
namespace {

class FileSource final : public ByteSource {
public:
    explicit FileSource(HANDLE file) noexcept : m_file(file) {}
    // False means a real read error. Running into the end of the file gives true with *got below
    // the bytes asked for, so a caller has to compare the count.
    bool ReadAt(uint64_t offset, void* buffer, size_t bytes, size_t* got) noexcept override {
        *got = 0;
        BYTE* out = static_cast<BYTE*>(buffer);
        while (bytes > 0) {
            OVERLAPPED at = {};
            at.Offset = static_cast<DWORD>(offset);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
            // ReadFile takes a 32-bit count, so a longer read goes in pieces of at most 1 GiB: 2.5
            // GiB takes rounds of 1, 1 and 0.5.
            const DWORD ask = bytes > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes);
            DWORD read = 0;
            if (!::ReadFile(m_file, out, ask, &read, &at)) return ::GetLastError() == ERROR_HANDLE_EOF;
            if (read == 0) return true;
            *got += read;
            out += read;
            bytes -= read;
            offset += read;
        }
        return true;
    }

private:
    HANDLE m_file;
};

LONG ClampToLong(uint64_t value) noexcept { return value > LONG_MAX ? LONG_MAX : static_cast<LONG>(value); }

constexpr const wchar_t* kOutOfMemoryText = L"Out of memory for the data block; read fewer frames at a time.";

}  // namespace

void CWaveReader::FinalRelease() noexcept {
    ScopedLock lock(m_lock);
    CloseLocked();
}

// The caller must hold m_lock.
void CWaveReader::CloseLocked() noexcept {
    m_file.reset();
    m_info = WaveFileInfo{};
    m_positionFrames = 0;
}

STDMETHODIMP CWaveReader::Open(BSTR path) noexcept {
    ScopedLock lock(m_lock);
    CloseLocked();
    if (!path || !*path) return Fail(L"Open needs the path of a WAV file.", E_INVALIDARG);

    UniqueFileHandle file(::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    wchar_t text[1024];
    if (!file) {
        // Fetched before anything else runs, since a later system call could overwrite the
        // thread's error code.
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || error == ERROR_INVALID_NAME ||
            error == ERROR_BAD_NETPATH || error == ERROR_INVALID_DRIVE) {
            // The path is cut at 900 characters so that it and the sentence around it fit the 1024
            // of text.
            std::swprintf(text, 1024, L"The WAV file was not found: %.900ls", path);
            return Fail(text, kHrFileNotFound);
        }
        std::swprintf(text, 1024, L"The WAV file could not be opened (system error %lu): %.900ls", error, path);
        return Fail(text, kHrFileNotReadable);
    }
    LARGE_INTEGER size = {};
    if (!::GetFileSizeEx(file.get(), &size)) {
        std::swprintf(text, 1024, L"The size of the WAV file could not be read (system error %lu): %.900ls",
                      ::GetLastError(), path);
        return Fail(text, kHrFileNotReadable);
    }

    FileSource source(file.get());
    // Parsing fills locals first. If it fails, the members keep the closed state set above and the
    // local handle closes on return.
    WaveFileInfo info;
    const wchar_t* message = L"";
    const HRESULT hr = ParseWaveFile(source, static_cast<uint64_t>(size.QuadPart), &info, &message);
    if (FAILED(hr)) return Fail(message, hr);
    m_file = std::move(file);
    m_info = info;
    m_positionFrames = 0;
    return S_OK;
}

STDMETHODIMP CWaveReader::Close() noexcept {
    ScopedLock lock(m_lock);
    CloseLocked();
    return S_OK;
}

STDMETHODIMP CWaveReader::get_Format(IUnknown** format) noexcept {
    if (!format) return E_POINTER;
    *format = nullptr;
    ScopedLock lock(m_lock);
    if (!m_file) return Fail(L"No WAV file is open.", kHrReaderNotOpen);
    CComObject<CAudioFormat>* created = nullptr;
    HRESULT hr = CreateComObject(&created);
    if (FAILED(hr)) return Fail(L"Out of memory for the format object.", hr);
    // From here owner releases the object on an early return; Detach passes the reference on to
    // the caller.
    ComPtr<CComObject<CAudioFormat>> owner;
    owner.Attach(created);
    hr = created->SetRecord(m_info.record);
    if (FAILED(hr)) return Fail(L"The WAV file's format could not be given out.", hr);
    *format = static_cast<IAudioFormat*>(owner.Detach());
    return S_OK;
}

STDMETHODIMP CWaveReader::get_LengthFrames(LONG* frames) noexcept {
    if (!frames) return E_POINTER;
    ScopedLock lock(m_lock);
    *frames = m_file ? ClampToLong(m_info.frames) : 0;
    return S_OK;
}

// The clamp touches only the reported number. The 64-bit position stays exact, so Read goes on
// correctly past 0x7FFFFFFF frames.
STDMETHODIMP CWaveReader::get_PositionFrames(LONG* frames) noexcept {
    if (!frames) return E_POINTER;
    ScopedLock lock(m_lock);
    *frames = m_file ? ClampToLong(m_positionFrames) : 0;
    return S_OK;
}

STDMETHODIMP CWaveReader::get_DurationMs(DOUBLE* ms) noexcept {
    if (!ms) return E_POINTER;
    ScopedLock lock(m_lock);
    *ms = m_file ? static_cast<double>(m_info.frames) * 1000.0 / m_info.layout.rateHz : 0.0;
    return S_OK;
}

STDMETHODIMP CWaveReader::Read(LONG frames, IUnknown** block) noexcept {
    if (!block) return E_POINTER;
    *block = nullptr;
    if (frames <= 0) return Fail(L"Read needs a frame count of 1 or more.", E_INVALIDARG);
    ScopedLock lock(m_lock);
    if (!m_file) return Fail(L"No WAV file is open.", kHrReaderNotOpen);

    const uint64_t frameBytes = m_info.layout.frameBytes;
    uint64_t count = m_info.frames - m_positionFrames;
    if (count > static_cast<uint64_t>(frames)) count = static_cast<uint64_t>(frames);
    // The block's size is a LONG in bytes, so the frame count is capped to fit: at 4 bytes a
    // frame, 536870911 frames or 2147483644 bytes. frameBytes must not be zero here.
    if (count > LONG_MAX / frameBytes) count = LONG_MAX / frameBytes;
    std::unique_ptr<BYTE[]> bytes;
    uint64_t gotFrames = 0;
    if (count > 0) {
        const size_t want = static_cast<size_t>(count * frameBytes);
        bytes.reset(new (std::nothrow) BYTE[want]);
        if (!bytes) return Fail(kOutOfMemoryText, E_OUTOFMEMORY);
        FileSource source(m_file.get());
        size_t got = 0;
        if (!source.ReadAt(m_info.dataOffset + m_positionFrames * frameBytes, bytes.get(), want, &got))
            return Fail(L"The WAV file could not be read.", kHrFileNotReadable);
        // A file cut shorter since it was opened ends the data where it now ends.
        gotFrames = got / frameBytes;
        // Only whole frames count: 10 bytes of 4-byte frames give 2, and the odd 2 bytes are
        // dropped. Lowering the length makes the next Read find nothing left and give the empty
        // block.
        if (gotFrames < count) m_info.frames = m_positionFrames + gotFrames;
    }
    CComObject<CDataBlock>* created = nullptr;
    HRESULT hr = CreateComObject(&created);
    if (FAILED(hr)) return Fail(kOutOfMemoryText, hr);
    ComPtr<CComObject<CDataBlock>> owner;
    owner.Attach(created);
    if (gotFrames == 0) bytes.reset();
    hr = created->Adopt(std::move(bytes), static_cast<LONG>(gotFrames * frameBytes), m_info.record);
    if (FAILED(hr)) return Fail(L"The data block could not take the frames read.", hr);
    // Moves on only once the block has taken the data, so after a failure the next Read starts at
    // the same frame.
    m_positionFrames += gotFrames;
    *block = static_cast<IDataBlock*>(owner.Detach());
    return S_OK;
}

STDMETHODIMP CWaveReader::InterfaceSupportsErrorInfo(REFIID riid) noexcept {
    // Must name the same interface that Fail passes to Error, or callers would not look for the
    // error object.
    return ::IsEqualIID(riid, IID_IWaveReader) ? S_OK : S_FALSE;
}

}  // namespace tavel::media
