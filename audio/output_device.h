// The DirectSound device of a playback run and its primary buffer, opened
// and closed as one: either both are held (from a successful OpenDevice to
// Close) or neither is. It also reads the primary buffer's own cursor, the
// device's position, for the ring to compare its own with.
#pragma once
#include <windows.h>
#include <mmreg.h>
#include <dsound.h>

#include <cstdint>

#include "com/comptr.h"

namespace tavel {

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

    // Whether the device's mixer runs before any ring plays (its primary
    // buffer's cursor has moved since the device was opened), as Wine's
    // does: its first pass then takes a whole sound-system buffer (60 ms)
    // at once, which a ring that started before it would hear laps of. A
    // device opened a moment ago is waited for, until it has moved, but
    // never past kDeviceStartWaitMs after the opening (kKnownMixerStartWaitMs
    // once this process has seen one move before a ring played), and not at
    // all once it has seen a primary buffer stay still until a ring plays
    // (Windows, where there is nothing to wait for). `mayWait` false: no
    // wait, only what has been seen so far.
    bool MixerRunsAlone(bool mayWait) noexcept;
    // The primary buffer's length, when its caps could be read at the
    // opening (its cursor wraps there); 0 otherwise.
    DWORD PrimaryBufferBytes() const noexcept { return m_primaryBufferBytes; }
    HRESULT ReadPrimary(DWORD& play, DWORD& write) const noexcept;

private:
    ComPtr<IDirectSound8> m_directSound;
    ComPtr<IDirectSoundBuffer> m_primaryBuffer;
    DWORD m_primaryBufferBytes = 0;
    // The primary buffer's cursors as OpenDevice left them (when readable),
    // and when it was opened.
    bool m_openCursorsKnown = false;
    DWORD m_openPlayCursor = 0;
    DWORD m_openWriteCursor = 0;
    uint64_t m_openedUs = 0;
    bool m_seenMoving = false;
};

// The longest the first block waits, from the device's opening on, for a
// freshly opened device to begin mixing, while this process has seen no
// primary buffer yet: under Wine the first pass comes 11 to 12 ms after the
// opening on an idle machine and up to 22 ms on two busy cores, and a device
// taken for one that waits for a ring is then written as Windows' would be.
inline constexpr DWORD kDeviceStartWaitMs = 60;
// The same once this process has seen a primary buffer move before any ring
// played: this one will too, however loaded the machine.
inline constexpr DWORD kKnownMixerStartWaitMs = 200;

// Tests only: forgets what this process has seen of primary buffers.
void ForgetPrimaryKindForTests() noexcept;

}  // namespace tavel
