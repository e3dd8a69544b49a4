// Moving queued bytes into the ring buffer, and turning the play cursor's
// movement into frames played.
#include "control/player.h"

#include <cstring>

#include "audio/ring_math.h"

using tavel::ScopedLock;

void CRIRevuvu2::WriteRingBuffer(DWORD roomBytes) noexcept {
    if (!m_buffer || m_bufferBytes == 0) return;
    // At most two notification intervals per call bounds the time spent
    // under the object lock on the notification thread.
    int64_t budget = 2 * static_cast<int64_t>(m_notifyBytes);
    if (budget > roomBytes) budget = roomBytes;
    if (budget <= 0) return;
    while (!m_blocks.Empty() && budget > 0) {
        DataBlockRecord* head = m_blocks[0];
        const DWORD n = static_cast<DWORD>(head->remaining < budget ? head->remaining : budget);
        const tavel::WriteSplit split = tavel::SplitWrite(m_writeOffset, n, m_bufferBytes);
        DWORD moved = 0;
        if (split.first && CopyIntoRing(head->cursor, split.first)) moved = split.first;
        // The second part exists only when the first ended exactly at the end
        // of the ring. If it cannot be locked, what is already in the ring
        // still counts: writing it again later would play it twice.
        if (moved == split.first && split.second && CopyIntoRing(head->cursor + split.first, split.second))
            moved += split.second;
        if (moved == 0) return;
        AccountWrite(head, moved);
        budget -= moved;
        if (head->remaining == 0) RemoveHeadBlock();
        if (moved < n) return;
    }
}

bool CRIRevuvu2::CopyIntoRing(const BYTE* source, DWORD bytes) noexcept {
    void* region = nullptr;
    DWORD regionBytes = 0;
    if (m_buffer->Lock(m_writeOffset, bytes, &region, &regionBytes, nullptr, nullptr, 0) != DS_OK || !region ||
        regionBytes < bytes) {
        if (region) m_buffer->Unlock(region, regionBytes, nullptr, 0);
        return false;
    }
    std::memcpy(region, source, bytes);
    m_buffer->Unlock(region, regionBytes, nullptr, 0);
    m_writeOffset = tavel::AdvanceOffset(m_writeOffset, bytes, m_bufferBytes);
    return true;
}

void CRIRevuvu2::AccountWrite(DataBlockRecord* head, DWORD bytes) noexcept {
    const LONG frameBytes = m_playFormat.Wfx()->nBlockAlign;
    if (frameBytes > 0) m_samplesWritten += static_cast<LONG>(bytes) / frameBytes;
    m_queuedBytes -= bytes;
    head->cursor += bytes;
    head->remaining -= static_cast<LONG>(bytes);
}

