// The ring buffer of a playback run and everything counted on it: where the
// next byte goes, the frames written and the frames played. Audio reaches the
// ring only through WriteRingBuffer, which moves bytes from the head of the
// block queue, at most two notification intervals per call; the play
// position turns the play cursor's movement into frames played, never past
// the frames written, and clears what has been played, so a ring that runs
// dry plays silence instead of old audio. The arithmetic is ring_math.h's.
//
// Everything here runs under the caller's object lock; the DirectSound
// buffer is locked only for one copy or one clear at a time.
#pragma once
#include <windows.h>
#include <mmreg.h>
#include <dsound.h>

#include <cstdint>

#include "audio/output_device.h"
#include "com/comptr.h"
#include "control/format_record.h"
#include "intake/block_queue.h"

namespace tavel {

class RingWriter {
public:
    RingWriter() noexcept = default;
    ~RingWriter() { ReleaseRing(); }
    RingWriter(const RingWriter&) = delete;
    RingWriter& operator=(const RingWriter&) = delete;

    // A new run with a ring of `bufferBytes` in `playFormat`: nothing
    // written or played, writing starts at offset 0.
    void StartRun(DWORD bufferBytes, const FormatRecord& playFormat) noexcept;

    // Creates the looping ring on `device`, silent, with `notifyCount`
    // positions (the last byte of each of as many equal intervals) that
    // signal `notifyEvent`. Under the process-wide device lock.
    HRESULT CreateRingBuffer(IDirectSound8* device, LONG notifyCount, HANDLE notifyEvent) noexcept;
    // Starts looping playback, under the device lock.
    HRESULT Play() noexcept;
    // Stops and releases the ring, under the device lock. The counters keep
    // their values until the next run.
    void ReleaseRing() noexcept;
    bool Exists() const noexcept { return static_cast<bool>(m_buffer); }
    // For volume and balance, which live in the ring.
    IDirectSoundBuffer* Buffer() const noexcept { return m_buffer.Get(); }

    // Writes at most two notification intervals from the head of `blocks`,
    // and at most roomBytes.
    void WriteRingBuffer(BlockQueue& blocks, DWORD roomBytes = 0xFFFFFFFFu) noexcept;
    // Reads the cursors and applies them; nothing changes when they cannot
    // be read or there is no ring.
    void UpdatePlayPosition(OutputDevice* device = nullptr) noexcept;
    // Reads the ring's cursors; with the run's `device`, between two agreeing
    // readings of its own cursor, and `lapped` tells whether the ring has
    // gone round whole since the last reading without its cursor showing it.
    // Under Wine, the frame under the play cursor is the one the next pass
    // starts with.
    HRESULT ReadCursors(DWORD& playCursor, DWORD& writeCursor, bool& lapped,
                        OutputDevice* device = nullptr) noexcept;
    // Applies one reading of the cursors: advances the frames played, catches
    // the write offset up after the ring ran short, and silences what was
    // played.
    void ApplyPlayPosition(DWORD playCursor, DWORD writeCursor, bool lapped = false) noexcept;

    // A short ring whose looks are checked for laps gone round unseen: what
    // has played is silenced right up to the play cursor (no trailing
    // distance), so everything beyond the data still to play is silent and a
    // look that comes late plays silence once the data has played, not what
    // the ring held a lap before; until the next run.
    void SetSilenceUpToCursor(bool silence) noexcept { m_silenceUpToCursor = silence; }
    bool SilencesUpToCursor() const noexcept { return m_silenceUpToCursor; }

    // A ring that one pass of the device can play round whole: before the
    // pre-fill, the frame where the play cursor starts is kept silent and
    // counted as silence, and writing starts one frame past it.
    void LeaveStartFrameSilent() noexcept;
    // From the ring's Play on, a reading whose cursor has not moved (or that
    // lapped) is a pass that played the ring round whole; until the next run.
    void SetWholeRingPasses(bool whole) noexcept { m_wholeRingPasses = whole; }
    bool WholeRingPasses() const noexcept { return m_wholeRingPasses; }
    // Laps gone round unseen were caught up with and the ring has not been
    // written again since: writing resumes at the play cursor, and once the
    // ring is filled FinishRefill hands the device what is there.
    bool ResumesAtCursor() const noexcept { return m_commitAfterRefill; }
    void FinishRefill() noexcept;
    // Bytes between the play cursor and the write offset while written frames
    // wait to be played; 0 once everything written has played (the write
    // offset may then be a lap behind).
    DWORD UnplayedBytes(DWORD playCursor) const noexcept;

    DWORD BufferBytes() const noexcept { return m_bufferBytes; }
    DWORD NotifyBytes() const noexcept { return m_notifyBytes; }
    LONG NotifyCount() const noexcept { return m_notifyCount; }
    DWORD WriteOffset() const noexcept { return m_writeOffset; }
    int64_t FramesWritten() const noexcept { return m_samplesWritten; }
    int64_t FramesPlayed() const noexcept { return m_samplesPlayed; }
    DWORD LastPlayCursor() const noexcept { return m_lastPlayCursor; }
    // Bytes of silence the play cursor has still to cross after the ring ran
    // short (they are not frames of ours being played).
    DWORD SilenceAheadBytes() const noexcept { return m_silenceAheadBytes; }

private:
    bool CopyIntoRing(const BYTE* source, DWORD bytes) noexcept;
    void AccountWrite(BlockQueue& blocks, DWORD bytes) noexcept;
    void ClearRing(DWORD offset, DWORD bytes) noexcept;
    void ApplyWholeRingPass(DWORD playCursor, bool lapped) noexcept;
    void ApplyUnseenLap(DWORD playCursor) noexcept;
    void CommitCursorFrame() noexcept;

    ComPtr<IDirectSoundBuffer> m_buffer;
    DWORD m_bufferBytes = 0;
    FormatRecord m_playFormat{};
    LONG m_notifyCount = 10;
    // The notification interval; 100 until the first ring of the object.
    DWORD m_notifyBytes = 100;
    DWORD m_writeOffset = 0;
    int64_t m_samplesWritten = 0;
    int64_t m_samplesPlayed = 0;
    DWORD m_lastPlayCursor = 0;
    DWORD m_silenceAheadBytes = 0;       // between the play cursor and where writing resumed after running dry
    DWORD m_dataBeforeSilenceBytes = 0;  // bytes of ours still to play before that silence
    bool m_wholeRingPasses = false;
    bool m_silenceUpToCursor = false;
    // After a lap gone round unseen, writing resumes at the play cursor, and
    // the refill is followed by a Lock of the cursor's frame (see
    // ApplyUnseenLap).
    bool m_commitAfterRefill = false;
};

}  // namespace tavel
