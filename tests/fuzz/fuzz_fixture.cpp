/*
 * Gives each fuzz test a control with an engine attached, runs the engine, and then measures what
 * the control leaves behind. SetUp takes a baseline of the process once a throwaway control has
 * come and gone; Make builds the control, its hooks and the engine; RunAndCheck makes the calls
 * and turns violations into test failures. ReleaseControl silences the sinks before the host's
 * last Release, and ExpectNothingLeft compares the process with the baseline. The hooks tie the
 * engine to the control's object lock, so state checks and cursor moves exclude other holders of
 * that lock.
 */
#include "fuzz/fuzz_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "audio/ring_math.h"
#include "support/control_fixture.h"
#include "support/control_internals.h"
#include "support/test_media.h"

namespace fuzz {

// Collects every violation it meets instead of stopping at the first, so one broken state can
// yield several messages. The caller holds the object lock; without it the counters and the queue
// could change between two reads and give false alarms. ds is null on a real device, which skips
// the comparisons with the scripted one.
void CheckPlayerState(CRIRevuvu2* c, tavel_test::FakeDirectSound* ds, std::vector<std::string>& problems) {
    auto bad = [&](const std::string& what) { problems.push_back(what); };
    // Frames can be played only after they were written, and written only after they were sent:
    // sent 1000, written 600, played 200 passes, while played 700 is reported.
    if (c->Ring().FramesPlayed() < 0 || c->Ring().FramesPlayed() > c->Ring().FramesWritten() || c->Ring().FramesWritten() > c->Intake().FramesSent())
        bad("frames played " + std::to_string(c->Ring().FramesPlayed()) + ", written " + std::to_string(c->Ring().FramesWritten()) +
            ", sent " + std::to_string(c->Intake().FramesSent()));
    LONG device = 0, devices = 0, bufferMs = 0;
    c->get_CurentDevice(&device);
    c->get_DevicesCount(&devices);
    c->get_DSBufferSize(&bufferMs);
    // With two devices -1, 0 and 1 pass; with none, only -1 does.
    if (device < -1 || device > devices - 1) bad("current device " + std::to_string(device));
    if (bufferMs < 10) bad("buffer ms " + std::to_string(bufferMs));
    if (c->Ring().NotifyCount() != 10 || ControlInternals::NotifyCountSetting(c) != 10)
        bad("notification count changed");
    if (!ControlInternals::Converter(c) || !ControlInternals::OutputFormatObject(c)) bad("a media object is gone");
    // The queue's running total is recomputed from its records, which catches a total not adjusted
    // when a block is added, partly written or dropped.
    uint64_t queued = 0;
    for (int i = 0; i < c->Intake().Blocks().Count(); ++i) {
        const auto r = c->Intake().Blocks().At(i);
        if (r.remaining <= 0 || r.cursor < r.data) bad("a queued record with nothing left");
        queued += static_cast<uint64_t>(r.remaining);
    }
    if (queued != c->Intake().Blocks().QueuedBytes())
        bad("queued bytes " + std::to_string(c->Intake().Blocks().QueuedBytes()) + " but the records hold " + std::to_string(queued));
    const WAVEFORMATEX* w = ControlInternals::PlayFormat(c).Wfx();
    VARIANT_BOOL started = VARIANT_FALSE;
    c->IsStarted(&started);
    // A stopped control must hold no device object and no queued data. The checks further down
    // describe a format being played and its ring, so they are skipped here.
    if (!started) {
        if (c->Output().DirectSound() || c->Output().PrimaryBuffer() || c->Ring().Buffer() || (ds && ds->notifyRefs != 0))
            bad("DirectSound objects held while stopped");
        if (!c->Intake().Blocks().Empty()) bad("blocks queued while stopped");
        return;
    }
    if (!c->Output().DirectSound() || !c->Output().PrimaryBuffer()) bad("started without a device");
    if (ds && ds->notifyRefs != 0) bad("the notify interface kept after the ring was made");
    // A playing format describes itself: frame = channels x bytes per
    // sample, byte rate = frame x rate, and a ring as long as asked.
    const uint64_t frame = static_cast<uint64_t>(w->nChannels) * w->wBitsPerSample / 8;
    // For 16-bit stereo at 44100 Hz the frame is 2 x 16 / 8 = 4 bytes and the rate 4 x 44100 =
    // 176400 bytes/s. The products are taken in 64 bits, so an extreme format cannot wrap around
    // to a matching value.
    if (w->nBlockAlign == 0 || w->nSamplesPerSec == 0 || frame != w->nBlockAlign ||
        static_cast<uint64_t>(w->nBlockAlign) * w->nSamplesPerSec != w->nAvgBytesPerSec)
        bad("playing a format that contradicts itself: " + std::to_string(w->nChannels) + " channels, " +
            std::to_string(w->wBitsPerSample) + " bits, align " + std::to_string(w->nBlockAlign) + ", rate " +
            std::to_string(w->nSamplesPerSec) + ", bytes/s " + std::to_string(w->nAvgBytesPerSec));
    // The ring holds at least the 10 ms that DSBufferSize never goes below.
    const uint64_t leastBytes = static_cast<uint64_t>(w->nAvgBytesPerSec) * 10 / 1000;
    // One frame of slack allows for rounding down to whole frames: at 176400 bytes/s the least is
    // 1764 bytes, and 1760 still passes with a 4-byte frame. The second test matters at very low
    // byte rates, where 10 ms comes to less than a frame.
    if (static_cast<uint64_t>(c->Ring().BufferBytes()) + w->nBlockAlign < leastBytes || c->Ring().BufferBytes() < w->nBlockAlign)
        bad("a ring of " + std::to_string(c->Ring().BufferBytes()) + " bytes at " + std::to_string(w->nAvgBytesPerSec) +
            " bytes/s");
    if (c->Ring().Buffer()) {
        if (c->Ring().WriteOffset() >= c->Ring().BufferBytes()) bad("write offset outside the ring");
        // The align is tested again because a zero was only reported above, and the remainder
        // would divide by it.
        if (w->nBlockAlign && c->Ring().BufferBytes() % w->nBlockAlign) bad("ring not whole frames");
        if (ds && ds->ring.bytes.size() != c->Ring().BufferBytes()) bad("ring size differs from the device's");
    }
}

// The hooks capture plain pointers and add no reference, so the control, the scripted device and
// the counter must outlive every call of them. Without a scripted device platformTick stays empty.
Hooks ControlHooks(tavel::CComObject<CRIRevuvu2>* c, tavel_test::FakeDirectSound* ds, std::atomic<long>* injected) {
    Hooks h;
    h.lock = [c] { ControlInternals::ObjectLock(c).Enter(); };
    h.unlock = [c] { ControlInternals::ObjectLock(c).Leave(); };
    h.checkState = [c, ds](std::vector<std::string>& problems) { CheckPlayerState(c, ds, problems); };
    if (!ds) return h;
    h.platformTick = [c, ds, injected](Rng& rng) {
        using tavel_test::DsStep;
        {
            tavel::ScopedLock lock(ControlInternals::ObjectLock(c));
            // Now and then one step of the device fails for a while.
            if (rng.Chance(2)) {
                static const DsStep steps[] = {DsStep::Create, DsStep::CooperativeLevel, DsStep::PrimaryBuffer,
                                               DsStep::SetFormat, DsStep::RingBuffer, DsStep::NotifyQuery,
                                               DsStep::SetNotificationPositions, DsStep::Play,
                                               DsStep::GetCurrentPosition};
                // Old faults are cleared before a new one is drawn, so at most one step set here
                // fails at a time, and when the next draw says no the device works again.
                for (DsStep s : steps) ds->Clear(s);
                if (rng.Chance(50)) {
                    ds->Fail(rng.Pick(steps), rng.Chance(50) ? E_FAIL : DSERR_BUFFERLOST);
                    ++*injected;
                }
            }
            const DWORD size = static_cast<DWORD>(ds->ring.bytes.size());
            const DWORD frame = ControlInternals::PlayFormat(c).Wfx()->nBlockAlign;
            // Guards the divisions below and leaves the whole tick, so without a usable ring the
            // event is not signalled either.
            if (!c->Ring().Buffer() || size == 0 || frame == 0 || size < frame) return;
            const DWORD frames = size / frame;
            // The inner remainder first brings a cursor left by an earlier, larger ring into this
            // one. The step is whole frames, up to about a third of the ring: in 17640 bytes with
            // 4-byte frames, 16000 plus 1000 frames gives 20000, which wraps to 2360.
            ds->playCursor = (ds->playCursor % size + frame * rng.Below(frames / 3 + 1)) % size;
            ds->writeCursor = (ds->playCursor + frame * rng.Below(frames / 8 + 1)) % size;
        }
        // Signalled after the lock is let go, so a thread that wakes and wants the lock does not
        // find it still held here.
        if (c->Workers().NotifyEvent()) ::SetEvent(c->Workers().NotifyEvent());
    };
    return h;
}

void FuzzTest::SetUp() {
    StartWatchdog(kCallBoundMs);
    // Each test is bounded as a whole too: a hang outside any one call (in
    // set-up, between calls) is reported rather than waited out.
    SetProcessDeadline(150000);
    if (UseFakeDevice()) {
        ds = std::make_unique<tavel_test::FakeDirectSound>();
        ds->maxRingBytes = 8u << 20;  // rings of up to 8 MB; larger ones are refused
        ds->wrapCursors = true;
    }
    // Warm up the platform's own threads and caches before counting.
    tavel::CComObject<CRIRevuvu2>* warm = nullptr;
    ASSERT_EQ(tavel_test::CreateControl(&warm), S_OK);
    // A failed start is tolerated, since this control only warms things up. The block is 17640
    // bytes, 100 ms at 176400 bytes/s.
    if (warm->StartPlay() == S_OK) {
        auto* b = tavel_test::MakeBlock(tavel_test::MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), 17640);
        warm->SendData(static_cast<IDataBlock*>(b));
        b->Release();
        ::Sleep(50);
    }
    warm->Release();
    ::Sleep(50);
    // Taken only after the warm-up control has gone and had time to settle. The thread ids are
    // kept beside the count so that a leftover thread can be told from an old one.
    before = tavel_test::TakeProcessCounts();
    threadsBefore = tavel_test::ThreadIds();
}

