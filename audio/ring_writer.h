// The ring buffer of a playback run, everything counted on it, and the whole
// of its policy: how the ring is pre-filled and started, how far it really
// went at each look (frames played, laps gone round unseen, audio played
// past the data), what a look silences, what a notification writes, how a
// lost buffer is restored and when a device has stopped playing for good.
// Audio reaches the ring only through WriteRingBuffer, which moves bytes
// from the head of the block queue, at most two notification intervals per
// call. The shell and flow control hand it the queue and act on a small
// result (LookResult); the decisions themselves are ring_policy.h's.
//
// Everything here runs under the caller's object lock; the DirectSound
// buffer is locked only for one copy or one clear at a time. No host code
// runs here: the blocks used up are let go by the queue's owner later.
#pragma once
#include <windows.h>
#include <mmreg.h>
#include <dsound.h>

#include <cstdint>

#include "audio/output_device.h"
#include "audio/ring_policy.h"
#include "com/comptr.h"
#include "com/handle.h"
#include "media/format_record.h"
#include "intake/block_queue.h"

namespace tavel {

// How every ring is created: volume, balance and rate controls, notification
// positions, heard whichever window has the focus, and the precise cursor.
inline constexpr DWORD kRingBufferFlags = DSBCAPS_CTRLFREQUENCY | DSBCAPS_CTRLPAN | DSBCAPS_CTRLVOLUME |
                                          DSBCAPS_CTRLPOSITIONNOTIFY | DSBCAPS_GLOBALFOCUS |
                                          DSBCAPS_GETCURRENTPOSITION2;

// Why a ring is looked at.
enum class LookKind {
    Notification,  // the notification thread: may conclude laps, and writes
    Tick,          // the request timer: may conclude laps, writes nothing
    PropertyRead,  // a host reading the position: brings the count up to
                   // date, concludes nothing, silences nothing
};

// What one look found and did.
struct LookResult {
    bool read = false;        // the cursors could be read (nothing was decided otherwise)
    bool refilled = false;    // the ring was written from the queue
    bool deviceGone = false;  // the device has stopped playing for good
};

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
    // The first-data step's part of the ring: chooses the mode (from the
    // ring's length and what `device` has shown), pre-fills the ring from
    // `blocks`, and starts looping playback. When the notification thread
    // looks without a notification comes back in `looks`.
    HRESULT Prime(BlockQueue& blocks, OutputDevice& device, LookSchedule& looks) noexcept;
    // Stops and releases the ring, under the device lock. The counters keep
    // their values until the next run.
    void ReleaseRing() noexcept;
    bool Exists() const noexcept { return static_cast<bool>(m_buffer); }
    // For volume and balance, which live in the ring.
    IDirectSoundBuffer* Buffer() const noexcept { return m_buffer.Get(); }

    // One look at the ring: how far it really went since the last one, and
    // for a notification, what to write from `blocks` (any other look only
    // sees whether audio waits there). `device`: the run's
    // device, whose own cursor the ring's is compared with where it may be
    // (null: the ring's cursors alone).
    LookResult Look(LookKind kind, OutputDevice* device, BlockQueue* blocks = nullptr) noexcept;
    // A look that writes nothing: the play position brought up to date from
    // the cursors (a request tick's).
    void UpdatePlayPosition(OutputDevice* device = nullptr) noexcept { Look(LookKind::Tick, device); }
    // The frames played as a host may read them now (CurrentSample): a long
    // ring applies the position rule; a short one is only read.
    int64_t FramesPlayedNow(OutputDevice* device) noexcept;
    // Starts looping playback, under the device lock.
    HRESULT Play() noexcept;

    // Writes at most two notification intervals from the head of `blocks`,
    // and at most roomBytes, at the write offset.
    void WriteRingBuffer(BlockQueue& blocks, DWORD roomBytes = 0xFFFFFFFFu) noexcept;

