// Throughput of the image check value over the largest image the tool takes.

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QtGlobal>

#include "ota/crc32.h"
#include "ota/otaengine.h"
#include "testsupport.h"

namespace {

void BM_crc32_step(benchmark::State &state) {
    const QByteArray image = randomBytes(static_cast<int>(state.range(0)), 2026);
    const auto *data = reinterpret_cast<const uint8_t *>(image.constData());
    for (auto _ : state) {
        benchmark::DoNotOptimize(ota::crc32_step(0, data, static_cast<uint32_t>(image.size())));
    }
    state.SetBytesProcessed(state.iterations() * image.size());
}

// The walk the window runs for the reset frame (256-byte blocks, two log lines).
void BM_image_check_value(benchmark::State &state) {
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const QByteArray image = randomBytes(static_cast<int>(state.range(0)), 2026);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ota::image_check_value(image, static_cast<uint32_t>(image.size())));
    }
    state.SetBytesProcessed(state.iterations() * image.size());
}

constexpr int kLargestImage = 16 * 1024 * 1024 - 1;

}  // namespace

BENCHMARK(BM_crc32_step)->Arg(kLargestImage)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_image_check_value)->Arg(kLargestImage)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
