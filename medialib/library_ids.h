// The type library of the media object library and the registration names of
// its classes.
#pragma once
#include <guiddef.h>

namespace tavel::media {

// {9a10736a-4bcb-4482-b5b6-7501cdcdf30d}. The last byte is 0x0D on purpose:
// the IDL compiler writes 0x0D there whatever the source says, and the type
// library must register under the GUID this header names.
inline constexpr GUID kLibidTavelMedia = {0x9a10736a, 0x4bcb, 0x4482, {0xb5, 0xb6, 0x75, 0x01, 0xcd, 0xcd, 0xf3, 0x0d}};
inline constexpr unsigned short kLibVersionMajor = 1;
inline constexpr unsigned short kLibVersionMinor = 0;

inline constexpr wchar_t kProgIdAudioFormat[] = L"tavelmedia.AudioFormat.1";
inline constexpr wchar_t kProgIdAudioFormatCurrent[] = L"tavelmedia.AudioFormat";
inline constexpr wchar_t kProgIdDataBlock[] = L"tavelmedia.DataBlock.1";
inline constexpr wchar_t kProgIdDataBlockCurrent[] = L"tavelmedia.DataBlock";
inline constexpr wchar_t kProgIdFormatConverter[] = L"tavelmedia.FormatConverter.1";
inline constexpr wchar_t kProgIdFormatConverterCurrent[] = L"tavelmedia.FormatConverter";
inline constexpr wchar_t kProgIdWaveReader[] = L"tavelmedia.WaveReader.1";
inline constexpr wchar_t kProgIdWaveReaderCurrent[] = L"tavelmedia.WaveReader";

}  // namespace tavel::media
