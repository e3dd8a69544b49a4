// The data block, created in-process from the library's classes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "com/comptr.h"
#include "com/object.h"
#include "media_test_util.h"
#include "medialib/data_block.h"
#include "medialib/errors.h"

using namespace mediatest;
using tavel::ComPtr;

namespace {

// Checks a data block through its COM interfaces: what a new one reports, how bytes and a wave
// format are written and read back, who owns the format object, and how bad arguments and
// interface queries are answered. Each test starts with a block from NewBlock and shares no state
// with the others. Writing goes through the IDataBlockWriter queried from the same object, reading
// through Contents and FormatOf. Where a test ends in Detach()->Release(), the expected 0 shows
// that no reference to the object was leaked.
ComPtr<IDataBlock> NewBlock() {
    ComPtr<IDataBlock> block;
    EXPECT_EQ(tavel::CreateComInstance<tavel::media::CDataBlock>(nullptr, IID_IDataBlock, block.PutVoid()), S_OK);
    return block;
}

std::vector<BYTE> Contents(IDataBlock* block) {
    // Both outputs start as values a block would not report, so a call that returns S_OK without
    // writing its result is noticed.
    BYTE* buffer = reinterpret_cast<BYTE*>(0xdeadbeef);
    LONG size = -7;
    EXPECT_EQ(block->GetBuffer(&buffer), S_OK);
    EXPECT_EQ(block->GetSize(&size), S_OK);
    EXPECT_GE(size, 0);
    // Returns before the buffer pointer is used, because an empty block reports a null buffer.
    if (size <= 0) return {};
    return std::vector<BYTE>(buffer, buffer + size);
}

ComPtr<IAudioFormat> FormatOf(IDataBlock* block) {
    ComPtr<IUnknown> object;
    EXPECT_EQ(block->GetFormat(object.Put()), S_OK);
    ComPtr<IAudioFormat> format;
    if (object) {
        EXPECT_EQ(object.As(format), S_OK);
    }
    return format;
}

}  // namespace

TEST(MediaDataBlock, FreshBlockIsEmptyWithDefaultFormat) {
    ComPtr<IDataBlock> block = NewBlock();
    BYTE* buffer = reinterpret_cast<BYTE*>(0xdeadbeef);
    LONG size = -7;
    EXPECT_EQ(block->GetBuffer(&buffer), S_OK);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(block->GetSize(&size), S_OK);
    EXPECT_EQ(size, 0);
    ComPtr<IAudioFormat> format = FormatOf(block.Get());
    ASSERT_TRUE(format);
    LONG rate = 0;
    EXPECT_EQ(format->GetSampleRate(&rate), S_OK);
    EXPECT_EQ(rate, 44100);
    format.Reset();
    // Detach gives up the pointer's ownership without releasing, so the explicit Release is the
    // last one and its count can be checked.
    EXPECT_EQ(block.Detach()->Release(), 0u);
}

TEST(MediaDataBlock, FillAndReadBack) {
    ComPtr<IDataBlock> block = NewBlock();
    ComPtr<IDataBlockWriter> writer;
    ASSERT_EQ(block.As(writer), S_OK);

    std::vector<BYTE> source = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(writer->SetData(source.data(), static_cast<LONG>(source.size())), S_OK);
    const std::vector<BYTE> expected = source;
    source.assign(source.size(), 0xEE);  // the block holds a copy
    EXPECT_EQ(Contents(block.Get()), expected);

    // A null source with a positive size is valid and gives that many zero bytes, here six.
    ASSERT_EQ(writer->SetData(nullptr, 6), S_OK);
    EXPECT_EQ(Contents(block.Get()), std::vector<BYTE>(6, 0));

    EXPECT_EQ(writer->SetData(source.data(), -1), E_INVALIDARG);
    EXPECT_EQ(Contents(block.Get()), std::vector<BYTE>(6, 0)) << "a refused SetData changed the block";

    ASSERT_EQ(writer->SetData(source.data(), 0), S_OK);
    EXPECT_TRUE(Contents(block.Get()).empty());

    Record format = Extensible(kFloat, 48000, 2, 32, 32, 0x3);
    ASSERT_EQ(writer->SetWaveFormat(format.bytes), S_OK);
    // The extensible record takes 40 bytes, 18 plus an extension of 22. The 0xCD fill shows that
    // byte 40, the first one after it, is left untouched.
    std::vector<BYTE> area(200, 0xCD);
    ASSERT_EQ(FormatOf(block.Get())->GetWaveFormat(area.data(), 0), S_OK);
    EXPECT_EQ(std::memcmp(area.data(), format.bytes, 40), 0);
    EXPECT_EQ(area[40], 0xCD);

    Record tooLong = Plain(WAVE_FORMAT_PCM, 8000, 1, 8);
    Put16(tooLong.bytes, 16, 163);
    EXPECT_EQ(writer->SetWaveFormat(tooLong.bytes), tavel::media::kHrFormatMalformed);
    EXPECT_EQ(writer->SetWaveFormat(nullptr), E_POINTER);
    // The writer holds a reference to the same object as block; without this Reset the Release
    // below could not return 0.
    writer.Reset();
    EXPECT_EQ(block.Detach()->Release(), 0u);
}

