// Opening the device, the ring buffer's shape, start and stop, volume and
// balance, against the scripted DirectSound.
#include <gtest/gtest.h>

#include <cstring>

#include "control/errors.h"
#include "support/control_internals.h"
#include "support/playback_fixture.h"

using namespace tavel_test;

namespace {

using StartStop = PlaybackTest;

// The whole DirectSound 8 description, with the 3D algorithm GUID (not the
// older 20-byte one): 36 bytes for 32-bit callers, 40 with a 64-bit pointer.
constexpr DWORD kBufferDescBytes = sizeof(void*) == 8 ? 40u : 36u;
static_assert(sizeof(DSBUFFERDESC) == kBufferDescBytes, "DirectSound 8 buffer description");

TEST_F(StartStop, StartOpensDefaultDeviceWithPrimaryInOutputFormat) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    EXPECT_EQ(ds.createCalls, 1);
    EXPECT_FALSE(ds.lastCreateHadGuid);
    EXPECT_EQ(ds.cooperativeLevel, static_cast<DWORD>(DSSCL_PRIORITY));
    EXPECT_EQ(ds.cooperativeWindow, ::GetForegroundWindow());
    EXPECT_EQ(ds.primaryDesc.dwSize, kBufferDescBytes);
    EXPECT_EQ(ds.primaryDesc.dwFlags, 0x4001u);
    EXPECT_EQ(ds.primaryDesc.dwBufferBytes, 0u);
    EXPECT_EQ(ds.primaryDesc.lpwfxFormat, nullptr);
    ASSERT_EQ(ds.primaryFormat.size(), 40u);
    EXPECT_EQ(0, std::memcmp(ds.primaryFormat.data(), ControlInternals::OutputFormat(c).bytes, 40));
    EXPECT_EQ(c->Ring().BufferBytes(), 176400u);
    VARIANT_BOOL started = 0;
    c->IsStarted(&started);
    EXPECT_EQ(started, VARIANT_TRUE);
    EXPECT_EQ(ds.ringCreates, 0);  // the ring waits for the first block
    EXPECT_EQ(c->StopPlay(), S_OK);
    EXPECT_EQ(ds.LiveObjects(), 0);
}

TEST_F(StartStop, WindowHandleIsTheCooperativeWindow) {
    c->put_WindowHandle(0x1234);
    ASSERT_EQ(c->StartPlay(), S_OK);
    EXPECT_EQ(ds.cooperativeWindow, reinterpret_cast<HWND>(0x1234));
}

// A window handle has 32 significant bits in 32-bit and 64-bit code alike; a
// 64-bit caller's handle is the sign extension of them, as the system itself
// widens a handle that came from 32-bit code.
TEST_F(StartStop, WindowHandleKeepsTheLow32BitsSignExtended) {
    const LONGLONG table[] = {0x1234, -2, 0x7FFFFFFF, 0x80001234, static_cast<LONGLONG>(0xFFFFFFFF80001234ull),
                              0x100001234};
    for (LONGLONG given : table) {
        SCOPED_TRACE(testing::Message() << std::hex << given);
        c->put_WindowHandle(given);
        ASSERT_EQ(c->StartPlay(), S_OK);
        EXPECT_EQ(ds.cooperativeWindow, LongToHandle(static_cast<LONG>(given & 0xFFFFFFFF)));
        c->StopPlay();
    }
}

TEST_F(StartStop, DeviceIndexSelectsGuid) {
    const auto devices = TwoDevices();
    struct {
        LONG index;
        bool hasGuid;
    } table[] = {{-1, false}, {0, false}, {1, true}, {5, true}};
    for (auto& row : table) {
        c->put_CurentDevice(row.index);
        ASSERT_EQ(c->StartPlay(), S_OK);
        EXPECT_EQ(ds.lastCreateHadGuid, row.hasGuid) << row.index;
        if (row.hasGuid) {
            EXPECT_TRUE(::IsEqualGUID(ds.lastCreateGuid, devices[1].guid));
        }
        c->StopPlay();
    }
}

