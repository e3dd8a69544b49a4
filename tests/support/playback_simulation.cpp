#include "support/playback_simulation.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "events/event_codes.h"
#include "events/threads.h"
#include "support/control_internals.h"
#include "support/test_media.h"

namespace tavel_test {

const Feed kFed = {"fed", 0, 0, 0, 0};
const Feed kStarved = {"starved", 1500, 1800, 0, 0};
const Feed kLateLooks = {"late_looks", 0, 0, 13, 12000};
const Feed kVeryLate = {"very_late", 0, 0, 29, 50000};

namespace {
constexpr DWORD kFrameBytes = 4;
constexpr DWORD kBytesPerSec = 176400;

void FillFrames(std::vector<BYTE>& out, uint32_t firstFrame, uint32_t frames) {
    out.resize(frames * kFrameBytes);
    for (uint32_t i = 0; i < frames; ++i) {
        const uint32_t v = firstFrame + i + 1;  // never silent, never repeated
        std::memcpy(&out[i * kFrameBytes], &v, 4);
    }
}

// One control on the scripted DirectSound with its worker threads
// suppressed: the simulation makes their calls, at the times they would come.
}  // namespace

PlaybackSimulation::PlaybackSimulation() {
    tavel::SuppressWorkerThreads(true);
    EXPECT_EQ(CreateControl(&c), S_OK);
    if (c) c->Workers().EventCodes().SetObserver(&Record, this);
}

PlaybackSimulation::~PlaybackSimulation() {
    if (c) {
        EXPECT_EQ(ReleaseLast(c), 0u);
    }
    EXPECT_EQ(ds.LiveObjects(), 0);
    tavel::SuppressWorkerThreads(false);
}

void PlaybackSimulation::Record(void* self, LONG code) { static_cast<PlaybackSimulation*>(self)->m_events.push_back(code); }

std::vector<LONG> PlaybackSimulation::TakeEvents() {
    std::vector<LONG> out;
    out.swap(m_events);
    return out;
}

PlaybackResult PlaybackSimulation::Run(const DeviceProfile& profile, const Feed& feed, LONG ringMs, uint32_t totalFrames) {
        PlaybackResult r;
        r.sent = totalFrames;
        DeviceModel model(ds, profile, kBytesPerSec, kFrameBytes, 20240 + static_cast<uint32_t>(ringMs));
        c->put_DSBufferSize(ringMs);
        const LONG requestMs = this->requestMs ? this->requestMs : std::max<LONG>(5, std::min<LONG>(50, ringMs / 2));
        c->put_RequestInterval(requestMs);
        EXPECT_EQ(c->StartPlay(), S_OK);
        const tavel::FormatRecord format = MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16);
        std::mt19937 random(1234);
        uint32_t sentFrames = 0;
        auto sendSome = [&](uint32_t frames) {
            frames = std::min(frames, totalFrames - sentFrames);
            if (!frames) return;
            tavel::CComObject<TestBlock>* b = nullptr;
            tavel::CreateComObject(&b);
            FillFrames(b->bytes, sentFrames, frames);
            tavel::CComObject<TestFormat>* f = nullptr;
            tavel::CreateComObject(&f);
            f->record = format;
            b->format = static_cast<IAudioFormat*>(f);
            EXPECT_EQ(c->SendData(static_cast<IDataBlock*>(b)), S_OK);
            b->Release();
            sentFrames += frames;
        };
        const uint64_t startUs = ds.nowUs;
        sendSome(22050);  // the host's first half second
        r.mode = c->Ring().Mode();

