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

// Counts what reached the ring and lets the queue's head move on (a record
// that is used up goes, and releases its block).
void RingWriter::AccountWrite(BlockQueue& blocks, DWORD bytes) noexcept {
    const LONG frameBytes = m_playFormat.Wfx()->nBlockAlign;
    if (frameBytes > 0) m_samplesWritten += static_cast<LONG>(bytes) / frameBytes;
    blocks.ConsumeHead(bytes);
}

// Applies one reading of the cursors: advances the frames played, catches
// the write offset up after the ring ran dry, and silences what was played.
void RingWriter::ApplyPlayPosition(DWORD playCursor, DWORD writeCursor) noexcept {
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
        const DWORD leadBytes = RingDistanceBytes(playCursor, writeCursor, m_bufferBytes);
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
                    ClearRing(AdvanceOffset(playCursor, from, m_bufferBytes), leadBytes - from);
            }
            m_writeOffset = writeCursor;
        }
        // While frames wait to be played they lie between the cursor and the
        // write offset; those bytes are never cleared. With nothing waiting
        // the write offset may be a lap behind, and the whole ring is played.
        const bool dry = m_samplesPlayed >= m_samplesWritten;
        const ClearPlan plan = PlanPlayedClear(m_lastPlayCursor, playCursor, m_bufferBytes,
                                                             UnplayedBytes(playCursor), dry);
        for (int i = 0; i < plan.parts; ++i) ClearRing(plan.part[i].offset, plan.part[i].bytes);
    }
    m_lastPlayCursor = playCursor;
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

HRESULT RingWriter::ReadCursors(DWORD& playCursor, DWORD& writeCursor) noexcept {
    playCursor = writeCursor = 0;
    if (!m_buffer) return E_UNEXPECTED;
    return m_buffer->GetCurrentPosition(&playCursor, &writeCursor);
}

void RingWriter::UpdatePlayPosition() noexcept {
    DWORD playCursor = 0, writeCursor = 0;
    if (FAILED(ReadCursors(playCursor, writeCursor))) return;
    ApplyPlayPosition(playCursor, writeCursor);
}

}  // namespace tavel
