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
#include <stdexcept>
#include <string_view>
#include <string>
#include <vector>

#include "messaging/NewFunction.h"
#include "messaging/Packet.h"
#include "messaging/TradeFunc/PrepareRequest.h"
#include "messaging/communication/AnswerText.h"
#include "platform/Gbk.h"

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

// The same reading with every name found by scanning the column names, as
// the reader found them before it indexed them once per answer.
const kelv::Packet::TField& ScanForColumn(const kelv::TUnpackSection& s, std::string_view name) {
  for (std::int32_t i = 0; i < s.ColCount(); ++i) {
    if (s.Fields()[static_cast<std::size_t>(i)].Text() == name) {
      return s.Fields()[static_cast<std::size_t>(s.RowStart() + i)];
    }
  }
  throw std::runtime_error("no such column");
}

// A positions answer as the formatter reads it: every column of every row by
// name, the last columns the furthest from the front.
std::string PositionsAnswer(int rows) {
  static const char* const names[] = {"futu_exch_type", "futures_account", "contract_code", "entrust_bs",
                                      "futu_average_price", "real_amount", "enable_amount", "hold_balance",
                                      "today_open_amount", "hold_profit", "hold_profit_float",
                                      "futu_position_str"};
  char head[40];
  std::snprintf(head, sizeof head, "%5d\x01%10d\x01", 12, rows);
  std::string a = head;
  for (const char* n : names) a += std::string(n) + "\x01";
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < 12; ++c) a += std::to_string(r * 100 + c) + ".5\x01";
  }
  return a;
}

template <bool Indexed>
void ReadEveryColumn(benchmark::State& state) {
  const std::string answer = PositionsAnswer(static_cast<int>(state.range(0)));
  static const char* const wanted[] = {"futu_exch_type", "futures_account", "contract_code", "entrust_bs",
                                       "futu_average_price", "real_amount", "enable_amount", "hold_balance",
                                       "today_open_amount", "hold_profit", "hold_profit_float",
                                       "futu_position_str"};
  kelv::TUnpack u;
  for (auto _ : state) {
    u.ParseAnswer(answer);
    kelv::TUnpackSection& s = u.Section(0);
    std::size_t sum = 0;
    for (; !s.Eof(); s.Next()) {
      for (const char* n : wanted) sum += (Indexed ? s.FieldByName(n) : ScanForColumn(s, n)).Text().size();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
void BM_ReadColumnsByName_Indexed(benchmark::State& state) { ReadEveryColumn<true>(state); }
void BM_ReadColumnsByName_Scanned(benchmark::State& state) { ReadEveryColumn<false>(state); }
BENCHMARK(BM_ReadColumnsByName_Indexed)->Arg(1)->Arg(30)->Arg(300);
BENCHMARK(BM_ReadColumnsByName_Scanned)->Arg(1)->Arg(30)->Arg(300);

// Number texts as an answer carries them, written "%10.2f" as the
// formatters write them.
const std::vector<std::string>& NumberTexts() {
  static const std::vector<std::string> texts = {"72000", "72000.5", "-1234.567", "0.005", "13.", "0",
                                                 "1234567.89", "  88 ", "-0.004", "99.995"};
  return texts;
}

void BM_FormatDecimal(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const std::string& t : NumberTexts()) {
      kelv::AppendDecimal(out, t, 2, 10);
      out += '|';
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * NumberTexts().size()));
}
BENCHMARK(BM_FormatDecimal);

// The same through the text each number gets of its own (F2).
void BM_FormatDecimalAsText(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    for (const std::string& t : NumberTexts()) kelv::AddField(out, kelv::F2(t));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * NumberTexts().size()));
}
BENCHMARK(BM_FormatDecimalAsText);

// The ping's first field of about 4 KiB, as the local answer reads it; and
// the same field with a GBK character every 16 bytes.
void GetFirstField(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    std::string f = kelv::GetField(body, 0, '|');
    benchmark::DoNotOptimize(f.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
void BM_GetField4KiBPlain(benchmark::State& state) { GetFirstField(state, std::string(4000, 'P') + "|1|"); }
void BM_GetField4KiBGbk(benchmark::State& state) {
  std::string field;
  while (field.size() < 4000) field += std::string(14, 'P') + kelv::Gbk("资");
  GetFirstField(state, field + "|1|");
}
BENCHMARK(BM_GetField4KiBPlain);
BENCHMARK(BM_GetField4KiBGbk);

// A client request turned into its upper request: an order entry and a
// positions query, as the service loop builds them.
void PrepareOne(benchmark::State& state, const char* funcId, const std::string& body) {
  for (auto _ : state) {
    kelv::TPack pack;
    std::int32_t upperFunc = 0;
    std::int32_t len = static_cast<std::int32_t>(body.size());
    const bool ok = kelv::PrepareRequest(funcId, body.c_str(), len, static_cast<std::int32_t>(body.size()) + 1,
                                         "192.168.1.20", pack, upperFunc, "20261217");
    if (!ok) state.SkipWithError("no request built");
    benchmark::DoNotOptimize(pack.Buffer());
  }
}
void BM_PrepareOrderEntry(benchmark::State& state) {
  PrepareOne(state, "5202", "h|x|880012|pw|1|SH01|cu2501|1|1|72000|3|f11|1|");
}
void BM_PreparePositions(benchmark::State& state) { PrepareOne(state, "5303", "0|x|990101|222222|||||||||"); }
BENCHMARK(BM_PrepareOrderEntry);
BENCHMARK(BM_PreparePositions);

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
