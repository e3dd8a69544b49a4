#include "audio/ring_writer.h"

#include <algorithm>
#include <cstring>

#include "audio/dsound_api.h"
#include "audio/ring_math.h"
#include "com/trace.h"

namespace tavel {
namespace {

// A new ring is pre-filled with two intervals, and a short one with as much
// as it holds up to this long: two intervals of a short ring are gone before
// the first notification can bring more (DirectSound's write cursor starts
// tens of milliseconds ahead, and a device takes 10 ms or more at a time).
constexpr int kMinPrefillMs = 100;

double UsToMs(uint64_t us) { return static_cast<double>(us) / 1000.0; }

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
    m_mode = RingMode::Plain;
    m_mixerAlone = false;
    m_follow.Reset(false);
    m_devicePositionKnown = false;
    m_lastLookUs = 0;
    m_unplayedAtLastLook = 0;
    m_commitAfterRefill = false;
    m_lastPlayingUs = m_lastReadUs = m_lostSinceUs = 0;
    m_lockFoundLost = false;
    m_justRestored = false;
    m_gone = false;
    m_staleFramesHeard = 0;
    m_unsureFrames = 0;
    m_underruns = 0;
    m_deviceAtLastLook = 0;
    m_passDeviceBytes = 0;
}

HRESULT RingWriter::CreateRingBuffer(IDirectSound8* device, LONG notifyCount, HANDLE notifyEvent) noexcept {
    ScopedLock lock(DeviceLock());
    const DWORD frameBytes = m_playFormat.Wfx()->nBlockAlign;
    // Fewer than ten frames leave no room for ten notification intervals:
    // every position would fall outside the ring and nothing could be written.
    if (frameBytes == 0 || NotifyIntervalBytes(m_bufferBytes, static_cast<DWORD>(notifyCount), frameBytes) == 0)
        return E_INVALIDARG;

    DSBUFFERDESC desc{};
    desc.dwSize = sizeof(desc);
    desc.dwFlags = kRingBufferFlags;
    desc.dwBufferBytes = m_bufferBytes;
    desc.lpwfxFormat = m_playFormat.Wfx();
    desc.guid3DAlgorithm = GUID_NULL;
    HRESULT hr = device->CreateSoundBuffer(&desc, m_buffer.Put(), nullptr);
    if (FAILED(hr)) {
        TAVEL_TRACE(TraceChannel::Ring, "CreateSoundBuffer of a %lu-byte ring failed: 0x%08lx",
                    static_cast<unsigned long>(m_bufferBytes), static_cast<unsigned long>(hr));
        return hr;
    }
    if (!m_buffer) return E_UNEXPECTED;

    // Without room for the copy, a lost buffer is restored silent.
    m_mirror.reset(::HeapAlloc(::GetProcessHeap(), 0, m_bufferBytes));
    if (m_mirror) std::memset(m_mirror.get(), SilenceByte(m_playFormat), m_bufferBytes);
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
    hr = bufferNotify->SetNotificationPositions(static_cast<DWORD>(count), positions);
    if (FAILED(hr))
        TAVEL_TRACE(TraceChannel::Ring, "SetNotificationPositions failed: 0x%08lx", static_cast<unsigned long>(hr));
    return hr;
}

HRESULT RingWriter::Prime(BlockQueue& blocks, OutputDevice& device, LookSchedule& looks) noexcept {
    looks = LookSchedule{};
    if (!m_buffer) return E_UNEXPECTED;
    const WAVEFORMATEX* wfx = m_playFormat.Wfx();
    const DWORD frameBytes = wfx->nBlockAlign;
    const DWORD bytesPerSec = wfx->nAvgBytesPerSec;
    const DWORD ringMs = RingMsOf(m_bufferBytes, bytesPerSec);
    // Only a short ring cares how the device mixes: a long one starts with
    // more than the device takes at once, and is never followed.
    const bool shortRing = ChooseRingMode(m_bufferBytes, bytesPerSec, false) != RingMode::Plain;
    const bool mixerAlone = shortRing && device.MixerRunsAlone(true);
    const bool followable = mixerAlone && device.PrimaryBufferBytes() != 0;
    m_mode = ChooseRingMode(m_bufferBytes, bytesPerSec, followable);
    m_mixerAlone = mixerAlone;
    m_follow.Reset(m_mode == RingMode::ShortRing && followable);
    TAVEL_TRACE(TraceChannel::Ring,
                "ring of %lu ms (%lu bytes, interval %lu, %lu-byte frames): %s; the device's mixer %s before the "
                "ring plays%s; its cursor %s",
                static_cast<unsigned long>(ringMs), static_cast<unsigned long>(m_bufferBytes),
                static_cast<unsigned long>(m_notifyBytes), static_cast<unsigned long>(frameBytes),
                RingModeName(m_mode), mixerAlone ? "runs" : (shortRing ? "does not run" : "is not asked whether it runs"),
                mixerAlone && !followable ? " (its buffer length unknown)" : "",
                m_mode == RingMode::OnePass ? "tells each pass"
                : m_follow.Now() == FollowCheck::State::Learning ? "is checked at the first looks"
                                                                 : "is not followed");

    if (m_mode == RingMode::OnePass) LeaveStartFrameSilent();
    WriteRingBuffer(blocks);
    DWORD target = static_cast<DWORD>(::MulDiv(static_cast<int>(bytesPerSec), kMinPrefillMs, 1000));
    if (frameBytes) target -= target % frameBytes;
    // One frame stays free: a full ring would end where the play cursor starts.
    const DWORD cap = m_bufferBytes > frameBytes ? m_bufferBytes - frameBytes : 0;
    if (target > cap) target = cap;
    while (!blocks.Empty() && m_writeOffset < target) {
        const DWORD before = m_writeOffset;
        WriteRingBuffer(blocks, target - before);
        if (m_writeOffset == before) break;  // a Lock failed: play what is there
    }

    // Where the device stands as the ring starts: its readings are compared
    // with the ring's from there on.
    const bool followDevice = m_mode == RingMode::OnePass || m_follow.Now() != FollowCheck::State::Off;
    m_devicePositionKnown = followDevice && SUCCEEDED(device.ReadPrimary(m_lastDevicePlay, m_lastDeviceWrite));
    m_lastDeviceUs = DeviceNowUs();
    const HRESULT hr = Play();
    if (FAILED(hr)) {
        TAVEL_TRACE(TraceChannel::Ring, "Play failed: 0x%08lx", static_cast<unsigned long>(hr));
        return hr;
    }
    // A pass that came between that reading and Play mixed some of the ring
    // or none of it, which is not known: the first look takes the device's
    // position afresh.
    if (m_devicePositionKnown) {
        DWORD play = 0, write = 0;
        if (FAILED(device.ReadPrimary(play, write)) || play != m_lastDevicePlay || write != m_lastDeviceWrite)
            m_devicePositionKnown = false;
    }
    m_lastLookUs = m_lastPlayingUs = m_lastReadUs = DeviceNowUs();
    m_unplayedAtLastLook = UnplayedBytes(0);
    looks = LooksFor(m_mode, ringMs);
    return S_OK;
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
    m_mirror.reset();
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
    const HRESULT hr = m_buffer->Lock(m_writeOffset, bytes, &region, &regionBytes, nullptr, nullptr, 0);
    if (hr == DSERR_BUFFERLOST) m_lockFoundLost = true;
    if (hr != DS_OK || !region || regionBytes < bytes) {
        if (region) m_buffer->Unlock(region, regionBytes, nullptr, 0);
        TAVEL_TRACE(TraceChannel::Ring, "Lock of %lu bytes at %lu for writing failed: 0x%08lx",
                    static_cast<unsigned long>(bytes), static_cast<unsigned long>(m_writeOffset),
                    static_cast<unsigned long>(hr));
        return false;
    }
    std::memcpy(region, source, bytes);
    m_buffer->Unlock(region, regionBytes, nullptr, 0);
    if (m_mirror) std::memcpy(static_cast<BYTE*>(m_mirror.get()) + m_writeOffset, source, bytes);
    m_writeOffset = AdvanceOffset(m_writeOffset, bytes, m_bufferBytes);
    return true;
}

// Counts what reached the ring and lets the queue's head move on (a record
// that is used up leaves the queue; its block is let go later).
void RingWriter::AccountWrite(BlockQueue& blocks, DWORD bytes) noexcept {
    const LONG frameBytes = m_playFormat.Wfx()->nBlockAlign;
    if (frameBytes > 0) m_samplesWritten += static_cast<LONG>(bytes) / frameBytes;
    blocks.ConsumeHead(bytes);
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
        if (m_mirror) std::memset(static_cast<BYTE*>(m_mirror.get()) + offset, SilenceByte(m_playFormat), part);
        bytes -= part;
        offset = 0;
    }
}

