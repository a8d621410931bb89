// Writing a request and reading an answer, each next to a plain copy of the
// same bytes: the packet code should cost a small multiple of memcpy.
// A 1,000-row answer's item list passes glibc's mmap threshold, so with the
// default malloc settings much of the parse time is the kernel handing the
// list's pages out again on every answer; run with MALLOC_TOP_PAD_=8000000
// MALLOC_TRIM_THRESHOLD_=16000000 MALLOC_MMAP_THRESHOLD_=16000000 to see the
// parser's own cost.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "messaging/Packet.h"

namespace {

constexpr int kRequestColumns = 25;
constexpr int kAnswerRows = 1000;
constexpr int kAnswerColumns = 12;

struct Column {
  std::string name;
  std::string value;
};

const std::vector<Column>& RequestColumns() {
  static const std::vector<Column> columns = [] {
    std::vector<Column> c;
    for (int i = 0; i < kRequestColumns; ++i) {
      c.push_back({"request_column_" + std::to_string(i), std::to_string(100000 + i * 37)});
    }
    return c;
  }();
  return columns;
}

void WriteRequest(kelv::TPack& p) {
  kelv::TPackSection& s = p.Section(0);
  s.WriteHeader(kRequestColumns, 1);
  for (const auto& c : RequestColumns()) s.AddName(c.name);
  for (const auto& c : RequestColumns()) s.AddValue(c.value);
}

std::string RequestBytes() {
  kelv::TPack p;
  WriteRequest(p);
  return std::string(p.Data());
}

std::string AnswerBytes() {
  char head[40];
  std::snprintf(head, sizeof head, "%5d\x01%10d\x01", kAnswerColumns, kAnswerRows);
  std::string a = head;
  for (int c = 0; c < kAnswerColumns; ++c) a += "answer_col_" + std::to_string(c) + "\x01";
  for (int r = 0; r < kAnswerRows; ++r) {
    for (int c = 0; c < kAnswerColumns; ++c) a += std::to_string(r * 1000 + c) + (c % 2 != 0 ? ".25\x01" : "\x01");
  }
  return a;
}

void BM_PackRequest(benchmark::State& state) {
  const std::size_t bytes = RequestBytes().size();
  for (auto _ : state) {
    kelv::TPack p;
    WriteRequest(p);
    benchmark::DoNotOptimize(p.Buffer());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PackRequest);

void BM_CopyRequestBytes(benchmark::State& state) {
  const std::string src = RequestBytes();
  std::vector<char> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_CopyRequestBytes);

void BM_ParseAnswer1000Rows(benchmark::State& state) {
  const std::string answer = AnswerBytes();
  for (auto _ : state) {
    kelv::TUnpack u;
    u.ParseAnswer(answer);
    benchmark::DoNotOptimize(u.Section(0).Fields().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_ParseAnswer1000Rows);

// Parsing and then reading every row by name as a formatter does.
void BM_ParseAndReadAnswer1000Rows(benchmark::State& state) {
  const std::string answer = AnswerBytes();
  for (auto _ : state) {
    kelv::TUnpack u;
    u.ParseAnswer(answer);
    kelv::TUnpackSection& s = u.Section(0);
    double sum = 0;
    while (!s.Eof()) {
      sum += s.FieldByName("answer_col_3").AsFloat();
      sum += s.FieldByName("answer_col_4").AsInteger();
      s.Next();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_ParseAndReadAnswer1000Rows);

void BM_CopyAnswerBytes(benchmark::State& state) {
  const std::string src = AnswerBytes();
  std::vector<char> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_CopyAnswerBytes);

}  // namespace
