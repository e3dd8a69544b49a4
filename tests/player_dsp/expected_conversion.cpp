// expected_conversion: what tavelplay should send to the sound device for a
// WAV file, computed without a device.
//
//   player_dsp_expected IN.wav OUT.raw
//
// Reads IN.wav through the registered media library's reader in blocks of a
// tenth of a second, as tavelplay does, and hands every block to a format
// converter set to the control's default output format (44100 Hz, stereo,
// 16-bit, extensible with front left and right), with the same calls in the
// same order as the control's SendData: SetOutputFormat and Reset before the
// first block of a new format, ProcessInput, then GetOutput until it gives
// nothing. A block already in the output format is written as it is, as the
// control queues it. Every output byte goes to OUT.raw in order (raw s16le
// stereo). One summary line goes to stdout.
//
// Exit codes: 0 done, 1 a media library call failed, 2 usage or file error.
#include <windows.h>
#include <mmreg.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "com/bstr.h"
#include "com/comptr.h"
#include "com/handle.h"
#include "media/media_interfaces.h"
#include "tavelmedia.h"

using tavel::ComPtr;

namespace {

constexpr size_t kRecordBytes = 180;  // the media library's format record area
constexpr DWORD kOutRateHz = 44100;
constexpr WORD kOutChannels = 2;
constexpr WORD kOutBits = 16;
constexpr DWORD kOutMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
// KSDATAFORMAT_SUBTYPE_PCM, spelt out so no GUID library is needed.
constexpr GUID kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

struct Record {
    alignas(8) BYTE bytes[kRecordBytes] = {};
    const WAVEFORMATEX* Wfx() const noexcept { return reinterpret_cast<const WAVEFORMATEX*>(bytes); }
    size_t MeaningfulBytes() const noexcept {
        const size_t extra = Wfx()->cbSize;
        return sizeof(WAVEFORMATEX) + (extra > kRecordBytes - sizeof(WAVEFORMATEX) ? 0 : extra);
    }
};

bool SameRecord(const Record& a, const Record& b) noexcept {
    return a.Wfx()->wFormatTag == b.Wfx()->wFormatTag && a.Wfx()->cbSize == b.Wfx()->cbSize &&
           std::memcmp(a.bytes, b.bytes, a.MeaningfulBytes()) == 0;
}

// The control's output record for its default format.
Record OutputRecord() noexcept {
    Record r;
    auto* ext = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(r.bytes);
    ext->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    ext->Format.nChannels = kOutChannels;
    ext->Format.nSamplesPerSec = kOutRateHz;
    ext->Format.wBitsPerSample = kOutBits;
    ext->Format.nBlockAlign = kOutChannels * kOutBits / 8;
    ext->Format.nAvgBytesPerSec = kOutRateHz * ext->Format.nBlockAlign;
    ext->Format.cbSize = 22;
    ext->Samples.wValidBitsPerSample = kOutBits;
    ext->dwChannelMask = kOutMask;
    ext->SubFormat = kSubtypePcm;
    return r;
}

// Whether the control would queue a block of format `block` into its ring
// unconverted: integer PCM with the output's rate, channels and width (an
// extensible block always meets our extensible output).
bool PlayableAsIs(const Record& block, const Record& play) noexcept {
    const WAVEFORMATEX* b = block.Wfx();
    const WAVEFORMATEX* p = play.Wfx();
    if (b->wFormatTag != WAVE_FORMAT_PCM && b->wFormatTag != WAVE_FORMAT_EXTENSIBLE) return false;
    return b->nSamplesPerSec == p->nSamplesPerSec && b->nChannels == p->nChannels &&
           b->wBitsPerSample == p->wBitsPerSample;
}

int Fail(const wchar_t* what, HRESULT hr) {
    std::fwprintf(stderr, L"player_dsp_expected: %ls failed (0x%08lX)\n", what, static_cast<unsigned long>(hr));
    return 1;
}

class Output {
public:
    bool Open(const wchar_t* path) {
        m_file.reset(::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        return static_cast<bool>(m_file);
    }
    bool Write(const BYTE* bytes, LONG size) {
        DWORD written = 0;
        if (!::WriteFile(m_file.get(), bytes, static_cast<DWORD>(size), &written, nullptr) ||
            written != static_cast<DWORD>(size))
            return false;
        m_bytes += written;
        return true;
    }
    unsigned long long Bytes() const noexcept { return m_bytes; }

private:
    tavel::UniqueFileHandle m_file;
    unsigned long long m_bytes = 0;
};

int Run(const wchar_t* inPath, const wchar_t* outPath) {
    ComPtr<IWaveReader> reader;
    HRESULT hr = ::CoCreateInstance(kClsidWaveReader, nullptr, CLSCTX_INPROC_SERVER, __uuidof(IWaveReader),
                                    reader.PutVoid());
    if (FAILED(hr)) return Fail(L"creating the wave reader", hr);
    ComPtr<IFormatConverter> converter;
    hr = ::CoCreateInstance(kClsidFormatConverter, nullptr, CLSCTX_INPROC_SERVER, IID_IFormatConverter,
                            converter.PutVoid());
    if (FAILED(hr)) return Fail(L"creating the format converter", hr);
    ComPtr<IAudioFormat> outFormat;
    hr = ::CoCreateInstance(kClsidAudioFormat, nullptr, CLSCTX_INPROC_SERVER, IID_IAudioFormat, outFormat.PutVoid());
    if (FAILED(hr)) return Fail(L"creating the audio format", hr);

    Record play = OutputRecord();
    // The control tells the format object the mask first, then the record.
    if (FAILED(hr = outFormat->SetChannelMask(static_cast<LONG>(kOutMask)))) return Fail(L"SetChannelMask", hr);
    if (FAILED(hr = outFormat->SetWaveFormat(play.bytes))) return Fail(L"SetWaveFormat", hr);

    tavel::UniqueBstr name(::SysAllocString(inPath));
    if (!name.Get()) return Fail(L"SysAllocString", E_OUTOFMEMORY);
    if (FAILED(hr = reader->Open(name.Get()))) return Fail(L"opening the file", hr);
    ComPtr<IUnknown> fileFormatObject;
    if (FAILED(hr = reader->get_Format(fileFormatObject.Put()))) return Fail(L"the file's format", hr);
    ComPtr<IAudioFormat> fileFormat;
    if (FAILED(hr = fileFormatObject.As(fileFormat))) return Fail(L"the file's format object", hr);
    LONG rate = 0, channels = 0, bits = 0, mask = 0, lengthFrames = 0;
    fileFormat->GetSampleRate(&rate);
    fileFormat->GetChannels(&channels);
    fileFormat->GetBitsPerSample(&bits);
    fileFormat->GetChannelMask(&mask);
    reader->get_LengthFrames(&lengthFrames);
    const LONG blockFrames = rate >= 10 ? rate / 10 : 1;  // as tavelplay reads

    Output out;
    if (!out.Open(outPath)) {
        std::fwprintf(stderr, L"player_dsp_expected: cannot write %ls\n", outPath);
        return 2;
    }

    Record last;  // all zero: no block seen yet, so the first block is a new format
    long blocks = 0, formatChanges = 0, outBlocks = 0;
    for (;;) {
        ComPtr<IUnknown> next;
        if (FAILED(hr = reader->Read(blockFrames, next.Put()))) return Fail(L"Read", hr);
        ComPtr<IDataBlock> block;
        if (!next || FAILED(next.As(block))) break;
        LONG size = 0;
        block->GetSize(&size);
        if (size <= 0) break;  // an empty block marks the end
        ++blocks;

        ComPtr<IUnknown> blockFormatObject;
        block->GetFormat(blockFormatObject.Put());
        ComPtr<IAudioFormat> blockFormat;
        if (!blockFormatObject || FAILED(blockFormatObject.As(blockFormat)))
            return Fail(L"the block's format", E_NOINTERFACE);
        Record format;
        if (FAILED(hr = blockFormat->GetWaveFormat(format.bytes, 0))) return Fail(L"GetWaveFormat", hr);

        if (PlayableAsIs(format, play)) {
            last = format;
            BYTE* bytes = nullptr;
            block->GetBuffer(&bytes);
            if (!bytes || !out.Write(bytes, size)) return Fail(L"writing a block", E_FAIL);
            continue;
        }
        if (!SameRecord(format, last)) {
            ++formatChanges;
            if (FAILED(hr = converter->SetOutputFormat(outFormat.Get()))) return Fail(L"SetOutputFormat", hr);
            if (FAILED(hr = converter->Reset())) return Fail(L"Reset", hr);
        }
        last = format;
        if (FAILED(hr = converter->ProcessInput(0, block.Get()))) return Fail(L"ProcessInput", hr);
        block.Reset();
        for (;;) {
            ComPtr<IUnknown> output;
            converter->GetOutput(output.Put());
            ComPtr<IDataBlock> converted;
            if (!output || FAILED(output.As(converted))) break;
            BYTE* bytes = nullptr;
            LONG outSize = 0;
            converted->GetBuffer(&bytes);
            converted->GetSize(&outSize);
            if (outSize <= 0) break;
            // What comes out must be what the ring is made for.
            ComPtr<IUnknown> convertedFormatObject;
            converted->GetFormat(convertedFormatObject.Put());
            ComPtr<IAudioFormat> convertedFormat;
            Record got;
            if (!convertedFormatObject || FAILED(convertedFormatObject.As(convertedFormat)) ||
                FAILED(convertedFormat->GetWaveFormat(got.bytes, 0)))
                return Fail(L"the converted block's format", E_NOINTERFACE);
            const WAVEFORMATEX* g = got.Wfx();
            if (g->nSamplesPerSec != kOutRateHz || g->nChannels != kOutChannels || g->wBitsPerSample != kOutBits ||
                outSize % (kOutChannels * kOutBits / 8) != 0)
                return Fail(L"the converted block: not 44100 Hz stereo 16-bit whole frames,", E_UNEXPECTED);
            if (!bytes || !out.Write(bytes, outSize)) return Fail(L"writing a converted block", E_FAIL);
            ++outBlocks;
        }
    }
    std::wprintf(L"input %ld Hz %ld ch %ld bit mask 0x%lX, %ld frames in %ld blocks of %ld; "
                 L"%ld format change(s); output %llu frames in %ld blocks\n",
                 rate, channels, bits, static_cast<unsigned long>(mask), lengthFrames, blocks, blockFrames,
                 formatChanges, out.Bytes() / 4, outBlocks);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        std::fwprintf(stderr, L"usage: player_dsp_expected IN.wav OUT.raw\n");
        return 2;
    }
    if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        std::fwprintf(stderr, L"player_dsp_expected: COM is not available\n");
        return 1;
    }
    const int rc = Run(argv[1], argv[2]);
    ::CoUninitialize();
    std::fflush(stdout);
    std::fflush(stderr);
    return rc;
}