DWORD RingWriter::UnplayedBytes(DWORD playCursor) const noexcept {
    return m_samplesWritten > m_samplesPlayed ? RingDistanceBytes(playCursor, m_writeOffset, m_bufferBytes) : 0;
}

// ---------------------------------------------------------------- looks

HRESULT RingWriter::ReadCursors(OutputDevice* device, Reading& r) noexcept {
    r = Reading{};
    r.atUs = DeviceNowUs();
    const DWORD deviceBytes = device ? device->PrimaryBufferBytes() : 0;
    if (deviceBytes) {
        // The ring's cursors are read between two agreeing readings of the
        // device's: a pass between the two device readings may have come
        // before or after the ring's, and is read again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            DWORD play = 0, write = 0, playAfter = 0, writeAfter = 0;
            if (FAILED(device->ReadPrimary(play, write)) || play >= deviceBytes) break;
            const HRESULT hr = m_buffer->GetCurrentPosition(&r.play, &r.write);
            if (FAILED(hr)) return hr;
            if (FAILED(device->ReadPrimary(playAfter, writeAfter))) break;
            if (playAfter != play || writeAfter != write) continue;
            // Timed at the reading: a thread held up between its clock and
            // the cursors would otherwise judge passes by the wrong time.
            const uint64_t nowUs = DeviceNowUs();
            r.atUs = nowUs;
            // Between passes the device's position falls back as its sound
            // server plays out what it holds (under Wine by a pass, just
            // before the next one); only mixing carries it forward. So a
            // step forward (less than half its buffer round) is a pass, and
            // the last forward reading is kept through a step back, which
            // the next pass then carries on from. A step back by more than
            // a quarter of its buffer is a device that started afresh: its
            // position is taken anew, and nothing is concluded.
            const DWORD forward = (play + deviceBytes - m_lastDevicePlay) % deviceBytes;
            r.deviceCompared = m_devicePositionKnown;
            r.deviceStepped = m_devicePositionKnown && forward != 0 && forward < deviceBytes / 2;
            r.deviceBytes = r.deviceStepped ? forward : 0;
            r.deviceSinceUs = nowUs >= m_lastDeviceUs ? nowUs - m_lastDeviceUs : 0;
            const bool fellBack =
                m_devicePositionKnown && !r.deviceStepped && forward != 0 && deviceBytes - forward <= deviceBytes / 4;
            r.deviceFrom = m_lastDevicePlay;
            if (!fellBack) {
                m_lastDevicePlay = play;
                m_lastDeviceWrite = write;
                m_lastDeviceUs = nowUs;
            }
            m_devicePositionKnown = true;
            r.deviceAt = play;
            return hr;
        }
        // No agreeing reading: nothing is concluded from the device this
        // time, and the next one starts afresh.
        m_devicePositionKnown = false;
    }
    const HRESULT hr = m_buffer->GetCurrentPosition(&r.play, &r.write);
    r.atUs = DeviceNowUs();
    return hr;
}

