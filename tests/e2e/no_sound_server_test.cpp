// The control where no sound server can be reached: ctest starts this
// executable with PulseAudio pointed at a socket that does not exist, so
// Wine's audio driver finds no output device at all.
#include <gtest/gtest.h>

#include "e2e/host_driver.h"

#include "com/bstr.h"
#include "control/errors.h"

using namespace tavel_test;

namespace {

BOOL CALLBACK Count(LPGUID, LPCWSTR, LPCWSTR, LPVOID context) {
    ++*static_cast<int*>(context);
    return TRUE;
}

// The premise first: Wine itself sees no device and cannot open the default one.
TEST(NoSoundServer, WineReportsNoDevice) {
    int devices = 0;
    EXPECT_EQ(::DirectSoundEnumerateW(&Count, &devices), DS_OK);
    ASSERT_EQ(devices, 0) << "a sound server is reachable: run this only through ctest";
    IDirectSound8* ds = reinterpret_cast<IDirectSound8*>(0xdeadbeef);
    EXPECT_EQ(::DirectSoundCreate8(nullptr, &ds, nullptr), static_cast<HRESULT>(0x80070057));
    EXPECT_EQ(ds, nullptr);
}

using NoSoundServerControl = RealDsTest;

TEST_F(NoSoundServerControl, NoDevicesAndStartFailsHoldingNothing) {
    LONG count = 7, current = 7;
    EXPECT_EQ(c->get_DevicesCount(&count), S_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(c->get_CurentDevice(&current), S_OK);
    EXPECT_EQ(current, -1);
    EXPECT_EQ(c->put_CurentDevice(1), S_OK);  // nothing to select: stays default
    c->get_CurentDevice(&current);
    EXPECT_EQ(current, -1);
    BSTR name = reinterpret_cast<BSTR>(0xdeadbeef);
    EXPECT_EQ(c->get_DeviceName(0, &name), S_OK);
    EXPECT_EQ(name, nullptr);

    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        ::SetErrorInfo(0, nullptr);
        EXPECT_EQ(c->StartPlay(), tavel::kHrUnexpected);
        const ErrorInfoText err = TakeErrorInfo();
        EXPECT_TRUE(err.present);
        EXPECT_EQ(err.description, L"Unexpected error.");
        EXPECT_FALSE(host->IsStarted());
        EXPECT_EQ(c->Output().DirectSound(), nullptr);
        EXPECT_EQ(c->Output().PrimaryBuffer(), nullptr);
        EXPECT_EQ(c->Ring().Buffer(), nullptr);
    }
    EXPECT_EQ(c->StopPlay(), S_OK);
}

}  // namespace
