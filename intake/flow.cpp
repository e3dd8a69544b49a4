#include "intake/flow.h"

#include "audio/ring_math.h"
#include "events/event_codes.h"

namespace tavel {

StreamCounts Flow::CountsOf(const Intake& intake, const RingWriter& ring) noexcept {
    StreamCounts s;
    s.sentFrames = intake.FramesSent();
    s.writtenFrames = ring.FramesWritten();
    s.playedFrames = ring.FramesPlayed();
    s.queuedBytes = intake.Blocks().QueuedBytes();
    s.queueEmpty = intake.Blocks().Empty();
    return s;
}

HRESULT Flow::DSRequest(const FlowState& state, FlowParts parts) noexcept {
    if (!state.started) {
        // Between runs, a run that never wrote anything keeps asking for data.
        if (parts.ring.FramesWritten() == 0) return parts.events.PushEventCode(kEventRequest);
        return S_OK;
    }
    if (!state.requestEnabled) return S_OK;

    parts.ring.UpdatePlayPosition(&parts.device);
    const RequestTick tick = DecideRequestTick(CountsOf(parts.intake, parts.ring), state.framesPerSec,
                                               state.notifyCount, parts.ring.NotifyBytes(), m_starvedTicks);
    HRESULT hr = S_OK;
    if (tick.request && FAILED(hr = parts.events.PushEventCode(kEventRequest))) return hr;
    m_starvedTicks = tick.starvedTicks;
    if (FAILED(hr = parts.events.PushEventCode(kEventTimer))) return hr;
    if (tick.stopPlay && FAILED(hr = parts.events.PushEventCode(kEventStopPlay))) return hr;
    return S_OK;
}

HRESULT Flow::DSNotify(const FlowState& state, FlowParts parts) noexcept {
    RingWriter& ring = parts.ring;
    BlockQueue& blocks = parts.intake.Blocks();
    // The ring exists from the first block on, even when that block was
    // shorter than a frame and wrote no whole frame.
    if (!state.started || !ring.Exists()) return S_OK;

    DWORD playCursor = 0, writeCursor = 0;
    bool lapped = false;
    // Without a cursor reading nothing can be decided; the next notification
    // reads again.
    if (FAILED(ring.ReadCursors(playCursor, writeCursor, lapped, &parts.device))) return S_OK;
    ring.ApplyPlayPosition(playCursor, writeCursor, lapped);
    const DWORD ringBytes = ring.BufferBytes();
    const DWORD notifyBytes = ring.NotifyBytes();

    // What is written beyond the write cursor; nothing when the data ends
    // before it (at most the one frame a full ring keeps free).
    const DWORD lead = RingDistanceBytes(playCursor, writeCursor, ringBytes);
    auto aheadOfWriteCursor = [&] {
        const DWORD pending = ring.UnplayedBytes(playCursor);
        return pending > lead ? pending - lead : 0;
    };
    const DWORD ahead = ring.FramesWritten() > ring.FramesPlayed()
                            ? aheadOfWriteCursor()
                            : RingDistanceBytes(writeCursor, ring.WriteOffset(), ringBytes);
    HRESULT hr = S_OK;
    if (IsPlayedOut(CountsOf(parts.intake, ring))) {
        if (FAILED(hr = parts.events.PushEventCode(kEventStopPlay))) return hr;
    }
    // After laps gone round unseen (seen by this look or by a request tick
    // since) the ring is written again from its play cursor, all of it. A
    // short ring checked for such laps is kept as full as it goes at every
    // look, once an interval of it is free: a look that comes late then
    // finds data still playing for as long as the ring lasts (topped up only
    // at the refill mark, a 60 ms ring held 35 to 45 ms, and a look 40 ms
    // late gapped).
    const bool refillWhole = lapped || ring.ResumesAtCursor();
    const DWORD freeBytes = ringBytes - ring.UnplayedBytes(playCursor);
    const bool keepFull = ring.SilencesUpToCursor() && freeBytes > notifyBytes;
    if ((ahead <= 4 * notifyBytes || refillWhole || keepFull) && !blocks.Empty()) {
        // Topped up to above the refill mark, two intervals per write. Where
        // the device takes more per pass than two intervals of the ring (10
        // ms or more under Wine, against two intervals of 4 ms in a 20 ms
        // ring) and several notifications arrive as one wake-up, one write
        // per wake-up falls behind and the ring under-runs.
        // A ring that one pass plays round whole is filled whole at every
        // look: the next pass takes all of it.
        const DWORD frameBytes = state.frameBytes;
        const DWORD mark = refillWhole || keepFull || ring.WholeRingPasses() ? ringBytes : 4 * notifyBytes;
        for (DWORD now = ahead; now <= mark && !blocks.Empty();) {
            // Up to the frame before the play cursor: never over bytes still
            // to be played (the write offset is never inside the write
            // cursor's lead but for that one frame).
            const DWORD used = RingDistanceBytes(playCursor, ring.WriteOffset(), ringBytes) + frameBytes;
            DWORD room = ringBytes > used ? ringBytes - used : 0;
            if (frameBytes) room -= room % frameBytes;
            const DWORD before = ring.WriteOffset();
            ring.WriteRingBuffer(blocks, room);
            // No room, or a failed Lock. (The blocks used up are let go
            // only once the object lock is left: no host code runs here.)
            if (ring.WriteOffset() == before) break;
            now = aheadOfWriteCursor();
        }
        ring.FinishRefill();
        if (FAILED(hr = parts.events.PushEventCode(kEventEndData))) return hr;
    }
    return S_OK;
}

}  // namespace tavel
