// A whole playback in simulated time: a control on the scripted DirectSound
// with its worker threads suppressed, a device model (device_model.h) that
// plays the ring as a platform would, the notification and request looks a
// worker would make at the times they would come, and a host fed from
// OnRequest. Everything the device plays is judged frame by frame: frame n
// of the stream holds the value n + 1, never silent, never repeated.
#pragma once
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "audio/ring_policy.h"
#include "support/control_fixture.h"
#include "support/device_model.h"
#include "support/fake_dsound.h"

namespace tavel_test {

// How the host and the machine behave.
struct Feed {
    const char* name;
    int starveFromMs, starveToMs;  // the host ignores requests in this stretch of its time
    int lateEvery;                 // every this many passes the looks come late ...
    DWORD lateUs;                  // ... by this much (0: never)
};
extern const Feed kFed;
extern const Feed kStarved;
extern const Feed kLateLooks;
// Looks later than a short ring lasts: what the device plays again then is
// the platform's, but nothing may be lost or counted wrong, and writing must
// go on where the device will still take it.
extern const Feed kVeryLate;

struct PlaybackResult {
    bool stopSeen = false;          // OnStopPlay once everything sent had played
    uint64_t sent = 0;
    uint64_t heard = 0;             // frames of the stream heard, repeats included
    uint64_t outOfOrder = 0;        // frames heard that were not the next one
    uint64_t silentInside = 0;      // silent frames between the first and the last of the stream
    uint64_t afterEnd = 0;          // frames of the stream heard after it had played out
    int64_t positionMismatches = 0;
    std::string firstMismatch;
    int64_t staleCounted = 0;       // what the control counted as heard again
    int64_t framesPlayed = 0;
    bool ringSilentAtEnd = true;
    tavel::RingMode mode = tavel::RingMode::Plain;
    // The run ended without the host's StopPlay (the device stopped playing
    // for good), and when OnStopPlay came after that, from the start.
    bool endedByTheControl = false;
    uint64_t endedAtUs = 0;
    bool stopPlayAfterTheEnd = false;

    bool Exact() const { return heard == sent && outOfOrder == 0 && Whole(); }
    // Every frame heard, what was heard again counted, CurrentSample right
    // at every look, the end reached and nothing after it.
    bool Whole() const {
        return stopSeen && heard - outOfOrder == sent && static_cast<int64_t>(outOfOrder) <= staleCounted &&
               afterEnd == 0 && positionMismatches == 0 && ringSilentAtEnd && framesPlayed == static_cast<int64_t>(sent);
    }
};

class PlaybackSimulation {
public:
    PlaybackSimulation();
    ~PlaybackSimulation();
    PlaybackSimulation(const PlaybackSimulation&) = delete;
    PlaybackSimulation& operator=(const PlaybackSimulation&) = delete;

    // Called after each pass of the device, with the time since the start:
    // a fault may be put in here.
    std::function<void(FakeDirectSound&, DeviceModel&, uint64_t sinceStartUs)> onPass;
    // The request interval the host sets (0: half the ring, 5 to 50 ms; -1:
    // no request ticks at all, and the host feeds after each OnEndData).
    LONG requestMs = 0;

    PlaybackResult Run(const DeviceProfile& profile, const Feed& feed, LONG ringMs, uint32_t totalFrames);

    FakeDirectSound ds;
    tavel::CComObject<CRIRevuvu2>* c = nullptr;

private:
    static void Record(void* self, LONG code);
    std::vector<LONG> TakeEvents();
    std::vector<LONG> m_events;
};

}  // namespace tavel_test