DWORD RingWriter::UnseenLaps(const Reading& r, DWORD movedBytes, uint64_t elapsedUs) noexcept {
    const DWORD bytesPerSec = m_playFormat.Wfx()->nAvgBytesPerSec;
    if (m_mode == RingMode::OnePass) {
        if (!r.deviceStepped || r.play != m_lastPlayCursor) return 0;
        // Each step of the device is a pass of the ring. A step more than
        // half as long again as the others (the mixer caught up after it
        // was held up, or a look came late) is several passes: the ring
        // played what it held more than once.
        if (m_passDeviceBytes == 0 || (r.deviceBytes < m_passDeviceBytes && r.deviceBytes >= m_passDeviceBytes / 2))
            m_passDeviceBytes = r.deviceBytes;
        const DWORD passes = (r.deviceBytes + m_passDeviceBytes / 2) / m_passDeviceBytes;
        return passes > 0 ? passes : 1;
    }
    if (m_mode != RingMode::ShortRing) return 0;
    if (m_follow.Now() == FollowCheck::State::Learning && r.deviceCompared && (r.deviceStepped || movedBytes) &&
        m_follow.Observe(r.deviceBytes, movedBytes, m_bufferBytes)) {
        TAVEL_TRACE(TraceChannel::Ring, "the device's cursor %s (it moved %lu of its bytes while the ring's moved %lu)",
                    m_follow.On() ? "steps with the ring's: followed from now on"
                                  : "does not step with the ring's: not followed",
                    static_cast<unsigned long>(r.deviceBytes), static_cast<unsigned long>(movedBytes));
    }
    // While the device is still being learnt, a look whose device reading
    // has not moved on since the last one (or fell back: the look came in the
    // fall back just before a pass) came before the device's next pass: the
    // ring's cursor where it was is no lap, however long the device's passes
    // are. (With a 60 ms latency asked of the sound server, Wine mixes passes
    // of 16.3 ms: a look 16 ms after the last between two of them is a lap
    // by the clock, which counts for 10 ms passes.) Only for a look within
    // kNoPassLookMs of the device's last forward reading, far less than a
    // quarter of its buffer lasts, so that a device that went most of the
    // way round is not taken for one that fell back.
    if (m_follow.Now() == FollowCheck::State::Learning && r.deviceCompared && !r.deviceStepped &&
        r.deviceSinceUs < kNoPassLookMs * 1000)
        return 0;
    if (m_follow.On() && m_devicePositionKnown) {
        if (!r.deviceStepped) return 0;
        const DWORD laps = m_follow.Laps().MissedLaps(r.deviceBytes, movedBytes, m_bufferBytes);
        // The device's movement counts from its last forward reading, which
        // may be older than the last look (one in its fall back kept it).
        const uint64_t sinceUs = std::max(elapsedUs, r.deviceSinceUs);
        if (laps && !LapsFitTime(laps, sinceUs, movedBytes, m_bufferBytes, bytesPerSec)) {
            TAVEL_TRACE(TraceChannel::Ring,
                        "the device's cursor tells of %lu lap(s) unseen, but only %.1f ms have passed: none taken",
                        static_cast<unsigned long>(laps), UsToMs(sinceUs));
            return 0;
        }
        return laps;
    }
    return ClockLaps(elapsedUs, movedBytes, m_bufferBytes, bytesPerSec);
}

