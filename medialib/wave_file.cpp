/*
 * Finds the format and the sample data of a WAV file by walking its chunks through a ByteSource.
 * ParseWaveFile checks the 12-byte header, takes the 64-bit data size from ds64 in an RF64 or BW64
 * file, then steps from chunk to chunk. ReadFmt validates the fmt chunk and stores its record and
 * layout, which the data chunk needs to turn bytes into frames. Walk carries the source, the file
 * size and the message pointer, so that each failure sets its text and code together.
 */
#include "medialib/wave_file.h"

#include <mmreg.h>

#include <cstring>

#include "medialib/errors.h"

namespace tavel::media {
namespace {

constexpr uint32_t kSize32Unknown = 0xFFFFFFFFu;  // "see the ds64 chunk"
constexpr size_t kChunkHeaderBytes = 8;
constexpr size_t kMinFmtBytes = 16;
constexpr size_t kMinDs64Bytes = 28;  // RIFF size, data size, sample count (8 each), table length (4)

// The array size of 5 admits only four-character literals with their terminator, and the
// terminator is not compared.
bool Tag(const BYTE* p, const char (&tag)[5]) noexcept { return std::memcmp(p, tag, 4) == 0; }

uint64_t ReadU64(const BYTE* p) noexcept {
    return static_cast<uint64_t>(ReadU32(p, 0)) | (static_cast<uint64_t>(ReadU32(p, 4)) << 32);
}

struct Walk {
    ByteSource& source;
    uint64_t fileBytes;
    const wchar_t** message;

    // Only the pointer is stored, so text must outlive the call; the callers pass string literals.
    HRESULT Fail(HRESULT hr, const wchar_t* text) noexcept {
        *message = text;
        return hr;
    }