// Applies one reading of the cursors: advances the frames played, catches
// the write offset up after the ring ran dry, and silences what was played.
void CRIRevuvu2::ApplyPlayPosition(DWORD playCursor, DWORD writeCursor, bool lapped) noexcept {
    // A cursor that moves is read as in any ring, even in a ring one pass
    // could play round whole: the passes are then shorter than it.
    if (m_notifyPollMs.load() != INFINITE && (lapped || playCursor == m_lastPlayCursor)) {
        ApplyWholeRingPass(playCursor, lapped);
        return;
    }
    if (m_samplesWritten > 0) {
        const LONG frameBytes = m_playFormat.Wfx()->nBlockAlign;
        int32_t delta = tavel::PlayedDeltaBytes(m_lastPlayCursor, playCursor, m_bufferBytes);
        // After the ring ran short the cursor crosses, in this order, the
        // frames of ours that were still to be played, then the silence up to
        // where writing resumed, then what was written there. Only the
        // silence is not audio of ours being played.
        if (m_silenceAheadBytes > 0) {
            const DWORD moved = static_cast<DWORD>(delta);
            const DWORD ours = moved < m_dataBeforeSilenceBytes ? moved : m_dataBeforeSilenceBytes;
            m_dataBeforeSilenceBytes -= ours;
            const DWORD silence = moved - ours < m_silenceAheadBytes ? moved - ours : m_silenceAheadBytes;
            m_silenceAheadBytes -= silence;
            if (m_silenceAheadBytes == 0) m_dataBeforeSilenceBytes = 0;
            delta -= static_cast<int32_t>(silence);
        }
        if (frameBytes > 0) m_samplesPlayed += static_cast<int64_t>(delta / frameBytes);
        // Once the ring has played dry, writing goes on at the write cursor,
        // and the cursor's way from the end of our data up to there plays
        // silence, not frames of ours.
        const DWORD leadBytes = tavel::AheadBytes(writeCursor, playCursor, m_bufferBytes);
        const DWORD pendingBytes = UnplayedBytes(playCursor);
        if (m_samplesPlayed >= m_samplesWritten) {
            m_samplesPlayed = m_samplesWritten;
            m_dataBeforeSilenceBytes = 0;
            m_silenceAheadBytes = leadBytes;
            m_writeOffset = writeCursor;
        } else if (pendingBytes + static_cast<DWORD>(frameBytes) < leadBytes) {
            // Our data ends short of the write cursor (a ring always keeps
            // one frame free, so within that frame it is as far ahead as the
            // ring allows). Wine's write cursor is a fixed 10 ms lead over
            // the point its mixer takes the next pass from: the bytes up to
            // it have not been taken, and what is written there without a
            // Lock over the play cursor is mixed as written. So writing goes
            // on right after our data (a ring of 15 ms, whose free part after
            // a pass ends short of the write cursor, then plays every frame
            // without a gap, as a plain loop that fills up to its play cursor
            // does). Until it does, the bytes beyond our data up to the write
            // cursor are silenced: in a ring whose write lead is a large part
            // of it they are the last ones played a lap ago, still within the
            // trailing distance the clearing keeps, and a pass that comes
            // first plays silence, not them. A device that has taken them
            // already plays what it took either way. The frame under the play
            // cursor is never locked: Wine takes a Lock there as the moment
            // to freeze its next 10 ms as they are.
            const DWORD from = pendingBytes ? pendingBytes : static_cast<DWORD>(frameBytes);
            if (from < leadBytes) ClearRing(tavel::AdvanceOffset(playCursor, from, m_bufferBytes), leadBytes - from);
        }
        // While frames wait to be played they lie between the cursor and the
        // write offset; those bytes are never cleared. With nothing waiting
        // the write offset may be a lap behind, and the whole ring is played.
        const bool dry = m_samplesPlayed >= m_samplesWritten;
        const tavel::ClearPlan plan = tavel::PlanPlayedClear(m_lastPlayCursor, playCursor, m_bufferBytes,
                                                             UnplayedBytes(playCursor), dry);
        // The frame under the play cursor is left out (Wine would freeze the
        // next 10 ms as they are at that Lock, before they were cleared); it
        // was played a lap ago and cleared with what trailed the cursor then.
        for (int i = 0; i < plan.parts; ++i) {
            const DWORD start = plan.part[i].offset, bytes = plan.part[i].bytes;
            const DWORD into = (playCursor + m_bufferBytes - start) % m_bufferBytes;
            if (into >= bytes || frameBytes <= 0) {
                ClearRing(start, bytes);
                continue;
            }
            ClearRing(start, into);
            const DWORD after = into + static_cast<DWORD>(frameBytes);
            if (after < bytes) ClearRing(tavel::AdvanceOffset(start, after, m_bufferBytes), bytes - after);
        }
    }
    m_lastPlayCursor = playCursor;
}

// A ring that one pass of the device plays round whole (see RingPollMs): its
// cursor comes back to where it was at every pass, so each pass is told by
// the device's cursor (ReadRingCursors), and then everything written has
// played and all of the ring is old. Under Wine a Lock that takes in the
// play cursor of a playing ring freezes the next 10 ms as they are at that
// moment (the device takes them as already committed), which in such a ring
// is all of the next pass: written after that Lock, data would go unheard,
// and a frame locked before it was cleared would be heard again. So the
// frame under the cursor is never locked while the ring plays: it is left
// silent by the pre-fill, the clearing leaves it out, and writing resumes
// one frame past it. The ring then plays one silent frame, or two, per pass.
void CRIRevuvu2::ApplyWholeRingPass(DWORD playCursor, bool lapped) noexcept {
    if (m_samplesWritten > 0) {
        const LONG frameBytes = m_playFormat.Wfx()->nBlockAlign;
        const int32_t delta = tavel::PlayedDeltaBytes(m_lastPlayCursor, playCursor, m_bufferBytes);
        if (frameBytes > 0) m_samplesPlayed += static_cast<int64_t>(delta / frameBytes);
        if (lapped || m_samplesPlayed >= m_samplesWritten) {
            const bool wasPending = lapped || m_samplesPlayed > m_samplesWritten ||
                                    m_writeOffset != tavel::AdvanceOffset(playCursor, frameBytes, m_bufferBytes);
            m_samplesPlayed = m_samplesWritten;
            m_silenceAheadBytes = 0;
            m_dataBeforeSilenceBytes = 0;
            if (wasPending && frameBytes > 0 && m_bufferBytes > static_cast<DWORD>(frameBytes)) {
                ClearRing(tavel::AdvanceOffset(playCursor, frameBytes, m_bufferBytes), m_bufferBytes - frameBytes);
                m_writeOffset = tavel::AdvanceOffset(playCursor, frameBytes, m_bufferBytes);
            }
        }
    }
    m_lastPlayCursor = playCursor;
}

