// The platform's baseline: a plain DirectSound streaming loop with no control
// in between. It opens the default device, keeps a looping ring full from a
// host thread and stops when the play cursor has passed the last byte. What it
// gets through the sound path is what any player could get in the same run,
// so end-to-end tests judge the control against it. It wakes either every
// refill period or, with notification positions, whenever the ring signals
// one (as the control's notification thread does), and then fills everything
// the play cursor has freed.
#pragma once
#include <windows.h>
#include <mmreg.h>
#include <dsound.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "com/handle.h"

namespace tavel_test {

struct PlainLoopOptions {
    DWORD ringMs = 1000;     // ring length
    DWORD prefillMs = 500;   // written before Play
    DWORD refillMs = 10;     // host loop period
    DWORD tailMs = 100;      // silence played after the end before Stop
    // Evenly spaced notification positions on the ring, as the control sets
    // them (0: none, wake every refillMs instead).
    DWORD notifyCount = 0;
    // The ring's creation flags beside DSBCAPS_CTRLPOSITIONNOTIFY (which
    // notifyCount adds), e.g. the control's own (tavel::kRingBufferFlags).
    DWORD ringFlags = DSBCAPS_GLOBALFOCUS | DSBCAPS_GETCURRENTPOSITION2;
    // Held while the device and its buffers are opened, started and
    // released, for loops that run on several threads of one process at
    // once (Wine's DirectSound crashes when devices come and go on several
    // threads together). Null: none.
    tavel::CriticalSection* deviceLock = nullptr;
    // Called once the data has played and the ring stopped, before anything
    // is released (a benchmark reads its threads' times there). Null: none.
    std::function<void()> played;
};

struct PlainLoopResult {
    HRESULT hr = E_FAIL;     // S_OK when it played to the end
    std::string failedStep;  // which DirectSound call failed, if one did
    DWORD wallMs = 0;        // from Play to Stop
    uint64_t dataBytesWritten = 0;
    int underruns = 0;       // loop turns that found the cursor past the written data
    int wakes = 0;           // loop turns
    // The play cursor's most frequent movement between two turns that saw it
    // move: where the device moves the cursor once a mixing pass and the loop
    // looks more often than that, one pass of the device.
    DWORD commonStepBytes = 0;
};

// Plays `pcm` (in `format`) on the default device. Silence follows the data
// in the ring, so nothing of an earlier lap is played after the end.
PlainLoopResult PlayWithPlainDirectSound(const std::vector<BYTE>& pcm, const WAVEFORMATEX& format,
                                         const PlainLoopOptions& options = {});

}  // namespace tavel_test
