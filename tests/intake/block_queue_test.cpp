// The block queue on its own: records own a copy of the bytes and hold their
// block until it is let go, the head is consumed in pieces, and a block that
// leaves the queue is let go only when its owner takes the let-go list (a
// block's last Release is host code, which may queue again).
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>

#include "intake/block_queue.h"
#include "support/test_media.h"

using tavel_test::MakeBlock;
using tavel_test::MakeFormat;
using tavel_test::PatternByte;
using tavel_test::TestBlock;

namespace {

const tavel::FormatRecord kPcm = MakeFormat(WAVE_FORMAT_PCM, 44100, 2, 16);

// The reference count a block has now (AddRef and Release give it back).
ULONG Refs(IUnknown* p) {
    p->AddRef();
    return p->Release();
}

TEST(BlockQueue, RecordsCopyTheBytesAndHoldTheBlockUntilItIsLetGo) {
    tavel::BlockQueue queue;
    TestBlock* a = MakeBlock(kPcm, 1000, 1);
    TestBlock* b = MakeBlock(kPcm, 600, 2);
    ASSERT_EQ(queue.QueueBlock(a->bytes.data(), 1000, tavel::ComPtr<IDataBlock>(a)), S_OK);
    ASSERT_EQ(queue.QueueBlock(b->bytes.data(), 600, tavel::ComPtr<IDataBlock>(b)), S_OK);
    a->bytes.assign(a->bytes.size(), 0xEE);  // the queue has its own copy
    EXPECT_EQ(Refs(a), 2u);
    EXPECT_EQ(Refs(b), 2u);
    ASSERT_EQ(queue.Count(), 2);
    EXPECT_EQ(queue.QueuedBytes(), 1600u);
    const auto first = queue.At(0);
    EXPECT_EQ(first.block, static_cast<IDataBlock*>(a));
    EXPECT_EQ(first.remaining, 1000);
    EXPECT_EQ(first.cursor, first.data);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(first.data[i], PatternByte(1, i)) << i;

    // Nothing is queued for an empty block, and the queue does not keep it.
    ASSERT_EQ(queue.QueueBlock(a->bytes.data(), 0, tavel::ComPtr<IDataBlock>(a)), S_OK);
    EXPECT_EQ(queue.Count(), 2);
    EXPECT_EQ(Refs(a), 2u);

    // The head goes in pieces; the record leaves the queue with its last
    // byte, and its block waits to be let go.
    queue.ConsumeHead(400);
    EXPECT_EQ(queue.HeadRemaining(), 600u);
    EXPECT_EQ(queue.HeadBytes()[0], PatternByte(1, 400));
    EXPECT_EQ(queue.QueuedBytes(), 1200u);
    EXPECT_FALSE(queue.HoldsLetGo());
    queue.ConsumeHead(600);
    EXPECT_EQ(queue.Count(), 1);
    EXPECT_EQ(queue.QueuedBytes(), 600u);
    EXPECT_EQ(queue.HeadBytes()[0], PatternByte(2, 0));
    EXPECT_TRUE(queue.HoldsLetGo());
    EXPECT_EQ(Refs(a), 2u);
    queue.TakeLetGo().Release();
    EXPECT_FALSE(queue.HoldsLetGo());
    EXPECT_EQ(Refs(a), 1u);

    EXPECT_EQ(queue.RemoveHeadBlock(), S_OK);
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.QueuedBytes(), 0u);
    {
        tavel::BlockQueue::LetGoList letGo = queue.TakeLetGo();
        EXPECT_EQ(Refs(b), 2u);
    }
    EXPECT_EQ(Refs(b), 1u);
    EXPECT_EQ(queue.RemoveHeadBlock(), E_INVALIDARG);
    EXPECT_EQ(queue.HeadBytes(), nullptr);
    EXPECT_EQ(queue.HeadRemaining(), 0u);
    a->Release();
    b->Release();
}

// A block whose last Release runs host code that queues again (as a host's
// block may do through the control): the clear runs no host code, the
// release of what it let go does, and the block queued meanwhile stays with
// its byte count.
class QueueingOnRelease : public TestBlock {
public:
    std::function<void()> onLastRelease;
    ~QueueingOnRelease() {
        if (onLastRelease) onLastRelease();
    }
};

TEST(BlockQueue, AClearRunsNoHostCodeAndLettingGoMayQueueAgain) {
    tavel::BlockQueue queue;
    TestBlock* later = MakeBlock(kPcm, 300, 9);
    tavel::CComObject<QueueingOnRelease>* hostile = nullptr;
    tavel::CreateComObject(&hostile);
    hostile->bytes.assign(100, 7);
    hostile->onLastRelease = [&] { queue.QueueBlock(later->bytes.data(), 300, tavel::ComPtr<IDataBlock>(later)); };
    ASSERT_EQ(queue.QueueBlock(hostile->bytes.data(), 100, tavel::ComPtr<IDataBlock>(hostile)), S_OK);
    TestBlock* plain = MakeBlock(kPcm, 200, 3);
    ASSERT_EQ(queue.QueueBlock(plain->bytes.data(), 200, tavel::ComPtr<IDataBlock>(plain)), S_OK);
    hostile->Release();  // the queue holds the last reference now

    queue.ClearBlockQueue();
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.QueuedBytes(), 0u);
    EXPECT_EQ(Refs(plain), 2u);  // held until let go
    tavel::BlockQueue::LetGoList letGo = queue.TakeLetGo();
    EXPECT_TRUE(queue.Empty());
    letGo.Release();
    ASSERT_EQ(queue.Count(), 1);
    EXPECT_EQ(queue.At(0).block, static_cast<IDataBlock*>(later));
    EXPECT_EQ(queue.QueuedBytes(), 300u);
    EXPECT_EQ(Refs(plain), 1u);
    queue.ClearAndLetGo();
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.QueuedBytes(), 0u);
    EXPECT_EQ(Refs(later), 1u);
    plain->Release();
    later->Release();
}

}  // namespace
