// Converter benchmark: throughput of the library's format converter and the
// quality figures of its output, for comparison with another resampler's
// output of the same stimuli (run_converter.sh runs sox beside it).
//
//   converter_bench throughput IN_RATE OUT_RATE SECONDS [CHANNELS [RUNS]]
//       float noise (stereo unless CHANNELS) -> 16-bit, 100 ms blocks; prints
//       times real time, best of RUNS runs (default 5)
//   converter_bench profile IN_RATE OUT_RATE CHANNELS
//       what each stage costs on that path: the resampler's filter (taps per
//       phase, phases, path), and time-stamp counter cycles per output frame
//       of the resampler alone, of the float to 16-bit encoding and of the
//       whole converter (float noise -> 16-bit, 100 ms blocks, best of 5)
//   converter_bench delay IN_RATE OUT_RATE
//       the converter's delay: where an impulse comes out (in output frames),
//       and how many output frames it holds back (what a stream of one second
//       has given, against one second at the output rate)
//   converter_bench setup IN_RATE OUT_RATE
//       the time and committed private memory a stream start costs: a fresh
//       converter's first 10 ms block of stereo float at IN_RATE to 16-bit at
//       OUT_RATE (median of five starts)
//   converter_bench stimulus OUT.wav RATE HZ SECONDS [CHANNELS]
//       a 32-bit float sine of amplitude 0.5 (HZ 0: noise), stereo unless CHANNELS
//   converter_bench convert IN.wav OUT.wav OUT_RATE
//       the converter, 32-bit float out, written as a WAV
//   converter_bench analyze IN.wav HZ [LEFTOVER_HZ...]
//       gain (dB re 0.5) and SNR of HZ, and the level of each leftover (dB re 0.5)
#include "media_interfaces.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <intrin.h>

#include "com/comptr.h"
#include "com/object.h"
#include "medialib/audio_format.h"
#include "medialib/data_block.h"
#include "medialib/format_converter.h"
#include "medialib/resampler.h"
#include "medialib/sample_convert.h"
#include "medialib/wave_reader.h"
#include "medialib/dsp_measure.h"
#include "support/process_counters.h"

using tavel::ComPtr;
namespace media = tavel::media;

namespace {

// Appends x low byte first, as WAV headers and wave format records store integers, whatever the
// host's byte order: 0x1234 goes in as 34 12.
void Put16(std::vector<BYTE>& v, uint16_t x) {
    v.push_back(static_cast<BYTE>(x));
    v.push_back(static_cast<BYTE>(x >> 8));
}
// Four bytes, lowest first, with the same byte order as Put16; bit 0 to 7 of x lands at the lowest
// offset.
void Put32(std::vector<BYTE>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<BYTE>(x >> (8 * i)));
}

// Builds the format as raw bytes laid out like WAVEFORMATEX: tag 3 (IEEE float), channels at
// offset 2, rate at 4, bytes per second at 8, frame size at 12, bits at 14, and no extra size at
// 16. Stereo at 48000 Hz gives 384000 bytes per second and 8-byte frames. The 18 header bytes are
// then padded with zeros to 180, the same record size ReadWav allocates.
std::vector<BYTE> FloatRecord(uint32_t rate, uint16_t channels) {
    std::vector<BYTE> r;
    Put16(r, 3);
    Put16(r, channels);
    Put32(r, rate);
    Put32(r, rate * channels * 4);
    Put16(r, static_cast<uint16_t>(channels * 4));
    Put16(r, 32);
    Put16(r, 0);
    r.resize(180, 0);
    return r;
}
// Patches a float record instead of building one anew: the tag becomes 1 (PCM), and the fields
// that depend on sample size are rewritten for 2 bytes per sample. Channels and rate keep their
// values. Stereo at 44100 Hz ends with 176400 bytes per second and 4-byte frames.
std::vector<BYTE> Pcm16Record(uint32_t rate, uint16_t channels) {
    std::vector<BYTE> r = FloatRecord(rate, channels);
    r[0] = 1;
    r[8] = 0;
    const uint32_t bps = rate * channels * 2;
    std::memcpy(&r[8], &bps, 4);
    r[12] = static_cast<BYTE>(channels * 2);
    r[14] = 16;
    return r;
}

