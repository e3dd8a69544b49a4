// Failure codes of the media object library. They sit in FACILITY_ITF, in a
// range of their own (0x0A01..) so that they cannot be mistaken for the
// control's codes (0x03xx, 0x07xx), which share that facility.
#pragma once
#include <windows.h>

namespace tavel::media {

// The format record contradicts itself: cbSize larger than the 162 extension
// bytes a 180-byte record holds, an extensible record shorter than 22 extension
// bytes, no channels, nBlockAlign not channels x container bytes, valid bits
// above the container width.
inline constexpr HRESULT kHrFormatMalformed = static_cast<HRESULT>(0x80040A01);
// A well-formed record of an encoding the converter does not handle: another
// format tag or sub-format, another bit depth, a channel count outside 1..8 or
// a rate outside 8000..384000 Hz.
inline constexpr HRESULT kHrFormatUnsupported = static_cast<HRESULT>(0x80040A02);
// ProcessInput before SetOutputFormat gave a usable output format.
inline constexpr HRESULT kHrNoOutputFormat = static_cast<HRESULT>(0x80040A04);
// The input block gives no format object, or one that does not answer IAudioFormat.
inline constexpr HRESULT kHrNoInputFormat = static_cast<HRESULT>(0x80040A05);
// A stream index other than 0: the converter has exactly one input stream.
inline constexpr HRESULT kHrInvalidStream = static_cast<HRESULT>(0x80040A06);

// The WAV file reader. Each failure also sets a COM error object whose
// description says what was wrong.
// The file does not exist (or its folder does not).
inline constexpr HRESULT kHrFileNotFound = static_cast<HRESULT>(0x80040A10);
// The file exists but cannot be opened or read (access, sharing, I/O error, a folder).
inline constexpr HRESULT kHrFileNotReadable = static_cast<HRESULT>(0x80040A11);
// The file does not begin with a RIFF (or RF64) header of form type WAVE.
inline constexpr HRESULT kHrNotWaveFile = static_cast<HRESULT>(0x80040A12);
// The file ends inside a chunk header, the ds64 chunk or the fmt chunk.
inline constexpr HRESULT kHrWaveTruncated = static_cast<HRESULT>(0x80040A13);
// A chunk contradicts itself or the container: a fmt chunk too short or with a
// cbSize beyond its end, a record that contradicts itself (no channels, a
// block align that is not channels x container), a missing or misplaced ds64
// chunk, a data chunk before the fmt chunk, no fmt chunk at all.
inline constexpr HRESULT kHrWaveMalformed = static_cast<HRESULT>(0x80040A14);
// A well-formed fmt chunk of an encoding the library does not read.
inline constexpr HRESULT kHrWaveUnsupported = static_cast<HRESULT>(0x80040A15);
// The chunks end without a data chunk.
inline constexpr HRESULT kHrNoDataChunk = static_cast<HRESULT>(0x80040A16);
// Read or Format while no file is open.
inline constexpr HRESULT kHrReaderNotOpen = static_cast<HRESULT>(0x80040A17);

}  // namespace tavel::media
