// Host objects that call back into the control from their own methods while
// SendData (or put_audioFormat) is reading them: stopping playback, stopping
// and starting it again, sending another block, or dropping the last
// reference to the control. Whatever they do, the control does not go on with
// what the call-back took away, and nothing of a run that ended stays behind.
#include <gtest/gtest.h>

#include <string>

#include "control/errors.h"
#include "hostile_data/host_objects.h"
#include "support/control_internals.h"
#include "support/playback_fixture.h"

using namespace tavel_test;

namespace {

const tavel::FormatRecord kPcm = MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16);
const tavel::FormatRecord kFloat = MakeFormat(WAVE_FORMAT_IEEE_FLOAT, 44100, 2, 32);
constexpr BYTE kStaleSeed = 1;
constexpr BYTE kFreshSeed = 77;

enum class Action { Stop, Restart };
const char* ActionName(Action a) { return a == Action::Stop ? "StopPlay" : "StopPlay+StartPlay"; }

class HostileReentry : public PlaybackTest {
protected:
    double BufferDurationMs() {
        double v = -1;
        c->get_BufferDuration(&v);
        return v;
    }
    void RunAction(Action a) {
        c->StopPlay();
        if (a == Action::Restart) {
            EXPECT_EQ(c->StartPlay(), S_OK);
        }
    }
    HRESULT SendHost(HostBlock* b) { return c->SendData(static_cast<IDataBlock*>(b)); }
    bool ConverterHoldsOutput() {
        IUnknown* out = nullptr;
        ControlInternals::Converter(c)->GetOutput(&out);
        if (!out) return false;
        out->Release();
        return true;
    }

    // After a call whose run was ended by `a`: nothing of that run is queued,
    // counted or playing, and the next run (the one the host started, or a
    // new one) plays only its own data from the start of a new ring.
    void ExpectNothingOfTheEndedRun(Action a, int ringsBefore) {
        EXPECT_TRUE(c->Intake().Blocks().Empty());
        EXPECT_EQ(c->Intake().Blocks().QueuedBytes(), 0u);
        EXPECT_EQ(ds.ringCreates, ringsBefore);
        if (a == Action::Stop) {
            EXPECT_FALSE(Started());
            EXPECT_EQ(ds.LiveObjects(), 0);
            ASSERT_EQ(c->StartPlay(), S_OK);
        } else {
            EXPECT_TRUE(Started());
            EXPECT_EQ(c->Ring().Buffer(), nullptr);
        }
        EXPECT_EQ(BufferDurationMs(), 0.0);
        EXPECT_EQ(SamplesSend(), 0);
        ASSERT_EQ(Send(8000, kFreshSeed), S_OK);
        EXPECT_EQ(ds.ringCreates, ringsBefore + 1);
        EXPECT_EQ(SamplesSend(), 2000);
        ASSERT_GE(ds.ring.bytes.size(), 8000u);
        EXPECT_EQ(ds.ring.bytes[0], PatternByte(kFreshSeed, 0));
        EXPECT_EQ(ds.ring.bytes[7999], PatternByte(kFreshSeed, 7999));
        c->StopPlay();
    }
};

struct Row {
    HostCall call;
    int occurrence;
    size_t bytes;
    bool ringMadeFirst = false;  // the ended run had created its ring before the call-back
};

std::string Describe(const Row& r, Action a) {
    return std::string(ActionName(a)) + " in " + HostCallName(r.call) + " #" + std::to_string(r.occurrence) + ", " +
           std::to_string(r.bytes) + " bytes";
}

// Blocks in the play format: SendData itself calls every method.
const Row kDirectRows[] = {
    // Under one frame: before the ring exists, the bytes only wait in the queue.
    {HostCall::BlockQuery, 1, 3},
    {HostCall::GetSize, 1, 3},
    {HostCall::GetFormat, 1, 3},
    {HostCall::FormatQuery, 1, 3},
    {HostCall::GetWaveFormat, 1, 3},
    {HostCall::FormatRelease, 1, 3},
    {HostCall::GetBuffer, 1, 3},
    // Whole frames: the first block of the run creates and fills the ring.
    {HostCall::BlockQuery, 1, 8000},
    {HostCall::GetSize, 1, 8000},
    {HostCall::GetFormat, 1, 8000},
    {HostCall::FormatQuery, 1, 8000},
    {HostCall::GetWaveFormat, 1, 8000},
    {HostCall::FormatRelease, 1, 8000},
    {HostCall::GetBuffer, 1, 8000},
    // The pre-fill writes the whole block and releases it before the ring starts.
    {HostCall::BlockRelease, 1, 8000, true},
};

