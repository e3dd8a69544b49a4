#include "audio/ring_writer.h"

#include <algorithm>
#include <cstring>

#include "audio/dsound_api.h"
#include "audio/ring_math.h"

namespace tavel {
namespace {

constexpr DWORD kRingFlags = DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME |
                             DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_GLOBALFOCUS | DSBCAPS_GETCURRENTPOSITION2;

}  // namespace

void RingWriter::StartRun(DWORD bufferBytes, const FormatRecord& playFormat) noexcept {
    m_bufferBytes = bufferBytes;
    m_playFormat = playFormat;
    m_writeOffset = 0;
    m_samplesPlayed = 0;
    m_lastPlayCursor = 0;
    m_silenceAheadBytes = 0;
    m_dataBeforeSilenceBytes = 0;
    m_samplesWritten = 0;
    m_wholeRingPasses = false;
    m_silenceUpToCursor = false;
    m_commitAfterRefill = false;
}

HRESULT RingWriter::CreateRingBuffer(IDirectSound8* device, LONG notifyCount, HANDLE notifyEvent) noexcept {
    ScopedLock lock(DeviceLock());
    const DWORD frameBytes = m_playFormat.Wfx()->nBlockAlign;
    // Fewer than ten frames leave no room for ten notification intervals:
    // every position would fall outside the ring and nothing could be written.
    if (frameBytes == 0 || NotifyIntervalBytes(m_bufferBytes, static_cast<DWORD>(notifyCount),
                                               frameBytes) == 0)
        return E_INVALIDARG;

    DSBUFFERDESC desc{};
    desc.dwSize = sizeof(desc);
    desc.dwFlags = kRingFlags;
    desc.dwBufferBytes = m_bufferBytes;
    desc.lpwfxFormat = m_playFormat.Wfx();
    desc.guid3DAlgorithm = GUID_NULL;
    HRESULT hr = device->CreateSoundBuffer(&desc, m_buffer.Put(), nullptr);
    if (FAILED(hr)) return hr;
    if (!m_buffer) return E_UNEXPECTED;

    void* region = nullptr;
    DWORD regionBytes = 0;
    if (SUCCEEDED(m_buffer->Lock(0, m_bufferBytes, &region, &regionBytes, nullptr, nullptr, 0)) && region) {
        std::memset(region, SilenceByte(m_playFormat), regionBytes);
        m_buffer->Unlock(region, regionBytes, nullptr, 0);
    }

    // Held only while the positions are set.
    ComPtr<IDirectSoundNotify> bufferNotify;
    hr = m_buffer->QueryInterface(IID_IDirectSoundNotify, bufferNotify.PutVoid());
    if (FAILED(hr)) return hr;
    if (!bufferNotify) return E_NOINTERFACE;

    m_notifyCount = notifyCount;
    m_notifyBytes = NotifyIntervalBytes(m_bufferBytes, static_cast<DWORD>(m_notifyCount), frameBytes);
    DSBPOSITIONNOTIFY positions[16];
    const int count = std::min(m_notifyCount, 16L);
    for (int k = 1; k <= count; ++k) {
        positions[k - 1].dwOffset = m_notifyBytes * static_cast<DWORD>(k) - 1;  // last byte of interval k
        positions[k - 1].hEventNotify = notifyEvent;
    }
    return bufferNotify->SetNotificationPositions(static_cast<DWORD>(count), positions);
}

HRESULT RingWriter::Play() noexcept {
    if (!m_buffer) return E_UNEXPECTED;
    ScopedLock lock(DeviceLock());
    return m_buffer->Play(0, 0, DSBPLAY_LOOPING);
}

void RingWriter::ReleaseRing() noexcept {
    if (!m_buffer) return;
    ScopedLock lock(DeviceLock());
    m_buffer->Stop();
    m_buffer.Reset();
    m_wholeRingPasses = false;
    m_silenceUpToCursor = false;
    m_commitAfterRefill = false;
}

void RingWriter::WriteRingBuffer(BlockQueue& blocks, DWORD roomBytes) noexcept {
    if (!m_buffer || m_bufferBytes == 0) return;
    // At most two notification intervals per call bounds the time spent
    // under the object lock on the notification thread.
    int64_t budget = 2 * static_cast<int64_t>(m_notifyBytes);
    if (budget > roomBytes) budget = roomBytes;
    if (budget <= 0) return;
    while (!blocks.Empty() && budget > 0) {
        const BYTE* head = blocks.HeadBytes();
        const DWORD remaining = blocks.HeadRemaining();
        const DWORD n = static_cast<DWORD>(remaining < budget ? remaining : budget);
        const WriteSplit split = SplitWrite(m_writeOffset, n, m_bufferBytes);
        DWORD moved = 0;
        if (split.first && CopyIntoRing(head, split.first)) moved = split.first;
        // The second part exists only when the first ended exactly at the end
        // of the ring. If it cannot be locked, what is already in the ring
        // still counts: writing it again later would play it twice.
        if (moved == split.first && split.second && CopyIntoRing(head + split.first, split.second))
            moved += split.second;
        if (moved == 0) return;
        AccountWrite(blocks, moved);
        budget -= moved;
        if (moved < n) return;
    }
}

bool RingWriter::CopyIntoRing(const BYTE* source, DWORD bytes) noexcept {
    void* region = nullptr;
    DWORD regionBytes = 0;
    if (m_buffer->Lock(m_writeOffset, bytes, &region, &regionBytes, nullptr, nullptr, 0) != DS_OK || !region ||
        regionBytes < bytes) {
        if (region) m_buffer->Unlock(region, regionBytes, nullptr, 0);
        return false;
    }
    std::memcpy(region, source, bytes);
    m_buffer->Unlock(region, regionBytes, nullptr, 0);
    m_writeOffset = AdvanceOffset(m_writeOffset, bytes, m_bufferBytes);
    return true;
}

void RingWriter::FinishRefill() noexcept {
    if (!m_commitAfterRefill) return;
    m_commitAfterRefill = false;
    CommitCursorFrame();
}

// Counts what reached the ring and lets the queue's head move on (a record
// that is used up goes, and releases its block).
void RingWriter::AccountWrite(BlockQueue& blocks, DWORD bytes) noexcept {
    const LONG frameBytes = m_playFormat.Wfx()->nBlockAlign;
    if (frameBytes > 0) m_samplesWritten += static_cast<LONG>(bytes) / frameBytes;
    blocks.ConsumeHead(bytes);
}

// Applies one reading of the cursors: advances the frames played, catches
// the write offset up after the ring ran dry, and silences what was played.
void RingWriter::ApplyPlayPosition(DWORD playCursor, DWORD writeCursor, bool lapped) noexcept {
    if (lapped && !m_wholeRingPasses) {
        ApplyUnseenLap(playCursor);
        return;
    }
    // Nothing moved since such a lap was caught up with (by a look that
    // wrote nothing): writing still resumes at the cursor.
    if (m_commitAfterRefill && playCursor == m_lastPlayCursor) return;
    // A cursor that moves is read as in any ring, even in a ring one pass
    // could play round whole: the passes are then shorter than it.
    if (m_wholeRingPasses && (lapped || playCursor == m_lastPlayCursor)) {
        ApplyWholeRingPass(playCursor, lapped);
        return;
    }
    if (m_samplesWritten > 0) {
        const LONG frameBytes = m_playFormat.Wfx()->nBlockAlign;
        int32_t delta = PlayedDeltaBytes(m_lastPlayCursor, playCursor, m_bufferBytes);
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
        const DWORD leadBytes = RingDistanceBytes(playCursor, writeCursor, m_bufferBytes);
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
            if (from < leadBytes) ClearRing(AdvanceOffset(playCursor, from, m_bufferBytes), leadBytes - from);
        }
        // While frames wait to be played they lie between the cursor and the
        // write offset; those bytes are never cleared. With nothing waiting
        // the write offset may be a lap behind, and the whole ring is played.
        const bool dry = m_samplesPlayed >= m_samplesWritten;
        // A short ring checked for laps gone round unseen is silenced right up
        // to the cursor, not trailing it: a look that comes a pass late in a
        // ring of a few passes then plays silence beyond the data, not what
        // the ring held a lap before.
        const ClearPlan plan = PlanPlayedClear(m_lastPlayCursor, playCursor, m_bufferBytes, UnplayedBytes(playCursor),
                                               dry, m_silenceUpToCursor);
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
            if (after < bytes) ClearRing(AdvanceOffset(start, after, m_bufferBytes), bytes - after);
        }
    }
    m_lastPlayCursor = playCursor;
}

