// SendData's intake of one data block: its format read and checked, the
// block converted when it cannot go into the ring as it is, its bytes copied
// once into the block queue and its whole frames counted. The first frames
// of a run start the ring, through the player around the intake.
//
// Every call to a host object (the block, its format object, the
// converter's outputs, and the converter, which reads the block in turn) may
// stop playback, or stop and start it, before it returns. A block whose run
// has ended that way is dropped as if it had been sent while stopped: S_OK,
// nothing of it queued or counted, and nothing it gave the converter left
// there for a later run.
#pragma once
#include <windows.h>

#include <cstdint>

#include "com/comptr.h"
#include "media/format_record.h"
#include "intake/block_queue.h"
#include "media/media_interfaces.h"

namespace tavel {

// What the intake needs of the player around it; called under the object
// lock, on the thread that sent the block.
class IntakeHost {
public:
    // Whether the run that was in progress when `run` was read has ended (or
    // been replaced by a new one) since.
    virtual bool RunEndedSince(uint32_t run) const noexcept = 0;
    virtual bool RingExists() const noexcept = 0;
    // Creates, pre-fills and starts the ring: a failure when the ring could
    // not be made to play. It calls no host object.
    virtual HRESULT StartRing() noexcept = 0;
    // A block went into the queue.
    virtual void BlockQueued() noexcept = 0;

protected:
    ~IntakeHost() = default;
};

// The media objects and the format the intake works with.
struct IntakeFormats {
    IFormatConverter* converter;
    IAudioFormat* outputFormatObject;
    const FormatRecord* playFormat;
};

// How a SendData ended, beside its result: the cases the caller reports with
// an error of its own.
enum class IntakeEnd { Done, NotADataBlock, Reentered, RingFailed };

class Intake {
public:
    Intake() noexcept = default;
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

    // A new run: nothing sent, and no block's format seen, so the first
    // block of the run never counts as the same format as a block before.
    void StartRun() noexcept;

    // One block of the run `run`. A host object's method that sends again
    // from inside this call is refused (Reentered): its block would go into
    // the queue ahead of the one being read, and the converter may be in
    // the middle of that one.
    HRESULT SendData(IUnknown* array, uint32_t run, const IntakeFormats& formats, IntakeHost& host,
                     IntakeEnd& end) noexcept;

    BlockQueue& Blocks() noexcept { return m_blocks; }
    const BlockQueue& Blocks() const noexcept { return m_blocks; }
    // Whole frames accepted in this run (SamplesSend).
    int64_t FramesSent() const noexcept { return m_samplesSent; }
    // The format of the last block that had data.
    const FormatRecord& LastBlockFormat() const noexcept { return m_lastBlockFormat; }

private:
    HRESULT IntakeBlock(IUnknown* array, uint32_t run, const IntakeFormats& formats, IntakeHost& host,
                        IntakeEnd& end) noexcept;

    BlockQueue m_blocks;
    FormatRecord m_lastBlockFormat{};
    int64_t m_samplesSent = 0;
    // Set while a block is being read; only the thread holding the object
    // lock can find it set, and only from inside a host object's method.
    bool m_readingBlock = false;
};

}  // namespace tavel
