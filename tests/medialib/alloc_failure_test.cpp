// The library's objects when memory runs out: this executable replaces the
// global allocation functions with ones that can be told to fail, and each
// test runs an operation again and again with the first, second, third ...
// allocation failing (alone, or with every later one too) until it runs
// without a failure. Each run must end in S_OK or E_OUTOFMEMORY, never in an
// exception that reaches a noexcept boundary (which ends the process), and
// a failed call must leave the object as it was.
#include <windows.h>

#include <gtest/gtest.h>

#include <oleauto.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "com/comptr.h"
#include "com/module.h"
#include "com/object.h"
#include "hostile_support.h"
#include "media_test_util.h"
#include "medialib/audio_format.h"
#include "medialib/data_block.h"
#include "medialib/format_converter.h"
#include "medialib/wave_reader.h"
#include "wav_builder.h"

namespace {

// Only allocations on the armed thread fail; the countdown says how many
// more succeed first. No thread_local here: it would allocate itself.
std::atomic<DWORD> g_armedThread{0};
std::atomic<long> g_allocationsLeft{-1};
std::atomic<bool> g_failLater{false};  // after the first failure, fail every later allocation too
std::atomic<bool> g_injected{false};

bool ShouldFail() noexcept {
    const DWORD armed = g_armedThread.load();
    if (armed == 0 || armed != ::GetCurrentThreadId()) return false;
    const long left = g_allocationsLeft.load();
    if (left < 0) return false;
    if (left > 0) {
        g_allocationsLeft = left - 1;
        return false;
    }
    g_injected = true;
    if (!g_failLater) g_allocationsLeft = -1;
    return true;
}

void* Allocate(std::size_t bytes) {
    if (ShouldFail()) throw std::bad_alloc();
    void* p = std::malloc(bytes ? bytes : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

// Out of line, so the compiler does not pair an inlined new with free.
__attribute__((noinline)) void Deallocate(void* p) noexcept { std::free(p); }

}  // namespace

void* operator new(std::size_t bytes) { return Allocate(bytes); }
void* operator new[](std::size_t bytes) { return Allocate(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
    try {
        return Allocate(bytes);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept {
    try {
        return Allocate(bytes);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { Deallocate(p); }
void operator delete[](void* p) noexcept { Deallocate(p); }
void operator delete(void* p, std::size_t) noexcept { Deallocate(p); }
void operator delete[](void* p, std::size_t) noexcept { Deallocate(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Deallocate(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Deallocate(p); }

using namespace mediatest;
using tavel::ComPtr;
namespace media = tavel::media;

namespace {

// Arms the failure of allocation `index` (0-based, counted from here) on this thread.
void Arm(long index, bool failLater) {
    g_injected = false;
    g_failLater = failLater;
    g_allocationsLeft = index;
    g_armedThread = ::GetCurrentThreadId();
}
// Disarms; true when an allocation was made to fail since Arm.
bool Disarm() {
    g_armedThread = 0;
    g_allocationsLeft = -1;
    return g_injected.exchange(false);
}

constexpr long kMaxSweep = 400;

// Runs `op` with allocation 0, 1, 2, ... failing until a run has no failure;
// `failed` checks the object after each failed run (disarmed). Returns the
// result of the run without failure.
HRESULT Sweep(bool failLater, const std::function<HRESULT()>& op, const std::function<void(HRESULT)>& failed) {
    for (long index = 0; index < kMaxSweep; ++index) {
        Arm(index, failLater);
        const HRESULT hr = op();
        if (!Disarm()) return hr;
        failed(hr);
        if (::testing::Test::HasFatalFailure()) return hr;
    }
    ADD_FAILURE() << "still allocating after " << kMaxSweep << " allocations";
    return E_FAIL;
}

// The description of the calling thread's error object, which it takes.
std::wstring TakeErrorDescription() {
    IErrorInfo* info = nullptr;
    std::wstring text;
    if (::GetErrorInfo(0, &info) == S_OK && info) {
        BSTR description = nullptr;
        if (SUCCEEDED(info->GetDescription(&description)) && description) text = description;
        ::SysFreeString(description);
        info->Release();
    }
    return text;
}

const char* Mode(bool failLater) { return failLater ? "every allocation from the n-th fails" : "the n-th allocation fails"; }

ComPtr<IAudioFormat> NewFormat(const Record& record) {
    ComPtr<IAudioFormat> f;
    EXPECT_EQ(tavel::CreateComInstance<media::CAudioFormat>(nullptr, IID_IAudioFormat, f.PutVoid()), S_OK);
    Record copy = record;
    EXPECT_EQ(f->SetWaveFormat(copy.bytes), S_OK);
    return f;
}

ComPtr<IFormatConverter> NewConverter(const Record& output) {
    ComPtr<IFormatConverter> c;
    EXPECT_EQ(tavel::CreateComInstance<media::CFormatConverter>(nullptr, IID_IFormatConverter, c.PutVoid()), S_OK);
    if (c) {
        EXPECT_EQ(c->SetOutputFormat(NewFormat(output).Get()), S_OK);
    }
    return c;
}

// Pops every queued block's bytes.
std::vector<std::vector<BYTE>> Drain(IFormatConverter* c) {
    std::vector<std::vector<BYTE>> blocks;
    for (;;) {
        IUnknown* out = nullptr;
        EXPECT_EQ(c->GetOutput(&out), S_OK);
        if (!out) return blocks;
        ComPtr<IUnknown> object;
        object.Attach(out);
        ComPtr<IDataBlock> block;
        EXPECT_EQ(object.As(block), S_OK);
        BYTE* bytes = nullptr;
        LONG size = 0;
        EXPECT_EQ(block->GetBuffer(&bytes), S_OK);
        EXPECT_EQ(block->GetSize(&size), S_OK);
        blocks.emplace_back(bytes, bytes + size);
    }
}

const Record kS16Stereo48k = Plain(WAVE_FORMAT_PCM, 48000, 2, 16);

// A converter with three blocks queued and two bytes of a frame held.
ComPtr<IFormatConverter> BusyConverter() {
    ComPtr<IFormatConverter> c = NewConverter(Plain(WAVE_FORMAT_PCM, 44100, 1, 24));
    RecordFormat format(kS16Stereo48k);
    std::vector<BYTE> bytes = Noise(4002, 7);
    for (int i = 0; i < 3; ++i) {
        RawHostBlock block(static_cast<IAudioFormat*>(&format), bytes.data(), static_cast<LONG>(bytes.size()));
        EXPECT_EQ(c->ProcessInput(0, &block), S_OK);
    }
    return c;
}

}  // namespace

// Creation runs the constructors of every member; none may throw.
TEST(MediaAllocFailure, CreatingEachClass) {
    const LONG locks = tavel::Module::LockCount();
    struct Class {
        const char* name;
        HRESULT (*create)(void**);
    } const classes[] = {
        {"converter", [](void** p) { return tavel::CreateComInstance<media::CFormatConverter>(nullptr, IID_IUnknown, p); }},
        {"audio format", [](void** p) { return tavel::CreateComInstance<media::CAudioFormat>(nullptr, IID_IUnknown, p); }},
        {"data block", [](void** p) { return tavel::CreateComInstance<media::CDataBlock>(nullptr, IID_IUnknown, p); }},
        {"wave reader", [](void** p) { return tavel::CreateComInstance<media::CWaveReader>(nullptr, IID_IUnknown, p); }},
    };
    for (const Class& k : classes) {
        for (bool failLater : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + ", " + Mode(failLater));
            IUnknown* object = nullptr;
            const HRESULT hr = Sweep(
                failLater, [&] { return k.create(reinterpret_cast<void**>(&object)); },
                [&](HRESULT failedHr) {
                    EXPECT_EQ(failedHr, E_OUTOFMEMORY);
                    EXPECT_EQ(object, nullptr);
                    EXPECT_EQ(tavel::Module::LockCount(), locks) << "a failed creation left an object alive";
                });
            EXPECT_EQ(hr, S_OK);
            ASSERT_NE(object, nullptr);
            EXPECT_EQ(object->Release(), 0u);
            EXPECT_EQ(tavel::Module::LockCount(), locks);
        }
    }
}

// Dropping the queue (Reset, SetOutputFormat, the last Release) and popping
// from it allocate nothing, so they work however little memory is left.
TEST(MediaAllocFailure, DroppingAndPoppingNeedNoMemory) {
    const LONG locks = tavel::Module::LockCount();
    {
        ComPtr<IAudioFormat> output = NewFormat(Plain(WAVE_FORMAT_PCM, 48000, 2, 24));
        struct Operation {
            const char* name;
            std::function<HRESULT(ComPtr<IFormatConverter>&)> run;
        } const operations[] = {
            {"Reset", [](ComPtr<IFormatConverter>& c) { return c->Reset(); }},
            {"SetOutputFormat", [&](ComPtr<IFormatConverter>& c) { return c->SetOutputFormat(output.Get()); }},
            {"GetOutput",
             [](ComPtr<IFormatConverter>& c) {
                 IUnknown* out = nullptr;
                 const HRESULT hr = c->GetOutput(&out);
                 if (out) out->Release();
                 return hr;
             }},
            {"last Release", [](ComPtr<IFormatConverter>& c) { return c.Detach()->Release() == 0 ? S_OK : E_FAIL; }},
        };
        for (const Operation& op : operations) {
            for (bool failLater : {false, true}) {
                SCOPED_TRACE(std::string(op.name) + ", " + Mode(failLater));
                ComPtr<IFormatConverter> c = BusyConverter();
                ASSERT_TRUE(c);
                const HRESULT hr = Sweep(
                    failLater, [&] { return op.run(c); },
                    [&](HRESULT) { ADD_FAILURE() << op.name << " allocated"; });
                EXPECT_EQ(hr, S_OK);
            }
        }
    }
    EXPECT_EQ(tavel::Module::LockCount(), locks);
}

// ProcessInput along every path of the converter (the same format, a remix,
// a resampler that starts and then changes its rate, frames split across
// blocks, a queue that grows): each failed call gives E_OUTOFMEMORY, queues
// nothing and leaves the stream where it was, so the output in the end is
// exactly that of a converter that never ran short.
TEST(MediaAllocFailure, ProcessInputFailsCleanly) {
    const LONG locks = tavel::Module::LockCount();
    struct Step {
        Record input;
        size_t bytes;
        bool drain;
    };
    const Record s16Mono22k = Plain(WAVE_FORMAT_PCM, 22050, 1, 16);
    const Record f32Stereo48k = Plain(WAVE_FORMAT_IEEE_FLOAT, 48000, 2, 32);
    struct Scenario {
        const char* name;
        Record output;
        std::vector<Step> steps;
    };
    std::vector<Step> manyBlocks;
    for (int i = 0; i < 11; ++i) manyBlocks.push_back({kS16Stereo48k, 398 + static_cast<size_t>(i), false});
    manyBlocks.push_back({kS16Stereo48k, 8, true});
    const Scenario scenarios[] = {
        {"same rate and speakers", Plain(WAVE_FORMAT_PCM, 48000, 2, 24), manyBlocks},
        {"remix",
         Plain(WAVE_FORMAT_PCM, 48000, 1, 16),
         {{kS16Stereo48k, 1001, true}, {kS16Stereo48k, 3, true}, {f32Stereo48k, 800, true}}},
        {"resample",
         Plain(WAVE_FORMAT_PCM, 44100, 2, 16),
         {{kS16Stereo48k, 4003, false}, {kS16Stereo48k, 4001, true}, {s16Mono22k, 2000, true},
          {kS16Stereo48k, 9000, true}}},
    };
    for (const Scenario& scenario : scenarios) {
        // What a converter that never runs short gives.
        std::vector<std::vector<BYTE>> expected;
        {
            ComPtr<IFormatConverter> c = NewConverter(scenario.output);
            uint32_t seed = 1;
            for (const Step& step : scenario.steps) {
                std::vector<BYTE> bytes = Noise(step.bytes, seed++);
                RecordFormat format(step.input);
                RawHostBlock block(static_cast<IAudioFormat*>(&format), bytes.data(), static_cast<LONG>(bytes.size()));
                ASSERT_EQ(c->ProcessInput(0, &block), S_OK);
                if (step.drain)
                    for (auto& b : Drain(c.Get())) expected.push_back(std::move(b));
            }
        }
        for (bool failLater : {false, true}) {
            SCOPED_TRACE(std::string(scenario.name) + ", " + Mode(failLater));
            ComPtr<IFormatConverter> c = NewConverter(scenario.output);
            std::vector<std::vector<BYTE>> got;
            uint32_t seed = 1;
            int failures = 0;
            for (const Step& step : scenario.steps) {
                std::vector<BYTE> bytes = Noise(step.bytes, seed++);
                RecordFormat format(step.input);
                RawHostBlock block(static_cast<IAudioFormat*>(&format), bytes.data(), static_cast<LONG>(bytes.size()));
                const LONG formatRefs = format.Refs();
                const HRESULT hr = Sweep(
                    failLater, [&] { return c->ProcessInput(0, &block); },
                    [&](HRESULT failedHr) {
                        ++failures;
                        EXPECT_EQ(failedHr, E_OUTOFMEMORY);
                        EXPECT_EQ(block.Refs(), 1);
                        EXPECT_EQ(format.Refs(), formatRefs);
                    });
                ASSERT_EQ(hr, S_OK);
                if (step.drain)
                    for (auto& b : Drain(c.Get())) got.push_back(std::move(b));
            }
            EXPECT_GT(failures, 0);
            ASSERT_EQ(got.size(), expected.size());
            for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i]) << "output block " << i;
        }
    }
    EXPECT_EQ(tavel::Module::LockCount(), locks);
}

// The reader's and the data block's allocating members fail with
// E_OUTOFMEMORY and change nothing; the next call succeeds as if the failed
// one had never been made. The reader describes every failure in an error
// object, this one too, so a caller never reads an older error's text.
TEST(MediaAllocFailure, ReaderAndDataBlockFailCleanly) {
    const LONG locks = tavel::Module::LockCount();
    const Record r16 = kS16Stereo48k;
    const Bytes data = Noise(4000, 3);
    TempFile file(SimpleWav(r16, data));
    for (bool failLater : {false, true}) {
        SCOPED_TRACE(Mode(failLater));
        ComPtr<IWaveReader> reader;
        ASSERT_EQ(tavel::CreateComInstance<media::CWaveReader>(nullptr, IID_IWaveReader, reader.PutVoid()), S_OK);
        BSTR path = ::SysAllocString(file.Path().c_str());
        ASSERT_EQ(reader->Open(path), S_OK);
        ::SysFreeString(path);

        IUnknown* format = nullptr;
        HRESULT hr = Sweep(
            failLater, [&] { return reader->get_Format(&format); },
            [&](HRESULT failedHr) {
                EXPECT_EQ(failedHr, E_OUTOFMEMORY);
                EXPECT_EQ(format, nullptr);
                EXPECT_FALSE(TakeErrorDescription().empty()) << "no error object";
            });
        EXPECT_EQ(hr, S_OK);
        if (format) format->Release();

        Bytes all;
        for (LONG frames : {300L, 700L, 100000L}) {
            IUnknown* out = nullptr;
            hr = Sweep(
                failLater, [&] { return reader->Read(frames, &out); },
                [&](HRESULT failedHr) {
                    EXPECT_EQ(failedHr, E_OUTOFMEMORY);
                    EXPECT_EQ(out, nullptr);
                    EXPECT_FALSE(TakeErrorDescription().empty()) << "no error object";
                });
            ASSERT_EQ(hr, S_OK);
            ComPtr<IUnknown> object;
            object.Attach(out);
            ComPtr<IDataBlock> block;
            ASSERT_EQ(object.As(block), S_OK);
            BYTE* bytes = nullptr;
            LONG size = 0;
            block->GetBuffer(&bytes);
            block->GetSize(&size);
            all.insert(all.end(), bytes, bytes + size);
        }
        EXPECT_EQ(all, data) << "a failed Read moved the position";

        ComPtr<IDataBlock> block;
        ASSERT_EQ(tavel::CreateComInstance<media::CDataBlock>(nullptr, IID_IDataBlock, block.PutVoid()), S_OK);
        ComPtr<IDataBlockWriter> writer;
        ASSERT_EQ(block.As(writer), S_OK);
        Bytes first = Noise(64, 1), second = Noise(96, 2);
        ASSERT_EQ(writer->SetData(first.data(), static_cast<LONG>(first.size())), S_OK);
        hr = Sweep(
            failLater, [&] { return writer->SetData(second.data(), static_cast<LONG>(second.size())); },
            [&](HRESULT failedHr) {
                EXPECT_EQ(failedHr, E_OUTOFMEMORY);
                LONG size = 0;
                BYTE* bytes = nullptr;
                block->GetSize(&size);
                block->GetBuffer(&bytes);
                EXPECT_EQ(Bytes(bytes, bytes + size), first) << "a failed SetData changed the block";
            });
        EXPECT_EQ(hr, S_OK);
        ComPtr<IScriptDataBlock> script;
        ASSERT_EQ(block.As(script), S_OK);
        hr = Sweep(
            failLater, [&] { return script->Resize(1000); },
            [&](HRESULT failedHr) {
                EXPECT_EQ(failedHr, E_OUTOFMEMORY);
                LONG size = 0;
                block->GetSize(&size);
                EXPECT_EQ(size, static_cast<LONG>(second.size()));
            });
        EXPECT_EQ(hr, S_OK);
    }
    EXPECT_EQ(tavel::Module::LockCount(), locks);
}