// Blocks that need conversion: after SendData's own calls, the converter
// reads the block again on the control's behalf.
const Row kConvertedRows[] = {
    {HostCall::GetFormat, 2, 8000},
    {HostCall::FormatQuery, 2, 8000},
    {HostCall::GetWaveFormat, 2, 8000},
    {HostCall::GetSize, 2, 8000},
    {HostCall::GetBuffer, 1, 8000},
    {HostCall::BlockRelease, 1, 8000},  // SendData's own release after the converter took the input
};

// Starts a run, sends one block whose method `r.call` (at its
// `r.occurrence`-th call) ends the run by `a`, and checks what is left.
class HostileRunEnd : public HostileReentry {
protected:
    void Check(const tavel::FormatRecord& format, const Row& r, Action a) {
        SCOPED_TRACE(Describe(r, a));
        ASSERT_EQ(c->StartPlay(), S_OK);
        const int rings = ds.ringCreates;
        Trigger trigger{r.call, r.occurrence, [&] { RunAction(a); }};
        HostBlock* b = MakeHostBlock(format, r.bytes, kStaleSeed, [&](HostCall call) { trigger(call); });
        EXPECT_EQ(SendHost(b), S_OK);
        EXPECT_TRUE(trigger.fired);
        trigger.action = nullptr;
        // What the converter made of the block belongs to the ended run too.
        EXPECT_FALSE(ConverterHoldsOutput());
        ExpectNothingOfTheEndedRun(a, rings + (r.ringMadeFirst ? 1 : 0));
        EXPECT_EQ(b->Release(), 0u);
    }
};

TEST_F(HostileRunEnd, BlockInThePlayFormat) {
    for (Action a : {Action::Stop, Action::Restart})
        for (const Row& r : kDirectRows) {
            Check(kPcm, r, a);
            if (HasFatalFailure()) return;
        }
}

TEST_F(HostileRunEnd, BlockThroughTheConverter) {
    for (Action a : {Action::Stop, Action::Restart})
        for (const Row& r : kConvertedRows) {
            Check(kFloat, r, a);
            if (HasFatalFailure()) return;
        }
}

// The converter's outputs are host blocks too: the second of three ends the
// run from one of its methods after the first has started the ring.
TEST_F(HostileRunEnd, ConverterOutputBlock) {
    const Row rows[] = {
        {HostCall::BlockQuery, 1, 40000},
        {HostCall::BlockRelease, 1, 40000},  // the converter's own reference, dropped by the control
        {HostCall::GetBuffer, 1, 40000},
        {HostCall::GetSize, 1, 40000},
    };
    TestConverter* conv = UseTestConverter();
    for (Action a : {Action::Stop, Action::Restart})
        for (const Row& r : rows) {
            SCOPED_TRACE(Describe(r, a) + " of the second output");
            ASSERT_EQ(c->StartPlay(), S_OK);
            const int rings = ds.ringCreates;
            Trigger trigger{r.call, r.occurrence, [&] { RunAction(a); }};
            conv->convert = [&](IDataBlock*) {
                std::vector<IUnknown*> out;
                for (int k = 0; k < 3; ++k) {
                    HostBlock* o = MakeHostBlock(kPcm, r.bytes, static_cast<BYTE>(10 * (k + 1)));
                    if (k == 1) o->hook = [&](HostCall call) { trigger(call); };
                    out.push_back(static_cast<IDataBlock*>(o));
                }
                return out;
            };
            EXPECT_EQ(SendIn(kFloat, 64), S_OK);
            EXPECT_TRUE(trigger.fired);
            trigger.action = nullptr;
            EXPECT_EQ(ds.ringCreates, rings + 1);  // the first output's ring, of the ended run
            EXPECT_TRUE(conv->pending.empty());
            conv->convert = nullptr;
            ExpectNothingOfTheEndedRun(a, rings + 1);
            if (HasFatalFailure()) return;
        }
}