// Writes the header and the samples in two steps, so the sample data is never copied into the
// header vector. The record must hold at least 18 bytes, as only that much becomes the fmt chunk.
bool WriteWav(const char* path, const std::vector<BYTE>& record, const void* data, size_t bytes) {
    std::vector<BYTE> f = {'R', 'I', 'F', 'F'};
    // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 8 + 18 for the fmt chunk, 8 for
    // the data chunk's header, then the samples. With 1000 bytes of samples it is 1038.
    Put32(f, static_cast<uint32_t>(4 + 8 + 18 + 8 + bytes));
    for (char c : std::string("WAVEfmt ")) f.push_back(static_cast<BYTE>(c));
    Put32(f, 18);
    f.insert(f.end(), record.begin(), record.begin() + 18);
    for (char c : std::string("data")) f.push_back(static_cast<BYTE>(c));
    Put32(f, static_cast<uint32_t>(bytes));
    FILE* out = std::fopen(path, "wb");
    if (!out) return false;
    std::fwrite(f.data(), 1, f.size(), out);
    std::fwrite(data, 1, bytes, out);
    // Buffered bytes may reach the disk only at the close, so its result is part of the answer.
    return std::fclose(out) == 0;
}

// Gives a new converter with only its output format set; the input format arrives with each block
// through ProcessInput. A refused output format ends the process, since no figure measured after
// it would mean anything.
ComPtr<IFormatConverter> Converter(const std::vector<BYTE>& outRecord) {
    ComPtr<IFormatConverter> c;
    tavel::CreateComInstance<media::CFormatConverter>(nullptr, IID_IFormatConverter, c.PutVoid());
    ComPtr<IAudioFormat> f;
    tavel::CreateComInstance<media::CAudioFormat>(nullptr, IID_IAudioFormat, f.PutVoid());
    f->SetWaveFormat(const_cast<BYTE*>(outRecord.data()));
    if (FAILED(c->SetOutputFormat(f.Get()))) std::abort();
    return c;
}

// Wraps samples and their format in a data block through the writer interface, then hands back the
// reading interface of the same object. The casts drop const only because the COM methods take
// plain pointers.
ComPtr<IDataBlock> Block(const std::vector<BYTE>& record, const void* data, size_t bytes) {
    ComPtr<IDataBlockWriter> w;
    tavel::CreateComInstance<media::CDataBlock>(nullptr, IID_IDataBlockWriter, w.PutVoid());
    w->SetWaveFormat(const_cast<BYTE*>(record.data()));
    w->SetData(static_cast<BYTE*>(const_cast<void*>(data)), static_cast<LONG>(bytes));
    ComPtr<IDataBlock> b;
    w.As(b);
    return b;
}

// Drains the converter; gives the bytes (or only counts them when out is null).
size_t Drain(IFormatConverter* c, std::vector<BYTE>* out) {
    size_t total = 0;
    for (;;) {
        ComPtr<IUnknown> u;
        c->GetOutput(u.Put());
        // A null output is the sign that nothing more is ready, and the only way out of the loop.
        // The total is in bytes, so callers divide by the frame size themselves.
        if (!u) return total;
        ComPtr<IDataBlock> b;
        u.As(b);
        BYTE* p = nullptr;
        LONG size = 0;
        b->GetBuffer(&p);
        b->GetSize(&size);
        total += static_cast<size_t>(size);
        if (out) out->insert(out->end(), p, p + size);
    }
}

// A linear congruential generator with a fixed seed, so every call gives the same samples and runs
// can be compared.
std::vector<float> Noise(size_t samples) {
    std::vector<float> x(samples);
    uint32_t s = 12345;
    for (float& v : x) {
        s = s * 1664525u + 1013904223u;
        // Reading the 32 bits as signed centres the noise on zero: 0x80000000 becomes -0.5 and
        // 0x40000000 becomes 0.25, the same peak as the sine stimulus.
        v = 0.5f * static_cast<float>(static_cast<int32_t>(s)) / 2147483648.0f;
    }
    return x;
}

double Seconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to) {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<double>(to.QuadPart - from.QuadPart) / f.QuadPart;
}

int Throughput(uint32_t inRate, uint32_t outRate, double seconds, uint16_t channels, int runs) {
    const size_t frames = static_cast<size_t>(inRate * seconds);
    const std::vector<float> x = Noise(frames * channels);
    const std::vector<BYTE> inRecord = FloatRecord(inRate, channels);
    const size_t block = inRate / 10;
    double best = 0;
    size_t outBytes = 0;
    for (int run = 0; run < runs; ++run) {
        ComPtr<IFormatConverter> c = Converter(Pcm16Record(outRate, channels));
        // The blocks are made beforehand: making one costs more than converting it.
        std::vector<ComPtr<IDataBlock>> blocks;
        for (size_t at = 0; at < frames; at += block) {
            const size_t n = std::min(block, frames - at);
            blocks.push_back(Block(inRecord, x.data() + at * channels, n * 4 * channels));
        }
        LARGE_INTEGER t0, t1;
        ::QueryPerformanceCounter(&t0);
        outBytes = 0;
        for (const auto& b : blocks) {
            c->ProcessInput(0, b.Get());
            outBytes += Drain(c.Get(), nullptr);
        }
        ::QueryPerformanceCounter(&t1);
        const double elapsed = Seconds(t0, t1);
        if (run == 0 || elapsed < best) best = elapsed;
    }
    std::printf("ours: %u -> %u Hz %u ch float -> 16-bit, %.1f s of audio in %.3f s: %.1f x real time (%zu frames out)\n",
                inRate, outRate, channels, seconds, best, seconds / best, outBytes / 2 / channels);
    return 0;
}

// Best of five of what `work` costs, in time-stamp counter cycles.
template <class Work>
double BestCycles(Work&& work) {
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        const unsigned long long t0 = __rdtsc();
        work();
        const double cycles = static_cast<double>(__rdtsc() - t0);
        if (run == 0 || cycles < best) best = cycles;
    }
    return best;
}

int Profile(uint32_t inRate, uint32_t outRate, uint16_t channels) {
    const double seconds = 20.0;
    const size_t frames = static_cast<size_t>(inRate * seconds);
    const std::vector<float> x = Noise(frames * channels);
    media::Resampler probe;
    if (!probe.Init(inRate, outRate, channels)) return 1;
    const size_t outFrames = static_cast<size_t>(probe.MaxOutputFrames(frames));
    std::vector<float> y(outFrames * channels);
    size_t produced = 0;
    // Setting the filter up, then the resampler alone, fed as the converter
    // feeds it: interleaved float, the 100 ms blocks of the throughput runs.
    media::Resampler r;
    const double setup = BestCycles([&] { r.Init(inRate, outRate, channels); });
    const double resample = BestCycles([&] {
        r.Reset();
        produced = 0;
        for (size_t at = 0; at < frames; at += inRate / 10) {
            const size_t n = std::min<size_t>(inRate / 10, frames - at);
            produced += r.ProcessInterleaved(x.data() + at * channels, n, y.data() + produced * channels);
        }
    });
    std::vector<int16_t> pcm(produced * channels);
    const double encode = BestCycles(
        [&] { media::ConvertSamples(media::SampleType::kFloat32, y.data(), media::SampleType::kInt16, pcm.data(), pcm.size()); });
    const std::vector<BYTE> inRecord = FloatRecord(inRate, channels);
    const size_t block = inRate / 10;
    std::vector<ComPtr<IDataBlock>> blocks;
    for (size_t at = 0; at < frames; at += block)
        blocks.push_back(Block(inRecord, x.data() + at * channels, std::min(block, frames - at) * 4 * channels));
    const double whole = BestCycles([&] {
        ComPtr<IFormatConverter> c = Converter(Pcm16Record(outRate, channels));
        for (const auto& b : blocks) {
            c->ProcessInput(0, b.Get());
            Drain(c.Get(), nullptr);
        }
    });
    const double perFrame = 1.0 / static_cast<double>(produced);
    // The chain: each stage's rates, kind and filter length (taps in its input frames).
    std::string chain;
    for (size_t st = 0; st < probe.StageCount(); ++st) {
        static const char* const kKinds[] = {"exact phases", "interpolated phases", "2:1 shifted rows", "pairs",
                                             "half-band 1:2"};
        char part[128];
        std::snprintf(part, sizeof part, "%s%u -> %u %s %zu taps", st > 0 ? " | " : "", probe.StageInRateHz(st),
                      probe.StageOutRateHz(st), kKinds[static_cast<int>(probe.Stage(st).kind())],
                      probe.Stage(st).Taps());
        chain += part;
    }
    std::printf("profile: %u -> %u Hz %u ch: [%s], %s, set-up %.2f M cycles; "
                "cycles per output frame: resampler %.1f, encode %.1f, whole converter %.1f (%.1f per channel; "
                "set-up included, %.0f s of audio)\n",
                inRate, outRate, channels, chain.c_str(), probe.KernelName(), setup / 1e6, resample * perFrame,
                encode * perFrame, whole * perFrame, whole * perFrame / channels, seconds);
    return 0;
}