TEST_F(StartStop, SecondStartIsBusyAndPlaybackGoesOn) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(40000), S_OK);
    ::SetErrorInfo(0, nullptr);
    EXPECT_EQ(c->StartPlay(), tavel::kHrBusy);
    const ErrorInfoText err = TakeErrorInfo();
    EXPECT_EQ(err.description, L"Busy error.");
    EXPECT_EQ(err.source, L"tavelstrom.RIRevuvu2.1");
    EXPECT_EQ(ds.createCalls, 1);
    EXPECT_TRUE(ds.ring.playing);
    VARIANT_BOOL started = 0;
    c->IsStarted(&started);
    EXPECT_EQ(started, VARIANT_TRUE);
}

TEST_F(StartStop, EveryOpenFailureIsUnexpectedAndHoldsNothing) {
    for (DsStep step : {DsStep::Create, DsStep::CooperativeLevel, DsStep::PrimaryBuffer, DsStep::SetFormat}) {
        ds.Fail(step, DSERR_GENERIC);
        ::SetErrorInfo(0, nullptr);
        EXPECT_EQ(c->StartPlay(), tavel::kHrUnexpected) << int(step);
        EXPECT_EQ(TakeErrorInfo().description, L"Unexpected error.");
        EXPECT_EQ(ds.LiveObjects(), 0) << int(step);
        VARIANT_BOOL started = 1;
        c->IsStarted(&started);
        EXPECT_EQ(started, VARIANT_FALSE);
        EXPECT_EQ(c->Output().DirectSound(), nullptr);
        EXPECT_EQ(c->Output().PrimaryBuffer(), nullptr);
        ds.Clear(step);
    }
    EXPECT_EQ(c->StartPlay(), S_OK);  // and a later start works
}

TEST_F(StartStop, StopWithoutStartAndRestartResetsCounters) {
    EXPECT_EQ(c->StopPlay(), S_OK);
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(100000), S_OK);
    ds.playCursor = 17640;
    ds.writeCursor = 17640 + 4000;
    LONGLONG sample = 0, sent = 0;
    c->get_CurrentSample(&sample);
    EXPECT_EQ(sample, 4410);
    EXPECT_EQ(c->StopPlay(), S_OK);
    EXPECT_EQ(ds.LiveObjects(), 0);
    double duration = -1;
    c->get_BufferDuration(&duration);
    EXPECT_EQ(duration, 0.0);
    c->get_CurrentSample(&sample);
    c->get_SamplesSend(&sent);
    EXPECT_EQ(sample, 4410);  // frozen until the next start
    EXPECT_EQ(sent, 25000);
    ASSERT_EQ(c->StartPlay(), S_OK);
    c->get_CurrentSample(&sample);
    c->get_SamplesSend(&sent);
    EXPECT_EQ(sample, 0);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(c->Ring().WriteOffset(), 0u);
    EXPECT_EQ(c->Ring().FramesWritten(), 0);
    EXPECT_EQ(c->Ring().LastPlayCursor(), 0u);
}