// A short ring whose device moved on by whole laps more than its cursor shows
// (a look that came late): everything written has played, and all of the
// ring is old. It is silenced whole and written again from the play cursor,
// where the device's next pass starts. Under Wine a Lock that takes in the
// cursor makes the device take the next 10 ms as they are at that Lock,
// before the caller has changed them: the clearing does that with the old
// bytes. So the cursor's frame is locked once more afterwards, without a
// change, to hand the device the silence, and again once the ring has been
// written again (FinishRefill), to hand it what was written. Elsewhere such a
// Lock changes nothing.
void RingWriter::ApplyUnseenLap(DWORD playCursor) noexcept {
    m_lastPlayCursor = playCursor;
    if (m_samplesWritten <= 0) return;
    m_samplesPlayed = m_samplesWritten;
    m_silenceAheadBytes = 0;
    m_dataBeforeSilenceBytes = 0;
    ClearRing(playCursor, m_bufferBytes);
    CommitCursorFrame();
    m_writeOffset = playCursor;
    m_commitAfterRefill = true;
}

void RingWriter::CommitCursorFrame() noexcept {
    const DWORD frameBytes = m_playFormat.Wfx()->nBlockAlign;
    if (!m_buffer || frameBytes == 0 || frameBytes > m_bufferBytes) return;
    const DWORD offset = m_lastPlayCursor <= m_bufferBytes - frameBytes ? m_lastPlayCursor : 0;
    void* region = nullptr;
    DWORD regionBytes = 0;
    if (SUCCEEDED(m_buffer->Lock(offset, frameBytes, &region, &regionBytes, nullptr, nullptr, 0)) && region)
        m_buffer->Unlock(region, regionBytes, nullptr, 0);
}

