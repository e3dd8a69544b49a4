// Measuring a resampler's output: sine stimuli, the amplitude and phase of a
// known frequency by least squares, the residual after it (for SNR), and the
// level of a frequency by a Hann-windowed projection (for leftovers far below
// the signal: aliases and images).
#pragma once
#include <cmath>
#include <cstddef>
#include <vector>

namespace dspmeasure {

constexpr double kPi = 3.14159265358979323846;

inline std::vector<float> Sine(double hz, double rateHz, size_t frames, double amplitude) {
    std::vector<float> x(frames);
    for (size_t n = 0; n < frames; ++n) x[n] = static_cast<float>(amplitude * std::sin(2.0 * kPi * hz * n / rateHz));
    return x;
}

struct Fit {
    double amplitude = 0;
    double residualRms = 0;
    // y[i] = amplitude sin(w i + phase) (radians, -pi..pi).
    double phase = 0;
};

// Least-squares fit of a sine of frequency hz to y[start, start + n).
inline Fit FitSine(const std::vector<float>& y, size_t start, size_t n, double hz, double rateHz) {
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    const double w = 2.0 * kPi * hz / rateHz;
    for (size_t i = start; i < start + n; ++i) {
        const double s = std::sin(w * i), c = std::cos(w * i);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        ys += y[i] * s;
        yc += y[i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double r2 = 0;
    for (size_t i = start; i < start + n; ++i) {
        const double e = y[i] - (a * std::sin(w * i) + b * std::cos(w * i));
        r2 += e * e;
    }
    Fit f;
    f.amplitude = std::sqrt(a * a + b * b);
    f.phase = std::atan2(b, a);
    f.residualRms = std::sqrt(r2 / n);
    return f;
}

// Amplitude of frequency hz in y[start, start + n), Hann-windowed.
inline double ToneLevel(const std::vector<float>& y, size_t start, size_t n, double hz, double rateHz) {
    double re = 0, im = 0, wsum = 0;
    const double w = 2.0 * kPi * hz / rateHz;
    for (size_t i = 0; i < n; ++i) {
        const double win = 0.5 - 0.5 * std::cos(2.0 * kPi * (i + 0.5) / n);
        re += win * y[start + i] * std::cos(w * (start + i));
        im += win * y[start + i] * std::sin(w * (start + i));
        wsum += win;
    }
    return 2.0 * std::sqrt(re * re + im * im) / wsum;
}

inline double Db(double ratio) { return 20.0 * std::log10(ratio > 1e-30 ? ratio : 1e-30); }

// Where a tone of hz lands after sampling at rateHz (folded into 0..rate/2).
inline double Folded(double hz, double rateHz) {
    double f = std::fmod(hz, rateHz);
    if (f > rateHz / 2) f = rateHz - f;
    return f;
}

}  // namespace dspmeasure
