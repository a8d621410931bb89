#pragma once
// Tagged runs: every request carries its own number (the tag) in its body,
// and the reply that answers it must carry the same number back. The ledger
// counts, for the whole run, what became of every tag: answered once with
// its own data, answered with another request's data, answered twice, never
// answered, or answered with an error (by the error's text). Header-only, so
// the tests check exactly what the program counts.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelv::gwclient {

// The text in a body or an expectation that stands for the tag.
inline constexpr std::string_view kTagMark = "{tag}";

// Template with every kTagMark replaced by the tag's decimal digits.
inline std::string WithTag(std::string_view templ, uint64_t tag) {
  const std::string digits = std::to_string(tag);
  std::string out;
  out.reserve(templ.size() + 16);
  for (size_t at = 0;;) {
    const size_t mark = templ.find(kTagMark, at);
    if (mark == std::string_view::npos) {
      out.append(templ.substr(at));
      return out;
    }
    out.append(templ.substr(at, mark - at));
    out += digits;
    at = mark + kTagMark.size();
  }
}

// What a successful reply must hold: Prefix, the tag's digits, Suffix.
struct TagExpect {
  std::string prefix, suffix;
};

// Splits an expectation at its one kTagMark; false when it has none or more.
inline bool SplitExpect(std::string_view text, TagExpect* out) {
  const size_t mark = text.find(kTagMark);
  if (mark == std::string_view::npos || text.find(kTagMark, mark + 1) != std::string_view::npos) return false;
  out->prefix = std::string(text.substr(0, mark));
  out->suffix = std::string(text.substr(mark + kTagMark.size()));
  return true;
}

// The tag a body carries: the digits of the first place where the prefix, a
// run of digits and the suffix follow each other. False when none does.
inline bool FindTag(std::string_view body, const TagExpect& expect, uint64_t* tag) {
  for (size_t at = body.find(expect.prefix); at != std::string_view::npos;
       at = body.find(expect.prefix, at + 1)) {
    size_t p = at + expect.prefix.size();
    const size_t first = p;
    uint64_t v = 0;
    while (p < body.size() && p - first < 19 && body[p] >= '0' && body[p] <= '9')
      v = v * 10 + static_cast<uint64_t>(body[p++] - '0');
    if (p == first) continue;
    if (body.substr(p, expect.suffix.size()) != expect.suffix) continue;
    *tag = v;
    return true;
  }
  return false;
}

class TagLedger {
 public:
  TagLedger(uint64_t first, TagExpect expect) : first_(first), expect_(std::move(expect)) {}

  // The next request's tag; every call is one request sent.
  uint64_t Next() {
    answered_.push_back(false);
    ++sent;
    return first_ + answered_.size() - 1;
  }

  // The reply read for the request of Tag: a success with its body (as the
  // client reads it), or an error with its message.
  void Answer(uint64_t tag, bool success, std::string_view body, const std::string& errorText) {
    if (!Known(tag)) return;
    if (answered_[Index(tag)]) {
      ++duplicate;
      return;
    }
    answered_[Index(tag)] = true;
    ++answeredOnce;
    if (!success) {
      ++errors[errorText];
      return;
    }
    uint64_t carried = 0;
    if (!FindTag(body, expect_, &carried)) {
      ++unreadable;
      return;
    }
    if (carried == tag) {
      ++right;
      return;
    }
    // Another request's data: one answered already means its answer came
    // twice; any other is an answer given to the wrong request.
    if (Known(carried) && answered_[Index(carried)])
      ++duplicate;
    else
      ++wrong;
  }
  // A reply came while no request of its connection waited.
  void Unasked() { ++unasked; }
  // Requests given up on: no reply within the timeout, or the connection
  // closed under them.
  void GivenUp(size_t n) { unanswered += n; }

  // Nothing went to the wrong request, nothing came twice or unasked, and
  // every request sent was answered once, in time.
  bool Clean() const {
    return wrong == 0 && duplicate == 0 && unasked == 0 && unreadable == 0 && unanswered == 0 &&
           answeredOnce == sent;
  }

  size_t sent = 0;
  size_t answeredOnce = 0;
  size_t right = 0;
  size_t wrong = 0;
  size_t duplicate = 0;
  size_t unreadable = 0;  // a success whose body carries no tag
  size_t unasked = 0;
  size_t unanswered = 0;
  std::map<std::string, size_t> errors;  // error replies by their text

 private:
  bool Known(uint64_t tag) const { return tag >= first_ && tag - first_ < answered_.size(); }
  size_t Index(uint64_t tag) const { return static_cast<size_t>(tag - first_); }

  uint64_t first_;
  TagExpect expect_;
  std::vector<bool> answered_;
};

// The ledger's counts, one line, then one line per error text.
inline std::string FormatTagSummary(const TagLedger& l) {
  size_t errorReplies = 0;
  for (const auto& e : l.errors) errorReplies += e.second;
  std::string out = "tagged: sent " + std::to_string(l.sent) + ", answered once " + std::to_string(l.answeredOnce) +
                    " (own data " + std::to_string(l.right) + ", error replies " +
                    std::to_string(errorReplies) +
                    "), to the wrong request " + std::to_string(l.wrong) + ", duplicates " +
                    std::to_string(l.duplicate) + ", unasked replies " + std::to_string(l.unasked) +
                    ", without a tag " + std::to_string(l.unreadable) + ", unanswered " +
                    std::to_string(l.unanswered) + "\n";
  for (const auto& [text, n] : l.errors) out += "  error \"" + text + "\": " + std::to_string(n) + "\n";
  return out;
}

}  // namespace kelv::gwclient