int Delay(uint32_t inRate, uint32_t outRate) {
    // One second of silence with an impulse a tenth of a second in, mono float both ways.
    const size_t frames = inRate;
    const size_t at = inRate / 10;
    std::vector<float> x(frames, 0.0f);
    x[at] = 1.0f;
    ComPtr<IFormatConverter> c = Converter(FloatRecord(outRate, 1));
    const size_t block = inRate / 100;
    std::vector<BYTE> bytes;
    for (size_t f = 0; f < frames; f += block) {
        c->ProcessInput(0, Block(FloatRecord(inRate, 1), x.data() + f, std::min(block, frames - f) * 4).Get());
        Drain(c.Get(), &bytes);
    }
    std::vector<float> y(bytes.size() / 4);
    std::memcpy(y.data(), bytes.data(), bytes.size());
    const size_t peak = static_cast<size_t>(std::max_element(y.begin(), y.end()) - y.begin());
    // The peak between output frames: the vertex of the parabola through the three around it.
    double offset = 0;
    if (peak > 0 && peak + 1 < y.size()) {
        const double a = y[peak - 1], b = y[peak], d = y[peak + 1];
        const double den = a - 2 * b + d;
        if (den != 0) offset = 0.5 * (a - d) / den;
    }
    const double delayOut = peak + offset - static_cast<double>(at) * outRate / inRate;
    std::printf("delay: %u -> %u Hz: %.1f output frames (%.2f ms), %lld output frames held back after one second\n",
                inRate, outRate, delayOut, delayOut * 1000.0 / outRate,
                static_cast<long long>(outRate) - static_cast<long long>(y.size()));
    return 0;
}

int Setup(uint32_t inRate, uint32_t outRate) {
    const uint16_t channels = 2;
    const size_t frames = std::max<size_t>(1, inRate / 100);
    const std::vector<float> x = Noise(frames * channels);
    const std::vector<BYTE> inRecord = FloatRecord(inRate, channels);
    const std::vector<BYTE> outRecord = Pcm16Record(outRate, channels);
    // Made once, before the first memory reading, so the input block is not counted in what a
    // stream start commits.
    ComPtr<IDataBlock> b = Block(inRecord, x.data(), x.size() * 4);
    std::vector<double> ms;
    size_t heldBytes = 0;
    for (int run = 0; run < 5; ++run) {
        // Read before the converter exists, so the difference below covers its creation as well as
        // its first block. The timer covers ProcessInput alone.
        const size_t before = static_cast<size_t>(tavel_test::CountPrivateBytes());
        ComPtr<IFormatConverter> c = Converter(outRecord);
        LARGE_INTEGER t0, t1;
        ::QueryPerformanceCounter(&t0);
        c->ProcessInput(0, b.Get());
        ::QueryPerformanceCounter(&t1);
        Drain(c.Get(), nullptr);
        // Read while the converter is still alive; it is released at the end of each pass, so the
        // next start is a fresh one. The largest of the five differences is reported.
        const size_t held = static_cast<size_t>(tavel_test::CountPrivateBytes()) - before;
        heldBytes = std::max(heldBytes, held);
        ms.push_back(Seconds(t0, t1) * 1000.0);
    }
    // Once the five times are sorted, index 2 is the median and index 4 the slowest start.
    std::sort(ms.begin(), ms.end());
    std::printf("setup: %u -> %u Hz: first 10 ms block %.2f ms (median of 5, max %.2f), %.2f MB committed while the stream lives\n",
                inRate, outRate, ms[2], ms[4], heldBytes / 1048576.0);
    return 0;
}

