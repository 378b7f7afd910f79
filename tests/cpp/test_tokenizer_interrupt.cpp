// Every pass of the tokenizer over a long text asks the interruption check at least once per two
// stretches of kTextBytesPerInterruptPoll bytes, and a question answered "stop" ends the pass
// with the interrupted error: normalizers, pre-tokenizers (regular-expression splitting
// included), added-token splitting, the models on one huge piece, and whole encodings. The text
// passes around the tokenizer (lower-casing, token estimates) give what their one-pass forms
// give, whatever the stretch cuts fall on.
#include <gtest/gtest.h>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "common/interrupt.h"
#include "model/long_text.h"
#include "text/unicode.h"
#include "tokenizer/added_vocabulary.h"
#include "tokenizer/models.h"
#include "tokenizer/normalizers.h"
#include "tokenizer/pre_tokenizers.h"
#include "tokenizer/tokenizer.h"

namespace zir {
namespace {

// The check says stop at its fire_at-th question (never when fire_at is 0); asks counts them.
int asks = 0;
int fire_at = 0;
bool fire_at_kth_question() { return ++asks == fire_at; }

// Questions asked by work() under a check that never fires; the work must succeed.
int questions_of(const std::function<Status()>& work) {
  asks = 0;
  fire_at = 0;
  ScopedInterruptCheck check(fire_at_kth_question);
  const Status st = work();
  EXPECT_TRUE(st.ok()) << st.error().message;
  return asks;
}

// What work() gives when the check fires at question k.
Status stopped_at(int k, const std::function<Status()>& work) {
  asks = 0;
  fire_at = k;
  ScopedInterruptCheck check(fire_at_kth_question);
  return work();
}

bool is_interrupted(const Status& st) { return !st.ok() && st.error().message == interrupted_error().message; }

// Text of `bytes` bytes or a little more, repeating `unit`.
std::string repeated(std::string_view unit, size_t bytes) {
  std::string s;
  while (s.size() < bytes) s.append(unit);
  return s;
}

constexpr size_t kLongText = 40 * kTextBytesPerInterruptPoll;
// At least one question per two stretches of text.
constexpr int kMinQuestions = static_cast<int>(kLongText / (2 * kTextBytesPerInterruptPoll));

// Mixed prose: ASCII words and punctuation, accented Latin, Greek capitals with final sigma,
// combining marks, ideographs, digits.
const std::string kProse = "The Quick brown fox, jumped; caf\u00e9 na\u0131\u0308ve \u039f\u0394\u039f\u03a3 "
                           "\u5317\u4eac 12345 stra\u00dfe \u1f86 e\u0301t\u00e9. ";
// Non-ASCII only: a run that no ASCII byte breaks.
const std::string kNonAscii = "\u00e9\u0301\u03a3\u5317\u00df\u1f86\u0439\u0308";

struct Pass {
  const char* name;
  std::function<Status()> run;  // one pass over a long text
};

tok::TextBuf buffer_of(const std::string& text) {
  tok::TextBuf b;
  b.s = text;
  return b;
}

Pass normalizer_pass(const char* name, tok::NormalizerPtr n, std::string text) {
  return {name, [n, text] {
            tok::TextBuf buf = buffer_of(text), tmp;
            return n->normalize(buf, tmp);
          }};
}

Pass pre_tokenizer_pass(const char* name, tok::PreTokenizerPtr p, std::string text) {
  return {name, [p, text] {
            tok::TextBuf buf = buffer_of(text);
            tok::PieceSet pieces{&buf, {tok::Span{0, uint32_t(text.size())}}};
            tok::PreTokScratch scratch;
            return p->pre_tokenize(pieces, scratch);
          }};
}

Pass model_pass(const char* name, Result<tok::ModelPtr> model, std::string piece) {
  EXPECT_TRUE(model.ok()) << name;
  tok::ModelPtr m = model.ok() ? *model : nullptr;
  return {name, [m, piece] {
            std::vector<uint32_t> ids;
            tok::TokenSink sink{&ids, nullptr, nullptr};
            Status st = m->tokenize(piece, sink);
            if (st.ok() && sink.stopped) return Status(interrupted_error());
            return st;
          }};
}

std::shared_ptr<const tok::Pattern> regex(const char* pattern) { return tok::Pattern::regex(pattern).value(); }

std::vector<std::pair<std::string, uint32_t>> byte_vocab() {
  std::vector<std::pair<std::string, uint32_t>> v;
  for (uint32_t b = 0; b < 128; ++b) v.push_back({std::string(1, char(b)), b});
  return v;
}

std::vector<Pass> passes() {
  const std::string prose = repeated(kProse, kLongText);
  const std::string letters = repeated("abcdefghij", kLongText);
  tok::BertNormalizerConfig strip_accents;
  tok::BertNormalizerConfig keep_accents;
  keep_accents.strip_accents = false;

  tok::BpeConfig bpe;
  bpe.vocab = byte_vocab();
  bpe.vocab.push_back({"ab", 200});
  bpe.merges = {{"a", "b"}};
  tok::UnigramConfig unigram;
  for (auto& [piece, id] : byte_vocab()) unigram.pieces.push_back({piece, -1.0 - id % 7});
  tok::WordPieceConfig wordpiece;
  wordpiece.vocab = byte_vocab();
  for (char c = 'a'; c <= 'j'; ++c) wordpiece.vocab.push_back({std::string("##") + c, 300u + uint32_t(c)});
  wordpiece.max_input_chars_per_word = kLongText * 2;

  std::vector<Pass> out = {
      normalizer_pass("BertNormalizer", tok::make_bert_normalizer(strip_accents), prose),
      normalizer_pass("BertNormalizer, long non-ASCII run", tok::make_bert_normalizer(strip_accents),
                      repeated(kNonAscii, kLongText)),
      normalizer_pass("BertNormalizer keeping accents", tok::make_bert_normalizer(keep_accents), prose),
      normalizer_pass("Lowercase, ASCII", tok::make_lowercase(), repeated("Hello World ", kLongText)),
      normalizer_pass("Lowercase", tok::make_lowercase(), prose),
      normalizer_pass("StripAccents", tok::make_strip_accents(), prose),
      normalizer_pass("NFC", tok::make_unicode_form(tok::UnicodeForm::NFC), prose),
      normalizer_pass("NFKD", tok::make_unicode_form(tok::UnicodeForm::NFKD), prose),
      normalizer_pass("Replace", tok::make_replace(regex(" {2,}"), " "), prose),
      normalizer_pass("Strip", tok::make_strip(true, true), repeated(" ", kLongText) + "x"),
      pre_tokenizer_pass("BertPreTokenizer", tok::make_bert_pre_tokenizer(), prose),
      pre_tokenizer_pass("Whitespace", tok::make_whitespace(), prose),
      pre_tokenizer_pass("WhitespaceSplit", tok::make_whitespace_split(), prose),
      pre_tokenizer_pass("Punctuation", tok::make_punctuation(tok::SplitBehavior::Isolated), prose),
      pre_tokenizer_pass("Digits", tok::make_digits(true), prose),
      pre_tokenizer_pass("Split, regex merged with next",
                         tok::make_split(regex("\\s+"), tok::SplitBehavior::MergedWithNext, false), prose),
      // Tried at every letter, matching nowhere: one search through the whole text.
      pre_tokenizer_pass("Split, regex tried everywhere",
                         tok::make_split(regex("[a-z]{30}"), tok::SplitBehavior::Removed, false), prose),
      pre_tokenizer_pass("Split, literal contiguous",
                         tok::make_split(tok::Pattern::literal("o"), tok::SplitBehavior::Contiguous, true), prose),
      pre_tokenizer_pass("ByteLevel with regex", tok::make_byte_level(true, true).value(), prose),
      pre_tokenizer_pass("ByteLevel without regex", tok::make_byte_level(false, false).value(), prose),
      pre_tokenizer_pass("Metaspace", tok::make_metaspace(U'\u2581', tok::PrependScheme::Always, true), prose),
      model_pass("BPE on one piece", tok::make_bpe(bpe), repeated("ab", kLongText)),
      model_pass("Unigram on one piece", tok::make_unigram(unigram), letters),
      model_pass("WordPiece on one piece", tok::make_wordpiece(wordpiece), letters),
  };
  // The search tried everywhere again, behind whole-pattern options, which must open the pattern.
  for (const char* pattern : {"(?I)[a-z]{30}", "(?L)[a-z]{30}|[a-z]{31}", "(?C)[a-z]{30}", "(?IC:[a-z]{30})"}) {
    out.push_back(
        pre_tokenizer_pass(pattern, tok::make_split(regex(pattern), tok::SplitBehavior::Removed, false), prose));
  }
  return out;
}

TEST(TokenizerInterrupt, EveryPassAsksAsItGoesAndStopsWhenTold) {
  for (const Pass& pass : passes()) {
    SCOPED_TRACE(pass.name);
    const int questions = questions_of(pass.run);
    EXPECT_GE(questions, kMinQuestions);
    for (int k : {1, questions / 2, questions}) {
      EXPECT_TRUE(is_interrupted(stopped_at(k, pass.run))) << "stopped at question " << k << " of " << questions;
      EXPECT_EQ(asks, k);
    }
  }
}

// Patterns that open with whole-pattern options find through a long text (behind the progress
// callout) and through a short one (as written) what a literal search for their matches finds.
TEST(TokenizerInterrupt, PatternsOpeningWithWholeOptionsMatchAsWritten) {
  struct Case {
    const char* pattern;
    std::string unit;
    const char* literal;  // what the pattern matches in the unit's text, and nothing else
  } cases[] = {{"(?Ii)QUICK", kProse, "Quick"},
               // A search for the longest match reads the whole rest of the text: few matches
               // keep the test quick.
               {"(?L)ab", "ab" + std::string(20000, 'c'), "ab"},
               {"(?C)j+", "abcdefghij", "j"},
               {"(?Ii:QUICK BROWN)", kProse, "Quick brown"}};
  auto spans = [](const std::vector<tok::Match>& matches) {
    std::vector<std::tuple<uint32_t, uint32_t, bool>> out;
    for (const tok::Match& m : matches) out.emplace_back(m.begin, m.end, m.is_match);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    for (size_t bytes : {size_t{100}, kLongText}) {
      const std::string text = repeated(c.unit, bytes);
      std::vector<tok::Match> got, want;
      ASSERT_TRUE(regex(c.pattern)->find_matches(text, got).ok());
      ASSERT_TRUE(tok::Pattern::literal(c.literal)->find_matches(text, want).ok());
      EXPECT_GE(want.size(), 2u);  // some match
      EXPECT_EQ(spans(got), spans(want)) << bytes << " bytes";
    }
  }
}

TEST(TokenizerInterrupt, AddedTokenSplittingAsksAsItGoes) {
  tok::AddedVocabulary added;
  std::vector<tok::AddedToken> tokens = {{"<mask>", true, false, true, true, false}};
  auto model = tok::make_wordlevel({{{"<mask>", 5}}, "<mask>"});
  ASSERT_TRUE(model.ok());
  ASSERT_TRUE(added.build(tokens, **model, nullptr).ok());
  // Every '<' starts a candidate that fails at the next byte.
  const std::string text = repeated("<a <m <ma x", kLongText);
  std::vector<tok::Segment> segments;
  auto split = [&] { return added.raw().split(text, segments); };
  const int questions = questions_of(split);
  EXPECT_GE(questions, kMinQuestions);
  EXPECT_TRUE(is_interrupted(stopped_at(questions / 2, split)));
}

// A whole encoding, stopped at questions spread over its run, is the interrupted error; never
// stopped, it gives what an encoding without a check gives.
TEST(TokenizerInterrupt, WholeEncodingsStopAtAnyQuestion) {
  const char* descriptions[] = {
      R"({"normalizer": {"type": "BertNormalizer"}, "pre_tokenizer": {"type": "BertPreTokenizer"},
          "added_tokens": [{"id": 7, "content": "[M]", "special": true, "normalized": false,
                            "single_word": false, "lstrip": false, "rstrip": false}],
          "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                    "max_input_chars_per_word": 100, "vocab": {"[UNK]": 0, "the": 1, "quick": 2, "[M]": 7}}})",
      R"({"normalizer": {"type": "Sequence", "normalizers": [{"type": "NFKC"}, {"type": "Replace",
          "pattern": {"Regex": " {2,}"}, "content": " "}]},
          "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first", "split": true},
          "model": {"type": "WordLevel", "unk_token": "<unk>", "vocab": {"<unk>": 0, "\u2581The": 1}}})",
      R"({"pre_tokenizer": {"type": "ByteLevel", "add_prefix_space": true, "trim_offsets": true, "use_regex": true},
          "model": {"type": "BPE", "vocab": {"a": 0, "b": 1, "ab": 2, "\u0120": 3}, "merges": ["a b"],
                    "byte_fallback": false}})",
  };
  const std::string text = repeated(kProse + "[M] ", 8 * kTextBytesPerInterruptPoll);
  for (const char* description : descriptions) {
    SCOPED_TRACE(description);
    auto t = tok::Tokenizer::from_json(description);
    ASSERT_TRUE(t.ok()) << t.error().message;
    auto plain = t->encode(text, false, true);
    ASSERT_TRUE(plain.ok());
    Result<tok::Encoding> encoded = Error::runtime("not run");
    auto encode = [&]() -> Status {
      encoded = t->encode(text, false, true);
      if (!encoded.ok()) return encoded.take_error();
      return {};
    };
    questions_of(encode);  // the per-thread working space grows on the first run, asking too
    const int questions = questions_of(encode);
    EXPECT_GE(questions, 8);
    EXPECT_EQ(encoded->ids, plain->ids);
    EXPECT_EQ(encoded->tokens, plain->tokens);
    for (int k = 1; k <= questions; k += std::max(1, questions / 16))
      EXPECT_TRUE(is_interrupted(stopped_at(k, encode))) << "stopped at question " << k << " of " << questions;
  }
}

