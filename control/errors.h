// The control's own failure codes and their fixed messages. Each is returned
// together with a COM error object for IID_IRIRevuvu2.
#pragma once
#include <windows.h>

namespace tavel {

inline constexpr HRESULT kHrUnexpected = static_cast<HRESULT>(0x80040300);
inline constexpr HRESULT kHrBusy = static_cast<HRESULT>(0x80040301);
inline constexpr HRESULT kHrMemory = static_cast<HRESULT>(0x80040302);
inline constexpr HRESULT kHrNotInstalled = static_cast<HRESULT>(0x80040309);
inline constexpr HRESULT kHrOutputDriver = static_cast<HRESULT>(0x80040701);

inline constexpr wchar_t kMsgUnexpected[] = L"Unexpected error.";
inline constexpr wchar_t kMsgBusy[] = L"Busy error.";
inline constexpr wchar_t kMsgMemory[] = L"Memory error.";
inline constexpr wchar_t kMsgNotInstalled[] = L"Control not installed.";
inline constexpr wchar_t kMsgOutputDriver[] = L"Output Driver error.";

}  // namespace tavel