    // Reads exactly `bytes` at `offset`; a short read is a truncation.
    HRESULT ReadExact(uint64_t offset, void* buffer, size_t bytes, const wchar_t* truncatedText) noexcept {
        // Testing offset first keeps the subtraction from wrapping, and comparing with the
        // remainder avoids overflow in offset + bytes. With 100 file bytes, 8 bytes at offset 96
        // fail because only 4 remain.
        if (offset > fileBytes || bytes > fileBytes - offset) return Fail(kHrWaveTruncated, truncatedText);
        size_t got = 0;
        if (!source.ReadAt(offset, buffer, bytes, &got)) return Fail(kHrFileNotReadable, L"The WAV file could not be read.");
        // The source may still deliver less than fileBytes promised, so the count is checked as
        // well.
        if (got != bytes) return Fail(kHrWaveTruncated, truncatedText);
        return S_OK;
    }
};

// The format record of a fmt chunk's bytes, checked as a record.
HRESULT ReadFmt(Walk& walk, uint64_t offset, uint64_t chunkBytes, WaveFileInfo* info) noexcept {
    if (chunkBytes < kMinFmtBytes) return walk.Fail(kHrWaveMalformed, L"The WAV file's fmt chunk is shorter than 16 bytes.");
    BYTE record[kFormatRecordBytes] = {};
    // A chunk of 16 or 17 bytes has no complete cbSize field. Just 16 bytes are read then, and the
    // zeroed record supplies a cbSize of 0.
    const size_t headBytes = chunkBytes >= kWaveFormatExBytes ? kWaveFormatExBytes : kMinFmtBytes;
    HRESULT hr = walk.ReadExact(offset, record, headBytes, L"The WAV file ends inside its fmt chunk.");
    if (FAILED(hr)) return hr;
    const uint16_t extraBytes = headBytes == kWaveFormatExBytes ? ReadU16(record, kOffsetCbSize) : 0;
    // A 40-byte chunk can carry a cbSize of up to 22, since 18 + 22 = 40; 23 is refused. This
    // check and the next limit must come before the extension is read, because extraBytes decides
    // how much is written into the fixed-size record.
    if (kWaveFormatExBytes + static_cast<uint64_t>(extraBytes) > chunkBytes && headBytes == kWaveFormatExBytes)
        return walk.Fail(kHrWaveMalformed, L"The WAV file's fmt chunk is shorter than its cbSize says.");
    if (extraBytes > kMaxFormatExtraBytes)
        return walk.Fail(kHrWaveUnsupported, L"The WAV file's fmt chunk has more extension bytes than the library reads.");
    if (extraBytes > 0) {
        hr = walk.ReadExact(offset + kWaveFormatExBytes, record + kWaveFormatExBytes, extraBytes,
                            L"The WAV file ends inside its fmt chunk.");
        if (FAILED(hr)) return hr;
    }
    // ParseSampleLayout would refuse this record too, but checking here gives the caller a more
    // precise message.
    if (ReadU16(record, kOffsetFormatTag) == WAVE_FORMAT_EXTENSIBLE && extraBytes < kExtensibleExtraBytes)
        return walk.Fail(kHrWaveMalformed, L"The WAV file's extensible fmt chunk is shorter than 40 bytes.");

    SampleLayout layout;
    hr = ParseSampleLayout(record, &layout);
    if (hr == kHrFormatMalformed)
        return walk.Fail(kHrWaveMalformed,
                         L"The WAV file's fmt chunk contradicts itself (no channels, or a block align that does not "
                         L"match channels and bits, or valid bits above the container).");
    if (FAILED(hr))
        return walk.Fail(kHrWaveUnsupported,
                         L"The WAV file's format is not supported: the library reads integer PCM of 8, 16, 24 or 32 "
                         L"bits and float of 32 or 64 bits, 1 to 8 channels, 8000 to 384000 Hz.");
    // info is filled only once every check has passed, so a refused fmt chunk leaves it at its
    // defaults.
    std::memcpy(info->record, record, sizeof record);
    info->layout = layout;
    return S_OK;
}

}  // namespace

HRESULT ParseWaveFile(ByteSource& source, uint64_t fileBytes, WaveFileInfo* info, const wchar_t** message) noexcept {
    if (!info || !message) return E_POINTER;
    *message = L"";
    *info = WaveFileInfo{};
    Walk walk{source, fileBytes, message};

    BYTE head[12];
    size_t got = 0;
    // Read directly instead of through ReadExact, so a file shorter than 12 bytes is reported as
    // not being a WAV file, not as truncated.
    if (!source.ReadAt(0, head, sizeof head, &got)) return walk.Fail(kHrFileNotReadable, L"The WAV file could not be read.");
    // After a short read both flags are false, and the test below stops before it looks at bytes
    // of head that were never filled.
    const bool riff = got == sizeof head && Tag(head, "RIFF");
    const bool rf64 = got == sizeof head && (Tag(head, "RF64") || Tag(head, "BW64"));
    if ((!riff && !rf64) || !Tag(head + 8, "WAVE"))
        return walk.Fail(kHrNotWaveFile, L"The file is not a WAV file: it does not begin with a RIFF or RF64 WAVE header.");

    // The RIFF size is not trusted: writers that stream leave it 0 or too
    // large. The chunks are walked up to the data chunk or the file's end.
    uint64_t dataSize64 = 0;
    bool haveDs64 = false;
    uint64_t offset = 12;

    if (rf64) {
        BYTE chunk[kChunkHeaderBytes + kMinDs64Bytes];
        HRESULT hr = walk.ReadExact(offset, chunk, kChunkHeaderBytes, L"The RF64 file ends before its ds64 chunk.");
        if (FAILED(hr)) return hr;
        if (!Tag(chunk, "ds64")) return walk.Fail(kHrWaveMalformed, L"The RF64 file does not begin with a ds64 chunk.");
        const uint32_t ds64Bytes = ReadU32(chunk, 4);
        if (ds64Bytes < kMinDs64Bytes) return walk.Fail(kHrWaveMalformed, L"The RF64 file's ds64 chunk is too short.");
        // Only the fixed 28 bytes are read; a table behind them is skipped by the offset step
        // below. The data size sits at chunk + 16, after the 8-byte header and the 8-byte RIFF
        // size.
        hr = walk.ReadExact(offset + kChunkHeaderBytes, chunk + kChunkHeaderBytes, kMinDs64Bytes,
                            L"The RF64 file ends inside its ds64 chunk.");
        if (FAILED(hr)) return hr;
        dataSize64 = ReadU64(chunk + 16);
        haveDs64 = true;
        offset += kChunkHeaderBytes + ds64Bytes + (ds64Bytes & 1u);
    }

    bool haveFmt = false;
    for (;;) {
        // Each pass moves offset on by at least the 8 header bytes, so the walk ends. A skipped
        // chunk that claims to reach past the end of the file also arrives here.
        if (offset >= fileBytes) {
            return haveFmt ? walk.Fail(kHrNoDataChunk, L"The WAV file has no data chunk.")
                           : walk.Fail(kHrWaveMalformed, L"The WAV file has neither a fmt chunk nor a data chunk.");
        }
        BYTE chunk[kChunkHeaderBytes];
        HRESULT hr = walk.ReadExact(offset, chunk, kChunkHeaderBytes, L"The WAV file ends inside a chunk header.");
        if (FAILED(hr)) return hr;
        const uint32_t size32 = ReadU32(chunk, 4);
        const uint64_t bodyOffset = offset + kChunkHeaderBytes;

        if (Tag(chunk, "fmt ")) {
            if (haveFmt) return walk.Fail(kHrWaveMalformed, L"The WAV file has two fmt chunks.");
            hr = ReadFmt(walk, bodyOffset, size32, info);
            if (FAILED(hr)) return hr;
            haveFmt = true;
        } else if (Tag(chunk, "data")) {
            // Requiring fmt first also protects the division below: ParseSampleLayout accepts no
            // layout with a frameBytes of 0.
            if (!haveFmt) return walk.Fail(kHrWaveMalformed, L"The WAV file's data chunk comes before its fmt chunk.");
            // The ds64 size applies only where the 32-bit field holds the marker. In a plain RIFF
            // file the same value is an ordinary size and is cut to the file below.
            uint64_t dataBytes = (haveDs64 && size32 == kSize32Unknown) ? dataSize64 : size32;
            const uint64_t available = fileBytes > bodyOffset ? fileBytes - bodyOffset : 0;
            // If the chunk claims 1000 bytes but 402 remain, dataBytes becomes 402 and dataCut is
            // set. With 4-byte frames that gives 100 frames, and the last 2 bytes are left out.
            if (dataBytes > available) {
                dataBytes = available;
                info->dataCut = true;
            }
            info->dataOffset = bodyOffset;
            info->frames = dataBytes / info->layout.frameBytes;
            return S_OK;
        } else if (Tag(chunk, "ds64")) {
            // The ds64 chunk of an RF64 file was consumed before the loop, so one met here is a
            // second one or belongs to a plain RIFF file.
            return walk.Fail(kHrWaveMalformed, L"The WAV file has a ds64 chunk out of place.");
        }
        // Any other chunk is skipped, with its pad byte.
        offset = bodyOffset + size32 + (size32 & 1u);
    }
}

}  // namespace tavel::media