// ICU's lower-casing of the whole text at once, with the byte-length changes it reports.
text::LoweredText lowered_whole(const std::string& s) {
  text::LoweredText out;
  icu::StringByteSink<std::string> sink(&out.text);
  icu::Edits edits;
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), int32_t(s.size())), sink, &edits, status);
  EXPECT_TRUE(U_SUCCESS(status));
  for (auto it = edits.getFineChangesIterator(); it.next(status);) {
    if (it.oldLength() != it.newLength())
      out.shifts.push_back({uint64_t(it.sourceIndex()), uint64_t(it.destinationIndex()), uint32_t(it.oldLength()),
                            uint32_t(it.newLength())});
  }
  return out;
}

// Lower-casing in stretches: final sigmas next to every possible cut (letters and case-ignorable
// characters around them, or no place to cut at all) come out as lower-casing the whole text
// gives them; a stopped lower-casing gives nothing.
TEST(TokenizerInterrupt, LowerCasingInStretchesEqualsOnePass) {
  struct Case {
    std::string unit;
    bool cuttable;  // holds a character that no casing context crosses
  } cases[] = {{"\u039f\u0394\u039f\u03a3.\u03a3:'\u0391\u03a3 ", true},
               {"\u03a3\u03a3\u0130\u03a3\u0301", false},
               {"A\u03a3'.\u03a3^`\u03a3\u00ad\u03a3 1\u03a3\u5317", true}};
  for (const Case& c : cases) {
    const std::string text = repeated(c.unit, 3 * kTextBytesPerInterruptPoll + 7);
    const text::LoweredText want = lowered_whole(text);
    const text::LoweredText got = text::lower_with_offsets(text);
    EXPECT_EQ(got.text, want.text);
    ASSERT_EQ(got.shifts.size(), want.shifts.size());
    for (size_t i = 0; i < want.shifts.size(); ++i) {
      EXPECT_EQ(got.shifts[i].src_start, want.shifts[i].src_start);
      EXPECT_EQ(got.shifts[i].dst_start, want.shifts[i].dst_start);
    }
    std::optional<text::LoweredText> polled;
    auto lower = [&]() -> Status {
      polled = text::lower_with_offsets_interruptible(text);
      return polled ? Status{} : Status(interrupted_error());
    };
    EXPECT_EQ(questions_of(lower) >= 2, c.cuttable);
    EXPECT_EQ(polled->text, want.text);
    if (c.cuttable) EXPECT_TRUE(is_interrupted(stopped_at(1, lower)));
  }
}

TEST(TokenizerInterrupt, TokenEstimateInStretchesEqualsOnePass) {
  // Words across every kind of cut: one longer than a stretch, blanks at stretch ends, non-ASCII
  // white space.
  const std::string texts[] = {
      repeated("word ", 4 * kTextBytesPerInterruptPoll),
      std::string(3 * kTextBytesPerInterruptPoll, 'x') + " tail words",
      repeated("ab\u00a0c\u2003d   e", 4 * kTextBytesPerInterruptPoll),
      repeated("\u5317\u4eac", 2 * kTextBytesPerInterruptPoll) + " " + repeated("y ", kTextBytesPerInterruptPoll),
  };
  for (const std::string& text : texts) {
    for (size_t shift : {size_t{0}, size_t{1}, size_t{3}}) {
      const std::string shifted = std::string(shift, ' ') + text;
      EXPECT_EQ(estimate_tokens_interruptible(shifted), std::optional<uint64_t>(estimate_tokens(shifted)));
    }
  }
}

}  // namespace
}  // namespace zir
