// The media object library's interfaces for C++ code. wingdi.h defines
// GetObject as a macro, which would rename IAudioFormat::GetObject in some
// translation units and not in others; drop it before the interfaces appear.
#pragma once
#include <windows.h>
#ifdef GetObject
#undef GetObject
#endif
#include "media.h"
#include "classes.h"
