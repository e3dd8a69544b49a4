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

// A ring of `bytes` on the opened device; null when it cannot be made.
tavel::ComPtr<IDirectSoundBuffer> MakeRing(tavel::OutputDevice& device, const tavel::FormatRecord& format,
                                          DWORD bytes) {
    DSBUFFERDESC desc{};
    desc.dwSize = sizeof(desc);
    desc.dwFlags = DSBCAPS_GETCURRENTPOSITION2;
    desc.dwBufferBytes = bytes;
    desc.lpwfxFormat = const_cast<WAVEFORMATEX*>(format.Wfx());
    tavel::ComPtr<IDirectSoundBuffer> ring;
    if (device.DirectSound()->CreateSoundBuffer(&desc, ring.Put(), nullptr) != DS_OK) ring.Reset();
    return ring;
}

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
        tavel::ComPtr<IDirectSoundBuffer> ring = MakeRing(device, format, kPassBytes);
        ASSERT_TRUE(ring);
        device.WaitForDeviceMixing(k.trackPasses ? tavel::DeviceFollowing::WholeRingPasses
                                                  : tavel::DeviceFollowing::None);
        ASSERT_EQ(ring->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
        if (k.passBeforePlayConfirmed) ds.primaryCursor += kPassBytes;
        device.ConfirmPositionAtPlay();
        const bool followed = k.trackPasses && k.primaryBufferBytes != 0;
        EXPECT_EQ(device.TracksPasses(), followed);

        DWORD play = 0, write = 0;
        bool lapped = true;
        auto read = [&](DWORD lastRingPlayCursor) {
            lapped = true;
            EXPECT_EQ(device.ReadBetweenPasses(ring.Get(), lastRingPlayCursor, kPassBytes, play, write, lapped), S_OK);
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

// The ratio of the device's bytes to the ring's is learnt from five ordinary
// looks (the middle one, so one look that missed a lap cannot teach it);
// then a device that moved on by about whole laps beyond the ring's cursor
// counts them, and one that differs from it by about half a ring counts none.
TEST(LapEstimator, CountsTheNearestWholeLapsOnceTheRatioIsLearnt) {
    constexpr DWORD kRing = 3528, kPass = 1764;  // a 20 ms ring, passes of 10 ms
    tavel::LapEstimator laps;
    // A look that missed a lap among the learning ones, and a look with no
    // ring movement (nothing to learn from).
    const DWORD learning[][2] = {{2 * kPass, kPass}, {6 * kPass, kPass}, {0, kPass}, {2 * kPass, 0},
                                 {2 * kPass, kPass}, {4 * kPass, 2 * kPass}, {2 * kPass, kPass}};
    for (const auto& look : learning) EXPECT_EQ(laps.MissedLaps(look[0], look[1], kRing), 0u);
    ASSERT_TRUE(laps.Learnt());
    struct Case {
        DWORD deviceMoved, ringMoved, laps;
    };
    const Case cases[] = {{2 * kPass, kPass, 0},          // one pass
                          {4 * kPass, 0, 1},              // two passes: a lap, the cursor where it was
                          {6 * kPass, kPass, 1},          // three passes: a lap and a half
                          {10 * kPass, kPass, 2},         // five passes
                          {2 * kPass + 4, kPass, 0},      // a frame more than a pass
                          {2 * kPass + 2 * kPass, kPass, 0},      // half a ring beyond: no whole lap
                          {2 * kPass + 3 * kPass, kPass, 1},      // a lap less a quarter ring: one
                          {2 * kPass + 3 * kPass - 8, kPass, 0},  // just short of that
                          {2 * kPass + 5 * kPass, kPass, 1},      // a lap and a quarter ring
                          {2, 0, 0}};
    for (const Case& k : cases)
        EXPECT_EQ(laps.MissedLaps(k.deviceMoved, k.ringMoved, kRing), k.laps)
            << k.deviceMoved << " " << k.ringMoved;
    laps.Reset();
    EXPECT_FALSE(laps.Learnt());
    EXPECT_EQ(laps.MissedLaps(4 * kPass, 0, kRing), 0u);
}

// A short ring of two passes, followed for laps: the device counts twice the
// ring's bytes (it mixes in 32-bit float, whatever format the primary buffer
// was given), falls back by a pass just before each pass, and once the ratio
// is learnt a look a pass late (the ring's cursor where it was) or one that
// a long pass took one and a half laps round is a lap; a device that started
// afresh is not.
TEST(OutputDevice, ALookThatMissedALapOfAShortRingIsALap) {
    constexpr DWORD kRingBytes = 3528, kPass = 1764, kDevicePass = 2 * kPass;
    const tavel::FormatRecord format = MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16);
    FakeDirectSound ds;
    ds.primaryBufferBytes = 65536;
    ds.primaryCursor = 65536 - 5000;  // the device's cursor wraps during the case
    tavel::OutputDevice device;
    ASSERT_EQ(device.OpenDevice(nullptr, nullptr, format.Wfx()), S_OK);
    tavel::ComPtr<IDirectSoundBuffer> ring = MakeRing(device, format, kRingBytes);
    ASSERT_TRUE(ring);
    device.WaitForDeviceMixing(tavel::DeviceFollowing::Laps);
    ASSERT_EQ(ring->Play(0, 0, DSBPLAY_LOOPING), DS_OK);
    device.ConfirmPositionAtPlay();
    ASSERT_TRUE(device.TracksPasses());
    ds.playCursor = 0;
    ds.writeCursor = kPass;
    DWORD last = 0;
    auto pass = [&](int passes) {
        ds.primaryCursor += passes * kDevicePass;
        ds.playCursor = (ds.playCursor + passes * kPass) % kRingBytes;
        ds.writeCursor = (ds.playCursor + kPass) % kRingBytes;
    };
    auto read = [&] {
        DWORD play = 0, write = 0;
        bool lapped = true;
        EXPECT_EQ(device.ReadBetweenPasses(ring.Get(), last, kRingBytes, play, write, lapped), S_OK);
        EXPECT_EQ(play, ds.playCursor);
        last = play;
        return lapped;
    };
    EXPECT_FALSE(read());
    for (int i = 0; i < 5; ++i) {  // learning
        pass(1);
        EXPECT_FALSE(read());
    }
    pass(1);
    EXPECT_FALSE(read());
    pass(2);  // a look a pass late: the cursor is where it was
    EXPECT_TRUE(read());
    ds.primaryCursor -= kDevicePass;  // falls back just before a pass
    EXPECT_FALSE(read());
    ds.primaryCursor += kDevicePass;
    pass(1);
    EXPECT_FALSE(read()) << "the pass after a fall back is one pass";
    pass(3);  // one long pass of 30 ms: a lap and a half
    EXPECT_TRUE(read());
    ds.primaryCursor -= 30000;  // started afresh: nothing is concluded
    EXPECT_FALSE(read());
    pass(2);
    EXPECT_TRUE(read()) << "followed again from the new position";
}

}  // namespace