        uint32_t expected = 1;  // the next frame value to be heard
        size_t judged = 0;      // frames of model.Heard() looked at so far
        auto judgeHeard = [&] {
            const auto& heard = model.Heard();
            for (; judged < heard.size(); ++judged) {
                const uint32_t v = heard[judged];
                if (v == 0) {
                    if (expected > 1 && expected <= totalFrames) ++r.silentInside;
                    continue;
                }
                ++r.heard;
                if (r.stopSeen) ++r.afterEnd;
                if (v == expected) {
                    ++expected;
                } else {
                    ++r.outOfOrder;
                    if (v > expected) expected = v + 1;
                }
            }
        };
        auto checkPosition = [&](const char* who) {
            judgeHeard();
            // The frames of the stream heard so far, each once (what the
            // device played again does not move the stream on).
            const int64_t played = c->Ring().FramesPlayed();
            const auto streamHeard = static_cast<int64_t>(expected) - 1;
            if (played != streamHeard && r.positionMismatches++ == 0)
                r.firstMismatch = std::string(who) + " at " + std::to_string((ds.nowUs - startUs) / 1000) +
                                  " ms: CurrentSample " + std::to_string(played) + ", heard " +
                                  std::to_string(streamHeard);
        };
        auto handleEvents = [&](uint64_t nowUs) {
            for (LONG code : TakeEvents()) {
                const int hostMs = static_cast<int>((nowUs - startUs) / 1000);
                const bool starving = hostMs >= feed.starveFromMs && hostMs < feed.starveToMs;
                // Without request ticks the host feeds after each refill.
                const LONG feedOn = requestMs > 0 ? tavel::kEventRequest : tavel::kEventEndData;
                if (code == feedOn && !starving) sendSome(2000 + random() % 9000);
                if (code == tavel::kEventStopPlay && sentFrames == totalFrames &&
                    c->Ring().FramesPlayed() >= static_cast<int64_t>(totalFrames))
                    r.stopSeen = true;
            }
        };

        // The looks: a notification shortly after a pass that crossed a
        // position, the notification thread's own look when its wait runs out
        // (as a notification where the ring asks for that), and the request
        // timer's ticks. Every lateEvery-th pass, the looks after it come late.
        uint64_t nextTickUs = requestMs > 0 ? startUs + static_cast<uint64_t>(requestMs) * 1000 : ~0ull;
        uint64_t notifyAtUs = ~0ull, lastNotifierWakeUs = startUs;
        uint64_t passes = 0, lateUntilUs = 0;
        const uint64_t endUs = startUs + (static_cast<uint64_t>(totalFrames) * 1000000 / 44100) * 3 + 3000000;
        uint64_t stopAtUs = ~0ull;
        while (ds.nowUs < endUs && ds.nowUs < stopAtUs) {
            const DWORD waitMs = c->Workers().Notifier().WaitMs();
            const uint64_t timeoutUs =
                waitMs != INFINITE ? lastNotifierWakeUs + static_cast<uint64_t>(waitMs) * 1000 : ~0ull;
            const uint64_t next = std::min({model.NextStepUs(), nextTickUs, notifyAtUs, timeoutUs});
            if (next == model.NextStepUs()) {
                model.RunUntil(next);
                ++passes;
                if (onPass) onPass(ds, model, next - startUs);
                if (feed.lateEvery && passes % feed.lateEvery == 0) lateUntilUs = next + feed.lateUs;
                if (model.TakeNotified() && notifyAtUs == ~0ull) notifyAtUs = std::max(next + 200, lateUntilUs);
                continue;
            }
            model.RunUntil(next);
            if (next == notifyAtUs || (next == timeoutUs && c->Workers().TimeoutNotifies())) {
                notifyAtUs = ~0ull;
                lastNotifierWakeUs = next;
                c->DSNotify();
                checkPosition("notification");
            } else if (next == timeoutUs) {
                lastNotifierWakeUs = next;
                ControlInternals::CheckDevice(c);
            } else {
                if (next < lateUntilUs) {
                    nextTickUs = lateUntilUs;
                    continue;
                }
                nextTickUs = requestMs > 0 ? next + static_cast<uint64_t>(requestMs) * 1000 : ~0ull;
                c->DSRequest();
                checkPosition("tick");
            }
            VARIANT_BOOL started = VARIANT_TRUE;
            c->IsStarted(&started);
            if (!started) {
                // The control ended the run itself (the device stopped
                // playing for good): nothing more is looked at.
                r.endedByTheControl = true;
                r.endedAtUs = next - startUs;
                for (LONG code : TakeEvents()) r.stopPlayAfterTheEnd |= code == tavel::kEventStopPlay;
                break;
            }
            handleEvents(next);
            if (r.stopSeen && stopAtUs == ~0ull) {
                // Played out: the host keeps the run going and sends nothing
                // more. For three laps (and at least 300 ms) the device must
                // play only silence.
                stopAtUs = ds.nowUs + std::max<uint64_t>(300000, 3ull * ringMs * 1000);
            }
        }
        judgeHeard();
        r.staleCounted = c->Ring().StaleFramesHeard();
        r.framesPlayed = c->Ring().FramesPlayed();
        for (BYTE b : ds.ring.bytes) r.ringSilentAtEnd &= b == 0;
        c->StopPlay();
        return r;
    }

}  // namespace tavel_test
