// Flow control: the request tick decides when to ask the host for data and
// notices a stream that has run dry; the buffer notification has the ring
// topped up from the queue and notices when everything sent has been
// played. Both only queue event codes; the dispatcher fires them later,
// outside the object lock. The decisions are flow_rules.h's pure functions;
// what a look at the ring reads and writes is the ring's own (RingWriter).
//
// Both run under the caller's object lock, on the request timer's and the
// notification thread's turn.
#pragma once
#include <windows.h>

#include <cstdint>

#include "audio/output_device.h"
#include "audio/ring_writer.h"
#include "control/flow_rules.h"
#include "events/event_queue.h"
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
    DWORD notifyCount;   // the setting the request rule scales by
};

class Flow {
public:
    // A new run, or a block queued: the stream is not dry.
    void ResetStarvedTicks() noexcept { m_starvedTicks = 0; }
    // Request ticks in a row that found the stream dry.
    LONG StarvedTicks() const noexcept { return m_starvedTicks; }

    // One request tick: reads the play position and queues OnRequest,
    // OnTimer and OnStopPlay as the request rule says. Between runs only a
    // run that never wrote anything keeps asking for data. `deviceGone`: the
    // ring found its device stopped for good (the caller ends the run).
    HRESULT DSRequest(const FlowState& state, FlowParts parts, bool& deviceGone) noexcept;
    // One buffer notification (or a look of the notification thread's own):
    // the ring's look (position, refill), OnStopPlay once everything sent
    // has played, OnEndData after a refill.
    HRESULT DSNotify(const FlowState& state, FlowParts parts, bool& deviceGone) noexcept;

    static StreamCounts CountsOf(const Intake& intake, const RingWriter& ring) noexcept;

private:
    LONG m_starvedTicks = 0;
};

}  // namespace tavel
