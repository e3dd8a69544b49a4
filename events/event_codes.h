// Event codes: a code equals the DISPID of the event it fires. 0 is never
// queued; popping it means the queue is empty.
#pragma once
#include <windows.h>

namespace tavel {

inline constexpr LONG kEventNone = 0;
inline constexpr LONG kEventTimer = 1;     // OnTimer
inline constexpr LONG kEventRequest = 2;   // OnRequest
inline constexpr LONG kEventEndData = 3;   // OnEndData
inline constexpr LONG kEventStopPlay = 4;  // OnStopPlay

}  // namespace tavel
