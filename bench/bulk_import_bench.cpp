// The bulk import preview of 500 CSV rows against 4,500 stored profiles (the strict reader of profiles.json,
// the import parser, every row's verdict, the three digests and the token), beside a plain JSON parse of the
// same profiles.json and a plain line split of the same content.
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "profiles/bulk_import.hpp"
#include "profiles/profile_record.hpp"

using namespace dovevid;

namespace {

struct Inputs {
  std::string profiles;
  std::string content;
};

const Inputs& inputs() {
  static const Inputs in = [] {
    std::vector<profiles::BrowserProfile> list;
    for (std::size_t i = 0; i < 4500; ++i) {
      profiles::BrowserProfile p;
      p.id = fmt::format("00000000-0000-4000-8000-{:012}", i);
      p.name = fmt::format("环境 {:05}", i);
      p.group = "默认分组";
      p.tags = {"店铺", "美区"};
      p.color = "#3366CC";
      p.locale = "zh-CN";
      p.startUrl = "https://example.com/";
      p.notes = "备注";
      p.createdAt = "2025-03-01T08:15:30+00:00";
      p.updatedAt = p.createdAt;
      list.push_back(std::move(p));
    }
    Inputs d;
    d.profiles = *profiles::write_profile_list_compact(list);
    d.content = "name,group,tags,locale,startUrl,notes\n";
    for (std::size_t i = 0; i < 500; ++i)
      d.content += fmt::format("新环境 {:04},导入,\"a;b|c\",en-US,https://shop{}.example.com/,第 {} 行\n", i, i, i);
    return d;
  }();
  return in;
}

void BM_BareParse(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(in.profiles);
    std::size_t lines = 0;
    for (std::size_t at = in.content.find('\n'); at != std::string::npos; at = in.content.find('\n', at + 1)) ++lines;
    benchmark::DoNotOptimize(doc);
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_BareParse)->Unit(benchmark::kMillisecond);

void BM_ImportPreview(benchmark::State& state) {
  const auto& in = inputs();
  for (auto _ : state) {
    auto list = profiles::read_profile_list(in.profiles);
    auto rows = profiles::parse_bulk_import_content(in.content, "csv");
    auto plan = profiles::build_bulk_import_plan(*list, *rows, sha256_upper_hex(in.content), "csv",
                                                 "0f8fad5b-d9cb-469f-a165-70867728950e", {}, {});
    if (!plan || (*plan)["valid"] != 500) state.SkipWithError("the plan did not accept every row");
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_ImportPreview)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
