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
#include <cstdio>
#include <cstdlib>
#include <string>

#include "e2e/host_driver.h"
#include "support/plain_dsound_loop.h"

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
    ASSERT_NE(c->m_buffer, nullptr);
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
        if (before == c->m_samplesWritten && static_cast<size_t>(before) * frameBytes < total) ++dryTurns;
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
    EXPECT_EQ(c->m_samplesWritten, frames);
    EXPECT_EQ(host->CurrentSample(), frames);  // and stays there while the ring runs on
    EXPECT_EQ(host->BufferDuration(), 0.0);
    EXPECT_GT(host->stopPlays, 0);
    EXPECT_EQ(dryTurns, 0);
    const DWORD playMs = static_cast<DWORD>(stim.frames * 1000 / 44100);
    EXPECT_GE(wallMs + 200, playMs);
    EXPECT_LE(wallMs, playMs + 1500);
    // Wine signals the ring's ten positions on every lap.
    if (c->m_notifyEvent) {
        const int laps = static_cast<int>(stim.pcm.size() / c->m_bufferBytes);
        EXPECT_GE(host->notifications, 8 * laps);
    }
    EXPECT_EQ(c->StopPlay(), S_OK);
    std::printf("host-loop: frames=%lld wall_ms=%lu turns=%d dry_turns=%d notifications=%d requests=%d "
                "refills=%d stop_plays=%d ring_bytes=%lu longest_turn_ms=%lu\n",
                frames, static_cast<unsigned long>(wallMs), turns, dryTurns, host->notifications, host->requests,
                host->refills, host->stopPlays, static_cast<unsigned long>(c->m_bufferBytes),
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