    RingMode Mode() const noexcept { return m_mode; }
    // Whether the device's own cursor is followed (see FollowCheck).
    FollowCheck::State Following() const noexcept { return m_follow.Now(); }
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
    // Bytes between the play cursor and the write offset while written frames
    // wait to be played; 0 once everything written has played (the write
    // offset may then be a lap behind).
    DWORD UnplayedBytes(DWORD playCursor) const noexcept;
    // Frames the device played a second time because no look came before it
    // had gone round the whole ring (a loaded machine): it plays what the
    // ring holds, which no host can change without a look. Counted at the
    // look that found it.
    int64_t StaleFramesHeard() const noexcept { return m_staleFramesHeard; }
    // Frames that may have been heard again or not at all, at looks whose
    // readings contradicted each other: later than the ring lasts, the
    // ring's cursor moved while the followed device's stood exactly where
    // the last look read it. The ring may have gone round once more or not;
    // nothing tells which, so the look takes none, and counts the pass it
    // could not judge (and the frame kept free) here.
    int64_t UnsureFrames() const noexcept { return m_unsureFrames; }
    // Looks that found the device had played past the data (silence or old
    // audio heard).
    int Underruns() const noexcept { return m_underruns; }

private:
    // A reading of the ring's cursors, with the device's own movement since
    // the last look where it is followed.
    struct Reading {
        DWORD play = 0;
        DWORD write = 0;
        bool deviceCompared = false; // the device was read and had been read before
        bool deviceStepped = false;  // the device mixed since the last reading
        DWORD deviceBytes = 0;       // how far forward (its bytes)
        uint64_t deviceSinceUs = 0;  // the time that movement took, at most
        DWORD deviceAt = 0;          // the device's reading, for the trace
        DWORD deviceFrom = 0;        // and the one it was measured from
        uint64_t atUs = 0;           // when the cursors were read
    };
    HRESULT ReadCursors(OutputDevice* device, Reading& reading) noexcept;
    // How many laps a look concluded the ring went round unseen.
    DWORD UnseenLaps(const Reading& r, DWORD movedBytes, uint64_t elapsedUs) noexcept;
    void ApplyPlayPosition(DWORD playCursor, DWORD writeCursor) noexcept;
    void ApplyUnseenLaps(const Reading& r, DWORD movedBytes, DWORD laps, uint64_t elapsedUs) noexcept;
    void ApplyWholeRingPass(DWORD playCursor, bool lapped) noexcept;
    bool Refill(BlockQueue& blocks, DWORD playCursor, DWORD writeCursor, bool lapped) noexcept;
    // The frame count a host may read now, without changing anything.
    int64_t FramesPlayedBy(DWORD playCursor) const noexcept;
    // Stale audio and under-runs found by a look whose ring played
    // `playedBytes` since the last one (laps included), with the write
    // cursor `leadBytes` ahead of the play cursor now.
    void CountUnderrun(uint64_t playedBytes, DWORD leadBytes, uint64_t elapsedUs) noexcept;
    // Whether the device plays on; counts still and failing looks.
    bool StillPlaying(bool read, bool moving, bool queued, uint64_t nowUs) noexcept;
    bool RestoreIfLost(uint64_t nowUs) noexcept;

    bool CopyIntoRing(const BYTE* source, DWORD bytes) noexcept;
    void AccountWrite(BlockQueue& blocks, DWORD bytes) noexcept;
    void ClearRing(DWORD offset, DWORD bytes) noexcept;
    void LeaveStartFrameSilent() noexcept;
    void CommitCursorFrame() noexcept;
    void FinishRefill() noexcept;
    // Whether the device has shown that a Lock over the play cursor takes
    // effect (Wine's mixer: the next pass is taken at that Lock), so that
    // writing may resume at the play cursor and the frame under it is left
    // alone; elsewhere the bytes up to the write cursor are the device's.
    bool CursorLockTakesEffect() const noexcept { return m_mode == RingMode::OnePass || m_follow.On(); }

    ComPtr<IDirectSoundBuffer> m_buffer;
    // What the ring holds, kept beside it, so a lost buffer can be written
    // again (a device whose buffer is lost gives back its memory empty).
    UniqueHeap m_mirror;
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

    RingMode m_mode = RingMode::Plain;
    // The device's mixer ran before the ring played (Wine's, whose passes
    // take the ring's bytes at its play cursor): what an under-run heard is
    // counted from there, elsewhere from the write cursor.
    bool m_mixerAlone = false;
    FollowCheck m_follow;
    // The device's cursor at the last reading that moved it forward.
    bool m_devicePositionKnown = false;
    DWORD m_lastDevicePlay = 0;
    DWORD m_lastDeviceWrite = 0;
    // When that reading was taken: a look in the device's fall back before a
    // pass keeps the reading before it, and the device's movement then
    // counts from there, not from the last look.
    uint64_t m_lastDeviceUs = 0;
    // The clock at the last look that concluded anything, and what was
    // unplayed after it.
    uint64_t m_lastLookUs = 0;
    DWORD m_unplayedAtLastLook = 0;
    DWORD m_deviceAtLastLook = 0;  // its device reading (the trace; readings that contradict)
    // A ring of one pass: the device's step for one pass (the smallest seen
    // this run), so that a step of two passes tells a pass heard again.
    DWORD m_passDeviceBytes = 0;
    // After laps gone round unseen on a device where a Lock over the play
    // cursor takes effect, writing resumes at the play cursor, and the
    // refill is followed by a Lock of the cursor's frame.
    bool m_commitAfterRefill = false;

    // A device that plays on: the last look that saw it play (or with
    // nothing to play), the last cursor reading that worked, and since when
    // the buffer has been lost (0: not lost).
    uint64_t m_lastPlayingUs = 0;
    uint64_t m_lastReadUs = 0;
    uint64_t m_lostSinceUs = 0;
    bool m_lockFoundLost = false;  // a Lock failed with DSERR_BUFFERLOST
    bool m_justRestored = false;   // by the look under way
    bool m_gone = false;

    int64_t m_staleFramesHeard = 0;
    int64_t m_unsureFrames = 0;
    int m_underruns = 0;
};

}  // namespace tavel
