// Regular-expression and literal patterns over UTF-8 text, and split behaviours.
#include "tokenizer/pattern.h"

#include <oniguruma.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

#include "tokenizer/growth.h"
#include "tokenizer/polled_steps.h"
#include "tokenizer/unicode_util.h"

namespace zir::tok {
namespace {

void init_oniguruma() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[1] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN + 1] = {};
  if (info) {
    onig_error_code_to_str(buf, code, info);
  } else {
    onig_error_code_to_str(buf, code);
  }
  return std::string(reinterpret_cast<const char*>(buf));
}

// One match region per thread, reused across searches.
struct RegionHolder {
  OnigRegion* region = onig_region_new();
  ~RegionHolder() { onig_region_free(region, 1); }
};

// A search tries the pattern at one start position after another; the progress callout that
// each compiled pattern starts with counts the tries and asks the interruption check once per
// this many (each try costs nanoseconds to microseconds).
constexpr uint32_t kTriesPerInterruptPoll = 1u << 14;
// The callout put first in every compiled pattern (after its opening options where those must
// stay at its head, see counted_form): zero-width, it calls the progress callout once per start
// position tried, and changes no match.
constexpr std::string_view kProgressCallout = "(?{})";

int count_tries(OnigCalloutArgs*, void* user_data) {
  uint32_t& tries = *static_cast<uint32_t*>(user_data);
  if (++tries < kTriesPerInterruptPoll) return ONIG_CALLOUT_SUCCESS;
  tries = 0;
  return interruption_requested() ? ONIG_ABORT : ONIG_CALLOUT_SUCCESS;
}

// One match parameter per thread, whose progress callout is count_tries over `tries`.
struct MatchParamHolder {
  OnigMatchParam* param = onig_new_match_param();
  uint32_t tries = 0;
  MatchParamHolder() {
    onig_initialize_match_param(param);
    onig_set_progress_callout_of_match_param(param, count_tries);
    onig_set_callout_user_data_of_match_param(param, &tries);
  }
  ~MatchParamHolder() { onig_free_match_param(param); }
};

Result<OnigRegex> compile(std::string_view pattern) {
  OnigRegex reg = nullptr;
  OnigErrorInfo info{};
  const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
  int rc = onig_new(&reg, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
  if (rc == ONIG_NORMAL) return reg;
  std::string msg = onig_message(rc, &info);
  if (reg) onig_free(reg);
  return Error::value(msg);
}

// The length of an options group that opens the pattern, "(?" then option letters (or '-') then
// ")" or ":", up to that closing character; 0 when the pattern opens otherwise.
size_t leading_options_length(std::string_view pattern) {
  if (pattern.substr(0, 2) != "(?") return 0;
  size_t i = 2;
  while (i < pattern.size() && (std::isalpha(static_cast<unsigned char>(pattern[i])) || pattern[i] == '-')) ++i;
  if (i == 2 || i >= pattern.size() || (pattern[i] != ')' && pattern[i] != ':')) return 0;
  return i + 1;
}

// The pattern behind the progress callout, or an error when no form compiles. The whole-pattern
// options (?I), (?L) and (?C) must open the pattern (an isolated group, or a group around all of
// it), so the callout goes right after such an opening: reached first at every start position
// all the same.
Result<OnigRegex> counted_form(std::string_view pattern) {
  Result<OnigRegex> counted = compile(std::string(kProgressCallout) + std::string(pattern));
  if (counted.ok()) return counted;
  const size_t head = leading_options_length(pattern);
  if (head == 0) return counted;
  return compile(std::string(pattern.substr(0, head)) + std::string(kProgressCallout) +
                 std::string(pattern.substr(head)));
}

}  // namespace

Pattern::~Pattern() {
  if (regex_) onig_free(static_cast<OnigRegex>(regex_));
  if (counted_) onig_free(static_cast<OnigRegex>(counted_));
}

Result<std::shared_ptr<const Pattern>> Pattern::regex(std::string_view pattern) {
  init_oniguruma();
  if (!is_valid_utf8(pattern)) return Error::value("regular expression is not valid UTF-8");
  // The pattern as written decides whether it is valid, and searches the text left when that
  // is short; a longer search runs it behind the progress callout (when that form compiles,
  // as every valid pattern is known to), whose calls cost a few percent.
  Result<OnigRegex> plain = compile(pattern);
  if (!plain.ok())
    return Error::value("invalid regular expression '" + std::string(pattern) + "': " + plain.error().message);
  Result<OnigRegex> counted = counted_form(pattern);
  auto out = std::shared_ptr<Pattern>(new Pattern());
  out->regex_ = *plain;
  if (counted.ok()) out->counted_ = *counted;
  return std::shared_ptr<const Pattern>(std::move(out));
}

std::shared_ptr<const Pattern> Pattern::literal(std::string text) {
  auto out = std::shared_ptr<Pattern>(new Pattern());
  out->literal_ = std::move(text);
  return out;
}