TEST_F(StartStop, RingBufferShapeAndPrefill) {
    c->put_Volume(-1500);
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(100000, 9), S_OK);
    ASSERT_EQ(ds.ringCreates, 1);
    EXPECT_EQ(ds.ring.desc.dwSize, kBufferDescBytes);
    EXPECT_EQ(ds.ring.desc.dwFlags, 0x181E0u);
    EXPECT_EQ(ds.ring.desc.dwBufferBytes, 176400u);
    EXPECT_TRUE(::IsEqualGUID(ds.ring.desc.guid3DAlgorithm, GUID_NULL));
    ASSERT_EQ(ds.ring.format.size(), 40u);
    EXPECT_EQ(0, std::memcmp(ds.ring.format.data(), ControlInternals::PlayFormat(c).bytes, 40));
    ASSERT_EQ(ds.ring.positions.size(), 10u);
    for (DWORD k = 1; k <= 10; ++k) {
        EXPECT_EQ(ds.ring.positions[k - 1].dwOffset, 17640 * k - 1);
        EXPECT_EQ(ds.ring.positions[k - 1].hEventNotify, c->Workers().NotifyEvent());
    }
    EXPECT_EQ(c->Ring().NotifyBytes(), 17640u);
    EXPECT_EQ(ds.notifyRefs, 0);  // the notify interface is held only while the positions are set
    // The whole ring was cleared, then two intervals written at 0.
    ASSERT_GE(ds.locks.size(), 2u);
    EXPECT_EQ(ds.locks[0].offset, 0u);
    EXPECT_EQ(ds.locks[0].bytes, 176400u);
    for (size_t i = 0; i < 35280; ++i) ASSERT_EQ(ds.ring.bytes[i], PatternByte(9, i)) << i;
    for (size_t i = 35280; i < 176400; ++i) ASSERT_EQ(ds.ring.bytes[i], 0) << i;
    EXPECT_TRUE(ds.ring.playing);
    EXPECT_EQ(ds.ring.playFlags, static_cast<DWORD>(DSBPLAY_LOOPING));
    ASSERT_EQ(ds.ring.setVolumeCalls.size(), 1u);
    EXPECT_EQ(ds.ring.setVolumeCalls[0], -1500);
    for (const LockCall& l : ds.locks) EXPECT_FALSE(l.askedSecondRegion);
}

TEST_F(StartStop, RingSizesFromBufferLength) {
    struct {
        DWORD rate;
        WORD channels, bits;
        LONG ms;
        DWORD ringBytes, intervalBytes;
    } table[] = {
        {44100, 2, 16, 10, 1764, 176},
        {48000, 6, 24, 1000, 864000, 86400},
        // 88200 bytes a second for 333 ms is 29370.6: rounded to 29371, then up
        // to whole 4-byte frames, where DirectSound wraps too.
        {22050, 2, 16, 333, 29372, 2936},
        {22050, 1, 16, 333, 14686, 1468},
    };
    for (auto& row : table) {
        tavel::CComObject<TestFormat>* fmt = nullptr;
        tavel::CreateComObject(&fmt);
        fmt->record = MakeFormat(WAVE_FORMAT_PCM, row.rate, row.channels, row.bits);
        // put_audioFormat reads IAudioFormatInfo; the control's own object
        // is what StartPlay reads back, so set it there.
        ControlInternals::OutputFormatObject(c)->SetWaveFormat(fmt->record.bytes);
        ControlInternals::OutputFormatObject(c)->SetChannelMask(0);
        fmt->Release();
        c->put_DSBufferSize(row.ms);
        ASSERT_EQ(c->StartPlay(), S_OK);
        ASSERT_EQ(SendIn(MakeFormat(row.channels > 1 ? WAVE_FORMAT_EXTENSIBLE : WAVE_FORMAT_PCM, row.rate,
                                    row.channels, row.bits),
                         row.channels * row.bits / 8 * 100),
                  S_OK);
        EXPECT_EQ(ds.ring.desc.dwBufferBytes, row.ringBytes) << row.ms;
        EXPECT_EQ(c->Ring().NotifyBytes(), row.intervalBytes) << row.ms;
        EXPECT_EQ(ds.ring.positions.back().dwOffset, row.intervalBytes * 10 - 1);
        c->StopPlay();
    }
}

