// Flow control: the request tick decides when to ask the host for data and
// notices a stream that has run dry; the buffer notification tops the ring
// up from the queue and notices when everything sent has been played. Both
// only queue event codes; the dispatcher fires them later, outside the lock.
#include "control/player.h"

#include "audio/ring_math.h"
#include "events/event_codes.h"
#include "intake/flow_rules.h"

using tavel::ScopedLock;

STDMETHODIMP CRIRevuvu2::DSRequest() noexcept {
    ScopedLock lock(m_objectLock);
    if (!m_started) {
        // Between runs, a run that never wrote anything keeps asking for data.
        if (m_ring.FramesWritten() == 0) return m_workers.EventCodes().PushEventCode(tavel::kEventRequest);
        return S_OK;
    }
    if (!m_requestEnabled) return S_OK;

    m_ring.UpdatePlayPosition(&m_device);
    const tavel::RequestTick tick =
        tavel::DecideRequestTick(StreamNow(), m_playFormat.Wfx()->nSamplesPerSec,
                                 static_cast<DWORD>(m_notifyCountSetting), m_ring.NotifyBytes(), m_starvedTicks);
    tavel::EventCodeQueue& events = m_workers.EventCodes();
    HRESULT hr = S_OK;
    if (tick.request && FAILED(hr = events.PushEventCode(tavel::kEventRequest))) return hr;
    m_starvedTicks = tick.starvedTicks;
    if (FAILED(hr = events.PushEventCode(tavel::kEventTimer))) return hr;
    if (tick.stopPlay && FAILED(hr = events.PushEventCode(tavel::kEventStopPlay))) return hr;
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::DSNotify() noexcept {
    ScopedLock lock(m_objectLock);
    // The ring exists from the first block on, even when that block was
    // shorter than a frame and wrote no whole frame.
    if (!m_started || !m_ring.Exists()) return S_OK;

    DWORD playCursor = 0, writeCursor = 0;
    bool lapped = false;
    // Without a cursor reading nothing can be decided; the next notification
    // reads again.
    if (FAILED(m_ring.ReadCursors(playCursor, writeCursor, lapped, &m_device))) return S_OK;
    m_ring.ApplyPlayPosition(playCursor, writeCursor, lapped);
    const DWORD ringBytes = m_ring.BufferBytes();
    const DWORD notifyBytes = m_ring.NotifyBytes();

    // What is written beyond the write cursor; nothing when the data ends
    // before it (at most the one frame a full ring keeps free).
    const DWORD lead = tavel::RingDistanceBytes(playCursor, writeCursor, ringBytes);
    auto aheadOfWriteCursor = [&] {
        const DWORD pending = m_ring.UnplayedBytes(playCursor);
        return pending > lead ? pending - lead : 0;
    };
    const DWORD ahead = m_ring.FramesWritten() > m_ring.FramesPlayed()
                            ? aheadOfWriteCursor()
                            : tavel::RingDistanceBytes(writeCursor, m_ring.WriteOffset(), ringBytes);
    HRESULT hr = S_OK;
    if (tavel::IsPlayedOut(StreamNow())) {
        if (FAILED(hr = m_workers.EventCodes().PushEventCode(tavel::kEventStopPlay))) return hr;
    }
    // After laps gone round unseen (seen by this look or by a request tick
    // since) the ring is written again from its play cursor, all of it. A
    // short ring checked for such laps is kept as full as it goes at every
    // look, once an interval of it is free: a look that comes late then
    // finds data still playing for as long as the ring lasts (topped up only
    // at the refill mark, a 60 ms ring held 35 to 45 ms, and a look 40 ms
    // late gapped).
    const bool refillWhole = lapped || m_ring.ResumesAtCursor();
    const DWORD freeBytes = ringBytes - m_ring.UnplayedBytes(playCursor);
    const bool keepFull = m_ring.SilencesUpToCursor() && freeBytes > notifyBytes;
    if ((ahead <= 4 * notifyBytes || refillWhole || keepFull) && !m_intake.Blocks().Empty()) {
        // Topped up to above the refill mark, two intervals per write. Where
        // the device takes more per pass than two intervals of the ring (10
        // ms or more under Wine, against two intervals of 4 ms in a 20 ms
        // ring) and several notifications arrive as one wake-up, one write
        // per wake-up falls behind and the ring under-runs.
        // A ring that one pass plays round whole is filled whole at every
        // look: the next pass takes all of it.
        const DWORD frameBytes = m_playFormat.Wfx()->nBlockAlign;
        const DWORD mark = refillWhole || keepFull || m_ring.WholeRingPasses() ? ringBytes : 4 * notifyBytes;
        for (DWORD now = ahead; now <= mark && !m_intake.Blocks().Empty();) {
            // Up to the frame before the play cursor: never over bytes still
            // to be played (the write offset is never inside the write
            // cursor's lead but for that one frame).
            const DWORD used = tavel::RingDistanceBytes(playCursor, m_ring.WriteOffset(), ringBytes) + frameBytes;
            DWORD room = ringBytes > used ? ringBytes - used : 0;
            if (frameBytes) room -= room % frameBytes;
            const DWORD before = m_ring.WriteOffset();
            const uint32_t run = m_runEnds;
            m_ring.WriteRingBuffer(m_intake.Blocks(), room);
            if (RunEndedSince(run) || m_ring.WriteOffset() == before) break;  // no room, a failed Lock, or a stop
            now = aheadOfWriteCursor();
        }
        m_ring.FinishRefill();
        if (FAILED(hr = m_workers.EventCodes().PushEventCode(tavel::kEventEndData))) return hr;
    }
    return S_OK;
}

tavel::StreamCounts CRIRevuvu2::StreamNow() const noexcept {
    tavel::StreamCounts s;
    s.sentFrames = m_intake.FramesSent();
    s.writtenFrames = m_ring.FramesWritten();
    s.playedFrames = m_ring.FramesPlayed();
    s.queuedBytes = m_intake.Blocks().QueuedBytes();
    s.queueEmpty = m_intake.Blocks().Empty();
    return s;
}
