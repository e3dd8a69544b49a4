// The API fuzz against Wine's own DirectSound, playing into the private null
// sink: fewer calls than on the scripted device, since every start opens a
// real device, but the same checks, and a release that leaves nothing.
#include <gtest/gtest.h>

#include "fuzz/fuzz_fixture.h"

namespace fuzz {
namespace {

class FuzzRealDevice : public FuzzTest {
protected:
    bool UseFakeDevice() const override { return false; }
    Options Real(uint64_t seed, long calls, int threads) {
        Options o;
        o.seed = seed;
        o.calls = calls;
        o.threads = threads;
        o.safeFormatsOnly = true;
        return o;
    }
};

TEST_F(FuzzRealDevice, OneThread) {
    Make(Real(1224, 4000, 1));
    RunAndCheck();
    EXPECT_LT(ReleaseControl(), 2.0);
    ExpectNothingLeft();
}

TEST_F(FuzzRealDevice, FourThreadsOnOneControl) {
    Make(Real(2412, 6000, 4));
    RunAndCheck();
    EXPECT_LT(ReleaseControl(), 2.0);
    ExpectNothingLeft();
}

// Output formats the sound system accepts and then crashes on (48 bits and
// more per sample, rates of MHz) and rings of days: StartPlay must refuse
// them before anything is opened.
TEST_F(FuzzRealDevice, WildFormatsAreRefusedBeforeTheDeviceSeesThem) {
    Options o = Real(1212, 4000, 1);
    o.safeFormatsOnly = false;
    o.wildFormats = true;
    Make(o);
    RunAndCheck();
    EXPECT_LT(ReleaseControl(), 2.0);
    ExpectNothingLeft();
}

}  // namespace
}  // namespace fuzz
