// A control on Wine's real DirectSound, driven the way its own worker threads
// will drive it: the test waits on the notification event (at most one tick),
// calls DSNotify and DSRequest itself, takes the event codes off the queue and
// answers OnRequest with more data. Worker threads are suppressed so nothing
// else calls in.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "control/player.h"
#include "events/event_codes.h"
#include "events/threads.h"
#include "support/control_fixture.h"
#include "support/noise_stimulus.h"

namespace tavel_test {

inline tavel::FormatRecord CdFormat() { return MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16); }

class HostDriver {
public:
    explicit HostDriver(tavel::CComObject<CRIRevuvu2>* control) : c(control) {}

    // Sends bytes [offset, offset + size) of pcm as one block.
    HRESULT Send(const std::vector<BYTE>& pcm, size_t offset, size_t size) {
        TestBlock* b = MakeBlockFrom(CdFormat(), pcm, offset, size);
        const HRESULT hr = c->SendData(static_cast<IDataBlock*>(b));
        b->Release();
        return hr;
    }

    // One turn of the host loop: the notification (or a tick's worth of
    // waiting), DSNotify, DSRequest, and the queued codes counted.
    void Turn(DWORD tickMs = 10) {
        // The event belongs to the notification thread's machinery; until
        // that exists the tick alone paces the loop.
        if (!c->Workers().NotifyEvent())
            ::Sleep(tickMs);
        else if (::WaitForSingleObject(c->Workers().NotifyEvent(), tickMs) == WAIT_OBJECT_0)
            ++notifications;
        c->DSNotify();
        c->DSRequest();
        requested = false;
        for (LONG code; (code = c->Workers().EventCodes().PopEventCode()) != tavel::kEventNone;) {
            if (code == tavel::kEventRequest) requested = true, ++requests;
            if (code == tavel::kEventEndData) ++refills;
            if (code == tavel::kEventStopPlay) ++stopPlays;
        }
    }

    // Runs turns for about `ms` milliseconds.
    void Pump(DWORD ms) {
        const DWORD start = ::GetTickCount();
        while (::GetTickCount() - start < ms) Turn();
    }

    LONGLONG CurrentSample() {
        LONGLONG v = -1;
        EXPECT_EQ(c->get_CurrentSample(&v), S_OK);
        return v;
    }
    LONGLONG SamplesSend() {
        LONGLONG v = -1;
        EXPECT_EQ(c->get_SamplesSend(&v), S_OK);
        return v;
    }
    double BufferDuration() {
        double v = -1;
        EXPECT_EQ(c->get_BufferDuration(&v), S_OK);
        return v;
    }
    bool IsStarted() {
        VARIANT_BOOL v = 0x5a5a;
        EXPECT_EQ(c->IsStarted(&v), S_OK);
        return v == VARIANT_TRUE;
    }

    tavel::CComObject<CRIRevuvu2>* c;
    int notifications = 0, requests = 0, refills = 0, stopPlays = 0;
    bool requested = false;  // the last turn queued OnRequest
};

// Creates the control with its worker threads suppressed; the last Release
// must report 0.
class RealDsTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavel::SuppressWorkerThreads(true);
        ASSERT_EQ(CreateControl(&c), S_OK);
        host = std::make_unique<HostDriver>(c);
    }
    void TearDown() override {
        host.reset();
        if (c) {
            EXPECT_EQ(ReleaseLast(c), 0u);
        }
        tavel::SuppressWorkerThreads(false);
    }
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    std::unique_ptr<HostDriver> host;
};

}  // namespace tavel_test
