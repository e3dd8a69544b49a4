/* The baseline for the converter benchmark: libsoxr (Debian's libsoxr-dev),
 * native, single-threaded, driven as converter_bench drives our converter.
 *
 *   soxr_bench throughput IN_RATE OUT_RATE SECONDS CHANNELS vhq|hq [RUNS]
 *       the same seeded float noise as converter_bench, interleaved, in
 *       100 ms blocks to 16-bit interleaved without dither; prints times real
 *       time, best of RUNS (default 5)
 *   soxr_bench convert IN.wav OUT.wav OUT_RATE vhq|hq
 *       a 32-bit float WAV (as converter_bench stimulus writes it) to a 32-bit
 *       float WAV at OUT_RATE, for converter_bench analyze
 *   soxr_bench delay IN_RATE OUT_RATE vhq|hq
 *       the resampler's delay in output frames, as libsoxr reports it
 *
 * Built by run_converter.sh with the host's compiler: cc -O2 soxr_bench.c -lsoxr
 */
#include <soxr.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static double Now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* converter_bench's noise: the same generator, the same seed. */
static void Noise(float* x, size_t samples) {
    uint32_t s = 12345;
    for (size_t i = 0; i < samples; ++i) {
        s = s * 1664525u + 1013904223u;
        x[i] = 0.5f * (float)(int32_t)s / 2147483648.0f;
    }
}

static unsigned long Recipe(const char* q) {
    if (strcmp(q, "vhq") == 0) return SOXR_VHQ;
    if (strcmp(q, "hq") == 0) return SOXR_HQ;
    fprintf(stderr, "soxr_bench: quality is vhq or hq\n");
    exit(2);
}

static soxr_t Make(double in, double out, unsigned channels, const char* q, soxr_datatype_t otype) {
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, otype);
    io.flags |= SOXR_NO_DITHER;
    soxr_quality_spec_t quality = soxr_quality_spec(Recipe(q), 0);
    soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = NULL;
    soxr_t r = soxr_create(in, out, channels, &error, &io, &quality, &runtime);
    if (!r || error) {
        fprintf(stderr, "soxr_bench: %s\n", error ? error : "soxr_create failed");
        exit(1);
    }
    return r;
}

static int Throughput(unsigned in, unsigned out, double seconds, unsigned channels, const char* q, int runs) {
    const size_t frames = (size_t)(in * seconds);
    const size_t block = in / 10;
    float* x = malloc(frames * channels * sizeof *x);
    const size_t maxOut = (size_t)((double)block * out / in) + 64;
    int16_t* y = malloc(maxOut * channels * sizeof *y);
    if (!x || !y) return 1;
    Noise(x, frames * channels);
    double best = 0;
    size_t total = 0;
    for (int run = 0; run < runs; ++run) {
        total = 0;
        /* From the resampler's creation on, as ours is timed from its
         * converter's first block, which sets its resampler up. */
        const double t0 = Now();
        soxr_t r = Make(in, out, channels, q, SOXR_INT16_I);
        for (size_t at = 0; at < frames; at += block) {
            const size_t n = frames - at < block ? frames - at : block;
            size_t used = 0, done = 0;
            if (soxr_process(r, x + at * channels, n, &used, y, maxOut, &done)) return 1;
            total += done;
        }
        soxr_delete(r);
        const double elapsed = Now() - t0;
        if (run == 0 || elapsed < best) best = elapsed;
    }
    printf("soxr %s: %u -> %u Hz %u ch float -> 16-bit, %.1f s of audio in %.3f s: %.1f x real time (%zu frames out)\n",
           q, in, out, channels, seconds, best, seconds / best, total);
    free(x);
    free(y);
    return 0;
}

static uint32_t Get32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static void Put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

/* converter_bench's WAV: RIFF, an 18-byte fmt chunk (float), data. */
static int Convert(const char* inPath, const char* outPath, unsigned out, const char* q) {
    FILE* f = fopen(inPath, "rb");
    if (!f) return 1;
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char* file = malloc((size_t)size);
    if (!file || fread(file, 1, (size_t)size, f) != (size_t)size) return 1;
    fclose(f);
    if (size < 46 || memcmp(file, "RIFF", 4) != 0 || memcmp(file + 8, "WAVEfmt ", 8) != 0) return 1;
    const unsigned channels = file[22] | file[23] << 8;
    const unsigned in = Get32(file + 24);
    const uint32_t fmtBytes = Get32(file + 16);
    const unsigned char* data = file + 20 + fmtBytes;
    if (memcmp(data, "data", 4) != 0 || file[20] != 3 || file[34] != 32) return 1;
    const size_t frames = Get32(data + 4) / (4 * channels);
    const float* x = (const float*)(data + 8);
    const size_t maxOut = (size_t)((double)frames * out / in) + 1024;
    float* y = malloc(maxOut * channels * sizeof *y);
    if (!y) return 1;
    soxr_t r = Make(in, out, channels, q, SOXR_FLOAT32_I);
    size_t used = 0, done = 0, flushed = 0;
    if (soxr_process(r, x, frames, &used, y, maxOut, &done)) return 1;
    /* The end of the input, then what the filter still holds. */
    if (soxr_process(r, NULL, 0, NULL, y + done * channels, maxOut - done, &flushed)) return 1;
    done += flushed;
    soxr_delete(r);
    unsigned char header[46];
    memcpy(header, file, 46);
    Put32(header + 4, (uint32_t)(4 + 8 + 18 + 8 + done * channels * 4));
    Put32(header + 16, 18);
    header[36] = header[37] = 0; /* cbSize */
    Put32(header + 24, out);
    Put32(header + 28, out * channels * 4);
    memcpy(header + 38, "data", 4);
    Put32(header + 42, (uint32_t)(done * channels * 4));
    FILE* o = fopen(outPath, "wb");
    if (!o) return 1;
    fwrite(header, 1, 46, o);
    fwrite(y, 4, done * channels, o);
    free(y);
    free(file);
    return fclose(o) == 0 ? 0 : 1;
}

static int Delay(unsigned in, unsigned out, const char* q) {
    soxr_t r = Make(in, out, 1, q, SOXR_FLOAT32_I);
    printf("soxr %s: %u -> %u Hz: delay %.1f output frames\n", q, in, out, soxr_delay(r));
    soxr_delete(r);
    return 0;
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "throughput") == 0 && (argc == 7 || argc == 8))
        return Throughput((unsigned)atoi(argv[2]), (unsigned)atoi(argv[3]), atof(argv[4]), (unsigned)atoi(argv[5]),
                          argv[6], argc == 8 ? atoi(argv[7]) : 5);
    if (strcmp(mode, "convert") == 0 && argc == 6) return Convert(argv[2], argv[3], (unsigned)atoi(argv[4]), argv[5]);
    if (strcmp(mode, "delay") == 0 && argc == 5) return Delay((unsigned)atoi(argv[2]), (unsigned)atoi(argv[3]), argv[4]);
    fprintf(stderr, "usage: see soxr_bench.c\n");
    return 2;
}
