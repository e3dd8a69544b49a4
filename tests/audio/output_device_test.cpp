// The output device on its own: it opens as one (device, cooperative level,
// primary buffer in the format) or not at all, whichever step fails, and
// closes as one; for a ring one pass can play round whole it tells a pass
// from its own cursor.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "audio/output_device.h"
#include "com/comptr.h"
#include "support/fake_dsound.h"
#include "support/test_media.h"

using namespace tavel_test;

namespace {

TEST(OutputDevice, OpensWholeAndClosesWhole) {
    FakeDirectSound ds;
    const tavel::FormatRecord format = MakeFormat(WAVE_FORMAT_PCM, 48000, 2, 16);
    tavel::OutputDevice device;
    const HWND window = reinterpret_cast<HWND>(0x1234);
    ASSERT_EQ(device.OpenDevice(&ds.devices[1].guid, window, format.Wfx()), S_OK);
    EXPECT_TRUE(device.IsOpen());
    EXPECT_TRUE(ds.lastCreateHadGuid);
    EXPECT_TRUE(::IsEqualGUID(ds.lastCreateGuid, ds.devices[1].guid));
    EXPECT_EQ(ds.cooperativeWindow, window);
    EXPECT_EQ(ds.cooperativeLevel, static_cast<DWORD>(DSSCL_PRIORITY));
    EXPECT_EQ(ds.primaryDesc.dwFlags, static_cast<DWORD>(DSBCAPS_PRIMARYBUFFER | DSBCAPS_STICKYFOCUS));
    ASSERT_EQ(ds.primaryFormat.size(), 18u);
    EXPECT_EQ(0, std::memcmp(ds.primaryFormat.data(), format.bytes, 18));
    EXPECT_EQ(ds.deviceRefs, 1);
    EXPECT_EQ(ds.primaryRefs, 1);
    device.Close();
    EXPECT_FALSE(device.IsOpen());
    EXPECT_EQ(ds.LiveObjects(), 0);
    // Null is the default device.
    ASSERT_EQ(device.OpenDevice(nullptr, window, format.Wfx()), S_OK);
    EXPECT_FALSE(ds.lastCreateHadGuid);
}

TEST(OutputDevice, AFailingStepLeavesNothingOpen) {
    const DsStep steps[] = {DsStep::Create, DsStep::CooperativeLevel, DsStep::PrimaryBuffer, DsStep::SetFormat};
    const tavel::FormatRecord format = MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16);
    for (DsStep step : steps) {
        FakeDirectSound ds;
        ds.Fail(step, DSERR_GENERIC);
        tavel::OutputDevice device;
        EXPECT_EQ(device.OpenDevice(nullptr, nullptr, format.Wfx()), DSERR_GENERIC) << static_cast<int>(step);
        EXPECT_FALSE(device.IsOpen());
        EXPECT_EQ(device.DirectSound(), nullptr);
        EXPECT_EQ(device.PrimaryBuffer(), nullptr);
        EXPECT_EQ(ds.LiveObjects(), 0) << static_cast<int>(step);
        // And it opens once the step works again.
        ds.Clear(step);
        EXPECT_EQ(device.OpenDevice(nullptr, nullptr, format.Wfx()), S_OK);
    }
}

// A ring one pass of the device plays round whole is read between two
// agreeing readings of the device's own cursor: a step forward of the device
// with the ring's cursor where it stood is a lap; a step back (the device
// drains between passes), a moved ring cursor, the first reading after a
// pass that came between the wait and Play, or a device that is not
// followed (a longer ring, no buffer length, closed) is none.
TEST(OutputDevice, ADevicePassWithTheRingCursorUnmovedIsALap) {
    constexpr DWORD kPassBytes = 1764;
    const tavel::FormatRecord format = MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16);
    struct Case {
        const char* name;
        bool trackPasses;
        DWORD primaryBufferBytes;
        bool passBeforePlayConfirmed;
    };
    const Case cases[] = {{"followed", true, 65536, false},
                          {"pass_between_wait_and_play", true, 65536, true},
                          {"longer_ring", false, 65536, false},
                          {"no_device_length", true, 0, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakeDirectSound ds;
        ds.primaryBufferBytes = k.primaryBufferBytes;
        ds.primaryCursor = 65536 - 1000;  // the device's cursor wraps during the case
        tavel::OutputDevice device;
        ASSERT_EQ(device.OpenDevice(nullptr, nullptr, format.Wfx()), S_OK);
        DSBUFFERDESC desc{};
        desc.dwSize = sizeof(desc);
        desc.dwFlags = DSBCAPS_GETCURRENTPOSITION2;
        desc.dwBufferBytes = kPassBytes;
        desc.lpwfxFormat = const_cast<WAVEFORMATEX*>(format.Wfx());
        tavel::ComPtr<IDirectSoundBuffer> ring;
        ASSERT_EQ(device.DirectSound()->CreateSoundBuffer(&desc, ring.Put(), nullptr), DS_OK);
        device.WaitForDeviceMixing(k.trackPasses);
        ASSERT_EQ(ring->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
        if (k.passBeforePlayConfirmed) ds.primaryCursor += kPassBytes;
        device.ConfirmPositionAtPlay();
        const bool followed = k.trackPasses && k.primaryBufferBytes != 0;
        EXPECT_EQ(device.TracksPasses(), followed);

        DWORD play = 0, write = 0;
        bool lapped = true;
        auto read = [&](DWORD lastRingPlayCursor) {
            lapped = true;
            EXPECT_EQ(device.ReadBetweenPasses(ring.Get(), lastRingPlayCursor, play, write, lapped), S_OK);
            EXPECT_EQ(play, ds.playCursor);
            EXPECT_EQ(write, ds.writeCursor);
            return lapped;
        };
        ds.playCursor = 0;
        ds.writeCursor = 1764 / 2;
        // No pass since the ring started (or, after one that came before
        // Play was confirmed, the device's position is taken afresh).
        EXPECT_FALSE(read(0));
        ds.primaryCursor += kPassBytes;  // a pass, across the device's end
        EXPECT_EQ(read(0), followed);
        ds.primaryCursor -= kPassBytes / 2;  // drained, no pass
        EXPECT_FALSE(read(0));
        EXPECT_FALSE(read(0));  // nothing at all
        ds.primaryCursor += kPassBytes;
        ds.playCursor = 400;  // the ring's cursor moved: read as in any ring
        EXPECT_FALSE(read(0));
        ds.primaryCursor += kPassBytes;
        EXPECT_EQ(read(400), followed);
        device.Close();
        EXPECT_FALSE(device.TracksPasses());
    }
}

}  // namespace