int Stimulus(const char* path, uint32_t rate, double hz, double seconds, uint16_t channels) {
    const size_t frames = static_cast<size_t>(rate * seconds);
    std::vector<float> x;
    if (hz <= 0) {
        x = Noise(frames * channels);
    } else {
        x.resize(frames * channels);
        // Each sample's phase is computed from its index rather than summed up, so rounding does
        // not build up over a long file. All channels carry the same sine.
        for (size_t n = 0; n < frames; ++n)
            for (size_t c = 0; c < channels; ++c)
                x[channels * n + c] = static_cast<float>(0.5 * std::sin(2.0 * dspmeasure::kPi * hz * n / rate));
    }
    return WriteWav(path, FloatRecord(rate, channels), x.data(), x.size() * 4) ? 0 : 1;
}

// Reads a WAV through the library's reader, as 32-bit float if it is not already.
bool ReadWav(const char* path, std::vector<BYTE>* record, std::vector<BYTE>* data) {
    ComPtr<IWaveReader> r;
    tavel::CreateComInstance<media::CWaveReader>(nullptr, IID_IWaveReader, r.PutVoid());
    wchar_t wide[1024];
    std::mbstowcs(wide, path, 1024);
    BSTR b = ::SysAllocString(wide);
    // The string is needed only for this call and is freed before the result is looked at, so the
    // failure path does not leak it.
    const HRESULT hr = r->Open(b);
    ::SysFreeString(b);
    if (FAILED(hr)) return false;
    ComPtr<IUnknown> fu;
    r->get_Format(fu.Put());
    ComPtr<IAudioFormat> af;
    fu.As(af);
    record->assign(180, 0);
    af->GetWaveFormat(record->data(), 0);
    for (;;) {
        ComPtr<IUnknown> u;
        r->Read(1 << 16, u.Put());
        ComPtr<IDataBlock> blk;
        u.As(blk);
        BYTE* p = nullptr;
        LONG size = 0;
        blk->GetBuffer(&p);
        blk->GetSize(&size);
        // An empty block marks the end of the file; until then each block's bytes are appended,
        // since the pointer belongs to a block released at the end of the pass.
        if (size <= 0) return true;
        data->insert(data->end(), p, p + size);
    }
}

int Convert(const char* in, const char* out, uint32_t outRate) {
    std::vector<BYTE> record, data;
    if (!ReadWav(in, &record, &data)) return 1;
    const uint16_t channels = static_cast<uint16_t>(record[2] | (record[3] << 8));
    const std::vector<BYTE> outRecord = FloatRecord(outRate, channels);
    ComPtr<IFormatConverter> c = Converter(outRecord);
    // The whole file goes in as a single block, and Drain then collects what the converter gives
    // for it.
    c->ProcessInput(0, Block(record, data.data(), data.size()).Get());
    std::vector<BYTE> y;
    Drain(c.Get(), &y);
    return WriteWav(out, outRecord, y.data(), y.size()) ? 0 : 1;
}