// SendData called again from inside a block's method: the block being read
// would end up behind the one sent from inside it, so the inner call is
// refused as busy and only the outer block is queued.
TEST_F(HostileReentry, SendDataFromInsideABlockIsBusy) {
    const struct {
        const tavel::FormatRecord* format;
        Row row;
        bool restartFirst;
    } rows[] = {
        {&kPcm, {HostCall::GetSize, 1, 8000}, false},
        {&kPcm, {HostCall::GetWaveFormat, 1, 8000}, false},
        {&kPcm, {HostCall::GetBuffer, 1, 8000}, false},
        {&kFloat, {HostCall::GetBuffer, 1, 8000}, false},  // the converter reading the block
        {&kPcm, {HostCall::GetBuffer, 1, 8000}, true},     // after starting a new run
    };
    for (const auto& t : rows) {
        SCOPED_TRACE(Describe(t.row, Action::Restart) + (t.restartFirst ? " then SendData" : " (SendData only)"));
        ASSERT_EQ(c->StartPlay(), S_OK);
        const int rings = ds.ringCreates;
        HRESULT inner = S_OK;
        ErrorInfoText innerError;
        HostBlock* other = MakeHostBlock(kPcm, 400, 9);
        Trigger trigger{t.row.call, t.row.occurrence, [&] {
                            if (t.restartFirst) RunAction(Action::Restart);
                            ::SetErrorInfo(0, nullptr);
                            inner = SendHost(other);
                            innerError = TakeErrorInfo();
                        }};
        HostBlock* b = MakeHostBlock(*t.format, t.row.bytes, kStaleSeed, [&](HostCall call) { trigger(call); });
        EXPECT_EQ(SendHost(b), S_OK);
        EXPECT_TRUE(trigger.fired);
        trigger.action = nullptr;
        EXPECT_EQ(inner, tavel::kHrBusy);
        EXPECT_EQ(innerError.description, L"Busy error.");
        EXPECT_EQ(other->Release(), 0u);  // the refused block is not kept
        if (t.restartFirst) {
            ExpectNothingOfTheEndedRun(Action::Restart, rings);
        } else {
            // Only the outer block, whole, from the start of the ring.
            const bool pcm = t.format == &kPcm;
            EXPECT_EQ(SamplesSend(), pcm ? 2000 : 1000);
            EXPECT_EQ(ds.ringCreates, rings + 1);
            EXPECT_EQ(c->Intake().Blocks().QueuedBytes(), 0u);
            if (pcm) {
                ASSERT_GE(ds.ring.bytes.size(), 8000u);
                EXPECT_EQ(ds.ring.bytes[0], PatternByte(kStaleSeed, 0));
                EXPECT_EQ(ds.ring.bytes[7999], PatternByte(kStaleSeed, 7999));
            }
            c->StopPlay();
        }
        EXPECT_EQ(b->Release(), 0u);
        if (HasFatalFailure()) return;
    }
}

