// Firing on one thread while another connects and disconnects sinks: the list
// grows under the firing loop, slots empty and fill behind and ahead of it.
#include <windows.h>
#include <ocidl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "test_sink.h"

using namespace events_test;

namespace {

constexpr int kSinkCount = 64;

template <class Kind>
class ConcurrentFiringTest : public ::testing::Test {};
TYPED_TEST_SUITE(ConcurrentFiringTest, SourceKinds, SourceKindNames);

TYPED_TEST(ConcurrentFiringTest, AdviseAndUnadviseWhileFiring) {
    std::vector<std::unique_ptr<TestSink>> sinks;
    for (int i = 0; i < kSinkCount; ++i) sinks.push_back(std::make_unique<TestSink>(i, nullptr));
    // Every other sink fails, so failures and successes interleave.
    for (int i = 0; i < kSinkCount; i += 2) sinks[i]->invokeResult = E_FAIL;

    const int sources = std::is_same_v<TypeParam, ControlKind> ? 5 : 40;
    std::mt19937 random(20240611);
    long long firings = 0;
    for (int round = 0; round < sources; ++round) {
        tavel::CComObject<typename TypeParam::Type>* source = nullptr;
        ASSERT_EQ(TypeParam::Create(&source), S_OK);
        IConnectionPoint* point = nullptr;
        ASSERT_EQ(static_cast<IConnectionPointContainer*>(source)->FindConnectionPoint(DIID__IRIRevuvu2Events, &point),
                  S_OK);

        std::atomic<bool> stop{false};
        std::atomic<long long> fired{0};
        std::thread firer([&] {
            while (!stop.load()) {
                source->Fire_OnTimer();
                ++fired;
            }
        });
        while (fired.load() == 0) std::this_thread::yield();

        // Fill to 64 (growing 4, 8, 16, 32, 64 under the loop), then churn.
        std::vector<DWORD> cookies(kSinkCount, 0);
        for (int i = 0; i < kSinkCount; ++i) {
            EXPECT_EQ(point->Advise(sinks[i].get(), &cookies[i]), S_OK);
            EXPECT_EQ(cookies[i], static_cast<DWORD>(i + 1));
        }
        // On a busy machine the firer may not run at all while this thread
        // churns; a whole firing now and then makes the two really overlap.
        const auto awaitOneFiring = [&] {
            const long long seen = fired.load();
            while (fired.load() < seen + 2) std::this_thread::yield();
        };
        awaitOneFiring();
        for (int step = 0; step < 2000; ++step) {
            if (step % 250 == 0) awaitOneFiring();
            const int i = static_cast<int>(random() % kSinkCount);
            if (cookies[i]) {
                EXPECT_EQ(point->Unadvise(cookies[i]), S_OK);
                cookies[i] = 0;
            } else {
                EXPECT_EQ(point->Advise(sinks[i].get(), &cookies[i]), S_OK);
                EXPECT_GE(cookies[i], 1u);
                EXPECT_LE(cookies[i], static_cast<DWORD>(kSinkCount));
            }
        }
        EXPECT_EQ(source->SinkCapacity(), kSinkCount);
        for (int i = 0; i < kSinkCount; ++i) {
            if (cookies[i]) {
                EXPECT_EQ(point->Unadvise(cookies[i]), S_OK);
            }
        }
        stop = true;
        firer.join();
        firings += fired.load();

        point->Release();
        EXPECT_EQ(source->Release(), 0u);
        for (auto& s : sinks) ASSERT_EQ(s->Refs(), 1) << "round " << round << " sink " << s->Id();
    }
    long long calls = 0;
    for (auto& s : sinks) calls += s->Calls();
    EXPECT_GT(firings, 0);
    EXPECT_GT(calls, 0);  // the loop really ran into connected sinks
    for (auto& s : sinks) EXPECT_EQ(s->Release(), 0u);
}

}  // namespace