LookResult RingWriter::Look(LookKind kind, OutputDevice* device, BlockQueue* blocks) noexcept {
    LookResult result;
    if (!m_buffer) return result;
    if (m_gone) {
        result.deviceGone = true;
        return result;
    }
    if (kind == LookKind::PropertyRead && m_mode != RingMode::Plain) {
        // Brings nothing but the count up to date (FramesPlayedNow): a host
        // reading the position must never make the ring conclude a lap and
        // silence what waits to be played.
        return result;
    }
    const uint64_t nowUs = DeviceNowUs();
    // A ring restored after it was lost plays afresh: this look ends there,
    // and the next one counts from where the restored ring stands.
    auto restored = [&] {
        m_lastLookUs = nowUs;
        m_unplayedAtLastLook = UnplayedBytes(m_lastPlayCursor);
        result.read = true;
        return result;
    };
    if (m_lockFoundLost && kind != LookKind::PropertyRead) {
        m_lockFoundLost = false;
        if (RestoreIfLost(nowUs)) return restored();
    }
    const bool followDevice = kind != LookKind::PropertyRead &&
                              (m_mode == RingMode::OnePass || m_follow.Now() != FollowCheck::State::Off);
    Reading r;
    HRESULT hr = ReadCursors(followDevice ? device : nullptr, r);
    // A lost buffer may refuse even its cursors until it is restored.
    if (hr == DSERR_BUFFERLOST && kind != LookKind::PropertyRead && RestoreIfLost(nowUs)) return restored();
    if (FAILED(hr)) {
        if (!StillPlaying(false, false, false, r.atUs)) result.deviceGone = true;
        return result;
    }
    result.read = true;
    if (kind == LookKind::PropertyRead) {
        // A long ring: the position rule alone, as any look would apply it.
        ApplyPlayPosition(r.play, r.write);
        return result;
    }
    const bool moving = r.play != m_lastPlayCursor || r.deviceStepped;
    const uint64_t readUs = r.atUs;
    if (!StillPlaying(true, moving, blocks && !blocks->Empty(), readUs)) {
        result.deviceGone = true;
        return result;
    }
    if (m_justRestored) {
        m_justRestored = false;
        m_lastLookUs = readUs;
        m_unplayedAtLastLook = UnplayedBytes(m_lastPlayCursor);
        return result;
    }
    const DWORD movedBytes = RingDistanceBytes(m_lastPlayCursor, r.play, m_bufferBytes);
    const uint64_t elapsedUs = readUs >= m_lastLookUs ? readUs - m_lastLookUs : 0;
    const DWORD laps = UnseenLaps(r, movedBytes, elapsedUs);
    // A look later than the ring lasts is where audio may be heard again:
    // what it read, for whoever has to tell the platform from the control.
    if (TraceOn() && m_mode != RingMode::Plain && m_playFormat.Wfx()->nAvgBytesPerSec &&
        elapsedUs * m_playFormat.Wfx()->nAvgBytesPerSec > static_cast<uint64_t>(m_bufferBytes) * 1000000u)
        TraceLine(TraceChannel::Ring,
                  "a look %.1f ms after the last (the ring lasts %lu ms): cursor %lu -> %lu, write %lu; device %s "
                  "%lu of its bytes (%s; read %lu, from %lu, the look before %lu); %lu lap(s) taken",
                  UsToMs(elapsedUs), static_cast<unsigned long>(RingMsOf(m_bufferBytes, m_playFormat.Wfx()->nAvgBytesPerSec)),
                  static_cast<unsigned long>(m_lastPlayCursor), static_cast<unsigned long>(r.play),
                  static_cast<unsigned long>(r.write), r.deviceCompared ? "moved" : "not compared,",
                  static_cast<unsigned long>(r.deviceBytes),
                  m_follow.On() ? "followed" : m_follow.Now() == FollowCheck::State::Off ? "not followed" : "learning",
                  static_cast<unsigned long>(r.deviceAt), static_cast<unsigned long>(r.deviceFrom),
                  static_cast<unsigned long>(m_deviceAtLastLook), static_cast<unsigned long>(laps));
    const DWORD bytesPerSec = m_playFormat.Wfx()->nAvgBytesPerSec;
    const DWORD frameBytes = m_playFormat.Wfx()->nBlockAlign;
    if (laps == 0 && m_mode == RingMode::ShortRing && m_follow.On() && r.deviceCompared && !r.deviceStepped &&
        r.deviceAt == m_deviceAtLastLook && movedBytes > 0 && frameBytes &&
        elapsedUs * bytesPerSec > static_cast<uint64_t>(m_bufferBytes) * 1000000u && m_samplesWritten > m_samplesPlayed) {
        // The ring's cursor moved, the device's (which moves at the same
        // instants) did not, and more time passed than the ring lasts: one
        // pass, or a lap and a pass; either may be what the device did.
        // Taking a lap that was not there would drop what waits to play, so
        // none is taken, and what this look could not judge is counted.
        const int64_t unsure = movedBytes / frameBytes + 1;
        m_unsureFrames += unsure;
        TAVEL_TRACE(TraceChannel::Ring,
                    "a look %.1f ms after the last found the ring's cursor moved %lu bytes and the device's still at "
                    "%lu: whether the ring also went round a lap cannot be told; none taken, %lld frames may have "
                    "been heard again or not at all",
                    UsToMs(elapsedUs), static_cast<unsigned long>(movedBytes), static_cast<unsigned long>(r.deviceAt),
                    static_cast<long long>(unsure));
    }
    if (m_mode == RingMode::OnePass && (laps > 0 || r.play == m_lastPlayCursor)) {
        if (laps > 1 && m_samplesWritten > m_samplesPlayed && frameBytes) {
            // The first pass played what was written; the others played it
            // again before any look could write more.
            const int64_t again = static_cast<int64_t>(laps - 1) * (m_bufferBytes / frameBytes);
            m_staleFramesHeard += again;
            TAVEL_TRACE(TraceChannel::Ring,
                        "the device went %lu passes (%lu of its bytes, %lu a pass) round a ring of one pass in %.1f ms: "
                        "%lld frames heard again",
                        static_cast<unsigned long>(laps), static_cast<unsigned long>(r.deviceBytes),
                        static_cast<unsigned long>(m_passDeviceBytes), UsToMs(elapsedUs), static_cast<long long>(again));
        }
        ApplyWholeRingPass(r.play, laps > 0);
    } else if (laps > 0 && m_mode == RingMode::ShortRing) {
        ApplyUnseenLaps(r, movedBytes, laps, elapsedUs);
    } else {
        CountUnderrun(movedBytes, RingDistanceBytes(r.play, r.write, m_bufferBytes), elapsedUs);
        ApplyPlayPosition(r.play, r.write);
    }
    if (kind == LookKind::Notification && blocks) result.refilled = Refill(*blocks, r.play, r.write, laps > 0);
    m_lastLookUs = readUs;
    m_unplayedAtLastLook = UnplayedBytes(r.play);
    m_deviceAtLastLook = r.deviceAt;
    return result;
}

