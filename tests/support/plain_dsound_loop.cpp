/*
 * Streams a PCM buffer through a looping DirectSound ring from the calling thread and measures how
 * that went. Setup opens the device, creates a silent ring and optionally arms notification
 * positions. The prefill and Play follow, and a loop then turns cursor movement into a running
 * count of played bytes and tops the ring up through WriteRing. The written and played totals
 * count from the start of the stream, so played can never pass written. The optional device lock
 * covers opening, Play and release, but not the streaming between them.
 */
#include "support/plain_dsound_loop.h"

#include <dsound.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "com/comptr.h"
#include "com/handle.h"

namespace tavel_test {
namespace {

// Copies `bytes` from `source` (or zeros when null) into the ring at `offset`,
// wrapping at its end.
HRESULT WriteRing(IDirectSoundBuffer* ring, DWORD offset, const BYTE* source, DWORD bytes) {
    void* a = nullptr;
    void* b = nullptr;
    DWORD na = 0, nb = 0;
    // Lock hands back two pieces when the range crosses the ring's end, otherwise the second
    // pointer is null. In a 176400-byte ring, 1000 bytes at offset 176000 come back as 400 and
    // 600.
    const HRESULT hr = ring->Lock(offset, bytes, &a, &na, &b, &nb, 0);
    if (FAILED(hr)) return hr;
    if (source) {
        std::memcpy(a, source, na);
        if (b) std::memcpy(b, source + na, nb);
    } else {
        std::memset(a, 0, na);
        if (b) std::memset(b, 0, nb);
    }
    ring->Unlock(a, na, b, nb);
    return S_OK;
}

}  // namespace

PlainLoopResult PlayWithPlainDirectSound(const std::vector<BYTE>& pcm, const WAVEFORMATEX& format,
                                         const PlainLoopOptions& options) {
    PlainLoopResult result;
    const DWORD frameBytes = format.nBlockAlign;
    // Both values are used as divisors further down.
    if (frameBytes == 0 || format.nAvgBytesPerSec == 0) {
        result.hr = E_INVALIDARG;
        result.failedStep = "format";
        return result;
    }
    // Rounds down to whole frames so that no ring length or fill target splits one. At 176400
    // bytes per second and 4-byte frames, 3 ms gives 529 and then 528.
    auto bytesFor = [&](DWORD ms) {
        const DWORD n = static_cast<DWORD>(::MulDiv(static_cast<int>(format.nAvgBytesPerSec), ms, 1000));
        return n - n % frameBytes;
    };
    auto fail = [&](HRESULT hr, const char* step) {
        result.hr = hr;
        result.failedStep = step;
        return result;
    };

    // The device and its buffers, released in this order (under the device
    // lock when there is one) on every way out.
    struct Objects {
        tavel::CriticalSection* lock = nullptr;
        tavel::ComPtr<IDirectSound8> device;
        tavel::ComPtr<IDirectSoundBuffer> primary;
        tavel::ComPtr<IDirectSoundBuffer> ring;
        ~Objects() {
            // Without a lock the members' own destructors do the work, in reverse order of
            // declaration: ring, primary, device.
            if (!lock) return;
            tavel::ScopedLock held(*lock);
            if (ring) ring->Stop();
            ring.Reset();
            primary.Reset();
            device.Reset();
        }
    } objects;
    objects.lock = options.deviceLock;
    auto& device = objects.device;
    auto& primary = objects.primary;
    auto& ring = objects.ring;
    tavel::CriticalSection noLock;
    // Declared after objects, so an early return gives this lock up before the destructor of
    // objects takes it again.
    tavel::ScopedLock opening(options.deviceLock ? *options.deviceLock : noLock);

    HRESULT hr = ::DirectSoundCreate8(nullptr, device.Put(), nullptr);
    if (FAILED(hr)) return fail(hr, "DirectSoundCreate8");
    // Setting the primary buffer's format below requires at least the priority level.
    if (FAILED(hr = device->SetCooperativeLevel(::GetForegroundWindow(), DSSCL_PRIORITY)))
        return fail(hr, "SetCooperativeLevel");

    DSBUFFERDESC primaryDesc{};
    primaryDesc.dwSize = sizeof(primaryDesc);
    primaryDesc.dwFlags = DSBCAPS_PRIMARYBUFFER;
    if (FAILED(hr = device->CreateSoundBuffer(&primaryDesc, primary.Put(), nullptr)))
        return fail(hr, "primary buffer");
    if (FAILED(hr = primary->SetFormat(&format))) return fail(hr, "SetFormat");

    const DWORD ringBytes = bytesFor(options.ringMs);
    WAVEFORMATEX ringFormat = format;
    // The copy holds only the base structure, so it must not announce extra bytes behind it.
    ringFormat.cbSize = 0;
    DSBUFFERDESC ringDesc{};
    ringDesc.dwSize = sizeof(ringDesc);
    ringDesc.dwFlags = options.ringFlags;
    if (options.notifyCount) ringDesc.dwFlags |= DSBCAPS_CTRLPOSITIONNOTIFY;
    ringDesc.dwBufferBytes = ringBytes;
    ringDesc.lpwfxFormat = &ringFormat;
    if (FAILED(hr = device->CreateSoundBuffer(&ringDesc, ring.Put(), nullptr))) return fail(hr, "ring buffer");
    // A new buffer's contents are undefined, and the prefill may cover only part of the ring.
    if (FAILED(hr = WriteRing(ring.Get(), 0, nullptr, ringBytes))) return fail(hr, "clear");
    tavel::UniqueHandle notifyEvent;
    if (options.notifyCount) {
        // Auto-reset and shared by all positions: several crossings between two waits merge into
        // one wake, so progress is taken from the cursor and not from the number of signals.
        notifyEvent.reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
        tavel::ComPtr<IDirectSoundNotify> notify;
        if (!notifyEvent) return fail(HRESULT_FROM_WIN32(::GetLastError()), "event");
        if (FAILED(hr = ring->QueryInterface(IID_IDirectSoundNotify, notify.PutVoid())))
            return fail(hr, "IDirectSoundNotify");
        // Whole frames per interval; zero means more positions than frames. With a 176400-byte
        // ring, 4-byte frames and 16 positions, 11025 becomes 11024, so the positions are 11023,
        // 22047 and so on up to 176383.
        const DWORD intervalBytes = frameBytes * (ringBytes / options.notifyCount / frameBytes);
        if (intervalBytes == 0) return fail(E_INVALIDARG, "notification interval");
        std::vector<DSBPOSITIONNOTIFY> positions(options.notifyCount);
        for (DWORD k = 0; k < options.notifyCount; ++k) positions[k] = {intervalBytes * (k + 1) - 1, notifyEvent.get()};
        // DirectSound accepts positions only while the buffer is stopped, so this has to come
        // before Play.
        if (FAILED(hr = notify->SetNotificationPositions(options.notifyCount, positions.data())))
            return fail(hr, "SetNotificationPositions");
    }
    opening.Unlock();

    // A partial frame at the end of the input is dropped.
    const uint64_t dataBytes = pcm.size() - pcm.size() % frameBytes;
    const uint64_t endBytes = dataBytes + bytesFor(options.tailMs);
    uint64_t written = 0;  // data and trailing silence, in ring order
    uint64_t played = 0;
    DWORD writeOffset = 0;
    // Advances written to upTo, and does nothing if it is already there. Each piece stops at the
    // ring's end, and a piece that spans the end of the data is written as data followed by zeros.
    auto fill = [&](uint64_t upTo) -> HRESULT {
        while (written < upTo) {
            const DWORD room = ringBytes - writeOffset;
            const DWORD n = static_cast<DWORD>(std::min<uint64_t>({upTo - written, room, 1u << 20}));
            const BYTE* source = nullptr;
            DWORD dataPart = 0;
            if (written < dataBytes) {
                dataPart = static_cast<DWORD>(std::min<uint64_t>(n, dataBytes - written));
                source = pcm.data() + written;
            }
            HRESULT h = S_OK;
            if (dataPart) h = WriteRing(ring.Get(), writeOffset, source, dataPart);
            if (SUCCEEDED(h) && n > dataPart) h = WriteRing(ring.Get(), writeOffset + dataPart, nullptr, n - dataPart);
            if (FAILED(h)) return h;
            result.dataBytesWritten += dataPart;
            written += n;
            writeOffset = (writeOffset + n) % ringBytes;
        }
        return S_OK;
    };

    // One frame stays free because a completely full ring would put the write offset back on the
    // play cursor.
    if (FAILED(hr = fill(std::min<uint64_t>(bytesFor(options.prefillMs), ringBytes - frameBytes))))
        return fail(hr, "prefill");
    const DWORD startTick = ::GetTickCount();
    {
        tavel::ScopedLock starting(options.deviceLock ? *options.deviceLock : noLock);
        if (FAILED(hr = ring->Play(0, 0, DSBPLAY_LOOPING))) return fail(hr, "Play");
    }

    DWORD lastPlay = 0;
    std::map<DWORD, int> steps;  // cursor movement between two turns -> turns
    // Bounded: twice the playing time plus five seconds.
    const DWORD limitMs = static_cast<DWORD>(endBytes * 1000 / format.nAvgBytesPerSec) * 2 + 5000;
    while (played < endBytes) {
        // Unsigned subtraction keeps the elapsed time right when the tick count wraps.
        if (::GetTickCount() - startTick > limitMs) {
            ring->Stop();
            return fail(HRESULT_FROM_WIN32(ERROR_TIMEOUT), "time limit");
        }
        // With positions, the ring's own notifications pace the loop; the
        // time-out only keeps a ring whose notifications stopped from hanging.
        if (notifyEvent)
            ::WaitForSingleObject(notifyEvent.get(), options.ringMs + options.refillMs);
        else
            ::Sleep(options.refillMs);
        ++result.wakes;
        DWORD playCursor = 0, writeCursor = 0;
        if (FAILED(hr = ring->GetCurrentPosition(&playCursor, &writeCursor))) {
            ring->Stop();
            return fail(hr, "GetCurrentPosition");
        }
        // Adding ringBytes first keeps the unsigned difference right across the wrap: from 170000
        // to 2000 in a 176400-byte ring is 8400. A full lap between two looks would read as no
        // movement, so the cursor has to be read more than once a lap.
        const DWORD moved = (playCursor + ringBytes - lastPlay) % ringBytes;
        if (moved) ++steps[moved];
        played += moved;
        lastPlay = playCursor;
        if (played > written) {
            // Past the trailing silence is just the end; before it, a gap.
            if (written < endBytes) ++result.underruns;
            // Bytes that were never written must not count as played, otherwise the loop could end
            // before all the data had gone into the ring.
            played = written;
        }
        // Keep the ring full: everything but the frame under the play cursor.
        if (FAILED(hr = fill(std::min<uint64_t>(endBytes, played + ringBytes - frameBytes)))) {
            ring->Stop();
            return fail(hr, "refill");
        }
    }
    ring->Stop();
    result.wallMs = ::GetTickCount() - startTick;
    int commonTurns = 0;
    // The map runs in ascending order and the comparison is strict, so a tie goes to the smallest
    // movement. The result stays 0 if the cursor was never seen to move.
    for (const auto& [bytes, turns] : steps) {
        if (turns > commonTurns) commonTurns = turns, result.commonStepBytes = bytes;
    }
    // Failures return earlier, so this runs only after a complete playback, while objects still
    // holds the device.
    if (options.played) options.played();
    result.hr = S_OK;
    return result;
}

}  // namespace tavel_test
