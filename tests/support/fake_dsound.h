// A scripted DirectSound behind the control's seam: a device list, a device,
// a primary buffer and a ring buffer whose play and write cursors the test
// moves by hand, every Lock recorded, and failures on demand.
#pragma once
#include <windows.h>
#include <mmreg.h>
#include <dsound.h>

#include <functional>
#include <string>
#include <vector>

#include "support/control_fixture.h"

namespace tavel_test {

enum class DsStep {
    Create,
    CooperativeLevel,
    PrimaryBuffer,
    SetFormat,
    RingBuffer,
    NotifyQuery,
    SetNotificationPositions,
    Play,
    GetCurrentPosition,
    PrimaryPosition,
    Count
};

struct LockCall {
    DWORD offset;
    DWORD bytes;
    DWORD flags;
    bool askedSecondRegion;
};

struct FakeRing {
    DSBUFFERDESC desc{};
    std::vector<BYTE> format;  // what lpwfxFormat pointed at (18 + cbSize bytes)
    std::vector<BYTE> bytes;   // the ring's contents
    std::vector<DSBPOSITIONNOTIFY> positions;
    bool playing = false;
    DWORD playFlags = 0;
    int playCalls = 0;
    int stopCalls = 0;
    LONG volume = 0;
    LONG pan = 0;
    std::vector<LONG> setVolumeCalls;
    std::vector<LONG> setPanCalls;
    LONG refs = 0;
    // What a Lock over the play cursor froze for the next pass (commitBytes).
    std::vector<BYTE> committed;
    bool hasCommitted = false;
};

class FakeDirectSound {
public:
    explicit FakeDirectSound(std::vector<FakeDevice> devices = TwoDevices());
    ~FakeDirectSound();
    FakeDirectSound(const FakeDirectSound&) = delete;
    FakeDirectSound& operator=(const FakeDirectSound&) = delete;

    static FakeDirectSound& Current();

    // Failures on demand: the step returns hr until cleared.
    void Fail(DsStep step, HRESULT hr = E_FAIL) { fail[static_cast<int>(step)] = hr; }
    void Clear(DsStep step) { fail[static_cast<int>(step)] = S_OK; }
    HRESULT FailureOf(DsStep step) const { return fail[static_cast<int>(step)]; }
    // Called for every Lock of the ring buffer after the first (whole-buffer)
    // clear; a failing result makes that Lock fail.
    std::function<HRESULT(const LockCall&)> lockHook;

    // What DirectSound refuses: a pan outside -10000..10000.
    bool refusePanOutOfRange = true;
    // Rings above this size are refused (DirectSound's own limit by default;
    // a test may lower it to keep its memory bounded).
    DWORD maxRingBytes = DSBSIZE_MAX;
    // When set, the cursors are reported modulo the current ring's size, so a
    // test that moves them for one ring never shows a later, smaller ring a
    // cursor outside it.
    bool wrapCursors = false;
    // As Wine does: a Lock of a playing ring that takes in its play cursor
    // freezes the next commitBytes from the cursor as they are at that
    // moment (FakeRing::committed), and the next pass plays those (0: off).
    DWORD commitBytes = 0;

    // The device's clock (the control's DeviceNowUs), in microseconds: it
    // moves only when the test moves it, or by a pause of the control's own
    // (DevicePauseMs), after which onPause runs.
    uint64_t nowUs = 1000000;
    std::function<void(FakeDirectSound&, DWORD ms)> onPause;
    void AdvanceMs(double ms) { nowUs += static_cast<uint64_t>(ms * 1000.0); }

    // A lost ring buffer (another program took the device): Lock and Play
    // fail with DSERR_BUFFERLOST and GetStatus says so, until a Restore
    // that works; the first restoreFailures Restores fail. A restored
    // buffer's memory is given back as junk.
    bool ringLost = false;
    // Runs after every Play of the ring that worked (a model of the device
    // starts its passes over it).
    std::function<void(FakeDirectSound&)> onPlay;
    int restoreFailures = 0;
    int restoreCalls = 0;
    void LoseRing() { ringLost = true; }

    // ---- observations
    std::vector<FakeDevice> devices;
    int createCalls = 0;
    bool lastCreateHadGuid = false;
    GUID lastCreateGuid = GUID_NULL;
    HWND cooperativeWindow = nullptr;
    DWORD cooperativeLevel = 0;
    int cooperativeCalls = 0;
    DSBUFFERDESC primaryDesc{};
    int primaryCreates = 0;
    std::vector<BYTE> primaryFormat;  // what SetFormat was given
    int ringCreates = 0;
    FakeRing ring;
    std::vector<LockCall> locks;
    int unlocks = 0;
    DWORD playCursor = 0;
    DWORD writeCursor = 0;
    // The primary buffer's cursor (play and write alike): moves on by
    // primaryCursorStep at each read until the ring plays, and then only
    // when the test moves it (one pass of the device); the hook runs before
    // each read.
    DWORD primaryCursor = 0;
    DWORD primaryCursorStep = 4;
    // The primary buffer's length as GetCaps gives it (0: GetCaps fails);
    // when set, its cursor wraps there.
    DWORD primaryBufferBytes = 0;
    int primaryPositionReads = 0;
    std::function<void(FakeDirectSound&)> primaryCursorHook;
    int primaryReadsAtPlay = -1;  // primaryPositionReads when the ring's Play came
    LONG deviceRefs = 0;
    LONG primaryRefs = 0;
    LONG notifyRefs = 0;
    HRESULT fail[static_cast<int>(DsStep::Count)] = {};

    // Every DirectSound object the control may still hold.
    LONG LiveObjects() const { return deviceRefs + primaryRefs + ring.refs + notifyRefs; }
    // The ring's bytes from offset, as a copy.
    std::vector<BYTE> RingBytes(DWORD offset, DWORD count) const;
    // Locks after the creation-time clear of the whole buffer.
    std::vector<LockCall> LocksSince(size_t first) const {
        return std::vector<LockCall>(locks.begin() + static_cast<long>(first), locks.end());
    }
};

}  // namespace tavel_test