int64_t RingWriter::FramesPlayedNow(OutputDevice* device) noexcept {
    if (m_mode == RingMode::Plain || !m_buffer || m_gone) {
        Look(LookKind::PropertyRead, device);
        return m_samplesPlayed;
    }
    DWORD play = 0, write = 0;
    if (FAILED(m_buffer->GetCurrentPosition(&play, &write)) || m_samplesWritten <= 0) return m_samplesPlayed;
    return FramesPlayedBy(play);
}

int64_t RingWriter::FramesPlayedBy(DWORD playCursor) const noexcept {
    const LONG frameBytes = m_playFormat.Wfx()->nBlockAlign;
    if (frameBytes <= 0) return m_samplesPlayed;
    DWORD moved = RingDistanceBytes(m_lastPlayCursor, playCursor, m_bufferBytes);
    if (m_silenceAheadBytes > 0) {
        const DWORD ours = moved < m_dataBeforeSilenceBytes ? moved : m_dataBeforeSilenceBytes;
        const DWORD silence = moved - ours < m_silenceAheadBytes ? moved - ours : m_silenceAheadBytes;
        moved -= silence;
    }
    const int64_t played = m_samplesPlayed + static_cast<int64_t>(moved / static_cast<DWORD>(frameBytes));
    return played < m_samplesWritten ? played : m_samplesWritten;
}

// The device takes the ring's bytes as its passes reach them: under Wine at
// the play cursor, as DirectSound's documentation has it at the write
// cursor (what lies before it is committed). What it took since the last
// look beyond the data then written is an under-run: silence as far as the
// ring was silenced (up to the play cursor at that look), and beyond that,
// once round the whole ring, what the ring held a lap before, heard again.
// No look could have changed it: a look came later than the ring lasts.
void RingWriter::CountUnderrun(uint64_t playedBytes, DWORD leadBytes, uint64_t elapsedUs) noexcept {
    if (m_samplesWritten <= 0) return;
    const uint64_t takeLead = m_mixerAlone ? 0 : leadBytes;
    const uint64_t taken = playedBytes + takeLead;
    if (taken <= m_unplayedAtLastLook) return;
    // Nothing of ours was waiting: the ring was already dry, and the device
    // goes on through silence.
    if (m_unplayedAtLastLook == 0 && m_samplesPlayed >= m_samplesWritten) return;
    ++m_underruns;
    const DWORD frameBytes = m_playFormat.Wfx()->nBlockAlign;
    const uint64_t staleBytes = taken > m_bufferBytes ? taken - m_bufferBytes : 0;
    if (frameBytes) m_staleFramesHeard += static_cast<int64_t>(staleBytes / frameBytes);
    TAVEL_TRACE(TraceChannel::Ring,
                "under-run: a look %.1f ms after the last found %llu bytes taken where %lu were written ahead (%llu "
                "bytes of silence, and %llu of old audio heard again)",
                UsToMs(elapsedUs), static_cast<unsigned long long>(taken),
                static_cast<unsigned long>(m_unplayedAtLastLook),
                static_cast<unsigned long long>(taken - m_unplayedAtLastLook - staleBytes),
                static_cast<unsigned long long>(staleBytes));
}

