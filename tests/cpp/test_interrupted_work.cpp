// Long engine work stopped by the interruption check, at every point where it asks: document
// batches of both engines, entity registration, document indexing and streaming, the benchmark
// corpus and the evaluation loop. A stopped step leaves its object exactly as it was; a run that
// is never stopped gives what a run without any check gives. The batches are also made to throw
// (an allocation failure) at each of those points, and must then leave their object as it was too.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "common/interrupt.h"
#include "crystalline/crystalline_index.h"
#include "crystalline/flat_string_map.h"
#include "engine/mteb_corpus.h"
#include "engine/mteb_eval.h"
#include "obx_dropin/hybrid_engine.h"
#include "tokenizer/tokenizer.h"

namespace zir {
namespace {

// The check says stop at its stop_at-th question (never when stop_at is 0); asks counts them.
// When `observe` is set, the stopping question also notes whether the object it renders had
// changed already (a stop after the commit, or inside it).
int asks = 0;
int stop_at = 0;
std::function<std::string()> observe;
std::string observed_before;
bool stopped_after_change = false;
bool stop_at_kth_question() {
  if (++asks != stop_at) return false;
  if (observe) stopped_after_change = observe() != observed_before;
  return true;
}
bool throw_at_kth_question() {
  if (++asks == stop_at) throw std::bad_alloc();
  return false;
}

// Runs `work` on a fresh object from `make` once without any check (the full result), once with
// a check that never stops (counting its questions), then once per question with a check that
// stops there. `print` renders an object's observable state. Returns the number of questions;
// `late_stops`, when given, receives the number of questions that came after the work had
// changed its object as `changed_view` renders it (print by default; each of those stops must
// have taken the change back).
template <class Make, class Work, class Print, class Changed = Print>
int sweep_stop_points(Make make, Work work, Print print, int* late_stops = nullptr,
                      std::optional<Changed> changed_view = std::nullopt) {
  auto view = [&](const auto& object) { return changed_view ? (*changed_view)(object) : print(object); };
  const std::string before = print(make());
  stop_at = 0;
  auto full_object = make();
  work(full_object);
  const std::string full = print(full_object);
  EXPECT_NE(before, full) << "the work must change its object";

  int changed = 0;
  const std::string view_before = late_stops != nullptr ? view(make()) : std::string();
  auto run = [&](int k) {
    auto object = make();
    asks = 0;
    stop_at = k;
    stopped_after_change = false;
    if (late_stops != nullptr) {
      observed_before = view_before;
      observe = [&] { return view(object); };
    }
    {
      ScopedInterruptCheck check(stop_at_kth_question);
      work(object);
    }
    observe = nullptr;
    if (stopped_after_change) ++changed;
    EXPECT_EQ(print(object), k == 0 ? full : before) << "stopped at question " << k;
  };
  run(0);
  const int questions = asks;
  for (int k = 1; k <= questions; ++k) run(k);
  if (late_stops != nullptr) *late_stops = changed;
  return questions;
}

// As sweep_stop_points, but the work throws std::bad_alloc at each question in turn instead of
// stopping there; the object must be as it was before the work.
template <class Make, class Work, class Print>
void sweep_throw_points(Make make, Work work, Print print, int questions) {
  const std::string before = print(make());
  for (int k = 1; k <= questions; ++k) {
    auto object = make();
    asks = 0;
    stop_at = k;
    {
      ScopedInterruptCheck check(throw_at_kth_question);
      EXPECT_THROW(work(object), std::bad_alloc) << "question " << k;
    }
    EXPECT_EQ(print(object), before) << "threw at question " << k;
  }
}

std::vector<std::string> doc_ids_of(size_t n, const char* prefix) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

std::vector<std::vector<std::string>> words_of(size_t n) {
  std::vector<std::vector<std::string>> words;
  for (size_t i = 0; i < n; ++i) words.push_back({"Word" + std::to_string(i % 97), "shared", "x", "tail" + std::to_string(i)});
  return words;
}

std::vector<float> rows_of(size_t n, size_t dim) {
  std::vector<float> flat(n * dim);
  for (size_t i = 0; i < flat.size(); ++i) flat[i] = static_cast<float>((i * 37) % 101) / 50.0f - 1.0f;
  return flat;
}

template <class T>
std::string joined(const std::vector<T>& values) {
  std::ostringstream out;
  for (const T& v : values) out << v << ',';
  return out.str();
}

// The word tables a batch extends, in an order that does not depend on hashing: each posting
// list, each vocabulary word and each Soundex bucket.
std::string word_tables_text(const QuantizedPostings& postings, const StringSet& vocabulary,
                             const StringMap<StringSet>& soundex) {
  std::vector<std::string> lines;
  for (const auto& [word, docs] : postings) lines.push_back("p " + word + ":" + joined(docs));
  for (const std::string& word : vocabulary) lines.push_back("v " + word);
  for (const auto& [code, words] : soundex) {
    std::vector<std::string> sorted(words.begin(), words.end());
    std::sort(sorted.begin(), sorted.end());
    lines.push_back("s " + code + ":" + joined(sorted));
  }
  std::sort(lines.begin(), lines.end());
  return joined(lines);
}

// Batch sizes: enough documents for several word polls and code blocks to ask; and enough new
// words and documents for the commit to ask between its chunks of moves as well.
#if defined(__SANITIZE_ADDRESS__)
#define ZIR_TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZIR_TEST_UNDER_ASAN 1
#endif
#endif
// The large batch sweeps some hundred questions on engines of 50,000 documents: half a minute per
// engine kind in an optimised build, many minutes under the sanitizers, where the small batch
// (every question, and a throw at each) takes the same paths through the commit and its take-back.
#ifdef ZIR_TEST_UNDER_ASAN
constexpr size_t kBatchSizes[] = {600};
#else
constexpr size_t kBatchSizes[] = {600, 20000};
#endif
// Questions that come after a batch's commit began: the last look alone for the small batch,
// several for the large one.
int expected_late_stops(size_t docs) { return docs < 1000 ? 1 : 3; }

// Before a large batch: more words than the batch brings, in a vocabulary whose table is full,
// so that the commit moves the vocabulary's nodes into the batch's larger table (the other way
// round from a batch bringing more words than the vocabulary holds). None before a small batch.
struct EarlierBatch {
  explicit EarlierBatch(size_t batch_docs) {
    if (batch_docs < 1000) return;
    ids = {"earlier"};
    counts = {1};
    gammas = {0.1f};
    words.emplace_back();
    for (size_t i = 0; i < 30000; ++i) words[0].push_back("old" + std::to_string(i));
  }
  std::vector<std::string> ids;
  std::vector<uint64_t> counts;
  std::vector<float> gammas;
  std::vector<std::vector<std::string>> words;
};

// Every word set's words, sorted, and every word count.
template <class Engine>
std::string doc_words_text(const Engine& e) {
  std::ostringstream out;
  for (size_t d = 0; d < e.doc_word_sets.size(); ++d) {
    std::vector<std::string> words(e.doc_word_sets[d].begin(), e.doc_word_sets[d].end());
    std::sort(words.begin(), words.end());
    out << joined(words) << ';';
    std::vector<std::string> counts;
    for (const auto& [word, n] : e.doc_word_counts[d]) counts.push_back(word + "=" + std::to_string(n));
    std::sort(counts.begin(), counts.end());
    out << joined(counts) << ';' << std::string(reinterpret_cast<const char*>(&e.doc_text_sketches[d]), sizeof e.doc_text_sketches[d]) << '/';
  }
  return out.str();
}

TEST(InterruptedWork, CrystallineBatchAddsNothingWhenStopped) {
  for (const size_t kBatchDocs : kBatchSizes) {
  constexpr size_t kDim = 8;
  auto make = [&] {
    CrystallineIndex ix;
    ix.set_corpus_mean(std::vector<float>(kDim, 0.0f));
    ix.set_view16(true, std::nullopt);
    ix.add_docs({"first"}, rows_of(1, kDim), std::vector<uint64_t>{1}, std::vector<float>{0.1f},
                {{"earlier", "shared"}});
    const EarlierBatch earlier(kBatchDocs);
    ix.add_docs(earlier.ids, rows_of(earlier.ids.size(), kDim), earlier.counts, earlier.gammas, earlier.words);
    return ix;
  };
  const auto ids = doc_ids_of(kBatchDocs, "d");
  const auto flat = rows_of(kBatchDocs * 2, kDim);
  const std::vector<uint64_t> counts(kBatchDocs, 2);
  const std::vector<float> gammas(kBatchDocs, 0.1f);
  const auto words = words_of(kBatchDocs);
  auto print = [](const CrystallineIndex& ix) {
    std::ostringstream out;
    out << joined(ix.doc_ids) << '|' << joined(ix.passage_counts) << '|' << joined(ix.passage_offsets) << '|'
        << ix.documents_in_code_order << '|' << std::string(ix.codes.begin(), ix.codes.end()) << '|'
        << joined(ix.doc_texts) << '|' << ix.doc_word_sets.size() << ',' << ix.doc_word_counts.size() << ','
        << ix.doc_text_sketches.size() << ',' << ix.vocabulary.size() << ',' << ix.quantized_postings.size() << ','
        << ix.soundex_index.size() << ',' << ix.view16_scale << ',' << ix.candidate_limit << '|'
        << joined(ix.quantized_doc_ids) << '|' << ix.quantized << '|'
        << word_tables_text(ix.quantized_postings, ix.vocabulary, ix.soundex_index) << '|' << doc_words_text(ix);
    return out.str();
  };
  auto work = [&](CrystallineIndex& ix) { ix.add_docs(ids, flat, counts, gammas, words); };
  // What only the commit changes (prepare_batch writes the codes in place before it).
  auto committed = [](const CrystallineIndex& ix) {
    return std::to_string(ix.doc_ids.size()) + ',' + std::to_string(ix.quantized_postings.size()) + ',' +
           std::to_string(ix.candidate_limit);
  };
  int late_stops = 0;
  const int questions = sweep_stop_points(make, work, print, &late_stops, std::optional(committed));
  EXPECT_GE(questions, 3);
  EXPECT_GE(late_stops, expected_late_stops(kBatchDocs)) << kBatchDocs << " documents";
  // Thrown at every question of the small batch; the large one takes the same paths.
  if (kBatchDocs < 1000) sweep_throw_points(make, work, print, questions);
  }
}

TEST(InterruptedWork, HybridBatchAddsNoDocumentAndNoEntityWhenStopped) {
  for (const size_t kBatchDocs : kBatchSizes) {
  constexpr size_t kDim = 384;  // the entities' projection reads 384 components
  // Entities for the small batch only: projecting the large one's rows at every question would
  // take minutes.
  const bool entities = kBatchDocs < 1000;
  auto make = [&] {
    HybridEngine e = HybridEngine::create(kDim, std::vector<float>(kDim, 0.0f));
    if (entities) e.init_hdc();
    testing::internal::CaptureStderr();
    e.set_view16(true, std::nullopt);
    e.add_docs({"first"}, rows_of(1, kDim), {1}, {0.1f}, {{"earlier", "shared"}});
    const EarlierBatch earlier(kBatchDocs);
    e.add_docs(earlier.ids, rows_of(earlier.ids.size(), kDim), earlier.counts, earlier.gammas, earlier.words);
    testing::internal::GetCapturedStderr();
    return e;
  };
  const auto ids = doc_ids_of(kBatchDocs, "d");
  const auto flat = rows_of(kBatchDocs, kDim);
  const auto words = words_of(kBatchDocs);
  auto print = [](const HybridEngine& e) {
    std::ostringstream out;
    out << joined(e.doc_ids) << '|' << e.num_documents << '|' << joined(e.passage_counts) << '|'
        << joined(e.passage_offsets) << '|' << e.documents_in_code_order << '|'
        << std::string(e.codes.begin(), e.codes.end()) << '|'
        << joined(e.doc_texts) << '|' << e.doc_word_sets.size() << ',' << e.vocabulary.size() << ','
        << e.inverted_index.size() << ',' << e.view16_scale << ',' << e.candidate_limit << '|'
        << word_tables_text(e.inverted_index, e.vocabulary, e.soundex_index) << '|' << doc_words_text(e) << '|'
        << e.postings_match_word_sets << '|';
    if (!e.hdc) return out.str();
    for (const PackedEntity& p : e.hdc->export_packed()) out << p.doc_id << std::string(p.bytes.begin(), p.bytes.end());
    for (size_t r = 0; r < e.hdc->entities.size(); ++r) {
      const std::optional<size_t> row = e.hdc->entities.find(e.hdc->entities.id(r));
      out << (row ? *row : SIZE_MAX) << ',';
    }
    return out.str();
  };
  auto work = [&](HybridEngine& e) {
    testing::internal::CaptureStderr();  // the batch's lines
    struct Release {
      ~Release() { testing::internal::GetCapturedStderr(); }
    } release;  // also when the batch throws
    e.add_docs(ids, flat, std::vector<uint64_t>(kBatchDocs, 1), std::vector<float>(kBatchDocs, 0.1f), words);
  };
  auto committed = [](const HybridEngine& e) {
    return std::to_string(e.doc_ids.size()) + ',' + std::to_string(e.inverted_index.size()) + ',' +
           std::to_string(e.candidate_limit);
  };
  int late_stops = 0;
  const int questions = sweep_stop_points(make, work, print, &late_stops, std::optional(committed));
  EXPECT_GE(questions, 3);
  EXPECT_GE(late_stops, expected_late_stops(kBatchDocs)) << kBatchDocs << " documents";
  // Thrown at every question of the small batch; the large one takes the same paths.
  if (kBatchDocs < 1000) sweep_throw_points(make, work, print, questions);
  }
}

// A hybrid batch prints its 16-view scale line and its passages line once it is kept, exactly as
// a batch run without any check prints them, and nothing when stopped at any of its questions
// (the last before its commit and the last after it included) or made to throw there.
TEST(InterruptedWork, HybridBatchPrintsItsLinesOnlyWhenKept) {
  constexpr size_t kDim = 384;
  struct Logged {
    HybridEngine e;
    std::string lines;  // what the batch printed
  };
  for (const bool entities : {false, true}) {
    SCOPED_TRACE(entities ? "with entities" : "without entities");
    auto make = [&] {
      Logged l{HybridEngine::create(kDim, std::vector<float>(kDim, 0.0f)), ""};
      if (entities) l.e.init_hdc();
      testing::internal::CaptureStderr();
      l.e.set_view16(true, std::nullopt);
      testing::internal::GetCapturedStderr();
      return l;
    };
    const auto ids = doc_ids_of(3, "d");
    const auto flat = rows_of(4, kDim);
    auto work = [&](Logged& l) {
      testing::internal::CaptureStderr();
      struct Release {
        Logged& l;
        ~Release() { l.lines = testing::internal::GetCapturedStderr(); }
      } release{l};
      l.e.add_docs(ids, flat, {1, 2, 1}, {0.1f, 0.1f, 0.1f}, words_of(3));
    };
    auto print = [](const Logged& l) { return l.lines + '|' + joined(l.e.doc_ids); };
    auto committed = [](const Logged& l) { return std::to_string(l.e.doc_ids.size()); };
    int late_stops = 0;
    const int questions = sweep_stop_points(make, work, print, &late_stops, std::optional(committed));
    EXPECT_GE(late_stops, 1);
    sweep_throw_points(make, work, print, questions);  // a batch that throws prints nothing either
    Logged kept = make();
    work(kept);
    EXPECT_EQ(kept.lines,
              "📐 Holographic 16-view scale (computed): 0.5000\n"
              "📊 4 quantized passages ready for max-passage velocity\n");
  }
}

// An IDF table long enough for several questions while it is lower-cased and while it goes in:
// words new to the engine, words it holds already (their values are replaced), and words given
// twice (the later value wins), one of them held already.
void idf_table(std::vector<std::string>& words, std::vector<float>& scores) {
  for (int i = 0; i < 40000; ++i) {
    words.push_back("Wort" + std::to_string(i));
    scores.push_back(static_cast<float>(i % 17) + 0.5f);
  }
  words.insert(words.end(), {"KNOWN", "wort7", "WORT30000"});
  scores.insert(scores.end(), {9.0f, 3.25f, 4.5f});
}

// The table an engine holds before: "known" and half of idf_table's words, with values of their
// own, and more words of its own.
template <class Engine>
Engine with_idf(Engine e) {
  std::vector<std::string> words{"known"};
  std::vector<float> scores{1.0f};
  for (int i = 20000; i < 70000; ++i) {
    words.push_back("wort" + std::to_string(i));
    scores.push_back(0.25f);
  }
  e.load_idf(words, scores);
  return e;
}

template <class Engine>
std::string idf_text(const Engine& e) {
  std::vector<std::string> lines;
  for (const auto& [word, value] : e.idf) lines.push_back(word + "=" + std::to_string(value));
  std::sort(lines.begin(), lines.end());
  return joined(lines);
}

TEST(InterruptedWork, IdfTablesLoadNothingWhenStopped) {
  std::vector<std::string> words;
  std::vector<float> scores;
  idf_table(words, scores);
  {
    auto make = [] { return with_idf(CrystallineIndex()); };
    auto print = [](const CrystallineIndex& ix) { return idf_text(ix); };
    auto work = [&](CrystallineIndex& ix) { ix.load_idf(words, scores); };
    int late_stops = 0;
    const int questions = sweep_stop_points(make, work, print, &late_stops);
    EXPECT_GE(late_stops, 3);  // while the values and the words go in, and the last look
    sweep_throw_points(make, work, print, questions);
  }
  {
    auto make = [] { return with_idf(HybridEngine::create(8, std::vector<float>(8, 0.0f))); };
    auto print = [](const HybridEngine& e) { return idf_text(e); };
    auto work = [&](HybridEngine& e) { e.load_idf(words, scores); };
    int late_stops = 0;
    const int questions = sweep_stop_points(make, work, print, &late_stops);
    EXPECT_GE(late_stops, 3);
    sweep_throw_points(make, work, print, questions);
  }
}

TEST(InterruptedWork, EntityBatchStoresNoEntityWhenStopped) {
  constexpr size_t kRows = 2048 + 10;  // two projection chunks
  auto make = [] {
    HdcState hdc = HdcState::create();
    hdc.register_entity("d1", rows_of(1, 384));  // replaced by the batch when it completes
    return hdc;
  };
  const auto ids = doc_ids_of(kRows, "d");
  const auto flat = rows_of(kRows, 384);
  auto print = [](const HdcState& hdc) {
    std::string out;
    for (const PackedEntity& p : hdc.export_packed()) out += p.doc_id + std::string(p.bytes.begin(), p.bytes.end());
    return out;
  };
  // While the rows held are copied into larger room, before each of the two chunks, before the
  // run is kept and once more after that (a stop there takes the kept run back).
  auto work = [&](HdcState& hdc) { hdc.register_entities_batch(ids, flat); };
  // What only keeping the run changes: the id map.
  auto kept = [&](const HdcState& hdc) { return std::to_string(hdc.entities.find(ids.back()).has_value()); };
  int late_stops = 0;
  EXPECT_EQ(sweep_stop_points(make, work, print, &late_stops, std::optional(kept)), 5);
  EXPECT_EQ(late_stops, 1);
  sweep_throw_points(make, work, print, 5);
}

// A word-level tokenizer: every blank-separated word is one piece.
std::shared_ptr<const tok::Tokenizer> word_tokenizer() {
  auto tok = tok::Tokenizer::from_json(R"({
    "version": "1.0", "truncation": null, "padding": null, "added_tokens": [],
    "normalizer": null, "pre_tokenizer": {"type": "WhitespaceSplit"}, "post_processor": null,
    "decoder": null,
    "model": {"type": "WordLevel", "unk_token": "[UNK]", "vocab": {"[UNK]": 100, "alpha": 1004, "beta": 1005}}
  })");
  EXPECT_TRUE(tok.ok());
  return std::make_shared<const tok::Tokenizer>(std::move(*tok));
}

// More pieces than the tokenizer tokenizes between two questions.
std::string long_text() {
  std::string text;
  for (int i = 0; i < 10000; ++i) text += i % 3 == 0 ? "alpha " : (i % 3 == 1 ? "beta " : "gamma ");
  return text;
}

// The ids in document-number order come first: searches that walk documents in number order rank
// equal scores by it, so a stopped call must not hand out a number either.
std::string print_text_side(const CrystallineIndex& ix) {
  std::ostringstream out;
  for (const std::string& name : ix.doc_names) out << name << ',';
  out << '|' << joined(ix.doc_ids) << '|' << ix.num_docs << ',' << ix.text_store.size() << ',' << ix.inverted_index.size()
      << ',' << ix.art.key_count() << ',' << ix.word_counts_by_doc.size() << ',' << ix.idf_dirty << '|'
      << ix.get_document("long").value_or("-").size();
  return out.str();
}

// A book: longer than a block of the text store and than the stretches of every pass over it
// (lower-casing, tokenizing, the token ids, counting words, the case patch, the store's copy).
std::string book() {
  std::string text;
  for (int i = 0; i < 60000; ++i) text += i % 5 == 0 ? "Alpha " : (i % 5 == 1 ? "\u03a3\u039f\u03a6\u039f\u03a3 " : "beta ");
  return text;
}

TEST(InterruptedWork, DocumentIndexingAndStreamingStoreNothingWhenStopped) {
  const auto tokenizer = word_tokenizer();
  auto make = [&] {
    CrystallineIndex ix = CrystallineIndex::create(tokenizer);
    ix.index_document("first", "alpha earlier");
    ix.idf_dirty = false;
    return ix;
  };
  auto print = [](const CrystallineIndex& ix) {
    return print_text_side(ix) + '|' + ix.get_document("long").value_or("-") + '|' +
           std::to_string(ix.token_bitmap("long") ? ix.token_bitmap("long")->cardinality() : 0);
  };
  struct Case {
    const char* name;
    std::string text;
    size_t chunks;          // of stream_document
    int index_questions;    // at least
  } cases[] = {
      // The tokenizer's pieces, then the question after tokenizing.
      {"text", long_text(), 3, 3},
      {"book", book(), 2, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_GE(sweep_stop_points(
                  make, [&](CrystallineIndex& ix) { EXPECT_EQ(ix.index_document("long", c.text), stop_at == 0); },
                  print),
              c.index_questions);
    EXPECT_GE(sweep_stop_points(
                  make,
                  [&](CrystallineIndex& ix) {
                    EXPECT_EQ(ix.stream_document("long", c.text, c.text.size() / c.chunks + 1).has_value(),
                              stop_at == 0);
                  },
                  print),
              int(c.chunks));  // one per chunk at least
  }
}

// Every word of the word index with the documents under it, in the index's own order (the
// order words and numbers were added in, which a taken-back change must leave as it was).
std::string word_index_text(const CrystallineIndex& ix) {
  std::ostringstream out;
  for (const auto& [word, docs] : ix.inverted_index) {
    out << word << ':';
    // A number without a name yet: the words of a document go in before its id is registered.
    for (uint32_t d : docs) out << (d < ix.doc_names.size() ? ix.doc_name(d) : "#" + std::to_string(d)) << ',';
    out << ';';
  }
  for (const std::string& id : ix.doc_ids) out << id << '=' << ix.word_count(id, "shared") << ',';
  return out.str();
}

// A text of `n` distinct words, with the word "shared" and the words of the first document.
std::string many_words(int n, const char* stem) {
  std::string text = "alpha shared earlier ";
  for (int i = 0; i < n; ++i) text += stem + std::to_string(i) + ' ';
  return text;
}

TEST(InterruptedWork, DocumentWordsAreTakenBackWhenStoppedAfterTheyWentIn) {
  const auto tokenizer = word_tokenizer();
  auto make = [&] {
    CrystallineIndex ix = CrystallineIndex::create(tokenizer);
    ix.index_document("first", "alpha earlier shared");
    ix.index_document("second", many_words(20, "w"));
    ix.idf_dirty = false;
    return ix;
  };
  auto print = [](const CrystallineIndex& ix) {
    return print_text_side(ix) + '|' + word_index_text(ix) + '|' + ix.get_document("second").value_or("-");
  };
  // A new document with more distinct words than the word index takes between two questions,
  // and a document indexed again (its number goes into sets that may hold it already).
  const std::string text = many_words(40000, "v");
  for (const char* id : {"long", "second"}) {
    SCOPED_TRACE(id);
    int late_stops = 0;
    const auto work = [&](CrystallineIndex& ix) { EXPECT_EQ(ix.index_document(id, text), stop_at == 0); };
    sweep_stop_points(make, work, print, &late_stops);
    // Between the words going in and their numbers, and the last look after them.
    EXPECT_GE(late_stops, 4);
  }
}

// What a user sees of a number that a stopped call handed out: the key-value search walks the
// documents in number order, so of two documents under a key it answers from the one numbered
// first. Indexing "y" then "x" must answer from "y" after a stopped indexing or streaming of "x"
// (at any of its questions), as on an index that never met "x"; a completed one numbers "x" first.
// Also after a quantized batch, whose ids indexing numbers after its own: those numbers go back too.
TEST(InterruptedWork, StoppedIndexingLeavesNoNumberForTheKeyValueSearchToFind) {
  const auto tokenizer = word_tokenizer();
  auto first_answer = [](const CrystallineIndex& stopped) {
    CrystallineIndex ix = stopped.clone();
    ix.index_document("y", "alpha = value-y");
    ix.index_document("x", "alpha = value-x");
    const auto hits = ix.search_kv("alpha", 1);
    // With the numbers and the ids: an id appended to doc_ids twice would show there.
    return (hits.empty() ? std::string("none") : hits[0].second) + '|' + print_text_side(ix);
  };
  // More distinct words than the word index takes between two questions.
  const std::string text = many_words(20000, "v");
  for (const bool batch_before : {false, true}) {
    SCOPED_TRACE(batch_before ? "after a quantized batch" : "fresh");
    auto make = [&] {
      CrystallineIndex ix = CrystallineIndex::create(tokenizer);
      if (batch_before) {
        ix.set_corpus_mean(std::vector<float>(8, 0.0f));
        ix.add_docs({"q", "y"}, rows_of(2, 8), std::vector<uint64_t>{1, 1}, std::vector<float>{0.1f, 0.1f},
                    {{"alpha"}, {"beta"}});
      }
      return ix;
    };
    sweep_stop_points(make, [&](CrystallineIndex& ix) { ix.index_document("x", text); }, first_answer);
    sweep_stop_points(make, [&](CrystallineIndex& ix) { ix.stream_document("x", text, text.size() / 3); },
                      first_answer);
  }
}

// The sort that index runs in steps gives what one sort gives, for every step size and list
// length tried, and nothing when told to stop at any of its steps.
TEST(InterruptedWork, WordCountsSortedInStepsMatchOneSort) {
  for (size_t n : {0, 1, 2, 7, 64, 100, 257}) {
    std::vector<WordCount> items;
    for (size_t i = 0; i < n; ++i) items.push_back(WordCount{static_cast<uint32_t>((i * 7919) % 1009), uint32_t(i)});
    std::vector<WordCount> expected = items;
    std::sort(expected.begin(), expected.end(), [](WordCount a, WordCount b) { return a.word < b.word; });
    for (size_t step : {1, 3, 16, 1000}) {
      int steps = 0;
      std::optional<WordCounts> sorted = WordCounts::sorted_in_steps(items, step, [&] { ++steps; return false; });
      ASSERT_TRUE(sorted.has_value());
      std::vector<WordCount> got(sorted->begin(), sorted->end());
      ASSERT_EQ(got.size(), expected.size());
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(got[i].word, expected[i].word) << n << ' ' << step << ' ' << i;
      for (int k = 1; k <= steps; ++k) {
        int asked = 0;
        EXPECT_FALSE(WordCounts::sorted_in_steps(items, step, [&] { return ++asked == k; }).has_value());
      }
    }
  }
}

// Taking back the last entries of a flat map, few of them (found one by one) or many (one pass
// over the slots), leaves it answering as before they came, and it takes new entries again.
TEST(InterruptedWork, FlatMapTruncatedToItsEarlierEntries) {
  for (int added : {3, 700, 5000}) {
    FlatStringMap<int> map;
    for (int i = 0; i < 1000; ++i) map.try_emplace("k" + std::to_string(i)).first->second = i;
    map.reserve(map.size() + added);
    for (int i = 0; i < added; ++i) map.try_emplace("n" + std::to_string(i)).first->second = -i;
    std::vector<std::string> taken;
    map.truncate(1000, [&](std::pair<std::string, int>&& entry) { taken.push_back(std::move(entry.first)); });
    ASSERT_EQ(map.size(), 1000u) << added;
    ASSERT_EQ(taken.size(), size_t(added));
    for (int i = 0; i < added; ++i) {
      EXPECT_EQ(taken[i], "n" + std::to_string(i));
      EXPECT_FALSE(map.contains("n" + std::to_string(i)));
    }
    for (int i = 0; i < 1000; ++i) {
      auto it = map.find("k" + std::to_string(i));
      ASSERT_NE(it, map.end());
      EXPECT_EQ(it - map.begin(), i);
      EXPECT_EQ(it->second, i);
    }
    EXPECT_TRUE(map.try_emplace("n0").second);
    EXPECT_EQ(map.find("n0") - map.begin(), 1000);
  }
}

TEST(InterruptedWork, BenchmarkCorpusAndEvaluationStopEarly) {
  std::vector<std::string> texts(200, "some words of a corpus text that is long enough to be one passage");
  asks = 0;
  stop_at = 2;
  {
    ScopedInterruptCheck check(stop_at_kth_question);
    EXPECT_FALSE(prepare_mteb_corpus(texts).has_value());
  }
  EXPECT_EQ(asks, 2);

  const std::vector<std::string> ids = doc_ids_of(3, "d");
  const EvalCorpus corpus{ids, {}, {}};
  const std::vector<std::string> queries(10, "query");
  int searches = 0;
  auto search = [&](size_t) {
    ++searches;
    return std::vector<SearchHit>{{"d0", 1.0f}};
  };
  asks = 0;
  stop_at = 4;
  {
    ScopedInterruptCheck check(stop_at_kth_question);
    evaluate_queries(corpus, queries, {}, search);
  }
  EXPECT_EQ(searches, 3);  // one per question before the one that said stop
}

}  // namespace
}  // namespace zir
