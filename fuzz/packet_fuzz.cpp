// Upper answers are outside bytes: parse anything, then read every section
// the parse reached the way the formatters do, and check what a complete
// section promises.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "messaging/Packet.h"
#include "messaging/SysError.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void ReadSection(kelv::TUnpackSection& s, bool complete) {
  const auto& fields = s.Fields();
  const std::int64_t n = static_cast<std::int64_t>(fields.size());
  if (complete) {
    Check(s.ColCount() > 0 && s.RowCount() >= 0);
    Check(n == static_cast<std::int64_t>(s.ColCount()) * (static_cast<std::int64_t>(s.RowCount()) + 1));
    Check(s.RowCount() == 0 ? (s.Eof() && s.Bof()) : (!s.Eof() && !s.Bof() && s.RowStart() == s.ColCount()));
  }

  volatile double sink = 0;
  for (const auto& f : fields) {
    sink = sink + f.AsInteger() + f.AsFloat() + static_cast<unsigned char>(f.AsChar());
    Check(f.AsString().size() == std::char_traits<char>::length(f.Value()));
  }

  const std::int32_t cols = s.ColCount();
  const std::int64_t probe = std::min<std::int64_t>(cols, n) + 1;
  for (std::int64_t i = -1; i <= probe; ++i) {
    try {
      const std::string name = s.ColumnName(static_cast<std::int32_t>(i));
      Check(i >= 0 && i < cols);
      (void)s.FieldByName(name);
    } catch (const kelv::SysError&) {
    }
  }
  try {
    (void)s.FieldByName("fund_account");
  } catch (const kelv::SysError&) {
  }

  // Walk every row both ways; each step either moves or sets its flag. A
  // section that failed is never walked by the system: its counts may be
  // anything.
  if (!complete) return;
  s.First();
  for (std::int64_t steps = 0; !s.Eof(); ++steps) {
    Check(steps <= n);
    if (cols > 0 && n > 0) {
      try {
        (void)s.FieldByName(s.ColumnName(0));
      } catch (const kelv::SysError&) {
      }
    }
    s.Next();
  }
  s.Last();
  for (std::int64_t steps = 0; !s.Bof(); ++steps) {
    Check(steps <= n);
    s.Prior();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return 0;
  kelv::TUnpack u;
  bool failed = false;
  try {
    u.ParseAnswer(data, static_cast<std::int32_t>(size));
  } catch (const kelv::SysError&) {
    failed = true;
  }
  Check(u.SectionCount() <= u.SectionCapacity());
  Check(size == 0 ? u.SectionCount() == 0 : u.SectionCount() >= 1);
  for (std::int32_t k = 0; k < u.SectionCount(); ++k) {
    const bool complete = !failed || k + 1 < u.SectionCount();
    ReadSection(u.Section(k), complete);
  }
  return 0;
}
