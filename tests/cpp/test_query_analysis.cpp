// Tests of the crystalline query analysis on hand-made word tables: terms, expansions, mean IDF,
// unknown share and the suggested route.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "crystalline/query_analysis.h"
#include "text/query_helpers.h"
#include "text/words.h"

namespace zir {
namespace {

std::set<std::string> sorted(const StringSet& s) { return {s.begin(), s.end()}; }

// Word tables of a small index: IDF values, the vocabulary and the Soundex buckets of the IDF
// words, as indexing and the IDF refresh build them.
struct Tables {
  StringMap<float> idf;
  StringSet vocabulary;
  StringMap<StringSet> soundex;

  void add(const std::string& word, float value) {
    idf[word] = value;
    vocabulary.insert(word);
    soundex[text::soundex_code(word)].insert(word);
  }
  QueryWordTables view() const { return {idf, vocabulary, soundex}; }
};

TEST(AnalyzeQuery, EmptyQueryIsSemanticWithNoTerms) {
  Tables t;
  t.add("alpha", 3.0f);
  for (const char* q : {"", "   ", "a is to", "ok!!!"}) {
    const auto a = analyze_query(q, t.view());
    EXPECT_TRUE(a.words.empty()) << q;
    EXPECT_TRUE(a.terms.empty());
    EXPECT_FLOAT_EQ(a.mean_idf, 0.5f);
    EXPECT_EQ(a.oov_ratio, 0.0f);
    EXPECT_EQ(a.route, CrystallineRoute::PureSemantic);
    EXPECT_FALSE(a.expanded);
  }
}

TEST(AnalyzeQuery, PasswordCompoundSplitsAndTriggersLexical) {
  Tables t;
  t.add("reset", 2.0f);
  const auto a = analyze_query("password reset", t.view());
  EXPECT_EQ(sorted(a.terms), (std::set<std::string>{"pass", "word", "password", "reset"}));
  EXPECT_EQ(a.route, CrystallineRoute::PureLexical);
  EXPECT_FLOAT_EQ(a.oov_ratio, 0.5f);
  EXPECT_FLOAT_EQ(a.mean_idf, 2.0f);  // reset is the only rare-enough term
}

TEST(AnalyzeQuery, UnknownWordExpandsToAtMostFiveCloseWords) {
  Tables t;
  // All share the Soundex code of "recever" (R216) and lie within distance 2 of it.
  for (const char* w : {"receiver", "receivers", "recever", "reciever", "recovers", "receive"}) t.add(w, 2.0f);
  t.vocabulary.erase("recever");  // a normalised word that is not itself a vocabulary word
  const auto a = analyze_query("recevr", t.view());
  EXPECT_TRUE(a.expanded);
  EXPECT_FALSE(a.terms.contains("recevr"));
  EXPECT_GE(a.terms.size(), 1u);
  EXPECT_LE(a.terms.size(), 5u);
  for (const auto& term : a.terms) {
    EXPECT_TRUE(t.vocabulary.contains(term)) << term;
    EXPECT_LT(text::levenshtein("recevr", term), 3u) << term;
  }
  EXPECT_FLOAT_EQ(a.oov_ratio, 1.0f);
}

TEST(AnalyzeQuery, ExpansionKeepsTheFiveClosestOfABucket) {
  Tables t;
  // Every word has the Soundex code of "bakes" (B220); six lie at distance 1, "bikos" at 2.
  for (const char* w : {"bikes", "bokes", "bukes", "bykes", "bakos", "bakis", "bikos"}) t.add(w, 2.0f);
  const auto a = analyze_query("bakes", t.view());
  EXPECT_TRUE(a.expanded);
  EXPECT_EQ(a.terms.size(), 5u);
  EXPECT_FALSE(a.terms.contains("bikos"));
  EXPECT_FALSE(a.terms.contains("bakes"));
}

TEST(AnalyzeQuery, UnknownWordsWithoutExpansionStayAsTerms) {
  Tables t;
  t.add("alpha", 2.0f);
  const auto a = analyze_query("zyxwv qqqqq", t.view());
  EXPECT_EQ(sorted(a.terms), (std::set<std::string>{"zyxwv", "qqqqq"}));
  EXPECT_FALSE(a.expanded);
  EXPECT_FLOAT_EQ(a.mean_idf, 1.0f);
  EXPECT_FLOAT_EQ(a.oov_ratio, 1.0f);
  EXPECT_EQ(a.route, CrystallineRoute::FullHybrid);
}

TEST(AnalyzeQuery, NumericKeysOnlyGiveMeanTenAndLexical) {
  Tables t;
  t.add("alpha", 2.0f);
  const auto a = analyze_query("73920 48211", t.view());
  EXPECT_TRUE(a.has_numeric_key);
  EXPECT_FLOAT_EQ(a.mean_idf, 10.0f);
  EXPECT_EQ(a.oov_ratio, 0.0f);  // no word that is not a pass-key
  EXPECT_EQ(a.route, CrystallineRoute::PureLexical);
}

TEST(AnalyzeQuery, MeanIdfUsesRareTermsElseWeightedKnownWords) {
  Tables t;
  t.add("rare", 3.0f);
  t.add("mid", 1.0f);
  t.add("low", 1.2f);
  t.vocabulary.insert("vocabonly");
  // Rare IDFs exist: their mean.
  EXPECT_FLOAT_EQ(analyze_query("rare low", t.view()).mean_idf, 3.0f);
  // None at least 1.5: the IDF sum over known words, 1.5 for a vocabulary-only word.
  EXPECT_FLOAT_EQ(analyze_query("mid low vocabonly", t.view()).mean_idf, (1.0f + 1.2f + 1.5f) / 3.0f);
}

struct RouteCase {
  const char* query;
  CrystallineRoute route;
};

TEST(AnalyzeQuery, RouteRules) {
  Tables t;
  for (const char* w : {"the", "and", "for", "with", "this", "that", "from", "have", "are", "was"}) t.add(w, 1.0f);
  t.add("zebra", 4.0f);
  const RouteCase cases[] = {
      {"the and for", CrystallineRoute::PureSemantic},            // common, known, short
      {"the and unknownword", CrystallineRoute::FullHybrid},      // one unknown among up to 8
      {"the zebra", CrystallineRoute::FullHybrid},                // a high IDF term
      {"serial the and", CrystallineRoute::PureLexical},          // trigger word
      {"the and for with this that from have are", CrystallineRoute::FullHybrid},  // 9 words
      {"the and for with this that from have needle", CrystallineRoute::PureLexical},
      {"the and for with this that from have 123456", CrystallineRoute::PureLexical},
      {"the 123456", CrystallineRoute::PureLexical},
  };
  for (const auto& c : cases) EXPECT_EQ(analyze_query(c.query, t.view()).route, c.route) << c.query;
}

TEST(AnalyzeQuery, WordsKeepOrderAndRepeats) {
  Tables t;
  const auto a = analyze_query("Hello, WORLD!! an (test) x... hello", t.view());
  EXPECT_EQ(a.words, (std::vector<std::string>{"hello", "world", "(test", "hello"}));
  EXPECT_EQ(sorted(a.terms), (std::set<std::string>{"hello", "world", "(test"}));
}

}  // namespace
}  // namespace zir
