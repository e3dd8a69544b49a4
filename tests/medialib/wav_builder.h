// WAV files written byte by byte for the reader's tests: chunks, RIFF and
// RF64 containers, and temporary files that remove themselves.
#pragma once
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "media_test_util.h"

namespace mediatest {

using Bytes = std::vector<BYTE>;

inline void Append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }
inline void AppendTag(Bytes& to, const char* tag) { to.insert(to.end(), tag, tag + 4); }
inline void AppendU32(Bytes& to, uint32_t v) {
    for (int i = 0; i < 4; ++i) to.push_back(static_cast<BYTE>(v >> (8 * i)));
}
inline void AppendU64(Bytes& to, uint64_t v) {
    AppendU32(to, static_cast<uint32_t>(v));
    AppendU32(to, static_cast<uint32_t>(v >> 32));
}

// A chunk: tag, the given size field (the body's size unless told), body, pad byte when odd.
inline Bytes Chunk(const char* tag, const Bytes& body, int64_t sizeField = -1) {
    Bytes c;
    AppendTag(c, tag);
    AppendU32(c, sizeField < 0 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(sizeField));
    Append(c, body);
    if (body.size() % 2) c.push_back(0);
    return c;
}

// A fmt chunk body: the record's first 18 + cbSize bytes, or only 16 (no cbSize).
inline Bytes FmtBody(const Record& r, bool withCbSize = true) {
    const size_t n = withCbSize ? 18 + Get16(r.bytes, 16) : 16;
    return Bytes(r.bytes, r.bytes + n);
}

inline Bytes Riff(const std::vector<Bytes>& chunks, const char* riffTag = "RIFF", const char* form = "WAVE",
                  int64_t sizeField = -1) {
    Bytes body;
    for (const Bytes& c : chunks) Append(body, c);
    Bytes file;
    AppendTag(file, riffTag);
    AppendU32(file, sizeField < 0 ? static_cast<uint32_t>(body.size() + 4) : static_cast<uint32_t>(sizeField));
    AppendTag(file, form);
    Append(file, body);
    return file;
}

// The plain file: fmt chunk, then the data chunk.
inline Bytes SimpleWav(const Record& r, const Bytes& data) {
    return Riff({Chunk("fmt ", FmtBody(r)), Chunk("data", data)});
}

inline Bytes Ds64Body(uint64_t riffSize, uint64_t dataSize, uint64_t sampleCount) {
    Bytes b;
    AppendU64(b, riffSize);
    AppendU64(b, dataSize);
    AppendU64(b, sampleCount);
    AppendU32(b, 0);  // no table
    return b;
}

// RF64: RIFF size and data size 0xFFFFFFFF, the real sizes in ds64.
inline Bytes Rf64Wav(const Record& r, const Bytes& data, uint64_t ds64DataSize) {
    const Bytes fmt = Chunk("fmt ", FmtBody(r));
    Bytes dataChunk = Chunk("data", data, 0xFFFFFFFFll);
    const uint64_t riffSize = 4 + 36 + fmt.size() + dataChunk.size();
    return Riff({Chunk("ds64", Ds64Body(riffSize, ds64DataSize, ds64DataSize / Get16(r.bytes, 12))), fmt, dataChunk},
                "RF64", "WAVE", 0xFFFFFFFFll);
}

// Deterministic bytes that look like nothing in particular.
inline Bytes Noise(size_t n, uint32_t seed) {
    Bytes b(n);
    uint32_t x = seed * 2654435761u + 1;
    for (BYTE& v : b) {
        x = x * 1664525u + 1013904223u;
        v = static_cast<BYTE>(x >> 24);
    }
    return b;
}

// A file in the temporary folder, deleted when the object goes.
class TempFile {
public:
    explicit TempFile(const Bytes& contents) {
        static LONG counter = 0;
        wchar_t folder[MAX_PATH];
        ::GetTempPathW(MAX_PATH, folder);
        m_path = std::wstring(folder) + L"tavelmedia-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                 std::to_wstring(::InterlockedIncrement(&counter)) + L".wav";
        HANDLE h = ::CreateFileW(m_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            if (!contents.empty()) ::WriteFile(h, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr);
            ::CloseHandle(h);
        }
    }
    ~TempFile() { ::DeleteFileW(m_path.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::wstring& Path() const { return m_path; }

private:
    std::wstring m_path;
};

}  // namespace mediatest
