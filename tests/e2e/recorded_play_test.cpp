// Plays seeded noise through the sound path for a recording to check: once
// through the control, driven by this test's own host loop, and once through
// a plain DirectSound loop as the platform's baseline. run_recorded.sh runs
// each case in its own process while recording the sink's monitor, then
// aligns the recording to the stimulus this test wrote.
//
// Environment: TAVEL_STIMULUS_RAW  where to write the stimulus (Windows path)
//              TAVEL_TAIL_MS       how long the ring runs on after the end (300)
//              TAVEL_STIMULUS_SEED noise seed (default 20240)
//              TAVEL_STIMULUS_MS   length (default 4130)
//              TAVEL_DSBUFFER_MS   the control's DSBufferSize (default 1000)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <string>

#include "com/handle.h"
#include "e2e/host_driver.h"
#include "support/control_internals.h"
#include "support/plain_dsound_loop.h"
#include "support/recording_sink.h"

using namespace tavel_test;

namespace {

long EnvNumber(const wchar_t* name, long fallback) {
    const std::wstring v = EnvironmentString(name);
    return v.empty() ? fallback : std::wcstol(v.c_str(), nullptr, 10);
}

struct Stimulus {
    size_t frames;
    std::vector<BYTE> pcm;
};

Stimulus MakeStimulus() {
    const long ms = EnvNumber(L"TAVEL_STIMULUS_MS", 4130);
    const auto seed = static_cast<uint32_t>(EnvNumber(L"TAVEL_STIMULUS_SEED", 20240));
    Stimulus s;
    s.frames = static_cast<size_t>(ms) * 441 / 10;
    s.pcm = SeededNoisePcm16(seed, s.frames);
    const std::wstring path = EnvironmentString(L"TAVEL_STIMULUS_RAW");
    if (!path.empty()) {
        EXPECT_TRUE(WriteBinaryFile(path, s.pcm)) << "cannot write the stimulus";
    }
    return s;
}

using HostLoop = RealDsTest;

// The host pushes half a second first (a ring that starts nearly empty runs
// dry before the first refill), then answers every OnRequest with one more
// block, in sizes that never line up with the ring's notification interval.
TEST_F(HostLoop, PlaysStimulusThroughTheControl) {
    const Stimulus stim = MakeStimulus();
    const size_t frameBytes = 4;
    const size_t total = stim.pcm.size();
    ASSERT_EQ(c->put_DSBufferSize(EnvNumber(L"TAVEL_DSBUFFER_MS", 1000)), S_OK);
    ASSERT_EQ(c->StartPlay(), S_OK);

    const DWORD start = ::GetTickCount();
    size_t sent = std::min(total, size_t{22050} * frameBytes);
    ASSERT_EQ(host->Send(stim.pcm, 0, sent), S_OK);
    ASSERT_NE(c->Ring().Buffer(), nullptr);
    const size_t blockFrames[] = {4410, 1103, 7919, 2500};
    size_t nextBlock = 0;
    int dryTurns = 0, turns = 0;
    DWORD longestTurnMs = 0;
    const DWORD limitMs = static_cast<DWORD>(stim.frames * 1000 / 44100) * 2 + 5000;
    for (;;) {
        ASSERT_LT(::GetTickCount() - start, limitMs) << "playback did not finish";
        // Read before the turn: a ring found dry is refilled within the same
        // DSNotify, which would hide it. Dry while data waits is a gap heard.
        const LONGLONG before = host->CurrentSample();
        if (before == c->Ring().FramesWritten() && static_cast<size_t>(before) * frameBytes < total) ++dryTurns;
        const DWORD turnStart = ::GetTickCount();
        host->Turn();
        ++turns;
        if (sent < total && (host->requested || host->BufferDuration() < 300.0)) {
            const size_t n = std::min(total - sent, blockFrames[nextBlock++ % 4] * frameBytes);
            ASSERT_EQ(host->Send(stim.pcm, sent, n), S_OK);
            sent += n;
        }
        longestTurnMs = std::max(longestTurnMs, ::GetTickCount() - turnStart);
        if (sent == total && host->CurrentSample() >= host->SamplesSend()) break;
    }
    const DWORD wallMs = ::GetTickCount() - start;
    // Wine's play cursor runs ahead of what the sound server has played out;
    // stopping at once would cut the last few tens of milliseconds. Keep the
    // ring running a while: what it plays now is whatever lies past the data.
    host->Pump(static_cast<DWORD>(EnvNumber(L"TAVEL_TAIL_MS", 300)));
    const LONGLONG frames = static_cast<LONGLONG>(stim.frames);
    EXPECT_EQ(host->SamplesSend(), frames);
    EXPECT_EQ(c->Ring().FramesWritten(), frames);
    EXPECT_EQ(host->CurrentSample(), frames);  // and stays there while the ring runs on
    EXPECT_EQ(host->BufferDuration(), 0.0);
    EXPECT_GT(host->stopPlays, 0);
    EXPECT_EQ(dryTurns, 0);
    const DWORD playMs = static_cast<DWORD>(stim.frames * 1000 / 44100);
    EXPECT_GE(wallMs + 200, playMs);
    EXPECT_LE(wallMs, playMs + 1500);
    // Wine signals the ring's ten positions on every lap.
    if (c->Workers().NotifyEvent()) {
        const int laps = static_cast<int>(stim.pcm.size() / c->Ring().BufferBytes());
        EXPECT_GE(host->notifications, 8 * laps);
    }
    EXPECT_EQ(c->StopPlay(), S_OK);
    std::printf("host-loop: frames=%lld wall_ms=%lu turns=%d dry_turns=%d notifications=%d requests=%d "
                "refills=%d stop_plays=%d ring_bytes=%lu longest_turn_ms=%lu\n",
                frames, static_cast<unsigned long>(wallMs), turns, dryTurns, host->notifications, host->requests,
                host->refills, host->stopPlays, static_cast<unsigned long>(c->Ring().BufferBytes()),
                static_cast<unsigned long>(longestTurnMs));
}

using ShortRing = RealDsTest;

// A ring of a few kilobytes (DSBufferSize 23 at 44.1 kHz stereo is 4060
// bytes): the host sends everything as the control asks, then lets the ring
// run on past the end. run_short_ring.sh checks the recording: the end of the
// data is heard once and silence follows, not the last lap over and over.
// Such a ring is shorter than one pass of Wine's mixer, so the recording is
// not exact in between; only its end is judged.
TEST_F(ShortRing, PlaysOutIntoSilence) {
    const Stimulus stim = MakeStimulus();
    const size_t total = stim.pcm.size();
    ASSERT_EQ(c->put_DSBufferSize(EnvNumber(L"TAVEL_DSBUFFER_MS", 23)), S_OK);
    ASSERT_EQ(c->StartPlay(), S_OK);
    size_t sent = std::min(total, size_t{22050} * 4);
    ASSERT_EQ(host->Send(stim.pcm, 0, sent), S_OK);
    const DWORD start = ::GetTickCount();
    const DWORD limitMs = static_cast<DWORD>(stim.frames * 1000 / 44100) * 2 + 5000;
    while (sent < total || host->CurrentSample() < host->SamplesSend()) {
        ASSERT_LT(::GetTickCount() - start, limitMs) << "playback did not finish";
        host->Turn();
        if (sent < total && (host->requested || host->BufferDuration() < 300.0)) {
            const size_t n = std::min(total - sent, size_t{4410} * 4);
            ASSERT_EQ(host->Send(stim.pcm, sent, n), S_OK);
            sent += n;
        }
    }
    host->Pump(static_cast<DWORD>(EnvNumber(L"TAVEL_TAIL_MS", 300)));
    EXPECT_EQ(host->SamplesSend(), static_cast<LONGLONG>(stim.frames));
    EXPECT_EQ(host->CurrentSample(), static_cast<LONGLONG>(stim.frames));
    EXPECT_GT(host->stopPlays, 0);
    EXPECT_EQ(c->StopPlay(), S_OK);
}

// A host that keeps latency low, on the control's own threads: a request
// interval of half the ring, a first block of five request intervals, then
// one block of two request intervals for each OnRequest, sent from inside
// the event as such a host does. The notification thread tops the ring up,
// the request timer asks for data, the dispatcher fires the events.
TEST(LowLatencyHost, PlaysStimulusThroughTheControl) {
    const Stimulus stim = MakeStimulus();
    const size_t frameBytes = 4;
    const size_t total = stim.pcm.size();
    const LONG ringMs = EnvNumber(L"TAVEL_DSBUFFER_MS", 20);
    const LONG requestMs = std::max<LONG>(1, ringMs / 2);
    const size_t blockBytes = static_cast<size_t>(2 * requestMs) * 441 / 10 * frameBytes;
    const size_t firstBytes = static_cast<size_t>(5 * requestMs) * 441 / 10 * frameBytes;

    EventLog log;
    RecordingSink sink(1, log);
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    ASSERT_EQ(CreateControl(&c), S_OK);
    ASSERT_EQ(c->put_DSBufferSize(ringMs), S_OK);
    ASSERT_EQ(c->put_RequestInterval(requestMs), S_OK);

    std::mutex feedLock;
    bool feeding = false;  // the first block has gone: requests are answered from now on
    size_t sent = 0;
    HRESULT sendResult = S_OK;
    std::atomic<int> requests{0}, refills{0}, stopPlays{0};
    tavel::UniqueHandle done(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    auto sendNext = [&](size_t bytes) {  // under feedLock
        const size_t n = std::min(total - sent, bytes);
        if (n == 0) return;
        TestBlock* b = MakeBlockFrom(CdFormat(), stim.pcm, sent, n);
        const HRESULT hr = c->SendData(static_cast<IDataBlock*>(b));
        b->Release();
        if (FAILED(hr) && sendResult == S_OK) sendResult = hr;
        sent += n;
    };
    sink.onEvent = [&](DISPID id) {
        if (id == DISPID_ONENDDATA) ++refills;
        if (id == DISPID_ONREQUEST) {
            ++requests;
            std::lock_guard<std::mutex> lock(feedLock);
            if (feeding) sendNext(blockBytes);
        }
        if (id == DISPID_ONSTOPPLAY) {
            ++stopPlays;
            std::lock_guard<std::mutex> lock(feedLock);
            if (feeding && sent == total) ::SetEvent(done.get());
        }
    };
    const DWORD cookie = Connect(static_cast<IRIRevuvu2*>(c), static_cast<IDispatch*>(&sink));
    ASSERT_NE(cookie, 0u);

    ASSERT_EQ(c->StartPlay(), S_OK);
    const DWORD start = ::GetTickCount();
    {
        std::lock_guard<std::mutex> lock(feedLock);
        sendNext(firstBytes);
        feeding = true;
    }
    // TAVEL_STALL_MS: every TAVEL_STALL_EVERY_MS the control's lock is held
    // for that long, as a loaded machine now and then keeps its threads from
    // running: the notification and request threads look a pass or two late.
    const LONG stallMs = EnvNumber(L"TAVEL_STALL_MS", 0);
    const LONG stallEveryMs = std::max<LONG>(1, EnvNumber(L"TAVEL_STALL_EVERY_MS", 250));
    std::atomic<bool> stopStalls{false};
    std::atomic<int> stalls{0};
    std::thread staller;
    if (stallMs > 0) {
        staller = std::thread([&] {
            while (!stopStalls.load()) {
                ::Sleep(static_cast<DWORD>(stallEveryMs));
                if (stopStalls.load()) break;
                tavel::ScopedLock lock(ControlInternals::ObjectLock(c));
                ::Sleep(static_cast<DWORD>(stallMs));
                ++stalls;
            }
        });
    }
    const DWORD playMs = static_cast<DWORD>(stim.frames * 1000 / 44100);
    const bool finished = ::WaitForSingleObject(done.get(), playMs * 2 + 5000) == WAIT_OBJECT_0;
    const DWORD wallMs = ::GetTickCount() - start;
    stopStalls = true;
    if (staller.joinable()) staller.join();
    if (stallMs > 0) {
        EXPECT_GT(stalls.load(), 0);
    }
    // The ring runs on a while (what it plays now lies past the data), so the
    // sound server plays out what it still holds before the stop.
    ::Sleep(static_cast<DWORD>(EnvNumber(L"TAVEL_TAIL_MS", 300)));
    LONGLONG played = -1, samplesSend = -1;
    EXPECT_EQ(c->get_CurrentSample(&played), S_OK);
    EXPECT_EQ(c->get_SamplesSend(&samplesSend), S_OK);
    EXPECT_EQ(c->StopPlay(), S_OK);
    {
        tavel::ComPtr<IConnectionPointContainer> container;
        tavel::ComPtr<IConnectionPoint> point;
        if (SUCCEEDED(c->QueryInterface(IID_IConnectionPointContainer, container.PutVoid())) &&
            SUCCEEDED(container->FindConnectionPoint(DIID__IRIRevuvu2Events, point.Put())))
            point->Unadvise(cookie);
    }
    const DWORD ringBytes = c->Ring().BufferBytes();
    const LONGLONG written = c->Ring().FramesWritten();
    // What the device played a second time because a look came later than
    // the ring lasts: the recording may hear exactly that again, no more.
    const LONGLONG heardAgain = c->Ring().StaleFramesHeard();
    // And what it could not judge: looks whose readings contradicted each
    // other, where the recording may hear a pass again or miss one.
    const LONGLONG unsure = c->Ring().UnsureFrames();
    const int underruns = c->Ring().Underruns();
    const std::wstring reportPath = EnvironmentString(L"TAVEL_CONTROL_REPORT");
    if (!reportPath.empty()) {
        const std::string report =
            "heard_again " + std::to_string(heardAgain) + "\nunsure " + std::to_string(unsure) + "\n";
        EXPECT_TRUE(WriteBinaryFile(reportPath, std::vector<BYTE>(report.begin(), report.end())));
    }
    EXPECT_EQ(ReleaseLast(c), 0u);

    EXPECT_TRUE(finished) << "playback did not finish";
    EXPECT_EQ(sendResult, S_OK);
    const LONGLONG frames = static_cast<LONGLONG>(stim.frames);
    EXPECT_EQ(samplesSend, frames);
    EXPECT_EQ(written, frames);
    EXPECT_EQ(played, frames);
    EXPECT_GE(wallMs + 200, playMs);
    std::printf("low-latency host: ring_ms=%ld ring_bytes=%lu request_ms=%ld frames=%lld wall_ms=%lu "
                "requests=%d refills=%d stop_plays=%d stalls=%d underruns=%d heard_again=%lld unsure=%lld\n",
                static_cast<long>(ringMs), static_cast<unsigned long>(ringBytes), static_cast<long>(requestMs), frames,
                static_cast<unsigned long>(wallMs), requests.load(), refills.load(), stopPlays.load(), stalls.load(),
                underruns, heardAgain, unsure);
}

// The same-size baseline for the low-latency host: a plain DirectSound loop
// with the control's ring size and its ten notification positions, woken by
// them and filling all the ring the play cursor has freed.
TEST(Baseline, PlaysStimulusThroughAPlainLoopWithTheControlsRing) {
    const Stimulus stim = MakeStimulus();
    const tavel::FormatRecord format = CdFormat();
    PlainLoopOptions options;
    options.ringMs = static_cast<DWORD>(EnvNumber(L"TAVEL_DSBUFFER_MS", 20));
    options.prefillMs = options.ringMs;
    options.notifyCount = 10;
    const PlainLoopResult r = PlayWithPlainDirectSound(stim.pcm, *format.Wfx(), options);
    ASSERT_EQ(r.hr, S_OK) << r.failedStep;
    EXPECT_EQ(r.dataBytesWritten, stim.pcm.size());
    // cursor_step_frames: the device's mixing pass, which run_low_latency.sh
    // checks where a test asks for another timing than the platform's own.
    std::printf("baseline: ring_ms=%lu frames=%zu wall_ms=%lu wakes=%d underruns=%d cursor_step_frames=%lu\n",
                static_cast<unsigned long>(options.ringMs), stim.frames, static_cast<unsigned long>(r.wallMs),
                r.wakes, r.underruns, static_cast<unsigned long>(r.commonStepBytes / format.Wfx()->nBlockAlign));
}

TEST(Baseline, PlaysStimulusThroughAPlainDirectSoundLoop) {
    const Stimulus stim = MakeStimulus();
    const tavel::FormatRecord format = CdFormat();
    const PlainLoopResult r = PlayWithPlainDirectSound(stim.pcm, *format.Wfx());
    ASSERT_EQ(r.hr, S_OK) << r.failedStep;
    EXPECT_EQ(r.dataBytesWritten, stim.pcm.size());
    EXPECT_EQ(r.underruns, 0);
    std::printf("baseline: frames=%zu wall_ms=%lu underruns=%d\n", stim.frames,
                static_cast<unsigned long>(r.wallMs), r.underruns);
}

}  // namespace