// The block's format is one object that it keeps: every GetFormat gives the
// same one, and a change through it is a change of the block's format.
TEST(MediaDataBlock, FormatIsTheBlocksOwnObject) {
    ComPtr<IDataBlock> block = NewBlock();
    ComPtr<IUnknown> a, b;
    ASSERT_EQ(block->GetFormat(a.Put()), S_OK);
    ASSERT_EQ(block->GetFormat(b.Put()), S_OK);
    EXPECT_EQ(a.Get(), b.Get());
    ComPtr<IAudioFormat> format;
    ASSERT_EQ(a.As(format), S_OK);
    ASSERT_EQ(format->SetChannelMask(0x3F), S_OK);
    LONG mask = 0;
    EXPECT_EQ(FormatOf(block.Get())->GetChannelMask(&mask), S_OK);
    EXPECT_EQ(mask, 0x3F);

    // The format object outlives the block that handed it out.
    a.Reset();
    b.Reset();
    // The block goes away while format is still held, so the format must not keep the block alive.
    // The last Release below then returns 0 only if the block gave up its own reference.
    EXPECT_EQ(block.Detach()->Release(), 0u);
    EXPECT_EQ(format->GetChannelMask(&mask), S_OK);
    EXPECT_EQ(format.Detach()->Release(), 0u);
}

TEST(MediaDataBlock, ArgumentChecksAndInterfaces) {
    ComPtr<IDataBlock> block = NewBlock();
    EXPECT_EQ(block->GetBuffer(nullptr), E_POINTER);
    EXPECT_EQ(block->GetSize(nullptr), E_POINTER);
    EXPECT_EQ(block->GetFormat(nullptr), E_POINTER);
    ComPtr<IDataBlockWriter> writer;
    EXPECT_EQ(block.As(writer), S_OK);
    ComPtr<IUnknown> u1, u2;
    EXPECT_EQ(block->QueryInterface(IID_IUnknown, u1.PutVoid()), S_OK);
    EXPECT_EQ(writer->QueryInterface(IID_IUnknown, u2.PutVoid()), S_OK);
    EXPECT_EQ(u1.Get(), u2.Get());
    for (const IID* iid : {&IID_IAudioFormat, &IID_IAudioFormatInfo, &IID_IFormatConverter, &IID_IScriptAudioFormat}) {
        // COM requires a refused query to null the out pointer, so p starts as garbage to show
        // that it is written.
        void* p = reinterpret_cast<void*>(0xdeadbeef);
        EXPECT_EQ(block->QueryInterface(*iid, &p), E_NOINTERFACE);
        EXPECT_EQ(p, nullptr);
    }
    // Scripts reach the block through its dual interface.
    ComPtr<IScriptDataBlock> script;
    ComPtr<IDispatch> dispatch;
    EXPECT_EQ(block.As(script), S_OK);
    EXPECT_EQ(block.As(dispatch), S_OK);
    EXPECT_EQ(static_cast<IDispatch*>(script.Get()), dispatch.Get());
    ComPtr<IUnknown> u3;
    EXPECT_EQ(dispatch->QueryInterface(IID_IUnknown, u3.PutVoid()), S_OK);
    EXPECT_EQ(u3.Get(), u1.Get());
}
