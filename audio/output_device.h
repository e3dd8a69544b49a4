// The DirectSound device of a playback run and its primary buffer, opened
// and closed as one: either both are held (from a successful OpenDevice to
// Close) or neither is.
#pragma once
#include <windows.h>
#include <mmreg.h>
#include <dsound.h>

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

    // Returns once the opened device has begun mixing (its own cursor has
    // moved since OpenDevice), or after a short bound; once per opening.
    void WaitForDeviceMixing() noexcept;

private:
    ComPtr<IDirectSound8> m_directSound;
    ComPtr<IDirectSoundBuffer> m_primaryBuffer;
    // The primary buffer's cursors as OpenDevice left them (when readable).
    bool m_deviceCursorsKnown = false;
    DWORD m_deviceOpenPlayCursor = 0;
    DWORD m_deviceOpenWriteCursor = 0;
};

}  // namespace tavel