// Applies one reading of the cursors: advances the frames played, catches
// the write offset up after the ring ran short, and silences what was played.
void RingWriter::ApplyPlayPosition(DWORD playCursor, DWORD writeCursor) noexcept {
    // Nothing moved since laps were caught up with (by a look that wrote
    // nothing): writing still resumes at the cursor.
    if (m_commitAfterRefill && playCursor == m_lastPlayCursor) return;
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
            // ring allows). The bytes beyond it up to the write cursor are
            // silenced: in a ring whose write lead is a large part of it they
            // are the last ones played a lap ago, and a device that has not
            // taken them yet plays silence, not them.
            const DWORD from = pendingBytes ? pendingBytes : static_cast<DWORD>(frameBytes);
            if (from < leadBytes) ClearRing(AdvanceOffset(playCursor, from, m_bufferBytes), leadBytes - from);
            if (!CursorLockTakesEffect()) {
                // DirectSound's documentation gives the bytes up to the write
                // cursor to the device: writing goes on there, and the cursor
                // crosses the silence after our data first. (Wine's write
                // cursor is a fixed 10 ms lead over where its mixer takes the
                // next pass from, and what is written there without a Lock
                // over the play cursor is mixed as written: a device that has
                // shown that keeps the writing right after our data.)
                m_dataBeforeSilenceBytes = pendingBytes;
                m_silenceAheadBytes = leadBytes - pendingBytes;
                m_writeOffset = writeCursor;
            }
        }
        // While frames wait to be played they lie between the cursor and the
        // write offset; those bytes are never cleared. With nothing waiting
        // the write offset may be a lap behind, and the whole ring is played.
        const bool dry = m_samplesPlayed >= m_samplesWritten;
        // A short ring is silenced right up to the cursor, not trailing it: a
        // look that comes a pass late in a ring of a few passes then plays
        // silence beyond the data, not what the ring held a lap before.
        const ClearPlan plan = PlanPlayedClear(m_lastPlayCursor, playCursor, m_bufferBytes, UnplayedBytes(playCursor),
                                               dry, m_mode != RingMode::Plain);
        for (int i = 0; i < plan.parts; ++i) {
            const DWORD start = plan.part[i].offset, bytes = plan.part[i].bytes;
            const DWORD into = (playCursor + m_bufferBytes - start) % m_bufferBytes;
            if (!CursorLockTakesEffect() || into >= bytes || frameBytes <= 0) {
                ClearRing(start, bytes);
                continue;
            }
            // The frame under the play cursor is left out where a Lock over
            // it takes effect (the device would freeze the next 10 ms as they
            // are at that Lock, before they were cleared); it was played a
            // lap ago and cleared with what trailed the cursor then.
            ClearRing(start, into);
            const DWORD after = into + static_cast<DWORD>(frameBytes);
            if (after < bytes) ClearRing(AdvanceOffset(start, after, m_bufferBytes), bytes - after);
        }
    }
    m_lastPlayCursor = playCursor;
}

