// The control's own accounting over a whole simulated playback: a scripted
// ring whose cursors advance as a device would, the notification and request
// calls a worker would make, and a host that answers requests. Everything the
// device "plays" is captured: it must be exactly the frames sent, in order,
// once each, with nothing but silence around them, even across under-runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "events/event_codes.h"
#include "support/playback_fixture.h"

using namespace tavel_test;

namespace {

constexpr DWORD kFrameBytes = 4;

// Frame n carries the value n + 1 in both channels: never silent, never repeated.
void FillFrames(std::vector<BYTE>& out, uint32_t firstFrame, uint32_t frames) {
    out.resize(frames * kFrameBytes);
    for (uint32_t i = 0; i < frames; ++i) {
        const uint32_t v = firstFrame + i + 1;
        std::memcpy(&out[i * kFrameBytes], &v, 4);
    }
}

struct Scenario {
    const char* name;
    LONG bufferMs;
    DWORD stepBytes;       // play cursor movement per simulated tick
    DWORD leadBytes;       // how far DirectSound's write cursor runs ahead
    uint32_t totalFrames;  // frames the host sends in all
    int starveFromTick;    // the host ignores requests in [from, to)
    int starveToTick;
    // Silent frames a well-fed stream may have per tick: a ring that one
    // pass plays round whole keeps the frame under its cursor and the one
    // before it free, heard as silence.
    uint32_t silentFramesPerTick = 0;
    // The device takes the write lead ahead of the cursor as committed at a
    // Lock that covers the cursor (Wine's quirk).
    bool commitOnLock = false;
    // Every this many ticks the notification and request threads look one
    // pass late (a loaded machine): the next look sees two passes at once.
    int lateLookEvery = 0;
    // The device's cursor counts this many bytes per byte of the ring (Wine
    // mixes in 32-bit float: 2 for 16-bit stereo).
    DWORD deviceBytesPerRingByte = 1;
};

class Accounting : public PlaybackTest, public ::testing::WithParamInterface<Scenario> {};

TEST_P(Accounting, EveryFrameSentIsPlayedOnceInOrder) {
    const Scenario sc = GetParam();
    ds.primaryBufferBytes = 65536;  // as Wine's device buffer
    if (sc.commitOnLock) ds.commitBytes = sc.leadBytes;
    c->put_DSBufferSize(sc.bufferMs);
    ASSERT_EQ(c->StartPlay(), S_OK);
    const tavel::FormatRecord format = MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16);
    std::mt19937 random(1234);
    uint32_t sentFrames = 0;
    auto sendSome = [&](uint32_t frames) {
        frames = std::min(frames, sc.totalFrames - sentFrames);
        if (!frames) return;
        tavel::CComObject<TestBlock>* b = nullptr;
        tavel::CreateComObject(&b);
        FillFrames(b->bytes, sentFrames, frames);
        tavel::CComObject<TestFormat>* f = nullptr;
        tavel::CreateComObject(&f);
        f->record = format;
        b->format = static_cast<IAudioFormat*>(f);
        ASSERT_EQ(c->SendData(static_cast<IDataBlock*>(b)), S_OK);
        b->Release();
        sentFrames += frames;
    };
    // The host's first block: half a second.
    sendSome(22050);
    ASSERT_TRUE(ds.ring.playing);
    const DWORD ringBytes = static_cast<DWORD>(ds.ring.bytes.size());

