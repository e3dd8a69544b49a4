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
// Input and output are both supported but differ in rate or channel count,
// which this converter does not change.
inline constexpr HRESULT kHrConversionUnsupported = static_cast<HRESULT>(0x80040A03);
// ProcessInput before SetOutputFormat gave a usable output format.
inline constexpr HRESULT kHrNoOutputFormat = static_cast<HRESULT>(0x80040A04);
// The input block gives no format object, or one that does not answer IAudioFormat.
inline constexpr HRESULT kHrNoInputFormat = static_cast<HRESULT>(0x80040A05);
// A stream index other than 0: the converter has exactly one input stream.
inline constexpr HRESULT kHrInvalidStream = static_cast<HRESULT>(0x80040A06);

}  // namespace tavel::media
