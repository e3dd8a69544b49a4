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
    tavel::BlockQueue& blocks = m_intake.Blocks();
    while (!blocks.Empty() && budget > 0) {
        const BYTE* head = blocks.HeadBytes();
        const DWORD remaining = blocks.HeadRemaining();
        const DWORD n = static_cast<DWORD>(remaining < budget ? remaining : budget);
        const tavel::WriteSplit split = tavel::SplitWrite(m_writeOffset, n, m_bufferBytes);
        DWORD moved = 0;
        if (split.first && CopyIntoRing(head, split.first)) moved = split.first;
        // The second part exists only when the first ended exactly at the end
        // of the ring. If it cannot be locked, what is already in the ring
        // still counts: writing it again later would play it twice.
        if (moved == split.first && split.second && CopyIntoRing(head + split.first, split.second))
            moved += split.second;
        if (moved == 0) return;
        AccountWrite(moved);
        budget -= moved;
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

// Counts what reached the ring and lets the queue's head move on (a record
// that is used up goes, and releases its block).
void CRIRevuvu2::AccountWrite(DWORD bytes) noexcept {
    const LONG frameBytes = m_playFormat.Wfx()->nBlockAlign;
    if (frameBytes > 0) m_samplesWritten += static_cast<LONG>(bytes) / frameBytes;
    m_intake.Blocks().ConsumeHead(bytes);
}

// Applies one reading of the cursors: advances the frames played, catches
// the write offset up after the ring ran dry, and silences what was played.
void CRIRevuvu2::ApplyPlayPosition(DWORD playCursor, DWORD writeCursor) noexcept {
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
        // Once DirectSound's write cursor has reached the end of what we
        // wrote (or the ring has played dry), the rest of ours is already in
        // its hands: writing goes on at the write cursor, and the cursor's way
        // from the end of our data up to there plays silence, not frames of
        // ours. Checked at every update, since the write cursor moves on.
        // A ring always keeps one frame free (a full one would end where the
        // play cursor is), so data that reaches to within that frame of the
        // write cursor is as far ahead as the ring allows. A ring of twice the
        // device's write lead (20 ms under Wine) stands there after every
        // pass of the device; counting it short would skip a frame each time.
        const DWORD leadBytes = tavel::AheadBytes(writeCursor, playCursor, m_bufferBytes);
        const DWORD pendingBytes = UnplayedBytes(playCursor);
        if (m_samplesPlayed >= m_samplesWritten || pendingBytes + static_cast<DWORD>(frameBytes) < leadBytes) {
            if (m_samplesPlayed >= m_samplesWritten) {
                m_samplesPlayed = m_samplesWritten;
                m_dataBeforeSilenceBytes = 0;
                m_silenceAheadBytes = leadBytes;
            } else {
                if (m_silenceAheadBytes == 0) {
                    m_dataBeforeSilenceBytes = pendingBytes;
                    m_silenceAheadBytes = leadBytes - pendingBytes;
                } else {
                    // Still short of an earlier stretch of silence: the new
                    // one follows it. Exact when nothing was written in
                    // between (the two touch); otherwise the frames written
                    // in between are counted after both, late by at most
                    // their length, never early.
                    m_silenceAheadBytes += leadBytes - pendingBytes;
                }
                // What lies between the end of our data and the write cursor
                // is counted as silence, so it must be silence: in a ring
                // whose write lead is a large part of it, those bytes are
                // the last ones played a lap ago, still within the trailing
                // distance the clearing keeps. They may already be in the
                // device's hands; then this changes nothing. The frame under
                // the play cursor is never locked: a device may take a lock
                // there as the moment to take its next bytes as they are.
                const DWORD from = pendingBytes ? pendingBytes : static_cast<DWORD>(frameBytes);
                if (from < leadBytes)
                    ClearRing(tavel::AdvanceOffset(playCursor, from, m_bufferBytes), leadBytes - from);
            }
            m_writeOffset = writeCursor;
        }
        // While frames wait to be played they lie between the cursor and the
        // write offset; those bytes are never cleared. With nothing waiting
        // the write offset may be a lap behind, and the whole ring is played.
        const bool dry = m_samplesPlayed >= m_samplesWritten;
        const tavel::ClearPlan plan = tavel::PlanPlayedClear(m_lastPlayCursor, playCursor, m_bufferBytes,
                                                             UnplayedBytes(playCursor), dry);
        for (int i = 0; i < plan.parts; ++i) ClearRing(plan.part[i].offset, plan.part[i].bytes);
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

void CRIRevuvu2::UpdatePlayPosition() noexcept {
    if (!m_buffer) return;
    DWORD playCursor = 0, writeCursor = 0;
    if (FAILED(m_buffer->GetCurrentPosition(&playCursor, &writeCursor))) return;
    ApplyPlayPosition(playCursor, writeCursor);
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
                ? static_cast<double>(m_intake.Blocks().QueuedBytes()) * 1000.0 / static_cast<double>(frameBytes) / static_cast<double>(rate)
                : 0.0;
    return S_OK;
}

STDMETHODIMP CRIRevuvu2::get_SamplesSend(LONGLONG* pVal) noexcept {
    ScopedLock lock(m_objectLock);
    if (!pVal) return E_POINTER;
    *pVal = m_intake.SamplesSent();
    return S_OK;
}
