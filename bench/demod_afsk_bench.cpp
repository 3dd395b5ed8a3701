// Samples per second of the AFSK demodulator at 44100 Hz, 1200 baud,
// 1200/2200 Hz, and the multiple of real time ("x_realtime").

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "demod_afsk.h"

namespace {

// Both the sample rate and the length of the test audio: one second, 44100 samples.
constexpr uint32_t kRate = 44100;

// One second of random-bit AFSK with a little noise.
const std::vector<int16_t>& test_audio() {
    // The function-local static builds the audio once, on the first call from any of the four
    // benchmarks. Because run() calls it before its timed loop, generation is never timed.
    static const std::vector<int16_t> audio = [] {
        std::vector<int16_t> out(kRate);
        std::mt19937 rng(1);
        std::normal_distribution<double> noise(0.0, 300.0);
        double phase = 0;
        bool mark = true;
        for (uint32_t n = 0; n < kRate; ++n) {
            // At 44100 Hz and 1200 baud a bit lasts 36.75 samples, so every 37 samples a coin flip
            // may switch tones, giving roughly random bits.
            if (n % 37 == 0 && (rng() & 1)) mark = !mark;
            // Accumulating phase rather than restarting it keeps the waveform continuous across
            // tone switches. Each mark sample advances 2π·1200/44100 ≈ 0.171 rad.
            phase += 2 * M_PI * (mark ? 1200.0 : 2200.0) / kRate;
            out[n] = static_cast<int16_t>(std::lround(6000 * std::sin(phase) + noise(rng)));
        }
        return out;
    }();
    return audio;
}

void run(benchmark::State& state, bool profile_b, std::size_t slicers) {
    // One demodulator lives across all iterations, so its internal state carries from one pass
    // over the audio into the next.
    auto demod = std::make_unique<demod_afsk::AfskDemodulator>(
        demod_afsk::AfskSettings{kRate, 1200, 1200, 2200, profile_b, {.num_slicers = slicers}},
        demod::Identity{0, 0});
    const std::vector<int16_t>& audio = test_audio();
    for (auto _ : state) {
        for (int16_t s : audio) demod->process_sample(s);
        benchmark::DoNotOptimize(demod->take_frames());
        benchmark::DoNotOptimize(demod->take_dcd_changes());
        // Forces pending memory writes to be treated as observed, so the sample loop's effects
        // cannot be dropped.
        benchmark::ClobberMemory();
    }
    const double samples = static_cast<double>(state.iterations()) * audio.size();
    state.SetItemsProcessed(static_cast<int64_t>(samples));
    // `samples / kRate` is seconds of audio processed; as a rate it becomes audio seconds per
    // wall-clock second.
    state.counters["x_realtime"] = benchmark::Counter(samples / kRate, benchmark::Counter::kIsRate);
}

void BM_AfskProfileA1Slicer(benchmark::State& state) {
    // The bool selects profile A (false) or B (true), and the count sets `num_slicers`: 1 here, 9
    // in the variants below.
    run(state, false, 1);
}
void BM_AfskProfileA9Slicers(benchmark::State& state) {
    run(state, false, 9);
}
void BM_AfskProfileB1Slicer(benchmark::State& state) {
    run(state, true, 1);
}
void BM_AfskProfileB9Slicers(benchmark::State& state) {
    run(state, true, 9);
}

BENCHMARK(BM_AfskProfileA1Slicer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AfskProfileA9Slicers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AfskProfileB1Slicer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AfskProfileB9Slicers)->Unit(benchmark::kMillisecond);

}  // namespace