TEST_F(StartStop, VolumeClampsAndReachesEachNewRing) {
    struct {
        LONG put, stored;
    } table[] = {{100, 0}, {-20000, -10000}, {-2000, -2000}};
    for (auto& row : table) {
        c->put_Volume(row.put);
        EXPECT_EQ(ControlInternals::StoredVolume(c), row.stored);
    }
    LONG v = 99;
    c->get_Volume(&v);
    EXPECT_EQ(v, 0);  // no ring buffer yet
    ASSERT_EQ(c->StartPlay(), S_OK);
    c->get_Volume(&v);
    EXPECT_EQ(v, 0);
    ASSERT_EQ(Send(8000), S_OK);
    c->get_Volume(&v);
    EXPECT_EQ(v, -2000);
    c->put_Volume(-300);
    EXPECT_EQ(ds.ring.volume, -300);
    c->StopPlay();
    ASSERT_EQ(c->StartPlay(), S_OK);
    ASSERT_EQ(Send(8000), S_OK);
    EXPECT_EQ(ds.ring.volume, -300);  // stored volume, new ring
}

TEST_F(StartStop, BalanceLivesOnlyInTheRing) {
    c->put_VolumeBalance(3000);  // before any ring: lost
    ASSERT_EQ(c->StartPlay(), S_OK);
    c->put_VolumeBalance(3000);  // started, still no ring: lost
    ASSERT_EQ(Send(8000), S_OK);
    EXPECT_TRUE(ds.ring.setPanCalls.empty());
    LONG pan = 99, vol = 99;
    c->get_VolumeBalance(&pan);
    EXPECT_EQ(pan, 0);
    c->put_Volume(-700);
    c->put_VolumeBalance(-2500);
    c->get_VolumeBalance(&pan);
    EXPECT_EQ(pan, -2500);
    c->get_Volume(&vol);
    EXPECT_EQ(vol, -700);  // reading the balance leaves the volume alone
    EXPECT_EQ(c->put_VolumeBalance(20000), S_OK);  // DirectSound refuses; not an error
    c->get_VolumeBalance(&pan);
    EXPECT_EQ(pan, -2500);
}

TEST_F(StartStop, UnplayableFormatCannotStart) {
    // A rate of 0 or a frame of 0 bytes would divide by zero everywhere.
    for (auto fmt : {MakeFormat(WAVE_FORMAT_PCM, 0, 2, 16), MakeFormat(WAVE_FORMAT_PCM, 44100, 1, 4)}) {
        ControlInternals::OutputFormatObject(c)->SetWaveFormat(fmt.bytes);
        ::SetErrorInfo(0, nullptr);
        EXPECT_EQ(c->StartPlay(), tavel::kHrUnexpected);
        EXPECT_EQ(ds.createCalls, 0);
        EXPECT_EQ(ds.LiveObjects(), 0);
        double t = -1;
        c->get_CurrentTime(&t);
        EXPECT_EQ(t, 0.0);
        c->get_BufferDuration(&t);
        EXPECT_EQ(t, 0.0);
    }
}

TEST_F(StartStop, RingShorterThanTenFramesIsRefused) {
    ControlInternals::OutputFormatObject(c)->SetWaveFormat(MakeFormat(WAVE_FORMAT_PCM, 400, 1, 16).bytes);
    c->put_DSBufferSize(10);  // 4 frames
    ASSERT_EQ(c->StartPlay(), S_OK);
    ::SetErrorInfo(0, nullptr);
    EXPECT_EQ(SendIn(MakeFormat(WAVE_FORMAT_PCM, 400, 1, 16), 64), tavel::kHrOutputDriver);
    EXPECT_EQ(TakeErrorInfo().description, L"Output Driver error.");
    VARIANT_BOOL started = 1;
    c->IsStarted(&started);
    EXPECT_EQ(started, VARIANT_FALSE);
    EXPECT_EQ(ds.LiveObjects(), 0);
}

}  // namespace

