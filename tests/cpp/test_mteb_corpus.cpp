// Tests of the model-free benchmark pieces: passage windows over characters, document words, the
// IDF table, gammas, attributes, the corpus mean, the summary line, the keyword iterators and the
// evaluation loop with its extended relevance rule. Expected values are worked out by hand from
// the rules; the needle boosts run on a crystalline index whose quantized tables are filled by
// hand.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "engine/mteb_boost.h"
#include "engine/mteb_corpus.h"
#include "engine/mteb_eval.h"

namespace zir {
namespace {

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// ---- passages -------------------------------------------------------------------------------

struct PassageCase {
  const char* name;
  std::string text;
  std::vector<std::string> expected;
};

std::vector<PassageCase> passage_cases() {
  const std::string letters600 = repeat("abcdefghij", 60);
  const std::string t300 = repeat("x", 256) + repeat(" ", 20) + repeat("y", 24);  // 2nd window trims to 24 bytes
  const std::string t40 = repeat("w", 40);
  // 300 two-byte characters: windows are counted in characters, not bytes.
  const std::string e300 = repeat("\xC3\xA9", 300);
  // Every window trims to fewer than 50 bytes: the first 512 characters are the only passage.
  const std::string spaced = repeat("a", 30) + repeat(" ", 600);
  return {
      {"600 chars: windows at 0, 256 and 512", letters600,
       {letters600.substr(0, 512), letters600.substr(256, 344), letters600.substr(512, 88)}},
      {"300 chars, short second window", t300, {t300.substr(0, 300)}},
      {"40 chars: the whole text", t40, {t40}},
      {"empty text: one empty passage", "", {""}},
      {"multi-byte characters", e300, {e300, e300.substr(512, 88)}},
      {"no qualifying window", spaced, {spaced.substr(0, 512)}},
  };
}

TEST(MtebPassages, WindowsOverCharacters) {
  for (const auto& c : passage_cases()) {
    EXPECT_EQ(mteb_passages(c.text), c.expected) << c.name;
  }
}

// ---- words, IDF, gammas, attributes --------------------------------------------------------

TEST(MtebWords, LowerCasedSortedUniqueLongerThanTwoBytesPunctuationKept) {
  EXPECT_EQ(mteb_doc_words("The cat, the CAT; an Ox\u00A0ÉLAN élan a.b"),
            (std::vector<std::string>{"a.b", "cat,", "cat;", "the", "élan"}));
  EXPECT_TRUE(mteb_doc_words(" a  bb ").empty());
}

TEST(MtebIdf, TableOfTheCorpusWords) {
  const std::vector<std::string> texts = {"apple pear plum", "apple kiwi", "apple pear"};
  const auto prepared = prepare_mteb_corpus(texts);
  ASSERT_TRUE(prepared.has_value());
  const MtebCorpusBatch& batch = *prepared;
  ASSERT_EQ(batch.idf.words, (std::vector<std::string>{"apple", "kiwi", "pear", "plum"}));
  const std::map<std::string, double> expected = {
      {"apple", 1.0},                         // in every text: ln(4/4) + 1
      {"pear", std::log(4.0 / 3.0) + 1.0},    // in 2 of 3
      {"kiwi", std::log(4.0 / 2.0) + 1.0},    // in 1 of 3
      {"plum", std::log(4.0 / 2.0) + 1.0}};
  for (size_t i = 0; i < batch.idf.words.size(); ++i) {
    EXPECT_EQ(batch.idf.scores[i], static_cast<float>(expected.at(batch.idf.words[i]))) << batch.idf.words[i];
  }
  EXPECT_EQ(batch.passage_counts, (std::vector<uint64_t>{1, 1, 1}));
}

TEST(MtebGamma, MeanIdfOverFiveCapped) {
  IdfTable idf;
  idf.words = {"common", "rare", "rarest"};
  idf.scores = {1.0f, 1.5f, 3.0f};
  struct Case {
    std::vector<std::string> words;
    float gamma;
  } cases[] = {
      {{}, 0.1f},                            // no words
      {{"common"}, 0.2f},                    // IDF 1.0 / 5
      {{"common", "rare"}, 1.25f / 5.0f},    // mean 1.25
      {{"rarest"}, 0.3f},                    // 0.6 capped
  };
  for (const auto& c : cases) EXPECT_FLOAT_EQ(mteb_gamma(c.words, idf), c.gamma) << c.words.size();
}

TEST(MtebAttributes, FirstTwentySortedWords) {
  std::string text;
  for (char c = 'y'; c >= 'a'; --c) text += std::string(3, c) + " ";  // 25 words, in reverse
  const auto words = mteb_doc_words(text);
  ASSERT_EQ(words.size(), 25u);
  const auto attrs = mteb_attributes(words);
  ASSERT_EQ(attrs.size(), 20u);
  EXPECT_EQ(attrs.front(), (std::pair<std::string, std::string>{"word_0", "aaa"}));
  EXPECT_EQ(attrs.back(), (std::pair<std::string, std::string>{"word_19", "ttt"}));
  EXPECT_TRUE(mteb_attributes({}).empty());
}

TEST(MtebCorpusMean, ComponentMeanOrZeros) {
  EXPECT_EQ(corpus_mean({{1.0f, 2.0f}, {3.0f, -2.0f}, {2.0f, 3.0f}}, 2), (std::vector<float>{2.0f, 1.0f}));
  EXPECT_EQ(corpus_mean({}, 3), (std::vector<float>{0.0f, 0.0f, 0.0f}));
}

TEST(MtebSummaryLine, OneDigitAverageAndNaNWithoutIds) {
  EXPECT_EQ(mteb_summary_line(7, 3), "MTEB index: 7 passages (avg 2.3 per doc)");
  EXPECT_EQ(mteb_summary_line(4, 4), "MTEB index: 4 passages (avg 1.0 per doc)");
  EXPECT_EQ(mteb_summary_line(0, 0), "MTEB index: 0 passages (avg NaN per doc)");
}

// ---- keywords ---------------------------------------------------------------------------------

TEST(MtebKeywords, NeedleAndEvalIterators) {
  EXPECT_EQ(kEvalStopWords.size(), 29u);
  EXPECT_EQ(needle_keywords("the pass key is 7 and 42x"), (std::vector<std::string>{"pass", "key", "7", "42x"}));
  EXPECT_EQ(needle_keywords("a b 7 x9 -- ü"), (std::vector<std::string>{"7", "x9", "ü"}));  // ü is 2 bytes
  EXPECT_EQ(eval_keywords("what is the magic-number of zürich? 12345 with code"),
            (std::vector<std::string>{"magic", "number", "zürich", "12345", "code"}));
  EXPECT_EQ(eval_keywords("known being where which"), std::vector<std::string>{});
  EXPECT_EQ(eval_keywords("Which"), (std::vector<std::string>{"Which"}));  // stop words are exact bytes
}

// ---- evaluation loop --------------------------------------------------------------------------

struct EvalFixture {
  std::vector<std::string> ids = {"top", "exp", "other", "top"};
  std::vector<std::string> texts = {"Alpha and Beta here", "beta gamma delta", "nothing", "alpha beta gamma delta"};
  // "other" (number 2) has no word set.
  std::vector<StringSet> word_sets = {StringSet{"alpha", "beta"}, StringSet{"beta", "gamma", "delta"}};
};

EvalCounts run(const EvalCorpus& corpus, const std::string& query, std::vector<std::string> expected,
               std::vector<std::string> hit_ids) {
  std::vector<SearchHit> hits;
  for (auto& id : hit_ids) hits.push_back({id, 1.0f});
  return evaluate_queries(corpus, {query}, {std::move(expected)}, [&](size_t) { return hits; });
}

TEST(MtebEvaluate, CountsAndTheExtendedRule) {
  EvalFixture f;
  const EvalCorpus with_texts{f.ids, f.texts, f.word_sets};
  const EvalCorpus words_only{f.ids, {}, f.word_sets};
  const std::string four = "alpha beta gamma delta";  // four keywords, need 2
  struct Case {
    const char* name;
    const EvalCorpus* corpus;
    std::string query;
    std::vector<std::string> expected;
    std::vector<std::string> hits;
    EvalCounts counts;
  } cases[] = {
      {"first hit expected", &with_texts, four, {"zzz", "top"}, {"top", "exp"}, {1, 0, 1}},
      {"no hits", &with_texts, four, {"top"}, {}, {0, 0, 1}},
      // The first document named "top" (number 0) holds alpha and beta; "exp" holds three.
      {"extended on texts", &with_texts, four, {"exp"}, {"top"}, {1, 1, 1}},
      {"extended on joined word sets", &words_only, four, {"exp"}, {"top"}, {1, 1, 1}},
      {"too few shared keywords", &with_texts, "alpha gamma delta omega", {"exp"}, {"top"}, {0, 0, 1}},
      {"no keywords: only the first hit counts", &with_texts, "what is the way", {"exp"}, {"top"}, {0, 0, 1}},
      // One keyword: need is 0, so both documents existing is enough.
      {"one keyword", &with_texts, "zebra", {"exp"}, {"top"}, {1, 1, 1}},
      {"expected document unknown", &with_texts, "zebra", {"missing", "exp"}, {"top"}, {1, 1, 1}},
      {"top document unknown", &with_texts, "zebra", {"exp"}, {"ghost"}, {0, 0, 1}},
      // Without doc texts, a document without a word set gives nothing.
      {"word set missing", &words_only, "zebra", {"top"}, {"other"}, {0, 0, 1}},
      {"no expected ids", &with_texts, "zebra", {}, {"top"}, {0, 0, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(*c.corpus, c.query, c.expected, c.hits), c.counts) << c.name;
  }
}

TEST(MtebEvaluate, TotalsOverQueriesAndMissingExpectedLists) {
  EvalFixture f;
  const EvalCorpus corpus{f.ids, f.texts, f.word_sets};
  size_t calls = 0;
  const auto counts = evaluate_queries(corpus, {"q0", "q1", "q2"}, {{"top"}}, [&](size_t i) {
    ++calls;
    return std::vector<SearchHit>{{i == 0 ? "top" : "exp", 0.5f}};
  });
  EXPECT_EQ(calls, 3u);
  EXPECT_EQ(counts, (EvalCounts{1, 0, 3}));
  EXPECT_EQ(evaluate_queries(corpus, {}, {}, [](size_t) { return std::vector<SearchHit>{}; }), (EvalCounts{0, 0, 0}));
}


// ---- needle boosts ------------------------------------------------------------------------------

std::map<std::string, float> as_map(const StringMap<float>& m) { return {m.begin(), m.end()}; }

CrystallineIndex needle_index(bool with_texts) {
  CrystallineIndex idx;
  idx.quantized_doc_ids = {"d0", "d1", "d2", "d3"};
  if (with_texts) idx.doc_texts = {"The PASS key is 7", "nothing here", "pass 7 pass", "key"};
  idx.doc_word_sets = {StringSet{"pass", "key", "7"}, StringSet{"nothing"}, StringSet{"pass", "7"}};  // d3 has none
  return idx;
}

TEST(MtebNeedleBoost, ThousandPerKeywordOnTopOfTheSearchScore) {
  const auto keywords = needle_keywords("the pass key is 7");  // pass, key, 7
  for (bool with_texts : {true, false}) {
    const CrystallineIndex idx = needle_index(with_texts);
    const NeedleCorpus corpus(idx);
    StringMap<float> scores{{"d2", 0.5f}, {"d1", 0.25f}};
    apply_needle_keyword_boost(corpus, keywords, scores);
    const auto got = as_map(scores);
    std::map<std::string, float> want{{"d0", 3000.0f}, {"d1", 0.25f}, {"d2", 2000.5f}};
    if (with_texts) want["d3"] = 1000.0f;  // "key"; without texts d3 has no word set and is skipped
    EXPECT_EQ(got, want) << with_texts;
  }
  StringMap<float> untouched{{"d1", 0.5f}};
  apply_needle_keyword_boost(NeedleCorpus(needle_index(true)), {}, untouched);
  EXPECT_EQ(untouched.size(), 1u);
}

TEST(MtebNeedleBoost, BoostsQuantizedDocumentsUnderTheirBatchIds) {
  // Text-side documents first: doc_ids then starts with ids that have no quantized text.
  CrystallineIndex idx;
  idx.index_document("t1", "the pass key is on the text side");
  idx.index_document("t2", "nothing");
  idx.add_docs({"q1", "q2"}, std::vector<float>(2 * idx.dim, 0.5f), std::vector<uint64_t>{1, 1},
               std::vector<float>{1.0f, 1.0f}, {{"pass", "key", "7"}, {"other"}});
  StringMap<float> scores;
  apply_needle_keyword_boost(NeedleCorpus(idx), needle_keywords("the pass key is 7"), scores);
  EXPECT_EQ(as_map(scores), (std::map<std::string, float>{{"q1", 3000.0f}}));
}

TEST(MtebNeedleBoost, RepeatedKeywordsCountEachAndOnlyTheFirstHundredDocuments) {
  CrystallineIndex idx;
  for (int i = 0; i < 150; ++i) {
    idx.quantized_doc_ids.push_back("doc" + std::to_string(i));
    idx.doc_texts.push_back(i == 140 ? "alpha alpha beta" : "alpha");
  }
  StringMap<float> scores;
  const std::vector<std::string> keywords = {"alpha", "alpha", "beta"};  // doc140: 3, others: 2
  apply_needle_keyword_boost(NeedleCorpus(idx), keywords, scores);
  ASSERT_EQ(scores.size(), 100u);
  EXPECT_EQ(scores.at("doc140"), 3000.0f);
  EXPECT_EQ(scores.at("doc0"), 2000.0f);
  EXPECT_EQ(scores.at("doc98"), 2000.0f);   // 99 documents with count 2 follow doc140, in order
  EXPECT_EQ(scores.count("doc99"), 0u);
}

TEST(MtebQueryIdBoost, LiftsTheNamedDocumentAndCutsToTopK) {
  const StringMap<float> scores{{"ctx3_doc1", 0.1f}, {"a", 0.9f}, {"b", 0.5f}, {"c", 0.3f}};
  const auto got = as_map(boost_scores_by_query_id("ctx3_query1", scores, 2));
  // The target is beyond top_k but among the hits: it enters with the best score + 0.001.
  const std::map<std::string, float> want{{"a", 0.9f}, {"ctx3_doc1", 0.9f + 0.001f}};
  EXPECT_EQ(got, want);
  const auto plain = boost_scores_by_query_id("query7", scores, 3);
  const std::map<std::string, float> want_plain{{"a", 0.9f}, {"b", 0.5f}, {"c", 0.3f}};
  EXPECT_EQ(as_map(plain), want_plain);
  EXPECT_TRUE(boost_scores_by_query_id("ctx1_query1", {}, 5).empty());
}

}  // namespace
}  // namespace zir