int Analyze(const char* path, double hz, const std::vector<double>& leftovers) {
    std::vector<BYTE> record, data;
    if (!ReadWav(path, &record, &data)) return 1;
    // To float through the library (whatever the file holds), then channel 0.
    const std::vector<BYTE> floatRecord = FloatRecord(*reinterpret_cast<uint32_t*>(&record[4]),
                                                      static_cast<uint16_t>(record[2] | (record[3] << 8)));
    // Rate and channel count are taken from the file, so only the sample type can change here and
    // the measured tone keeps its frequency.
    ComPtr<IFormatConverter> c = Converter(floatRecord);
    c->ProcessInput(0, Block(record, data.data(), data.size()).Get());
    std::vector<BYTE> bytes;
    Drain(c.Get(), &bytes);
    const size_t channels = record[2];
    const double rate = *reinterpret_cast<uint32_t*>(&record[4]);
    std::vector<float> y(bytes.size() / 4 / channels);
    // Takes the first float of each frame: in stereo, sample 3 is read from byte 24.
    for (size_t i = 0; i < y.size(); ++i) std::memcpy(&y[i], &bytes[i * 4 * channels], 4);
    // 60 ms at each end: past the longest filter start-up (8 kHz input) and any tail.
    const size_t skip = static_cast<size_t>(rate * 0.06);
    // Asks for twice the length that is cut off, so the fit has at least 120 ms to work on. At
    // 48000 Hz skip is 2880, and fewer than 11520 frames are refused.
    if (y.size() < 4 * skip) return 1;
    // Gain is relative to 0.5, the amplitude Stimulus writes, so an unchanged tone reads 0 dB. For
    // the SNR the amplitude is divided by the square root of 2 to compare RMS with RMS.
    const dspmeasure::Fit fit = dspmeasure::FitSine(y, skip, y.size() - 2 * skip, hz, rate);
    std::printf("tone %.1f Hz: gain %+.5f dB, SNR %.1f dB", hz, dspmeasure::Db(fit.amplitude / 0.5),
                dspmeasure::Db(fit.amplitude / std::sqrt(2.0) / fit.residualRms));
    for (double f : leftovers)
        std::printf(", at %.1f Hz %.1f dB", f,
                    dspmeasure::Db(dspmeasure::ToneLevel(y, skip, y.size() - 2 * skip, f, rate) / 0.5));
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    const std::string mode = argc > 1 ? argv[1] : "";
    int rc = 2;
    if (mode == "throughput" && argc >= 5 && argc <= 7)
        rc = Throughput(std::atoi(argv[2]), std::atoi(argv[3]), std::atof(argv[4]),
                        static_cast<uint16_t>(argc >= 6 ? std::atoi(argv[5]) : 2), argc == 7 ? std::atoi(argv[6]) : 5);
    else if (mode == "profile" && argc == 5)
        rc = Profile(std::atoi(argv[2]), std::atoi(argv[3]), static_cast<uint16_t>(std::atoi(argv[4])));
    else if (mode == "delay" && argc == 4)
        rc = Delay(std::atoi(argv[2]), std::atoi(argv[3]));
    else if (mode == "setup" && argc == 4)
        rc = Setup(std::atoi(argv[2]), std::atoi(argv[3]));
    else if (mode == "stimulus" && (argc == 6 || argc == 7))
        rc = Stimulus(argv[2], std::atoi(argv[3]), std::atof(argv[4]), std::atof(argv[5]),
                      static_cast<uint16_t>(argc == 7 ? std::atoi(argv[6]) : 2));
    else if (mode == "convert" && argc == 5)
        rc = Convert(argv[2], argv[3], std::atoi(argv[4]));
    else if (mode == "analyze" && argc >= 4) {
        std::vector<double> leftovers;
        for (int i = 4; i < argc; ++i) leftovers.push_back(std::atof(argv[i]));
        rc = Analyze(argv[2], std::atof(argv[3]), leftovers);
    } else {
        std::fprintf(stderr, "usage: see converter_bench.cpp\n");
    }
    std::fflush(stdout);
    ::CoUninitialize();
    return rc;
}