namespace {

// A host-side format description with only IAudioFormatInfo.
class InfoOnly : public tavel::CComObjectRootEx<tavel::CComMultiThreadModel>, public IAudioFormatInfo {
public:
    using Interfaces = tavel::InterfaceList<tavel::Iface<IAudioFormatInfo>>;
    LONG rate = 22050, channels = 1, bits = 0, mask = 0;
    STDMETHOD(GetChannels)(LONG* v) override { *v = channels; return S_OK; }
    STDMETHOD(GetSampleRate)(LONG* v) override { *v = rate; return S_OK; }
    STDMETHOD(GetBitsPerSample)(LONG* v) override { *v = bits; return S_OK; }
    STDMETHOD(GetChannelMask)(LONG* v) override { *v = mask; return S_OK; }
};

TEST_F(StartStop, FormatSetWhilePlayingIsIgnored) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    tavel::CComObject<InfoOnly>* info = nullptr;
    tavel::CreateComObject(&info);
    EXPECT_EQ(c->put_audioFormat(static_cast<IAudioFormatInfo*>(info)), S_OK);
    LONG v = 0;
    c->get_SampleRate(&v);
    EXPECT_EQ(v, 44100);
    c->get_Channels(&v);
    EXPECT_EQ(v, 2);
    c->StopPlay();
    // Lost, not deferred: the next start plays the old format.
    ASSERT_EQ(c->StartPlay(), S_OK);
    c->get_SampleRate(&v);
    EXPECT_EQ(v, 44100);
    // While stopped it takes effect, and the next start opens in it.
    c->StopPlay();
    EXPECT_EQ(c->put_audioFormat(static_cast<IAudioFormatInfo*>(info)), S_OK);
    ASSERT_EQ(c->StartPlay(), S_OK);
    EXPECT_EQ(ds.primaryFormat.size(), 18u);  // mono: plain PCM
    c->get_SampleSize(&v);
    EXPECT_EQ(v, 16);
    EXPECT_EQ(info->Release(), 0u);
}

TEST_F(StartStop, ZeroBitsFromTheFormatObjectMeanSixteen) {
    tavel::FormatRecord rec = MakeFormat(WAVE_FORMAT_PCM, 32000, 2, 0);
    ControlInternals::OutputFormatObject(c)->SetWaveFormat(rec.bytes);
    ASSERT_EQ(c->StartPlay(), S_OK);
    LONG bits = 0, rate = 0;
    c->get_SampleSize(&bits);
    c->get_SampleRate(&rate);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(rate, 32000);
}

}  // namespace

namespace {

// The ring's length comes from host settings (rate, frame, DSBufferSize):
// whatever they are, the ring is that much audio in whole frames, or the run
// does not start; never a ring of a few bytes.
TEST_F(StartStop, RingLengthFromExtremeSettings) {
    struct {
        DWORD rate;
        WORD channels, bits;
        LONG ms;
        HRESULT start;
        DWORD ringBytes;
    } table[] = {
        // 288000 bytes a second for 2^31 - 1 ms: past 32 bits (MulDiv gives -1).
        {48000, 2, 24, 0x7FFFFFFF, tavel::kHrUnexpected, 0},
        {44100, 2, 16, 0x7FFFFFFF, tavel::kHrUnexpected, 0},
        {8000, 1, 8, 0x7FFFFFFF, tavel::kHrUnexpected, 0},
        // The largest DirectSound buffer is 0x0FFFFFFF bytes.
        {44100, 2, 16, 1521000, S_OK, 268304400},
        {44100, 2, 16, 1522000, tavel::kHrUnexpected, 0},
        {48000, 2, 24, 932000, S_OK, 268416000},
        {48000, 2, 24, 933000, tavel::kHrUnexpected, 0},
    };
    for (auto& row : table) {
        ControlInternals::OutputFormatObject(c)->SetWaveFormat(
            MakeFormat(WAVE_FORMAT_PCM, row.rate, row.channels, row.bits).bytes);
        ControlInternals::OutputFormatObject(c)->SetChannelMask(0);
        c->put_DSBufferSize(row.ms);
        ::SetErrorInfo(0, nullptr);
        const int creates = ds.createCalls;
        ASSERT_EQ(c->StartPlay(), row.start) << row.rate << " Hz " << row.bits << " bits " << row.ms << " ms";
        if (row.start == S_OK) {
            EXPECT_EQ(c->Ring().BufferBytes(), row.ringBytes) << row.ms;
            c->StopPlay();
        } else {
            EXPECT_EQ(TakeErrorInfo().description, L"Unexpected error.");
            EXPECT_EQ(ds.createCalls, creates) << "nothing is opened for a ring that cannot be";
            VARIANT_BOOL started = 1;
            c->IsStarted(&started);
            EXPECT_EQ(started, VARIANT_FALSE);
        }
        EXPECT_EQ(ds.LiveObjects(), 0);
    }
}

}  // namespace