    std::vector<uint32_t> played;  // the non-silent frames, in play order
    uint64_t silentFramesInside = 0;
    DWORD play = 0;
    bool stopSeen = false;
    int64_t positionMismatches = 0;
    int lateLooks = 0;
    DWORD drainedBytes = 0;
    std::string firstMismatch;
    // One tick: the device plays stepBytes from the play cursor, then the
    // notification and request calls a worker would make.
    auto tick = [&](int n) {
        for (DWORD i = 0; i < sc.stepBytes; i += kFrameBytes) {
            uint32_t v = 0;
            const bool frozen = ds.ring.hasCommitted && i < ds.ring.committed.size();
            std::memcpy(&v, frozen ? &ds.ring.committed[i] : &ds.ring.bytes[(play + i) % ringBytes], 4);
            if (v) {
                played.push_back(v);
            } else if (played.size() >= ringBytes / kFrameBytes && played.size() < sc.totalFrames) {
                // After the first lap: a short ring can start with a gap when
                // the first notification comes after the write cursor has
                // passed the two pre-filled intervals; a running stream not.
                ++silentFramesInside;
            }
        }
        ds.ring.hasCommitted = false;
        const DWORD before = play;
        play = (play + sc.stepBytes) % ringBytes;
        ds.playCursor = play;
        ds.writeCursor = (play + sc.leadBytes) % ringBytes;
        // The device's own cursor: one pass on from where the last pass
        // left it (it falls back between passes, below).
        ds.primaryCursor += (sc.stepBytes + drainedBytes) * sc.deviceBytesPerRingByte;
        drainedBytes = 0;
        // A notification for every position the cursor passed.
        bool passed = false;
        for (const auto& pos : ds.ring.positions) {
            const DWORD p = pos.dwOffset;
            passed |= before <= play ? (p >= before && p < play) : (p >= before || p < play);
        }
        // The notification thread also looks when its wait for a
        // notification times out, which the control asks for when it needs it.
        const bool polled = c->Workers().Notifier().WaitMs() != INFINITE;
        const bool late = sc.lateLookEvery && n % sc.lateLookEvery == sc.lateLookEvery - 1;
        if (late) ++lateLooks;
        if ((passed || polled) && !late) c->DSNotify();
        // Between passes Wine's device position falls back as its sound
        // server plays out what it holds: no pass, no lap.
        drainedBytes = sc.stepBytes / 2;
        ds.primaryCursor -= drainedBytes * sc.deviceBytesPerRingByte;
        const bool request = n % 5 == 0 && !late;
        if (request) c->DSRequest();
        // Whenever the control has looked at the cursor, its count of frames
        // played is what the device really played of ours.
        if (((passed && !late) || request) && c->Ring().FramesPlayed() != static_cast<int64_t>(played.size())) {
            if (positionMismatches++ == 0)
                firstMismatch = "tick " + std::to_string(n) + ": CurrentSample " + std::to_string(c->Ring().FramesPlayed()) +
                                ", played " + std::to_string(played.size());
        }
    };
    int n = 0;
    for (; n < 20000 && !stopSeen; ++n) {
        tick(n);
        for (LONG code : TakeEvents()) {
            if (code == tavel::kEventRequest && !(n >= sc.starveFromTick && n < sc.starveToTick))
                sendSome(2000 + random() % 9000);
            if (code == tavel::kEventStopPlay && sentFrames == sc.totalFrames) stopSeen = true;
        }
    }
    ASSERT_TRUE(stopSeen) << "never played out: S " << c->Intake().FramesSent() << " W " << c->Ring().FramesWritten() << " P "
                          << c->Ring().FramesPlayed() << " played " << played.size() << " silence "
                          << c->Ring().SilenceAheadBytes();
    ASSERT_EQ(played.size(), sc.totalFrames);
    for (uint32_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i], i + 1) << "frame " << i;
    LONGLONG sent = 0, current = 0;
    c->get_SamplesSend(&sent);
    c->get_CurrentSample(&current);
    EXPECT_EQ(sent, sc.totalFrames);
    EXPECT_EQ(c->Ring().FramesWritten(), sc.totalFrames);
    EXPECT_EQ(current, sc.totalFrames);
    if (sc.lateLookEvery) {
        // A look a pass late may leave the rest of that pass silent: never
        // more than a pass.
        EXPECT_GT(lateLooks, 10);
        EXPECT_LE(silentFramesInside, static_cast<uint64_t>(lateLooks) * (sc.stepBytes / kFrameBytes));
    } else if (sc.starveFromTick >= sc.starveToTick) {
        EXPECT_LE(silentFramesInside, static_cast<uint64_t>(sc.silentFramesPerTick) * n)
            << "a well-fed running stream has no gap";
    } else {
        EXPECT_GT(silentFramesInside, 0u) << "the starved stretch plays silence";
    }
    EXPECT_EQ(positionMismatches, 0) << "first at " << firstMismatch;
    // Played out: the host keeps the run going and sends nothing more. For
    // three more laps the device plays only silence, and then the whole ring
    // is silent: nothing of the last lap comes round again.
    const size_t playedAtEnd = played.size();
    const int lapTicks = static_cast<int>(ringBytes / sc.stepBytes) + 1;
    for (int end = n + 3 * lapTicks; n < end; ++n) {
        tick(n);
        TakeEvents();
    }
    EXPECT_EQ(played.size(), playedAtEnd) << "stale audio played after the end";
    for (DWORD i = 0; i < ringBytes; ++i) ASSERT_EQ(ds.ring.bytes[i], 0) << "stale byte at " << i << " of " << ringBytes;
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, Accounting,
    ::testing::Values(Scenario{"default", 1000, 1764, 7056, 441000, 0, 0},
                      Scenario{"short_ring", 100, 176, 1764, 88200, 0, 0},
                      Scenario{"uneven_steps", 1000, 2644, 7056, 300000, 0, 0},
                      Scenario{"starved_then_fed", 1000, 1764, 7056, 300000, 300, 600},
                      Scenario{"short_ring_starved", 100, 176, 1764, 60000, 500, 900},
                      Scenario{"short_ring_long_lead", 100, 176, 7056, 60000, 500, 900},
                      // Rings of a few kilobytes: 10 ms (1764 bytes), 23 ms
                      // (4060), 26 ms (4588), 40 ms (7056).
                      // The host's first half second lasts 1002 ticks of 88
                      // bytes, 501 of 176, and it keeps about 18000 frames
                      // ahead: starving starts after that and outlasts it.
                      Scenario{"ring_10ms", 10, 88, 352, 40000, 0, 0},
                      Scenario{"ring_10ms_starved", 10, 88, 352, 70000, 1100, 2200},
                      Scenario{"ring_23ms", 23, 176, 1764, 40000, 0, 0},
                      Scenario{"ring_23ms_starved", 23, 176, 1764, 60000, 600, 1300},
                      Scenario{"ring_26ms", 26, 176, 1764, 40000, 0, 0},
                      Scenario{"ring_40ms_starved", 40, 176, 1764, 60000, 600, 1300},
                      // A device that mixes in passes of 10 ms with a write
                      // lead of 10 ms, one notification wake-up per pass (as
                      // Wine does): the 20 ms ring is twice the lead, and one
                      // pass takes two and a half intervals of it.
                      Scenario{"ring_20ms_10ms_passes", 20, 1764, 1764, 60000, 0, 0},
                      // 15 ms: after each pass the ring's free part ends
                      // short of the write cursor; what is written there is
                      // still mixed (the Lock never covers the cursor).
                      Scenario{"ring_15ms_10ms_passes", 15, 1764, 1764, 60000, 0, 0, 0, true},
                      Scenario{"ring_15ms_10ms_passes_starved", 15, 1764, 1764, 80000, 30, 90, 0, true},
                      Scenario{"ring_20ms_10ms_passes_starved", 20, 1764, 1764, 80000, 30, 90},
                      Scenario{"ring_30ms_10ms_passes", 30, 1764, 1764, 60000, 0, 0},
                      Scenario{"ring_60ms_10ms_passes", 60, 1764, 1764, 60000, 0, 0},
                      // The same, with the notification and request threads
                      // now and then a pass late, on a device whose cursor
                      // counts 32-bit float: in a ring of two passes such a
                      // look finds the cursor where it was, a lap on (and in
                      // a ring of three it must see no lap).
                      Scenario{"ring_20ms_10ms_passes_late_looks", 20, 1764, 1764, 200000, 0, 0, 0, true, 13, 2},
                      Scenario{"ring_30ms_10ms_passes_late_looks", 30, 1764, 1764, 200000, 0, 0, 0, true, 13, 2},
                      // A 10 ms ring and passes of 10 ms (Wine at 44.1 kHz):
                      // each pass plays it round whole, its cursor stands
                      // still and no position is ever passed. Only the
                      // device's own cursor shows the passes, and a Lock
                      // over the cursor freezes the whole next pass.
                      Scenario{"ring_10ms_whole_ring_passes", 10, 1764, 1764, 60000, 0, 0, 2, true},
                      Scenario{"ring_10ms_whole_ring_passes_starved", 10, 1764, 1764, 80000, 60, 120, 2, true}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