// A ring that one pass of the device plays round whole (see RingPollMs): its
// cursor comes back to where it was at every pass, so each pass is told by
// the device's cursor (OutputDevice::ReadBetweenPasses), and then everything
// written has played and all of the ring is old. Under Wine a Lock that
// takes in the play cursor of a playing ring freezes the next 10 ms as they
// are at that moment (the device takes them as already committed), which in
// such a ring is all of the next pass: written after that Lock, data would
// go unheard, and a frame locked before it was cleared would be heard again.
// So the frame under the cursor is never locked while the ring plays: it is
// left silent by the pre-fill (LeaveStartFrameSilent), the clearing leaves it
// out, and writing resumes one frame past it. The ring then plays one silent
// frame, or two, per pass.
void RingWriter::ApplyWholeRingPass(DWORD playCursor, bool lapped) noexcept {
    if (m_samplesWritten > 0) {
        const LONG frameBytes = m_playFormat.Wfx()->nBlockAlign;
        const int32_t delta = PlayedDeltaBytes(m_lastPlayCursor, playCursor, m_bufferBytes);
        if (frameBytes > 0) m_samplesPlayed += static_cast<int64_t>(delta / frameBytes);
        if (lapped || m_samplesPlayed >= m_samplesWritten) {
            const bool wasPending = lapped || m_samplesPlayed > m_samplesWritten ||
                                    m_writeOffset != AdvanceOffset(playCursor, frameBytes, m_bufferBytes);
            m_samplesPlayed = m_samplesWritten;
            m_silenceAheadBytes = 0;
            m_dataBeforeSilenceBytes = 0;
            if (wasPending && frameBytes > 0 && m_bufferBytes > static_cast<DWORD>(frameBytes)) {
                ClearRing(AdvanceOffset(playCursor, frameBytes, m_bufferBytes), m_bufferBytes - frameBytes);
                m_writeOffset = AdvanceOffset(playCursor, frameBytes, m_bufferBytes);
            }
        }
    }
    m_lastPlayCursor = playCursor;
}

void RingWriter::LeaveStartFrameSilent() noexcept {
    const DWORD frameBytes = m_playFormat.Wfx()->nBlockAlign;
    m_writeOffset = frameBytes;
    m_dataBeforeSilenceBytes = 0;
    m_silenceAheadBytes = frameBytes;
}

// Silences `bytes` of the ring from `offset`, wrapping at its end; a region
// that cannot be locked is left as it is.
void RingWriter::ClearRing(DWORD offset, DWORD bytes) noexcept {
    while (bytes > 0 && offset < m_bufferBytes) {
        const DWORD part = bytes < m_bufferBytes - offset ? bytes : m_bufferBytes - offset;
        void* region = nullptr;
        DWORD regionBytes = 0;
        if (SUCCEEDED(m_buffer->Lock(offset, part, &region, &regionBytes, nullptr, nullptr, 0)) && region) {
            std::memset(region, SilenceByte(m_playFormat), regionBytes);
            m_buffer->Unlock(region, regionBytes, nullptr, 0);
        }
        bytes -= part;
        offset = 0;
    }
}

DWORD RingWriter::UnplayedBytes(DWORD playCursor) const noexcept {
    return m_samplesWritten > m_samplesPlayed ? RingDistanceBytes(playCursor, m_writeOffset, m_bufferBytes) : 0;
}

HRESULT RingWriter::ReadCursors(DWORD& playCursor, DWORD& writeCursor, bool& lapped,
                                OutputDevice* device) noexcept {
    playCursor = writeCursor = 0;
    lapped = false;
    if (!m_buffer) return E_UNEXPECTED;
    if (device)
        return device->ReadBetweenPasses(m_buffer.Get(), m_lastPlayCursor, m_bufferBytes, playCursor, writeCursor,
                                         lapped);
    return m_buffer->GetCurrentPosition(&playCursor, &writeCursor);
}

void RingWriter::UpdatePlayPosition(OutputDevice* device) noexcept {
    DWORD playCursor = 0, writeCursor = 0;
    bool lapped = false;
    if (FAILED(ReadCursors(playCursor, writeCursor, lapped, device))) return;
    ApplyPlayPosition(playCursor, writeCursor, lapped);
}

}  // namespace tavel