namespace {

// Which output formats start: integer PCM of 8 to 32 bits in whole bytes, 1
// to 8 channels, 100 to 200000 Hz. The rest is refused before anything is
// opened; a sound system may accept some of it and crash later.
TEST_F(StartStop, OnlyFormatsPlayedSafelyStart) {
    struct {
        DWORD rate;
        WORD channels, bits;
        bool starts;
    } table[] = {
        {44100, 2, 8, true},      {44100, 2, 16, true},     {44100, 2, 24, true},    {44100, 2, 32, true},
        {44100, 1, 8, true},      {44100, 1, 32, true},     {100, 1, 8, true},       {200000, 8, 32, true},
        {100, 8, 24, true},       {48000, 8, 16, true},     {44100, 2, 0, true},  // 0 bits mean 16
        {44100, 2, 48, false},    {44100, 2, 56, false},    {44100, 2, 64, false},   {44100, 1, 64, false},
        {44100, 2, 40, false},    {44100, 2, 4, false},     {44100, 2, 12, false},   {44100, 2, 20, false},
        {44100, 2, 7, false},     {44100, 2, 0xFFFF, false},
        {44100, 0, 16, false},    {44100, 9, 16, false},    {44100, 18, 16, false},  {44100, 0xFFFF, 16, false},
        {10000000, 2, 16, false}, {200001, 2, 16, false},   {99, 2, 16, false},      {0, 2, 16, false},
        {0xFFFFFFFF, 2, 16, false},
    };
    int opened = ds.createCalls;
    for (auto& row : table) {
        ControlInternals::OutputFormatObject(c)->SetWaveFormat(
            MakeFormat(WAVE_FORMAT_PCM, row.rate, row.channels, row.bits).bytes);
        ControlInternals::OutputFormatObject(c)->SetChannelMask(0);
        LONG rate = 0, channels = 0, bits = 0;
        ControlInternals::OutputFormatObject(c)->GetSampleRate(&rate);
        ControlInternals::OutputFormatObject(c)->GetChannels(&channels);
        ControlInternals::OutputFormatObject(c)->GetBitsPerSample(&bits);
        ASSERT_EQ(static_cast<DWORD>(rate), row.rate);
        ASSERT_EQ(channels, row.channels);
        ASSERT_EQ(bits, row.bits);
        ::SetErrorInfo(0, nullptr);
        const HRESULT hr = c->StartPlay();
        if (row.starts) {
            EXPECT_EQ(hr, S_OK) << row.rate << " Hz " << row.channels << " ch " << row.bits << " bits";
            EXPECT_EQ(ds.createCalls, ++opened);
            c->StopPlay();
        } else {
            EXPECT_EQ(hr, tavel::kHrUnexpected) << row.rate << " Hz " << row.channels << " ch " << row.bits << " bits";
            EXPECT_EQ(TakeErrorInfo().description, L"Unexpected error.");
            EXPECT_EQ(ds.createCalls, opened) << "nothing is opened for " << row.bits << " bits";
        }
        EXPECT_EQ(ds.LiveObjects(), 0);
    }
}

}  // namespace