// A short ring that a look found gone round laps its cursor does not show
// (the look came late): everything written has played, and all of the ring
// is old. It is silenced whole and written again from where writing is safe:
// the write cursor, the cursor's way up to it playing silence; or, on a
// device where a Lock over the play cursor takes effect, the play cursor,
// where the device's next pass starts. Under Wine a Lock that takes in the
// cursor makes the device take the next 10 ms as they are at that Lock,
// before the caller has changed them: the clearing does that with the old
// bytes. So the cursor's frame is locked once more afterwards, without a
// change, to hand the device the silence, and again once the ring has been
// written again (FinishRefill), to hand it what was written.
void RingWriter::ApplyUnseenLaps(const Reading& r, DWORD movedBytes, DWORD laps, uint64_t elapsedUs) noexcept {
    const uint64_t playedBytes = static_cast<uint64_t>(laps) * m_bufferBytes + movedBytes;
    TAVEL_TRACE(TraceChannel::Ring,
                "a look %.1f ms after the last found the ring gone round %lu lap(s) unseen: cursor %lu -> %lu, write "
                "cursor %lu, device %lu from %lu (%.1f ms since that reading; the look before read it at %lu), %s; "
                "all written counts as played, writing resumes at the %s cursor",
                UsToMs(elapsedUs), static_cast<unsigned long>(laps), static_cast<unsigned long>(m_lastPlayCursor),
                static_cast<unsigned long>(r.play), static_cast<unsigned long>(r.write),
                static_cast<unsigned long>(r.deviceAt), static_cast<unsigned long>(r.deviceFrom),
                UsToMs(r.deviceSinceUs), static_cast<unsigned long>(m_deviceAtLastLook),
                m_follow.On() ? "as the device's cursor tells" : "as the clock tells",
                CursorLockTakesEffect() ? "play" : "write");
    CountUnderrun(playedBytes, RingDistanceBytes(r.play, r.write, m_bufferBytes), elapsedUs);
    m_lastPlayCursor = r.play;
    if (m_samplesWritten <= 0) return;
    m_samplesPlayed = m_samplesWritten;
    m_silenceAheadBytes = 0;
    m_dataBeforeSilenceBytes = 0;
    ClearRing(r.play, m_bufferBytes);
    if (CursorLockTakesEffect()) {
        CommitCursorFrame();
        m_writeOffset = r.play;
        m_commitAfterRefill = true;
    } else {
        m_writeOffset = r.write;
        m_silenceAheadBytes = RingDistanceBytes(r.play, r.write, m_bufferBytes);
    }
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

void RingWriter::FinishRefill() noexcept {
    if (!m_commitAfterRefill) return;
    m_commitAfterRefill = false;
    CommitCursorFrame();
}

// A ring that one pass of the device plays round whole: its cursor comes
// back to where it was at every pass, so each pass is told by the device's
// cursor, and then everything written has played and all of the ring is
// old. Under Wine a Lock that takes in the play cursor of a playing ring
// freezes the next 10 ms as they are at that moment, which in such a ring is
// all of the next pass: written after that Lock, data would go unheard, and
// a frame locked before it was cleared would be heard again. So the frame
// under the cursor is never locked while the ring plays: it is left silent
// by the pre-fill (LeaveStartFrameSilent), the clearing leaves it out, and
// writing resumes one frame past it. The ring then plays one silent frame,
// or two, per pass.
//
// Called for a reading whose cursor has not moved, or that lapped; a cursor
// that moves is read as in any ring (the passes are then shorter than it).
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

// What a notification writes. A long ring: one write of at most two
// intervals once four or fewer are ahead of the write cursor. A short ring:
// as full as it goes, once an interval of it is free (a look that comes late
// then finds data still playing for as long as the ring lasts), or at once
// after laps gone round unseen. A ring one pass plays round whole: filled
// whole at every look, since the next pass takes all of it. OnEndData
// follows whenever the rule called for a write.
bool RingWriter::Refill(BlockQueue& blocks, DWORD playCursor, DWORD writeCursor, bool lapped) noexcept {
    if (blocks.Empty()) return false;
    const DWORD ringBytes = m_bufferBytes;
    const DWORD notifyBytes = m_notifyBytes;
    const DWORD frameBytes = m_playFormat.Wfx()->nBlockAlign;
    const DWORD lead = RingDistanceBytes(playCursor, writeCursor, ringBytes);
    auto aheadOfWriteCursor = [&] {
        const DWORD pending = UnplayedBytes(playCursor);
        return pending > lead ? pending - lead : 0;
    };
    const DWORD ahead = m_samplesWritten > m_samplesPlayed ? aheadOfWriteCursor()
                                                             : RingDistanceBytes(writeCursor, m_writeOffset, ringBytes);
    // Up to the frame before the play cursor: never over bytes still to be
    // played.
    auto room = [&] {
        const DWORD used = RingDistanceBytes(playCursor, m_writeOffset, ringBytes) + frameBytes;
        DWORD r = ringBytes > used ? ringBytes - used : 0;
        if (frameBytes) r -= r % frameBytes;
        return r;
    };
    if (m_mode == RingMode::Plain) {
        if (ahead > 4 * notifyBytes) return false;
        WriteRingBuffer(blocks, room());
        TAVEL_TRACE(TraceChannel::Ring, "refill: %lu bytes were ahead of the write cursor; written up to %lu",
                    static_cast<unsigned long>(ahead), static_cast<unsigned long>(m_writeOffset));
        return true;
    }
    const bool resume = lapped || m_commitAfterRefill;
    const DWORD freeBytes = ringBytes - UnplayedBytes(playCursor);
    const bool keepFull = m_mode == RingMode::ShortRing && freeBytes > notifyBytes;
    if (!(ahead <= 4 * notifyBytes || resume || keepFull)) return false;
    for (;;) {
        const DWORD before = m_writeOffset;
        WriteRingBuffer(blocks, room());
        // No room, the queue used up, or a failed Lock.
        if (m_writeOffset == before || blocks.Empty()) break;
    }
    FinishRefill();
    return true;
}

// ---------------------------------------------------------------- a device that stops

bool RingWriter::StillPlaying(bool read, bool moving, bool queued, uint64_t nowUs) noexcept {
    const uint64_t boundUs = static_cast<uint64_t>(kDeviceGoneMs) * 1000u;
    if (!read) {
        if (nowUs - m_lastReadUs < boundUs) return true;
        TAVEL_TRACE(TraceChannel::Ring, "the ring's cursors could not be read for %.0f ms: the device is gone",
                    UsToMs(nowUs - m_lastReadUs));
        m_gone = true;
        return false;
    }
    m_lastReadUs = nowUs;
    // Audio waits in the ring, or in the queue for a ring that no longer
    // moves to make room.
    const bool waiting = m_samplesWritten > m_samplesPlayed || queued;
    if (moving || !waiting) {
        m_lastPlayingUs = nowUs;
        return true;
    }
    // Still while audio waits to be played: a lost buffer is restored; one
    // that cannot be, or a device whose cursor stands still for good, is a
    // device that has stopped playing (counted from the last look that saw
    // it play, so that it is noticed within a second).
    if (RestoreIfLost(nowUs)) {
        m_lastPlayingUs = nowUs;
        return true;
    }
    if (nowUs - m_lastPlayingUs < boundUs) return true;
    TAVEL_TRACE(TraceChannel::Ring,
                "the ring's cursor has stood at %lu for %.0f ms with %lld frames still to play: the device is gone",
                static_cast<unsigned long>(m_lastPlayCursor), UsToMs(nowUs - m_lastPlayingUs),
                static_cast<long long>(m_samplesWritten - m_samplesPlayed));
    m_gone = true;
    return false;
}

// DirectSound takes a buffer's memory away when another program takes the
// device at its write-primary level; Lock and Play then fail until Restore,
// which gives the memory back with nothing in it. So what was still to be
// played is written again (from the copy kept beside the ring) from the
// write cursor on, the cursor's way up to there playing silence, and the
// ring plays on.
bool RingWriter::RestoreIfLost(uint64_t nowUs) noexcept {
    DWORD status = 0;
    if (FAILED(m_buffer->GetStatus(&status)) || !(status & DSBSTATUS_BUFFERLOST)) return false;
    if (!m_lostSinceUs) {
        m_lostSinceUs = nowUs ? nowUs : 1;
        TAVEL_TRACE(TraceChannel::Ring, "the ring's buffer is lost (another program took the device)");
    }
    const HRESULT hr = m_buffer->Restore();
    if (FAILED(hr)) {
        TAVEL_TRACE(TraceChannel::Ring, "Restore failed: 0x%08lx", static_cast<unsigned long>(hr));
        return false;
    }
    const DWORD frameBytes = m_playFormat.Wfx()->nBlockAlign;
    const DWORD pendingBytes = UnplayedBytes(m_lastPlayCursor);
    const DWORD pendingFrom = m_lastPlayCursor;
    UniqueHeap pending(pendingBytes ? ::HeapAlloc(::GetProcessHeap(), 0, pendingBytes) : nullptr);
    if (pending && m_mirror) {
        const BYTE* mirror = static_cast<const BYTE*>(m_mirror.get());
        const DWORD first = std::min(pendingBytes, m_bufferBytes - pendingFrom);
        std::memcpy(pending.get(), mirror + pendingFrom, first);
        std::memcpy(static_cast<BYTE*>(pending.get()) + first, mirror, pendingBytes - first);
    }
    // Silent, playing again, and then written from where it plays now.
    ClearRing(0, m_bufferBytes);
    const HRESULT played = Play();
    DWORD play = 0, write = 0;
    m_buffer->GetCurrentPosition(&play, &write);
    if (play >= m_bufferBytes || write >= m_bufferBytes) play = write = 0;
    // The device's own cursor went on while the buffer was lost: compared
    // afresh from the next look.
    m_devicePositionKnown = false;
    m_lastPlayCursor = play;
    m_writeOffset = write;
    m_dataBeforeSilenceBytes = 0;
    m_silenceAheadBytes = RingDistanceBytes(play, write, m_bufferBytes);
    DWORD rewritten = 0;
    if (pending && m_mirror) {
        const BYTE* bytes = static_cast<const BYTE*>(pending.get());
        while (rewritten < pendingBytes) {
            const WriteSplit split = SplitWrite(m_writeOffset, pendingBytes - rewritten, m_bufferBytes);
            if (!CopyIntoRing(bytes + rewritten, split.first)) break;
            rewritten += split.first;
        }
    }
    // What could not be written again is gone: counted as played, so the
    // stream's end is still reached.
    if (rewritten < pendingBytes && frameBytes) {
        m_samplesPlayed += static_cast<int64_t>((pendingBytes - rewritten) / frameBytes);
        if (m_samplesPlayed > m_samplesWritten) m_samplesPlayed = m_samplesWritten;
    }
    TAVEL_TRACE(TraceChannel::Ring,
                "restored the ring's buffer after %.0f ms: %lu of %lu bytes still to play written again at %lu; "
                "Play 0x%08lx",
                UsToMs(nowUs - m_lostSinceUs), static_cast<unsigned long>(rewritten),
                static_cast<unsigned long>(pendingBytes), static_cast<unsigned long>(write),
                static_cast<unsigned long>(played));
    m_lostSinceUs = 0;
    m_justRestored = true;
    return SUCCEEDED(played);
}

}  // namespace tavel
