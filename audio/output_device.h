// The DirectSound device of a playback run and its primary buffer, opened
// and closed as one: either both are held (from a successful OpenDevice to
// Close) or neither is.
#pragma once
#include <windows.h>
#include <mmreg.h>
#include <dsound.h>

#include "audio/lap_estimator.h"
#include "com/comptr.h"

namespace tavel {

// How a ring's readings are checked against the device's own cursor: not at
// all; as a ring that one pass of the device plays round whole (each pass
// with its cursor unmoved is a lap); or as a short ring that a late look can
// find gone round whole laps unseen.
enum class DeviceFollowing { None, WholeRingPasses, Laps };

class OutputDevice {
public:
    OutputDevice() noexcept = default;
    ~OutputDevice() { Close(); }
    OutputDevice(const OutputDevice&) = delete;
    OutputDevice& operator=(const OutputDevice&) = delete;

    // Opens `device` (null: the default device), sets the cooperative level
    // on `window` (the foreground window when null) at priority level,
    // creates the primary buffer and gives it `format`. S_OK only when all of
    // it worked; otherwise whatever was opened is closed again. Under the
    // process-wide device lock.
    HRESULT OpenDevice(const GUID* device, HWND window, const WAVEFORMATEX* format) noexcept;
    // Releases the primary buffer, then the device, under the device lock.
    void Close() noexcept;

    bool IsOpen() const noexcept { return m_directSound && m_primaryBuffer; }
    IDirectSound8* DirectSound() const noexcept { return m_directSound.Get(); }
    IDirectSoundBuffer* PrimaryBuffer() const noexcept { return m_primaryBuffer.Get(); }

    // Returns once the opened device has begun mixing (its own cursor has
    // moved since OpenDevice), or after a short bound; once per opening.
    // Unless `following` is None, the device's passes are followed from
    // there on, when its buffer length can be read (ReadBetweenPasses).
    void WaitForDeviceMixing(DeviceFollowing following) noexcept;
    // Called right after the ring's Play.
    void ConfirmPositionAtPlay() noexcept;
    bool TracksPasses() const noexcept { return m_following != DeviceFollowing::None; }
    // Reads `ring`'s cursors (a ring of `ringBytes`), and whether the ring
    // went round whole laps unseen since the last reading, when its cursor
    // stood at `lastRingPlayCursor`: for a ring played round whole by each
    // pass, the device mixed a pass while the cursor did not move; for a
    // short ring, the device moved on by laps more than the cursor did.
    // Without pass tracking, a plain reading of the ring's cursors.
    HRESULT ReadBetweenPasses(IDirectSoundBuffer* ring, DWORD lastRingPlayCursor, DWORD ringBytes,
                              DWORD& playCursor, DWORD& writeCursor, bool& lapped) noexcept;

private:
    ComPtr<IDirectSound8> m_directSound;
    ComPtr<IDirectSoundBuffer> m_primaryBuffer;
    // The primary buffer's cursors as OpenDevice left them (when readable).
    bool m_deviceCursorsKnown = false;
    DWORD m_deviceOpenPlayCursor = 0;
    DWORD m_deviceOpenWriteCursor = 0;
    // How the ring's readings are checked against the device's cursors (None:
    // not at all), whether the last device reading can be compared with the
    // next one, the device's buffer length (its cursor wraps there), and the
    // primary buffer's cursors at the last reading that moved them forward.
    DeviceFollowing m_following = DeviceFollowing::None;
    LapEstimator m_laps;
    bool m_devicePositionKnown = false;
    DWORD m_deviceBufferBytes = 0;
    DWORD m_lastDevicePlayCursor = 0;
    DWORD m_lastDeviceWriteCursor = 0;
};

}  // namespace tavel