// Silences `bytes` of the ring from `offset`, wrapping at its end; a region
// that cannot be locked is left as it is.
void CRIRevuvu2::ClearRing(DWORD offset, DWORD bytes) noexcept {
    while (bytes > 0 && offset < m_bufferBytes) {
        const DWORD part = bytes < m_bufferBytes - offset ? bytes : m_bufferBytes - offset;
        void* region = nullptr;
        DWORD regionBytes = 0;
        if (SUCCEEDED(m_buffer->Lock(offset, part, &region, &regionBytes, nullptr, nullptr, 0)) && region) {
            std::memset(region, tavel::SilenceByte(m_playFormat), regionBytes);
            m_buffer->Unlock(region, regionBytes, nullptr, 0);
        }
        bytes -= part;
        offset = 0;
    }
}

DWORD CRIRevuvu2::UnplayedBytes(DWORD playCursor) const noexcept {
    return m_samplesWritten > m_samplesPlayed ? tavel::AheadBytes(m_writeOffset, playCursor, m_bufferBytes) : 0;
}

// A ring no longer than one pass of the device is played round whole by each
// pass (under Wine a 10 ms ring at 44.1 kHz is exactly one pass): its cursor
// comes back to where it was and no notification position is signalled, so
// the ring's own cursor cannot tell a pass from no pass, and what the pass
// played would be played again by the next. The device's own cursor (the
// primary buffer's) moves on at every pass. So a reading of the ring's cursor
// is taken between two readings of the device's that agree, and when the
// device has moved on since the last such reading while the ring's cursor
// stands where it stood, the ring has gone round whole laps meanwhile. (A
// cursor that moved by a lap and more looks like the part beyond the lap;
// only a notification thread that looks once per pass avoids that.)
HRESULT CRIRevuvu2::ReadRingCursors(DWORD& playCursor, DWORD& writeCursor, bool& lapped) noexcept {
    lapped = false;
    if (m_primaryBuffer && m_deviceTracked) {
        for (int attempt = 0; attempt < 3; ++attempt) {
            DWORD play = 0, write = 0, playAfter = 0, writeAfter = 0;
            if (FAILED(m_primaryBuffer->GetCurrentPosition(&play, &write)) || play >= m_deviceBufferBytes) break;
            const HRESULT hr = m_buffer->GetCurrentPosition(&playCursor, &writeCursor);
            if (FAILED(hr)) return hr;
            if (FAILED(m_primaryBuffer->GetCurrentPosition(&playAfter, &writeAfter))) break;
            // A pass between the two device readings may have come before
            // or after the ring's: read again.
            if (playAfter != play || writeAfter != write) continue;
            // Between passes the device's position falls back as its sound
            // server plays out what it holds; only mixing carries it
            // forward. So a step forward (less than half its buffer round)
            // is a pass, and a step back is none.
            const DWORD forward = (play + m_deviceBufferBytes - m_lastDevicePlayCursor) % m_deviceBufferBytes;
            lapped = m_devicePositionKnown && playCursor == m_lastPlayCursor && forward != 0 &&
                     forward < m_deviceBufferBytes / 2;
            m_devicePositionKnown = true;
            m_lastDevicePlayCursor = play;
            m_lastDeviceWriteCursor = write;
            return hr;
        }
        // No agreeing reading: nothing is concluded from this one, and the
        // next one starts afresh.
        m_devicePositionKnown = false;
    }
    return m_buffer->GetCurrentPosition(&playCursor, &writeCursor);
}

void CRIRevuvu2::UpdatePlayPosition() noexcept {
    if (!m_buffer) return;
    DWORD playCursor = 0, writeCursor = 0;
    bool lapped = false;
    if (FAILED(ReadRingCursors(playCursor, writeCursor, lapped))) return;
    ApplyPlayPosition(playCursor, writeCursor, lapped);
}

STDMETHODIMP CRIRevuvu2::get_CurrentSample(LONGLONG* pVal) noexcept {
    ScopedLock lock(m_objectLock);
    if (!pVal) return E_POINTER;
    UpdatePlayPosition();
    *pVal = m_samplesPlayed;
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::get_CurrentTime(DOUBLE* pVal) noexcept {
    ScopedLock lock(m_objectLock);
    if (!pVal) return E_POINTER;
    UpdatePlayPosition();
    const DWORD rate = m_playFormat.Wfx()->nSamplesPerSec;
    // A format without a rate (set while stopped) has no time: report 0.
    *pVal = rate ? static_cast<double>(m_samplesPlayed) * 1000.0 / static_cast<double>(rate) : 0.0;
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::get_BufferDuration(DOUBLE* pVal) noexcept {
    ScopedLock lock(m_objectLock);
    if (!pVal) return E_POINTER;
    const DWORD frameBytes = m_playFormat.Wfx()->nBlockAlign;
    const DWORD rate = m_playFormat.Wfx()->nSamplesPerSec;
    *pVal = (frameBytes && rate)
                ? static_cast<double>(m_queuedBytes) * 1000.0 / static_cast<double>(frameBytes) / static_cast<double>(rate)
                : 0.0;
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::get_SamplesSend(LONGLONG* pVal) noexcept {
    ScopedLock lock(m_objectLock);
    if (!pVal) return E_POINTER;
    *pVal = m_samplesSent;
    return S_OK;
}
