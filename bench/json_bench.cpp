// Reader and writer throughput. The large document stands for a stage version of a script: long
// Chinese paragraphs in nested objects and lists. nlohmann's parse() and dump() run on the same
// bytes and the same value in the same run, so the ratios can be read off directly.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "common/json.h"

namespace {

using ovrin::json::Value;

// Built once, on the first call, so every envelope benchmark reads the very same bytes and no
// timed loop pays for making them.
const std::string& Envelope() {
  static const std::string text =
      R"({"jsonrpc":"2.0","id":"3f2b8c1e-9a4d-4e6f-8b1a-2c3d4e5f6a7b","kind":"REQUEST",)"
      R"("method":"tool.execute","params":{"name":"plotra_get_outline_version","args":)"
      R"({"project_id":"p-20240601-0042","version":3,"include_modules":true,"keyword":"星河"}},)"
      R"("flags":{"stream":false},"meta":{"plugin_id":"plotra","trace_id":"a1b2c3d4e5f6",)"
      R"("deadline":"2024-06-01T12:00:30Z","seq":17}})";
  return text;
}

// Deterministic pseudo-random numbers, so every run measures the same document.
struct Lcg {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  // Each call advances the 64-bit state and returns its top 31 bits (the shift by 33), so results
  // lie in 0 to 2^31-1; every new Lcg starts from the same state, which keeps the document
  // identical from run to run.
  uint32_t Next() {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<uint32_t>(state >> 33);
  }
};

// Appends `chars` pieces picked by `rng`. Most pieces are three-byte UTF-8 characters, hence the
// reserve of three bytes per piece, but the ASCII pieces (space, newline, "A", "1") take one byte,
// so the text is often shorter.
std::string ChineseText(Lcg& rng, size_t chars) {
  static const char* const kPieces[] = {
      "的", "一", "是", "在", "不", "了", "有", "和", "人", "这", "中", "大", "为", "上", "个",
      "国", "我", "以", "要", "他", "时", "来", "用", "们", "生", "到", "作", "地", "于", "出",
      "星", "河", "剧", "本", "角", "色", "场", "景", "夜", "雨", "城", "市", "回", "忆", "命",
      "运", "，", "。", "！", "？", "“", "”", "《", "》", "\n", " ", "A", "1"};
  // Derived from the array itself, so a piece can be added or removed without touching anything
  // else.
  constexpr size_t kCount = sizeof kPieces / sizeof kPieces[0];
  std::string s;
  s.reserve(chars * 3);
  for (size_t i = 0; i < chars; ++i) s += kPieces[rng.Next() % kCount];
  return s;
}

Value Episode(Lcg& rng, int i) {
  Value characters = Value::array();
  for (int c = 0; c < 3; ++c) {
    characters.push_back({{"name", ChineseText(rng, 3)},
                          {"age", 18 + static_cast<int>(rng.Next() % 50)},
                          {"traits", {ChineseText(rng, 4), ChineseText(rng, 6)}},
                          {"bio", ChineseText(rng, 60)}});
  }
  // The elements of a braced initializer are evaluated left to right, so the `rng` draws happen in
  // the same order with every compiler, and episode i comes out the same each time.
  return {{"episode", i},
          {"title", "第" + std::to_string(i) + "集：" + ChineseText(rng, 8)},
          {"summary", ChineseText(rng, 300)},
          {"scenes",
           {{{"place", ChineseText(rng, 5)}, {"text", ChineseText(rng, 200)}, {"minutes", 2.5}},
            {{"place", ChineseText(rng, 5)}, {"text", ChineseText(rng, 200)}, {"minutes", 4.25}}}},
          {"characters", std::move(characters)},
          {"score", (rng.Next() % 10000) / 100.0},
          {"meta", {{"locked", false}, {"version", {{"number", i % 7}, {"note", nullptr}}}}}};
}

// About 4 MB of JSON text, and the value our reader makes of it.
struct BigDocument {
  std::string text;
  Value value;
  BigDocument() {
    Lcg rng;
    Value episodes = Value::array();
    std::string probe;
    // Only every 50th episode re-marshals the whole list, since doing it after each push would
    // cost quadratic time. The loop stops at the first multiple of 50 whose probe reaches
    // 4,000,000 bytes, so the list can run up to 50 episodes past the size.
    for (int i = 1; probe.size() < 4'000'000; ++i) {
      episodes.push_back(Episode(rng, i));
      if (i % 50 == 0) probe = ovrin::json::Marshal(episodes).value();
    }
    Value doc = {{"project", {{"id", "p-42"}, {"name", "星河"}}}, {"episodes", std::move(episodes)}};
    // The final text also holds the project member, so it is slightly longer than the last probe.
    text = ovrin::json::Marshal(doc).value();
    // Reading the text back gives `value` the exact form the reader produces, which the writer
    // benchmarks then write out. A failed parse aborts, because every figure would otherwise
    // measure an error path.
    auto parsed = ovrin::json::Parse(text);
    if (!parsed.ok()) {
      std::fprintf(stderr, "bench document does not parse: %s\n", parsed.error().message().c_str());
      std::abort();
    }
    value = std::move(parsed).value();
  }
};

const BigDocument& Big() {
  // Built on the first call, which every big benchmark makes before its timed loop, so the few
  // seconds of building fall outside any measurement.
  static const BigDocument doc;
  return doc;
}

void BM_EnvelopeParse(benchmark::State& state) {
  const std::string& text = Envelope();
  for (auto _ : state) {
    auto v = ovrin::json::Parse(text);
    benchmark::DoNotOptimize(v);
  }
  // One item per envelope and its text length per iteration, so the report shows envelopes per
  // second beside MB/s.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_EnvelopeParseNlohmann(benchmark::State& state) {
  const std::string& text = Envelope();
  for (auto _ : state) {
    // The nlohmann reader through the same `Value` type: no callback, and `false` makes a bad text
    // yield a discarded value instead of an exception.
    auto v = Value::parse(text, nullptr, false);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_EnvelopeMarshal(benchmark::State& state) {
  // Parsed once before the loop, so only the writing is timed.
  const Value v = ovrin::json::Parse(Envelope()).value();
  for (auto _ : state) {
    auto text = ovrin::json::Marshal(v);
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EnvelopeDumpNlohmann(benchmark::State& state) {
  const Value v = ovrin::json::Parse(Envelope()).value();
  for (auto _ : state) {
    auto text = v.dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BigParse(benchmark::State& state) {
  const BigDocument& doc = Big();
  for (auto _ : state) {
    auto v = ovrin::json::Parse(doc.text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.text.size()));
}

void BM_BigParseNlohmann(benchmark::State& state) {
  const BigDocument& doc = Big();
  for (auto _ : state) {
    auto v = Value::parse(doc.text, nullptr, false);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.text.size()));
}

void BM_BigMarshal(benchmark::State& state) {
  const BigDocument& doc = Big();
  for (auto _ : state) {
    auto text = ovrin::json::Marshal(doc.value);
    benchmark::DoNotOptimize(text);
  }
  // Counts the reader's text length, not the output's, so the writer's MB/s is set against the
  // same byte count as the parse figures.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.text.size()));
}

void BM_BigDumpNlohmann(benchmark::State& state) {
  const BigDocument& doc = Big();
  for (auto _ : state) {
    auto text = doc.value.dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.text.size()));
}

// Counting the tokens of a text before it is read (what a service answer is charged by), beside
// parsing it: on a large document and on the densest one, a list of one-digit numbers.
void BM_BigShape(benchmark::State& state) {
  const BigDocument& doc = Big();
  for (auto _ : state) {
    auto shape = ovrin::json::ShapeOf(doc.text);
    benchmark::DoNotOptimize(shape);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.text.size()));
}

void BM_SmallValuesShape(benchmark::State& state) {
  // Grows two bytes at a time from "[1" (2, 4, ...) and stops at exactly 4,000,000; the closing
  // bracket makes it 4,000,001.
  std::string text = "[1";
  while (text.size() < 4'000'000) text += ",1";
  text += ']';
  for (auto _ : state) {
    auto shape = ovrin::json::ShapeOf(text);
    benchmark::DoNotOptimize(shape);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_EnvelopeParse);
BENCHMARK(BM_EnvelopeParseNlohmann);
BENCHMARK(BM_EnvelopeMarshal);
BENCHMARK(BM_EnvelopeDumpNlohmann);
// Whole-document runs take milliseconds per iteration, so they report in milliseconds, while the
// envelope runs keep the default unit.
BENCHMARK(BM_BigParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigParseNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigMarshal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigDumpNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BigShape)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SmallValuesShape)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