Result<bool> Pattern::search(std::string_view text, size_t from, size_t& begin, size_t& end) const {
  if (!regex_) {
    if (literal_.empty()) {
      begin = end = from;
      return true;
    }
    size_t at = text.find(literal_, from);
    if (at == std::string_view::npos) return false;
    begin = at;
    end = at + literal_.size();
    return true;
  }
  thread_local RegionHolder holder;
  thread_local MatchParamHolder match_param;
  OnigRegion* region = holder.region;
  onig_region_clear(region);
  match_param.tries = 0;
  const auto* s = reinterpret_cast<const OnigUChar*>(text.data());
  // A search through a stretch or less ends soon enough without questions.
  const bool long_search = counted_ != nullptr && text.size() - from > kTextBytesPerInterruptPoll;
  int rc = ONIG_MISMATCH;
  if (long_search) {
    // Most searches of a long text end at the first position they try (a pre-tokenizer's pattern
    // matches almost anywhere): that try runs the pattern as written, which gives what the
    // search's own first try gives, and only a search that goes on runs behind the callout.
    rc = onig_match(static_cast<OnigRegex>(regex_), s, s + text.size(), s + from, region, ONIG_OPTION_NONE);
    if (rc == ONIG_MISMATCH) onig_region_clear(region);
  }
  if (rc == ONIG_MISMATCH)
    rc = onig_search_with_param(static_cast<OnigRegex>(long_search ? counted_ : regex_), s, s + text.size(), s + from,
                                s + text.size(), region, ONIG_OPTION_NONE, match_param.param);
  if (rc == ONIG_MISMATCH) return false;
  if (rc == ONIG_ABORT && interruption_requested()) return interrupted_error();
  if (rc < 0) return Error::runtime("regular expression search failed: " + onig_message(rc, nullptr));
  if (region->num_regs < 1 || region->beg[0] < 0 || region->end[0] < region->beg[0] ||
      size_t(region->end[0]) > text.size()) {
    return Error::runtime("regular expression search gave an invalid match");
  }
  begin = size_t(region->beg[0]);
  end = size_t(region->end[0]);
  return true;
}

Status Pattern::find_matches(std::string_view text, std::vector<Match>& out, bool invert) const {
  out.clear();
  if (text.empty()) {
    out.push_back({0, 0, invert});
    return {};
  }
  size_t prev = 0;
  size_t last_end = 0;
  bool have_last_match = false;
  size_t last_match_end = 0;
  TextInterruptPoll poll;
  while (last_end <= text.size()) {
    // A match adds at most two spans, and the end one more.
    if (poll.should_stop_at(last_end) || !make_room(out, 3)) return interrupted_error();
    size_t b = 0, e = 0;
    auto found = search(text, last_end, b, e);
    if (!found.ok()) return found.take_error();
    if (!*found) break;
    if (b == e && have_last_match && last_match_end == e) {
      // An empty match right after the previous match: step one character and search again.
      last_end += last_end < text.size() ? utf8_len(static_cast<unsigned char>(text[last_end])) : 1;
      continue;
    }
    last_end = e;
    have_last_match = true;
    last_match_end = e;
    if (prev != b) out.push_back({uint32_t(prev), uint32_t(b), invert});
    out.push_back({uint32_t(b), uint32_t(e), !invert});
    prev = e;
  }
  if (prev != text.size()) out.push_back({uint32_t(prev), uint32_t(text.size()), invert});
  return {};
}

bool apply_split_behavior(const std::vector<Match>& matches, SplitBehavior behavior, std::vector<Span>& out) {
  out.clear();
  // Each match adds at most one span.
  if (!make_room(out, matches.size())) return false;
  const size_t n = matches.size();
  auto forward = [&](size_t k) { return matches[k].begin; };
  switch (behavior) {
    case SplitBehavior::Removed:
      return polled_steps(n, forward, [&](size_t k) {
        if (!matches[k].is_match) out.push_back({matches[k].begin, matches[k].end});
      });
    case SplitBehavior::Isolated:
      return polled_steps(n, forward, [&](size_t k) { out.push_back({matches[k].begin, matches[k].end}); });
    case SplitBehavior::Contiguous: {
      bool previous = false;
      return polled_steps(n, forward, [&](size_t k) {
        const Match& m = matches[k];
        if (m.is_match == previous && !out.empty()) {
          out.back().end = m.end;
        } else {
          out.push_back({m.begin, m.end});
        }
        previous = m.is_match;
      });
    }
    case SplitBehavior::MergedWithPrevious: {
      bool previous = false;
      return polled_steps(n, forward, [&](size_t k) {
        const Match& m = matches[k];
        if (m.is_match && !previous && !out.empty()) {
          out.back().end = m.end;
        } else {
          out.push_back({m.begin, m.end});
        }
        previous = m.is_match;
      });
    }
    case SplitBehavior::MergedWithNext: {
      // Walk backwards: a match joins the span that follows it. The poll counts bytes walked.
      const uint32_t size = n == 0 ? 0 : matches.back().end;
      bool previous = false;
      const bool done = polled_steps(n, [&](size_t k) { return size - matches[n - 1 - k].end; }, [&](size_t k) {
        const Match& m = matches[n - 1 - k];
        if (m.is_match && !previous && !out.empty()) {
          out.back().begin = m.begin;
        } else {
          out.push_back({m.begin, m.end});
        }
        previous = m.is_match;
      });
      std::reverse(out.begin(), out.end());
      return done;
    }
  }
  return true;
}

}  // namespace zir::tok
