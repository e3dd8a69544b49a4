// Seeded, non-periodic noise for end-to-end tests: every frame is a counter
// hash of (seed, sample index), so a stretch of a few frames pins its place in
// the stimulus uniquely and a recording can be aligned to it frame-exactly.
// tests/tools/noise.py computes the same samples.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/format_record.h"
#include "support/test_media.h"

namespace tavel_test {

// The 16-bit sample at interleaved index `index` of the stimulus with `seed`.
int16_t NoiseSample(uint32_t seed, uint64_t index) noexcept;

// `frames` frames of interleaved signed 16-bit little-endian noise.
std::vector<BYTE> SeededNoisePcm16(uint32_t seed, size_t frames, WORD channels = 2);

// Writes bytes to a file (path in Windows form); false on any failure.
bool WriteBinaryFile(const std::wstring& path, const std::vector<BYTE>& bytes);

// An environment variable of this process, empty when unset.
std::wstring EnvironmentString(const wchar_t* name);

// A block holding a copy of bytes [offset, offset + size) of `pcm`, in
// `format`; the caller owns the one reference.
TestBlock* MakeBlockFrom(const tavel::FormatRecord& format, const std::vector<BYTE>& pcm, size_t offset,
                         size_t size);

}  // namespace tavel_test