// A block that drops the last reference to the control from one of its
// methods: the control stays whole until the call that reads the block has
// returned, and is destroyed then.
TEST_F(HostileReentry, BlockReleasesTheControlInsideSendData) {
    const struct {
        const tavel::FormatRecord* format;
        Row row;
    } rows[] = {
        {&kPcm, {HostCall::GetSize, 1, 8000}},
        {&kPcm, {HostCall::GetWaveFormat, 1, 8000}},
        {&kPcm, {HostCall::GetBuffer, 1, 8000}},
        {&kFloat, {HostCall::GetBuffer, 1, 8000}},
    };
    for (const auto& t : rows) {
        SCOPED_TRACE(Describe(t.row, Action::Stop) + " (Release instead)");
        if (!c) {
            ASSERT_EQ(CreateControl(&c), S_OK);
        }
        c->Workers().EventCodes().SetObserver(&Record, this);
        ASSERT_EQ(c->StartPlay(), S_OK);
        CRIRevuvu2* control = c;
        c = nullptr;  // the block holds the only reference now
        bool released = false;
        int laterCalls = 0, laterCallsWhilePlaying = 0;
        Trigger trigger{t.row.call, t.row.occurrence, [&] {
                            released = true;
                            static_cast<IRIRevuvu2*>(control)->Release();
                        }};
        HostBlock* b = MakeHostBlock(*t.format, t.row.bytes, kStaleSeed, [&](HostCall call) {
            if (released) {
                ++laterCalls;
                if (ds.LiveObjects() > 0) ++laterCallsWhilePlaying;
            }
            trigger(call);
        });
        EXPECT_EQ(static_cast<IRIRevuvu2*>(control)->SendData(static_cast<IDataBlock*>(b)), S_OK);
        EXPECT_TRUE(trigger.fired);
        EXPECT_GT(laterCalls, 0);
        EXPECT_EQ(laterCallsWhilePlaying, laterCalls);  // not torn down under the call
        EXPECT_EQ(ds.LiveObjects(), 0);                  // and torn down after it
        b->hook = nullptr;
        EXPECT_EQ(b->Release(), 0u);
        if (HasFatalFailure()) return;
    }
}

// The same through put_audioFormat: a format object whose first getter drops
// the last reference to the control.
TEST_F(HostileReentry, FormatInfoReleasesTheControlInsidePutAudioFormat) {
    bool converterGone = false;
    ControlInternals::Converter(c).Attach(new ProbeConverter(&converterGone));
    CRIRevuvu2* control = c;
    c = nullptr;
    int getters = 0;
    bool goneAtALaterGetter = false;
    auto* info = new HostFormatInfo();
    info->rate = 22050;
    info->hook = [&](HostCall) {
        if (++getters == 1) {
            static_cast<IRIRevuvu2*>(control)->Release();
        } else if (converterGone) {
            goneAtALaterGetter = true;
        }
    };
    EXPECT_EQ(static_cast<IRIRevuvu2*>(control)->put_audioFormat(static_cast<IAudioFormatInfo*>(info)), S_OK);
    EXPECT_EQ(getters, 4);
    EXPECT_FALSE(goneAtALaterGetter);
    EXPECT_TRUE(converterGone);
    EXPECT_EQ(info->Release(), 0u);
}

// A queued block whose release (when StopPlay empties the queue) starts a new
// run and sends into it: the new run keeps its block, and the queue and its
// byte count agree.
TEST_F(HostileReentry, BlockReleasedByStopPlayStartsANewRun) {
    ASSERT_EQ(c->StartPlay(), S_OK);
    HostBlock* fresh = MakeHostBlock(kPcm, 100000, kFreshSeed);
    HostBlock* stale = MakeHostBlock(kPcm, 100000, kStaleSeed);
    HRESULT innerStart = E_FAIL, innerSend = E_FAIL;
    stale->onDestroy = [&] {
        innerStart = c->StartPlay();
        innerSend = SendHost(fresh);
    };
    ASSERT_EQ(SendHost(stale), S_OK);
    stale->Release();  // the queue holds the last reference
    ASSERT_EQ(ds.ringCreates, 1);
    EXPECT_EQ(c->StopPlay(), S_OK);
    EXPECT_EQ(innerStart, S_OK);
    EXPECT_EQ(innerSend, S_OK);
    EXPECT_TRUE(Started());
    EXPECT_EQ(ds.ringCreates, 2);
    ASSERT_EQ(c->Intake().Blocks().Count(), 1);
    EXPECT_EQ(c->Intake().Blocks().At(0).block, static_cast<IDataBlock*>(fresh));
    EXPECT_EQ(c->Intake().Blocks().QueuedBytes(), static_cast<DWORD>(c->Intake().Blocks().At(0).remaining));
    EXPECT_EQ(ds.ring.bytes[0], PatternByte(kFreshSeed, 0));
    c->StopPlay();
    EXPECT_EQ(fresh->Release(), 0u);
}

}  // namespace
