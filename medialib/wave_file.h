// Reading the header of a WAV file: the RIFF or RF64 container, the fmt chunk
// and where the samples are. Pure code over a source of bytes, so it can be
// fed from a file or from memory alike.
//
// What is accepted:
// - "RIFF" or "RF64"/"BW64" at offset 0 and "WAVE" at offset 8. An RF64 file
//   begins with a ds64 chunk whose 64-bit sizes stand in for every 32-bit size
//   field that holds 0xFFFFFFFF (the RIFF size and the data chunk's).
// - Chunks are walked in order; odd-sized chunks are followed by one pad byte.
//   Unknown chunks (LIST, fact, cue, ...) are skipped. The fmt chunk must come
//   before the data chunk, which ends the walk: nothing after it is read.
// - fmt: at least 16 bytes. With 18 or more its cbSize must fit in the chunk.
//   The format record is the chunk's first 18 + cbSize bytes as the file has
//   them (cbSize 0 for a 16-byte chunk), and must pass ParseSampleLayout
//   (wave_format.h): integer PCM 8/16/24/32, float 32/64, extensible with the
//   PCM or float sub-format, 1..8 channels, 8000..384000 Hz.
// - data: the samples start right after its header. A data chunk that claims
//   more bytes than the file holds is cut to what the file holds (a recording
//   that was never finalised still plays up to where it stops), and a trailing
//   partial frame is left out.
// Never is anything read past the end of the data chunk or of the file.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "medialib/wave_format.h"

namespace tavel::media {

// Random access to the bytes of a file.
class ByteSource {
public:
    // Reads up to `bytes` bytes at `offset` into `buffer`; *got is what was
    // read (less at the end). False on an I/O failure.
    virtual bool ReadAt(uint64_t offset, void* buffer, size_t bytes, size_t* got) noexcept = 0;

protected:
    ~ByteSource() = default;
};

struct WaveFileInfo {
    BYTE record[kFormatRecordBytes] = {};  // bytes past 18 + cbSize are zero
    SampleLayout layout;
    uint64_t dataOffset = 0;  // file offset of the first sample byte
    uint64_t frames = 0;      // whole frames present in the file
    bool dataCut = false;     // the data chunk claimed more than the file holds
};

// Reads the header of a file of `fileBytes` bytes. On failure returns one of
// the reader's codes (errors.h) and sets *message to a static description.
HRESULT ParseWaveFile(ByteSource& source, uint64_t fileBytes, WaveFileInfo* info, const wchar_t** message) noexcept;

}  // namespace tavel::media