// Brings the control from whatever state the random calls left to a known one: 16-bit stereo at
// 44100 Hz, requests enabled, playing. intervalMs goes through unchanged, so tests can also ask
// for long pauses such as -1 or 10000.
void FuzzTest::PlayPlainly(LONG intervalMs) {
    using tavel_test::DsStep;
    if (ds) {
        tavel::ScopedLock lock(ControlInternals::ObjectLock(c));
        // Injected faults outlast the fuzz run, and one still set could make the StartPlay below
        // fail.
        for (int i = 0; i < static_cast<int>(DsStep::Count); ++i) ds->Clear(static_cast<DsStep>(i));
        ds->playCursor = ds->writeCursor = 0;
    }
    IAudioFormat* cd = nullptr;
    ASSERT_EQ(::CoCreateInstance(kClsidAudioFormat, nullptr, CLSCTX_INPROC_SERVER, IID_IAudioFormat,
                                 reinterpret_cast<void**>(&cd)),
              S_OK);
    tavel::FormatRecord record = tavel_test::MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16);
    cd->SetWaveFormat(record.bytes);
    // StartPlay is refused while already playing, so playback stops before the settings are
    // replaced.
    c->StopPlay();
    EXPECT_EQ(c->put_audioFormat(cd), S_OK);
    cd->Release();
    c->put_DSBufferSize(1000);
    c->put_CurentDevice(-1);
    c->put_WindowHandle(0);
    c->put_RequestInterval(intervalMs);
    c->put_RequestEnabled(VARIANT_TRUE);
    ASSERT_EQ(c->StartPlay(), S_OK);
    // 2 channels x 2 bytes x 44100 = 176400, which shows that the format put above is in use and
    // not one left by the fuzz.
    ASSERT_EQ(ControlInternals::PlayFormat(c).Wfx()->nAvgBytesPerSec, 176400u);
}

