// Flow control: the request tick decides when to ask the host for data and
// notices a stream that has run dry; the buffer notification tops the ring
// up from the queue and notices when everything sent has been played. Both
// only queue event codes; the dispatcher fires them later, outside the
// object lock. The decisions themselves are flow_rules.h's pure functions.
//
// Both run under the caller's object lock, on the request timer's and the
// notification thread's turn.
#pragma once
#include <windows.h>

#include <cstdint>

#include "audio/output_device.h"
#include "audio/ring_writer.h"
#include "events/event_queue.h"
#include "intake/flow_rules.h"
#include "intake/intake.h"

namespace tavel {

// The parts of a run that flow control reads and drives.
struct FlowParts {
    Intake& intake;
    RingWriter& ring;
    OutputDevice& device;
    EventCodeQueue& events;
};

// The player's state flow control decides by.
struct FlowState {
    bool started;
    bool requestEnabled;
    DWORD framesPerSec;  // of the format the ring plays
    DWORD frameBytes;
    DWORD notifyCount;  // the setting the request rule scales by
};

class Flow {
public:
    // A new run, or a block queued: the stream is not dry.
    void ResetStarvedTicks() noexcept { m_starvedTicks = 0; }
    // Request ticks in a row that found the stream dry.
    LONG StarvedTicks() const noexcept { return m_starvedTicks; }

    // One request tick: reads the play position and queues OnRequest,
    // OnTimer and OnStopPlay as the request rule says. Between runs only a
    // run that never wrote anything keeps asking for data.
    HRESULT DSRequest(const FlowState& state, FlowParts parts) noexcept;
    // One buffer notification (or a look of the notification thread's own):
    // reads the play position, queues OnStopPlay once everything sent has
    // played, and tops the ring up from the queue, queueing OnEndData.
    HRESULT DSNotify(const FlowState& state, FlowParts parts) noexcept;

    static StreamCounts CountsOf(const Intake& intake, const RingWriter& ring) noexcept;

private:
    LONG m_starvedTicks = 0;
};

}  // namespace tavel
