// The output device on its own: it opens as one (device, cooperative level,
// primary buffer in the format) or not at all, whichever step fails, and
// closes as one.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>

#include "audio/output_device.h"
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

}  // namespace