// Also cleans up after a test that an assertion ended early. The engine goes first because it
// disconnects its sinks from the control, and the scripted device last because the control may
// still hold its objects.
void FuzzTest::TearDown() {
    fuzzer.reset();
    if (c) {
        c->Release();
        c = nullptr;
    }
    ds.reset();
}

// The environment can replace the seed and the number of calls. adapt sees the finished hooks
// before the engine takes them, so a test can wrap one and still call the original.
void FuzzTest::Make(const Options& o, const std::function<void(Hooks&)>& adapt) {
    options = WithEnvironment(o);
    // Set before the control is made, so that a hang from here on is reported with what is needed
    // to repeat it.
    SetWatchdogContext("fuzz run: " + Describe(options) + "\nreproduce: TAVEL_FUZZ_SEED=" + std::to_string(options.seed) +
                       " TAVEL_FUZZ_CALLS=" + std::to_string(options.calls) + " with --gtest_filter=" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::printf("fuzz: %s\n", Describe(options).c_str());
    ASSERT_EQ(tavel_test::CreateControl(&c), S_OK);
    Hooks hooks = ControlHooks(c, ds.get(), &injected);
    if (adapt) adapt(hooks);
    fuzzer = std::make_unique<ApiFuzzer>(c, options, std::move(hooks));
    census = fuzzer->Census();
}

void FuzzTest::RunAndCheck() {
    const auto t0 = std::chrono::steady_clock::now();
    fuzzer->Run();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("fuzz: %s, %ld device faults injected, in %.2f s\n", fuzzer->Summary().c_str(), injected.load(), took);
    if (const char* p = std::getenv("TAVEL_FUZZ_PROFILE"); p && *p == '1') std::printf("%s", ProfileText().c_str());
    const auto failures = fuzzer->Failures();
    for (const auto& f : failures) ADD_FAILURE() << f;
    // Checked besides the list, so a failure that was counted but left no text still fails the
    // test.
    EXPECT_EQ(fuzzer->counts().failures.load(), 0) << "reproduce with TAVEL_FUZZ_SEED=" << options.seed;
}

bool Within(DWORD boundMs, const std::function<bool()>& ready) {
    const auto t0 = std::chrono::steady_clock::now();
    while (!ready() && std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(boundMs)) ::Sleep(1);
    // Asked once more after the time is up, so a condition met during the last sleep still counts.
    // ready therefore runs at least twice and must bear repeating.
    return ready();
}

// Clears the caller's pointer, so TearDown does not release the control again, and returns the
// seconds taken. The slot is marked for the Release alone.
double ReleaseWithin(tavel::CComObject<CRIRevuvu2>*& control, CallSlot& slot, SinkCalls sinks) {
    const auto t0 = std::chrono::steady_clock::now();
    ULONG left = 99;
    {
        InCall call(slot);
        slot.Begin("the host's last Release()");
        left = control->Release();
    }
    control = nullptr;
    // One sink call at a time comes from the dispatcher: it holds one
    // reference at most.
    if (sinks == SinkCalls::MayBeInside) {
        EXPECT_LE(left, 1u) << "the last Release, with a sink's call perhaps still in the control";
        if (left == 1) std::printf("fuzz: a sink's call still held the control at the host's last Release\n");
    } else {
        EXPECT_EQ(left, 0u) << "the last Release";
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double FuzzTest::ReleaseControl() {
    // Must come before the Release: it gives back a reference a sink may hold and disconnects the
    // sinks, without which the count might not reach 0.
    fuzzer->Quiesce();
    const double took = ReleaseWithin(c, slot);
    fuzzer.reset();
    ExpectSinksFreed();
    return took;
}

void FuzzTest::ExpectSinksFreed() {
    ASSERT_TRUE(census) << "no engine was made";
    // Polled rather than read once, since a sink still inside a call frees itself only when the
    // last reference to it goes.
    const bool freed = Within(kSinksFreedMs, [this] { return census->live.load() == 0; });
    EXPECT_TRUE(freed) << census->live.load() << " sinks still alive " << kSinksFreedMs
                       << " ms after their engine ended: the control kept a reference to them";
}

// Waits up to about a second for threads that are still ending. The final count must equal the
// baseline, so fewer threads fail as well as more.
void FuzzTest::ExpectNothingLeft() {
    long threads = tavel_test::CountProcessThreads();
    for (int i = 0; i < 100 && threads > before.threads; ++i) {
        ::Sleep(10);
        threads = tavel_test::CountProcessThreads();
    }
    EXPECT_EQ(threads, before.threads) << "threads before and after";
    if (threads != before.threads)
        for (DWORD id : tavel_test::ThreadIds())
            if (std::find(threadsBefore.begin(), threadsBefore.end(), id) == threadsBefore.end() &&
                id != ::GetCurrentThreadId())
                std::printf("fuzz: left over: %s\n", tavel_test::ThreadOrigin(id).c_str());
    if (ds) {
        EXPECT_EQ(ds->LiveObjects(), 0) << "DirectSound objects still held";
    }
    const long handles = tavel_test::CountProcessHandles();
    // A negative count on either side skips the comparison. Up to four extra handles are
    // tolerated: from 120, 124 passes and 125 fails.
    if (before.handles >= 0 && handles >= 0) {
        EXPECT_LE(handles, before.handles + 4) << "handles before and after";
    }
    std::printf("fuzz: process before %s, after %s\n", tavel_test::DescribeCounts(before).c_str(),
                tavel_test::DescribeCounts(tavel_test::TakeProcessCounts()).c_str());
}

}  // namespace fuzz
