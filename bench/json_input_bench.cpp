// Time of read_json_input on an object with many keys, into json (sorted) and
// ordered_json (document order), beside nlohmann's own parser. Reading grows
// linearly with the number of keys; nlohmann's ordered_json parser searches the
// object for every key it adds, so it grows with the square.
#include "core/json_input.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using fotaro::json;
using fotaro::ordered_json;

std::string many_keys(int count) {
    std::string text = "{";
    for (int i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    return text + "}";
}

template <class Json>
void read_with_json_input(benchmark::State& state) {
    const std::string text = many_keys(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(fotaro::read_json_input<Json>(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

template <class Json>
void read_with_nlohmann_parse(benchmark::State& state) {
    const std::string text = many_keys(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Json::parse(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(read_with_json_input<ordered_json>)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(read_with_json_input<json>)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(read_with_nlohmann_parse<json>)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
// 100 000 keys take this parser over ten seconds.
BENCHMARK(read_with_nlohmann_parse<ordered_json>)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
