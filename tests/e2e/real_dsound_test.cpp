// The control against Wine's own DirectSound, playing into the private null
// sink: what Wine reports as devices, opening them, and start and stop while
// audio really flows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "e2e/host_driver.h"

#include "com/bstr.h"
#include "control/errors.h"
#include "support/control_internals.h"

using namespace tavel_test;

namespace {

// One row of the enumeration, copied out so that it outlives the callback that produced it.
struct ReportedDevice {
    // Kept beside guid because a null GUID pointer is stored as GUID_NULL, and the value alone
    // would not show that DirectSound passed no GUID.
    bool hasGuid;
    GUID guid;
    std::wstring description;
};

// The pointers belong to DirectSound and need only be valid during the call, so everything is
// copied here. Returning TRUE asks for the next device; FALSE would end the list early.
BOOL CALLBACK Collect(LPGUID guid, LPCWSTR description, LPCWSTR, LPVOID context) {
    auto* list = static_cast<std::vector<ReportedDevice>*>(context);
    list->push_back({guid != nullptr, guid ? *guid : GUID_NULL, description ? description : L""});
    return TRUE;
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void. A failed enumeration
// is recorded and whatever was collected is still returned.
std::vector<ReportedDevice> WhatWineReports() {
    std::vector<ReportedDevice> list;
    EXPECT_EQ(::DirectSoundEnumerateW(&Collect, &list), DS_OK);
    return list;
}

// 22050 frames at 44.1 kHz is 500 ms. The fixed seed gives each caller the same samples, and the
// tests below compare SamplesSend with this frame count.
std::vector<BYTE> HalfSecondOfNoise() { return SeededNoisePcm16(5, 22050); }

using RealDsDevices = RealDsTest;
using RealDsStartStop = RealDsTest;

TEST_F(RealDsDevices, ListIsWhatDirectSoundReportsPrimaryDriverFirst) {
    const auto reported = WhatWineReports();
    ASSERT_GE(reported.size(), 1u) << "no sound server reachable?";
    // A count the control could not report, so a getter that succeeds without writing is caught.
    LONG count = -7;
    ASSERT_EQ(c->get_DevicesCount(&count), S_OK);
    ASSERT_EQ(count, static_cast<LONG>(reported.size()));
    // The stored GUIDs must match the count before the loop indexes them.
    ASSERT_EQ(ControlInternals::DeviceGuids(c).Count(), count);
    for (LONG i = 0; i < count; ++i) {
        tavel::UniqueBstr name(::SysAllocString(L"stale"));
        ASSERT_EQ(c->get_DeviceName(i, name.Put()), S_OK);
        // Fatal, because building a std::wstring from a null pointer on the next line is
        // undefined.
        ASSERT_NE(name.Get(), nullptr) << i;
        EXPECT_EQ(std::wstring(name.Get()), reported[i].description) << i;
        EXPECT_TRUE(::IsEqualGUID(ControlInternals::DeviceGuids(c)[i], reported[i].guid)) << i;
    }
    tavel::UniqueBstr first;
    ASSERT_EQ(c->get_DeviceName(0, first.Put()), S_OK);
    EXPECT_EQ(std::wstring(first.Get()), L"Primary Sound Driver");
    // DirectSound passes no GUID for the primary driver, and the control keeps that entry as
    // GUID_NULL. The loop below checks that no later entry shares this value.
    EXPECT_FALSE(reported[0].hasGuid);
    EXPECT_TRUE(::IsEqualGUID(ControlInternals::DeviceGuids(c)[0], GUID_NULL));
    for (LONG i = 1; i < count; ++i) EXPECT_FALSE(::IsEqualGUID(ControlInternals::DeviceGuids(c)[i], GUID_NULL)) << i;

    // count is the first index past the end. The control answers it with success and a null name,
    // and the junk pointer proves that the null was really written.
    BSTR outside = reinterpret_cast<BSTR>(0xdeadbeef);
    EXPECT_EQ(c->get_DeviceName(count, &outside), S_OK);
    EXPECT_EQ(outside, nullptr);
    LONG current = 99;
    c->get_CurentDevice(&current);
    EXPECT_EQ(current, -1);
}

TEST_F(RealDsStartStop, DefaultDeviceOpensWithPrimaryBufferInOutputFormat) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    EXPECT_TRUE(host->IsStarted());
    ASSERT_NE(c->Output().DirectSound(), nullptr);
    ASSERT_NE(c->Output().PrimaryBuffer(), nullptr);
    EXPECT_EQ(c->Ring().Buffer(), nullptr);  // the ring waits for the first block

    // Larger than a bare WAVEFORMATEX, to leave room for the extra bytes that cbSize announces.
    BYTE got[256] = {};
    DWORD written = 0;
    ASSERT_EQ(c->Output().PrimaryBuffer()->GetFormat(reinterpret_cast<WAVEFORMATEX*>(got), sizeof(got), &written), DS_OK);
    const auto* want = ControlInternals::OutputFormat(c).Wfx();
    const auto* wfx = reinterpret_cast<const WAVEFORMATEX*>(got);
    // The fields are compared singly so that a mismatch names itself; the memcmp at the end covers
    // the extra bytes as well.
    EXPECT_EQ(wfx->nSamplesPerSec, want->nSamplesPerSec);
    EXPECT_EQ(wfx->nChannels, want->nChannels);
    EXPECT_EQ(wfx->wBitsPerSample, want->wBitsPerSample);
    EXPECT_EQ(wfx->nBlockAlign, want->nBlockAlign);
    EXPECT_EQ(wfx->nAvgBytesPerSec, want->nAvgBytesPerSec);
    EXPECT_EQ(wfx->wFormatTag, want->wFormatTag);
    // WAVEFORMATEX is 18 bytes packed, followed by cbSize more: 18 for a cbSize of 0, 40 for the
    // 22 extra bytes of WAVEFORMATEXTENSIBLE.
    EXPECT_EQ(written, 18u + want->cbSize);
    EXPECT_EQ(0, std::memcmp(got, want, 18 + want->cbSize));

    DSBCAPS caps{};
    // DirectSound checks dwSize on entry, so it must be set before GetCaps.
    caps.dwSize = sizeof(caps);
    ASSERT_EQ(c->Output().PrimaryBuffer()->GetCaps(&caps), DS_OK);
    EXPECT_TRUE(caps.dwFlags & DSBCAPS_PRIMARYBUFFER);
    EXPECT_EQ(c->StopPlay(), S_OK);
    EXPECT_FALSE(host->IsStarted());
    EXPECT_EQ(c->Output().DirectSound(), nullptr);
    EXPECT_EQ(c->Output().PrimaryBuffer(), nullptr);
}

// Every index Wine reports, and -1, opens a device that really plays: the
// play position moves once data is sent.
TEST_F(RealDsStartStop, EverySelectableDeviceOpensAndPlays) {
    LONG count = 0;
    c->get_DevicesCount(&count);
    ASSERT_GE(count, 2) << "Wine reports the primary driver and at least one sink";
    const auto pcm = SeededNoisePcm16(6, 8820);  // 200 ms
    // Each pass ends with StopPlay, so the next device is selected while nothing is playing.
    for (LONG index = -1; index < count; ++index) {
        SCOPED_TRACE(index);
        ASSERT_EQ(c->put_CurentDevice(index), S_OK);
        LONG current = 99;
        c->get_CurentDevice(&current);
        EXPECT_EQ(current, index);
        ASSERT_EQ(c->StartPlay(), S_OK);
        EXPECT_TRUE(host->IsStarted());
        ASSERT_EQ(host->Send(pcm, 0, pcm.size()), S_OK);
        ASSERT_NE(c->Ring().Buffer(), nullptr);
        // Shorter than the 200 ms sent, so the position is read while there is still data to play.
        host->Pump(150);
        EXPECT_GT(host->CurrentSample(), 0);
        EXPECT_EQ(c->StopPlay(), S_OK);
    }
}

TEST_F(RealDsStartStop, SecondStartIsBusyAndPlaybackGoesOn) {
    const auto pcm = HalfSecondOfNoise();
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(host->Send(pcm, 0, pcm.size()), S_OK);
    // Plain addresses, kept to show that the refused start replaced neither the device nor the
    // ring.
    IDirectSound8* device = c->Output().DirectSound();
    IDirectSoundBuffer* ring = c->Ring().Buffer();
    host->Pump(60);
    const LONGLONG before = host->CurrentSample();

    ::SetErrorInfo(0, nullptr);
    // The thread's error object was cleared just before, so the text taken next can only come from
    // this call.
    EXPECT_EQ(c->StartPlay(), tavel::kHrBusy);
    const ErrorInfoText err = TakeErrorInfo();
    EXPECT_TRUE(err.present);
    EXPECT_EQ(err.description, L"Busy error.");
    EXPECT_TRUE(host->IsStarted());
    EXPECT_EQ(c->Output().DirectSound(), device);
    EXPECT_EQ(c->Ring().Buffer(), ring);

    // The position keeps moving, reading after reading, and stays exact.
    LONGLONG last = before;
    int advances = 0;
    for (int i = 0; i < 6; ++i) {
        host->Pump(50);
        const LONGLONG now = host->CurrentSample();
        EXPECT_GE(now, last);
        // The comparison adds 1 or 0. Five of the six readings must advance, which leaves room for
        // one that falls between two cursor updates.
        advances += now > last;
        last = now;
    }
    EXPECT_GE(advances, 5);
    EXPECT_GT(last, before + 8000);  // 300 ms passed, about 13000 frames
    // About 60 + 300 ms are pumped, near 15900 frames, so the 22050 sent should not run out during
    // the readings.
    EXPECT_LE(last, host->SamplesSend());
    EXPECT_EQ(host->SamplesSend(), 22050);
}

TEST_F(RealDsStartStop, StartStopStartBeginsAgainAtZero) {
    const auto pcm = HalfSecondOfNoise();
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(host->Send(pcm, 0, pcm.size()), S_OK);
    host->Pump(200);
    const LONGLONG played = host->CurrentSample();
    EXPECT_GT(played, 0);
    EXPECT_EQ(c->StopPlay(), S_OK);
    EXPECT_FALSE(host->IsStarted());
    EXPECT_EQ(c->Ring().Buffer(), nullptr);
    EXPECT_EQ(host->CurrentSample(), played);  // frozen until the next start
    EXPECT_EQ(host->BufferDuration(), 0.0);

    ASSERT_EQ(c->StartPlay(), S_OK);
    EXPECT_TRUE(host->IsStarted());
    // The counters go back to zero at the start, not at the stop: the position was still readable
    // after StopPlay above.
    EXPECT_EQ(host->SamplesSend(), 0);
    EXPECT_EQ(host->CurrentSample(), 0);
    EXPECT_EQ(host->BufferDuration(), 0.0);
    // And the new run plays from its own start.
    ASSERT_EQ(host->Send(pcm, 0, pcm.size()), S_OK);
    EXPECT_EQ(host->SamplesSend(), 22050);
    host->Pump(200);
    const LONGLONG now = host->CurrentSample();
    EXPECT_GT(now, 0);
    // 200 ms is about 8820 frames, so the position must still lie inside the half second just
    // sent.
    EXPECT_LT(now, 22050);
}

}  // namespace
