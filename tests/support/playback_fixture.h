// A control on the scripted DirectSound, with worker threads suppressed so the
// test alone calls DSNotify and DSRequest, and every queued event code
// recorded as it is queued.
#pragma once
#include <gtest/gtest.h>

#include <vector>

#include "events/threads.h"
#include "support/control_fixture.h"
#include "support/control_internals.h"
#include "support/fake_dsound.h"
#include "support/test_media.h"

namespace tavel_test {

class PlaybackTest : public ::testing::Test {
protected:
    void SetUp() override {
        tavel::SuppressWorkerThreads(true);
        ASSERT_EQ(CreateControl(&c), S_OK);
        c->Workers().EventCodes().SetObserver(&Record, this);
    }
    void TearDown() override {
        if (c) {
            EXPECT_EQ(ReleaseLast(c), 0u);
        }
        EXPECT_EQ(ds.LiveObjects(), 0);
        tavel::SuppressWorkerThreads(false);
    }
    static void Record(void* self, LONG code) { static_cast<PlaybackTest*>(self)->events.push_back(code); }

    // Sends a block in the default play format (44100 Hz, stereo, 16-bit PCM).
    HRESULT Send(size_t bytes, BYTE seed = 1) { return SendIn(MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16), bytes, seed); }
    HRESULT SendIn(const tavel::FormatRecord& format, size_t bytes, BYTE seed = 1) {
        TestBlock* b = MakeBlock(format, bytes, seed);
        const HRESULT hr = c->SendData(static_cast<IDataBlock*>(b));
        b->Release();
        return hr;
    }
    // IsStarted and SamplesSend, as a host reads them.
    bool Started() {
        VARIANT_BOOL started = 0;
        c->IsStarted(&started);
        return started != VARIANT_FALSE;
    }
    LONGLONG SamplesSend() {
        LONGLONG v = -1;
        c->get_SamplesSend(&v);
        return v;
    }
    std::vector<LONG> TakeEvents() {
        std::vector<LONG> out;
        out.swap(events);
        return out;
    }
    // Replaces the control's converter by a scripted one (returns a borrowed pointer).
    TestConverter* UseTestConverter() {
        tavel::CComObject<TestConverter>* conv = nullptr;
        tavel::CreateComObject(&conv);
        ControlInternals::Converter(c).Attach(conv);
        return conv;
    }

    FakeDirectSound ds;
    tavel::CComObject<CRIRevuvu2>* c = nullptr;
    std::vector<LONG> events;
};

}  // namespace tavel_test
