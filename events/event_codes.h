// Event codes: a code equals the DISPID of the event it fires. 0 is never
// queued; popping it means the queue is empty.
#pragma once
#include <windows.h>
#include <oleauto.h>

#include "tavelstrom.h"

namespace tavel {

inline constexpr LONG kEventNone = 0;
inline constexpr LONG kEventTimer = DISPID_ONTIMER;
inline constexpr LONG kEventRequest = DISPID_ONREQUEST;
inline constexpr LONG kEventEndData = DISPID_ONENDDATA;
inline constexpr LONG kEventStopPlay = DISPID_ONSTOPPLAY;

}  // namespace tavel
