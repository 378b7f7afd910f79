// CrystallineIndex, whole-index operations and the text side's indexing: clear, clone, the
// token and word helpers, storing and fetching texts, document indexing, streaming, embeddings
// and the word IDF tables. The literal searches are in text_search.cpp.
#include "crystalline/crystalline_index.h"
#include "crystalline/idf_table.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "common/background_release.h"
#include "common/interrupt.h"
#include "common/undo_guard.h"
#include "text/words.h"

namespace zir {

namespace {

constexpr uint32_t kExcludedTokenIds[] = {0, 100, 101, 102, 103};

// The word-count table of a document is pre-sized from its length (about one distinct word per
// eight bytes of prose), never beyond this; larger texts grow it as needed.
constexpr size_t kCountsReserveCap = 4096;

std::atomic<uint64_t> g_generation{0};

// Distinct words of a document hashed or put into the word index between two questions to the
// interruption check: a few milliseconds.
constexpr uint32_t kWordsPerInterruptPoll = 1u << 14;

// Token ids filtered or added to a bitmap between two questions to the interruption check.
constexpr uint32_t kTokensPerInterruptPoll = 1u << 15;

// The change journal keeps at least this many entries before it drops its older half.
constexpr size_t kJournalMinLimit = 4096;

// Removes every occurrence of `what` from s, left to right, without overlaps.
void erase_all(std::string& s, std::string_view what) {
  size_t pos = s.find(what);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  size_t from = 0;
  while (pos != std::string::npos) {
    out.append(s, from, pos - from);
    from = pos + what.size();
    pos = s.find(what, from);
  }
  out.append(s, from, std::string::npos);
  s = std::move(out);
}

// Whether a token string is kept by the document filter: something must remain after removing
// "##", then "Ġ", then trimming white space.
bool token_string_has_content(std::string_view token) {
  bool plain = true;
  for (char ch : token) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == '#' || b >= 0x80 || b == ' ' || (b >= 0x09 && b <= 0x0D)) {
      plain = false;
      break;
    }
  }
  if (plain) return !token.empty();
  std::string t(token);
  erase_all(t, "##");
  erase_all(t, "\xC4\xA0");  // "Ġ"
  return !text::trim_white_space(t).empty();
}

// Bytes held by the lists of a stage's record, which own nothing else.
size_t record_bytes(const CrystallineIndex::StagedDocument& st) {
  return st.set_sizes.capacity() * sizeof(st.set_sizes[0]) + st.tokens_added.capacity() * sizeof(uint32_t) +
         st.counts_before.size() * sizeof(WordCount);
}

}  // namespace

IntSet<uint32_t> CrystallineIndex::default_excluded_token_ids() {
  return IntSet<uint32_t>(std::begin(kExcludedTokenIds), std::end(kExcludedTokenIds));
}

uint64_t CrystallineIndex::next_generation() { return g_generation.fetch_add(1, std::memory_order_relaxed) + 1; }

CrystallineIndex CrystallineIndex::create(TokenizerHandle tokenizer) { return CrystallineIndex(std::move(tokenizer)); }

CrystallineIndex CrystallineIndex::emptied() const {
  CrystallineIndex empty(tokenizer);
  empty.excluded_token_ids = excluded_token_ids;
  empty.corpus_mean = corpus_mean;
  empty.dim = dim;
  empty.code_bytes = code_bytes;
  empty.code_stride = code_stride;
  empty.candidate_limit = candidate_limit;
  empty.min_token_id = min_token_id;
  empty.view16_scale = view16_scale;
  empty.semantic_weight = semantic_weight;
  empty.lexical_weight = lexical_weight;
  empty.view16_enabled = view16_enabled;
  empty.touch();
  return empty;
}

// The empty index is built first, since even empty tables allocate (the word counts' deque);
// moving it in then neither allocates nor throws, so a failed clear leaves the index whole.
// Emptying the containers instead would keep their capacity: an emptied index must give its
// memory back, and the old contents are freed here as `empty` goes.
void CrystallineIndex::clear() {
  CrystallineIndex empty = emptied();
  *this = std::move(empty);
}

void CrystallineIndex::note_change(std::string_view doc_id) { note_change(intern_doc(doc_id)); }

void CrystallineIndex::note_change(uint32_t doc) noexcept {
  generation = next_generation();
  // Room for about one entry per document, and never less than kJournalMinLimit.
  const size_t limit = std::max(kJournalMinLimit, doc_ids.size());
  if (changes.entries.size() >= limit) {
    const size_t drop = changes.entries.size() / 2;
    changes.entries.erase(changes.entries.begin(), changes.entries.begin() + static_cast<std::ptrdiff_t>(drop));
    changes.first += drop;
  }
  try {
    changes.entries.push_back(doc);
  } catch (...) {
    ++changes.untracked;  // no room for the entry: followers of the journal rebuild instead
  }
}

CrystallineIndex CrystallineIndex::clone() const { return CrystallineIndex(*this); }

// ---- tokens and words -----------------------------------------------------------------------

std::vector<uint32_t> CrystallineIndex::tokenize_lowered(std::string_view lowered) const {
  if (!tokenizer) return {};
  auto kept = tokenizer->encode_kept_ids(lowered, token_string_has_content);
  if (!kept.ok()) return {};
  std::vector<uint32_t>& ids = *kept;
  size_t n = 0;
  InterruptPoll poll(kTokensPerInterruptPoll);
  for (const uint32_t id : ids) {
    if (poll.should_stop()) break;
    if (id < min_token_id || excluded_token_ids.count(id)) continue;
    ids[n++] = id;
  }
  ids.resize(n);
  return std::move(ids);
}

IntSet<uint32_t> CrystallineIndex::query_token_ids_lowered(std::string_view lowered) const {
  IntSet<uint32_t> out;
  if (!tokenizer) return out;
  auto enc = tokenizer->encode(lowered, /*add_special_tokens=*/false, /*with_tokens=*/false);
  if (!enc.ok()) return out;
  InterruptPoll poll(kTokensPerInterruptPoll);
  for (uint32_t id : enc->ids) {
    if (poll.should_stop()) break;
    if (id < min_token_id || excluded_token_ids.count(id)) continue;
    out.insert(id);
  }
  return out;
}

std::vector<uint32_t> CrystallineIndex::tokenize_document(std::string_view text) const {
  if (!tokenizer) return {};
  return tokenize_lowered(text::to_lower(text));
}

IntSet<uint32_t> CrystallineIndex::query_token_ids(std::string_view text) const {
  if (!tokenizer) return {};
  return query_token_ids_lowered(text::to_lower(text));
}

std::vector<std::string> CrystallineIndex::extract_words(std::string_view text) const {
  return text::words(text::to_lower(text));
}

std::string CrystallineIndex::soundex_code(std::string_view word) { return text::soundex_code(word); }

// ---- documents ------------------------------------------------------------------------------

uint64_t CrystallineIndex::store_text(std::string_view text) {
  const uint64_t pos = text_store.append(text, text::lower_with_offsets(text));
  touch();
  return pos;
}

std::optional<uint64_t> CrystallineIndex::text_position(std::string_view doc_id) const {
  const auto n = doc_number(doc_id);
  if (!n) return std::nullopt;
  return text_position(*n);
}

std::optional<uint64_t> CrystallineIndex::text_position(uint32_t number) const {
  const uint64_t pos = doc_id_registry.get(number);
  if (pos == DocRegistry::kNone || pos >= text_store.size()) return std::nullopt;
  return pos;
}

std::optional<std::string_view> CrystallineIndex::find_lowered(uint32_t number) const {
  auto pos = text_position(number);
  if (!pos) return std::nullopt;
  return text_store.lowered(*pos);
}

std::optional<std::string> CrystallineIndex::get_document(std::string_view doc_id) const {
  auto pos = text_position(doc_id);
  if (!pos) return std::nullopt;
  return text_store.original(*pos);
}

bool CrystallineIndex::has_document(std::string_view doc_id) const {
  const auto n = doc_number(doc_id);
  return n && doc_id_registry.get(*n) != DocRegistry::kNone;
}

uint32_t CrystallineIndex::intern_doc(std::string_view doc_id) {
  const auto it = doc_names.insert(doc_id).first;  // may move the entries: begin() comes after
  return static_cast<uint32_t>(it - doc_names.begin());
}

std::optional<uint32_t> CrystallineIndex::doc_number(std::string_view doc_id) const {
  auto it = doc_names.find(doc_id);
  if (it == doc_names.end()) return std::nullopt;
  return static_cast<uint32_t>(it - doc_names.begin());
}

const WordCounts* CrystallineIndex::word_counts(std::string_view doc_id) const {
  const auto n = doc_number(doc_id);
  return n ? word_counts_by_doc.find(*n) : nullptr;
}

std::optional<uint32_t> CrystallineIndex::word_number(std::string_view word) const {
  auto it = inverted_index.find(word);
  if (it == inverted_index.end()) return std::nullopt;
  return static_cast<uint32_t>(it - inverted_index.begin());
}

uint32_t CrystallineIndex::word_count(std::string_view doc_id, std::string_view word) const {
  const WordCounts* counts = word_counts(doc_id);
  const auto w = word_number(word);
  return counts && w ? counts->count_of(*w) : 0;
}

std::vector<std::string> CrystallineIndex::word_docs(std::string_view word) const {
  std::vector<std::string> out;
  auto it = inverted_index.find(word);
  if (it == inverted_index.end()) return out;
  out.reserve(it->second.size());
  for (uint32_t d : it->second) out.push_back(doc_name(d));
  return out;
}

bool CrystallineIndex::holds_doc_id(std::string_view doc_id) {
  if (doc_id_members_upto > doc_ids.size()) {  // doc_ids was emptied or cut elsewhere
    std::fill(doc_listed.begin(), doc_listed.end(), 0);
    doc_id_members_upto = 0;
  }
  for (; doc_id_members_upto < doc_ids.size(); ++doc_id_members_upto) {
    const uint32_t n = intern_doc(doc_ids[doc_id_members_upto]);
    if (n >= doc_listed.size()) doc_listed.resize(static_cast<size_t>(n) + 1, 0);
    doc_listed[n] = 1;
  }
  const auto n = doc_number(doc_id);
  return n && *n < doc_listed.size() && doc_listed[*n] != 0;
}

void CrystallineIndex::push_doc_id_once(std::string_view doc_id) {
  if (holds_doc_id(doc_id)) return;
  doc_ids.emplace_back(doc_id);
  const uint32_t n = intern_doc(doc_id);
  if (n >= doc_listed.size()) doc_listed.resize(static_cast<size_t>(n) + 1, 0);
  doc_listed[n] = 1;
  doc_id_members_upto = doc_ids.size();
}

const Roaring* CrystallineIndex::token_bitmap(std::string_view doc_id) const {
  const auto n = doc_number(doc_id);
  if (!n || *n >= token_bitmaps_by_doc.size() || token_bitmaps_by_doc[*n].isEmpty()) return nullptr;
  return &token_bitmaps_by_doc[*n];
}

bool CrystallineIndex::index_document(std::string_view doc_id, std::string_view text) {
  std::optional<PreparedDocument> prepared = prepare_document(text);
  if (!prepared) return false;
  return commit_document(doc_id, std::move(*prepared));
}

std::optional<CrystallineIndex::PreparedDocument> CrystallineIndex::prepare_document(std::string_view text) const {
  std::optional<text::LoweredText> lowered = text::lower_with_offsets_interruptible(text);
  if (!lowered) return std::nullopt;

  Roaring tokens;
  const std::vector<uint32_t> ids = tokenize_lowered(lowered->text);
  if (tokenizer && interruption_requested()) return std::nullopt;  // the tokenizer may have stopped
  for (size_t from = 0; from < ids.size(); from += kTokensPerInterruptPoll) {
    if (from > 0 && interruption_requested()) return std::nullopt;
    tokens.addMany(std::min<size_t>(kTokensPerInterruptPoll, ids.size() - from), ids.data() + from);
  }

  // Words are counted in a flat table before the lowered text is stored.
  FlatStringMap<uint32_t> counted;
  counted.reserve(std::min<size_t>(lowered->text.size() / 8 + 4, kCountsReserveCap));
  if (!text::for_each_word_interruptible(lowered->text,
                                         [&](std::string_view w) { ++counted.try_emplace(w).first->second; }))
    return std::nullopt;

  std::optional<TextStore::PreparedText> stored = TextStore::prepare(text, std::move(*lowered));
  if (!stored) return std::nullopt;
  return PreparedDocument{std::move(*stored), std::move(tokens), std::move(counted)};
}

bool CrystallineIndex::commit_document(std::string_view doc_id, PreparedDocument&& prepared) {
  StagedDocument staged;
  const bool done =
      stage_document(staged, doc_id, std::move(prepared.text), std::move(prepared.tokens), &prepared.word_counts);
  // The counted words are not needed any more: freeing millions of them takes a while, so a
  // large table goes to the background thread; a small one is freed with `prepared`.
  if (worth_releasing_in_background(prepared.word_counts.size()))
    release_in_background(std::move(prepared.word_counts));
  if (!done) return false;
  UndoUnlessDismissed take_back([&] { take_back_document(staged); });
  // The last look: a stop that came while the words went into the word index takes them back.
  // What follows does not grow with the text's words, and the record of the stage (lists as long
  // as the document's distinct words, when it was indexed before) is freed off this thread when
  // large.
  if (interruption_requested()) return false;
  keep_documents(std::span(&staged, 1));
  take_back.dismiss();
  if (worth_releasing_in_background(0, record_bytes(staged))) release_in_background(std::move(staged));
  return true;
}

bool CrystallineIndex::stage_document(StagedDocument& st, std::string_view doc_id_view,
                                      TextStore::PreparedText&& text, Roaring&& tokens,
                                      const FlatStringMap<uint32_t>* counted) {
  st.words_before = inverted_index.size();
  st.names_before = doc_names.size();
  st.members_before = doc_id_members_upto;
  st.listed_size_before = doc_listed.size();
  // From here every change is taken back, the document numbers handed out included: searches
  // that walk documents in number order rank equal scores by it.
  UndoUnlessDismissed undo([&] { take_back_document(st); });
  const std::string doc_id(doc_id_view);
  const uint32_t doc = intern_doc(doc_id);
  st.doc = doc;
  st.tokens = std::move(tokens);
  st.with_words = counted != nullptr;
  st.position_before = doc_id_registry.get(doc);
  // Room for every list that takes one element below, before the first change; what grows here
  // without a change of content (capacities, empty slots) stays when the stage is taken back.
  const size_t n = counted != nullptr ? counted->size() : 0;
  // Only index_document puts a document into the word index, and it always leaves a word-count
  // entry: without one the document is in no word's set yet, and every set of its words takes it.
  const bool fresh = !word_counts_by_doc.contains(doc);
  if (!fresh) st.set_sizes.reserve(n);
  st.tokens_added.reserve(st.tokens.cardinality());
  if (!st.tokens.isEmpty() && doc >= token_bitmaps_by_doc.size())
    token_bitmaps_by_doc.resize(static_cast<size_t>(doc) + 1);
  const bool held = holds_doc_id(doc_id);
  std::string listed_id;
  if (!held) {
    if (doc >= doc_listed.size()) doc_listed.resize(static_cast<size_t>(doc) + 1, 0);
    if (doc_ids.size() == doc_ids.capacity()) doc_ids.reserve(std::max<size_t>(8, 2 * doc_ids.size()));
    listed_id = doc_id;
  }

  if (counted != nullptr) {
    // The step that grows with the text: it asks the interruption check as it goes, and a stop
    // takes back what went in (the undo above). Four passes over the document's distinct words,
    // so that the cache misses of the word index (table slot, entry, end of the number list)
    // overlap across words instead of adding up.
    std::vector<uint64_t> hashes(n);
    std::vector<WordCount> counts(n);
    WordCounts table;  // `counts` sorted
    // The words whose sets took the document, for a fresh one: the first of `counts`, then
    // `table`, until the table is stored; take_back_document finds them there.
    std::span<const WordCount> taken;
    UndoUnlessDismissed untake([&] { take_back_word_sets(taken, st.words_before); });
    const auto entries = counted->begin();
    // One pass: step(i) for every word i, in runs between which the interruption check is asked
    // once every kWordsPerInterruptPoll steps of all passes together (a small document's passes
    // ask nothing, without a count kept per word); false when it said stop.
    size_t unasked = 0;
    auto pass = [&](auto&& step) {
      for (size_t from = 0; from < n;) {
        const size_t to = std::min(n, from + (kWordsPerInterruptPoll - unasked));
        for (size_t i = from; i < to; ++i) step(i);
        unasked += to - from;
        from = to;
        if (unasked == kWordsPerInterruptPoll) {
          unasked = 0;
          if (interruption_requested()) return false;
        }
      }
      return true;
    };
    if (!pass([&](size_t i) {
          hashes[i] = inverted_index.hash(entries[i].first);
          inverted_index.prefetch(hashes[i]);
        }))
      return false;
    if (!pass([&](size_t i) { inverted_index.prefetch_entry(hashes[i]); })) return false;
    // Room that keeps the entries in place below, grown beside the live table in steps.
    if (!inverted_index.reserve_in_steps(
            inverted_index.size() + n, [] { return interruption_requested(); },
            [](auto&& unused) { release_in_background(std::move(unused)); }))
      return false;
    if (!pass([&](size_t i) {
          auto it = inverted_index.try_emplace_hashed(entries[i].first, hashes[i]).first;
          it->second.prefetch_tail();
          counts[i] = WordCount{static_cast<uint32_t>(it - inverted_index.begin()), entries[i].second};
        }))
      return false;
    bool sets_taken = false;
    if (fresh) {
      sets_taken = pass([&](size_t i) {
        inverted_index.begin()[counts[i].word].second.insert_new(doc);  // throws before adding, or adds
        taken = std::span(counts.data(), i + 1);
      });
    } else {
      sets_taken = pass([&](size_t i) {
        DocIdSet& set = inverted_index.begin()[counts[i].word].second;
        // insert may throw after adding the number: the undo compares the sizes
        st.set_sizes.emplace_back(counts[i].word, static_cast<uint32_t>(set.size()));
        set.insert(doc);
      });
    }
    if (!sets_taken) return false;
    const bool sorted = WordCounts::sort_in_steps(counts, kWordsPerInterruptPoll * 4,
                                                  [] { return interruption_requested(); });
    if (worth_releasing_in_background(0, hashes.size() * sizeof(uint64_t))) release_in_background(std::move(hashes));
    if (!sorted) return false;
    table = WordCounts::of_sorted(std::move(counts));
    if (!fresh) {
      word_counts_by_doc.exchange(doc, table);
      st.counts_before = std::move(table);
      st.counts = StagedDocument::Counts::kReplaced;
    } else {
      taken = std::span(table.begin(), table.end());
      word_counts_by_doc.assign(doc, std::move(table));  // throws with `table` as it was
      untake.dismiss();  // the stored counts name the sets from here on
      st.counts = StagedDocument::Counts::kAdded;
    }
  }
  // The tree's state depends only on the distinct ids, so each is inserted once.
  for (uint32_t id : st.tokens) {
    const Roaring* has = art.find(id);
    if (has != nullptr && has->contains(doc)) continue;
    art.insert(id, doc);
    st.tokens_added.push_back(id);
  }
  const uint64_t position = text_store.append_prepared(std::move(text));
  st.stored = true;
  doc_id_registry.assign(doc, position);
  st.registered = true;
  if (!held) {
    doc_ids.push_back(std::move(listed_id));
    doc_listed[doc] = 1;
    doc_id_members_upto = doc_ids.size();
    st.listed = true;
  }
  undo.dismiss();
  return true;
}

void CrystallineIndex::take_back_document(StagedDocument& st) noexcept {
  const uint32_t doc = st.doc;
  if (st.listed) {
    doc_ids.pop_back();
    doc_listed[doc] = 0;
    doc_id_members_upto = std::min(doc_id_members_upto, doc_ids.size());
    st.listed = false;
  }
  if (st.registered) doc_id_registry.restore(doc, st.position_before);
  if (st.stored) text_store.take_back_last();
  st.registered = st.stored = false;
  for (auto id = st.tokens_added.rbegin(); id != st.tokens_added.rend(); ++id) art.remove(*id, doc);
  st.tokens_added.clear();
  if (st.counts == StagedDocument::Counts::kAdded) {
    const WordCounts& table = *word_counts_by_doc.find(doc);
    take_back_word_sets(std::span(table.begin(), table.end()), st.words_before);
    word_counts_by_doc.take_back_last(doc);
  }
  if (st.counts == StagedDocument::Counts::kReplaced) word_counts_by_doc.exchange(doc, st.counts_before);
  st.counts = StagedDocument::Counts::kUnchanged;
  for (size_t i = st.set_sizes.size(); i-- > 0;) {
    const auto [word, size_before] = st.set_sizes[i];
    if (word >= st.words_before) continue;  // a word the document added: cut below, whole
    DocIdSet& set = inverted_index.begin()[word].second;
    if (set.size() > size_before) set.take_back_last();
  }
  st.set_sizes.clear();
  inverted_index.truncate(st.words_before, [](auto&&) {});  // the words the document added
  // The numbers the stage handed out: its id's, and those that holds_doc_id gave the ids other
  // code had appended to doc_ids, which it marks again from where it was. An id further on in
  // doc_ids that it had marked keeps its mark: it is marked again before the marks are read.
  doc_names.truncate(st.names_before, [](auto&&) {});
  doc_listed.resize(std::min(doc_listed.size(), st.listed_size_before));
  doc_id_members_upto = st.members_before;
}

void CrystallineIndex::take_back_word_sets(std::span<const WordCount> words, size_t words_before) noexcept {
  for (const WordCount& w : words)
    if (w.word < words_before) inverted_index.begin()[w.word].second.take_back_last();
}

void CrystallineIndex::keep_documents(std::span<StagedDocument> run) {
  // The stage before each one under the same document (run.size() for none), and whether it is
  // its document's last: the room this needs is the only thing here that can fail, and it is
  // made before the first change. A run of one (a text indexed on its own) needs neither list.
  std::vector<size_t> previous;
  std::vector<bool> last;
  if (run.size() > 1) {
    previous.assign(run.size(), run.size());
    last.assign(run.size(), true);
    IntMap<uint32_t, size_t> latest;
    latest.reserve(run.size());
    for (size_t i = 0; i < run.size(); ++i) {
      auto [it, added] = latest.try_emplace(run[i].doc, i);
      if (!added) {
        previous[i] = it->second;
        last[it->second] = false;
        it->second = i;
      }
    }
  }
  for (size_t i = 0; i < run.size(); ++i) {
    StagedDocument& st = run[i];
    const uint32_t doc = st.doc;
    if (st.with_words) {
      idf_dirty = true;
      num_docs = doc_ids.size();  // as of the last indexed (not streamed) document
    }
    note_change(doc);
    if (!last.empty() && !last[i]) continue;
    // The pairs of the document's tokens before the run, and of its earlier texts in the run,
    // that its last text lacks.
    if (doc < token_bitmaps_by_doc.size()) {
      for (uint32_t id : token_bitmaps_by_doc[doc])
        if (!st.tokens.contains(id)) art.remove(id, doc);
    }
    for (size_t j = previous.empty() ? run.size() : previous[i]; j < run.size(); j = previous[j]) {
      for (uint32_t id : run[j].tokens)
        if (!st.tokens.contains(id)) art.remove(id, doc);
    }
    set_token_bitmap(doc, std::move(st.tokens));
    if (st.with_words) {
      docs_without_words.remove(doc);
    } else {
      docs_without_words.add(doc);  // the text's words do not go into the word index
    }
  }
}

void CrystallineIndex::set_token_bitmap(uint32_t doc, Roaring&& bitmap) {
  if (doc >= token_bitmaps_by_doc.size()) {
    if (bitmap.isEmpty()) return;  // nothing to record, and no slot to empty
    token_bitmaps_by_doc.resize(static_cast<size_t>(doc) + 1);
  }
  bitmap.shrinkToFit();  // kept for the document's life: drop the slack of its growth
  token_bitmaps_by_doc[doc] = std::move(bitmap);
}

std::optional<StreamIndexCounts> CrystallineIndex::stream_document(std::string_view doc_id,
                                                                   std::string_view text, uint64_t chunk_size) {
  // The chunks are tokenized before the first change, each after a question to the
  // interruption check, so a stopped call stores nothing.
  Roaring bitmap;
  StreamIndexCounts counts;
  if (chunk_size == 0) chunk_size = 1;  // callers refuse 0; never loop without progress
  size_t start = 0;
  while (start < text.size()) {
    if (interruption_requested()) return std::nullopt;
    size_t end = chunk_size >= text.size() - start ? text.size() : start + chunk_size;
    // A chunk never splits a character: its end moves back to a boundary, or forward when the
    // chunk is smaller than the character it starts with.
    size_t fixed = text::floor_char_boundary(text, end);
    if (fixed <= start) fixed = text::ceil_char_boundary(text, start + 1);
    end = fixed;
    if (tokenizer) {
      const std::optional<std::string> lowered_chunk = text::to_lower_interruptible(text.substr(start, end - start));
      if (!lowered_chunk) return std::nullopt;
      for (uint32_t id : query_token_ids_lowered(*lowered_chunk)) bitmap.add(id);
    }
    ++counts.chunks;
    start = end;
  }
  std::optional<text::LoweredText> lowered = text::lower_with_offsets_interruptible(text);
  if (!lowered) return std::nullopt;
  std::optional<TextStore::PreparedText> stored = TextStore::prepare(text, std::move(*lowered));
  if (!stored || interruption_requested()) return std::nullopt;

  counts.tokens = bitmap.cardinality();
  StagedDocument staged;
  if (!stage_document(staged, doc_id, std::move(*stored), std::move(bitmap), nullptr)) return std::nullopt;
  UndoUnlessDismissed take_back([&] { take_back_document(staged); });
  if (interruption_requested()) return std::nullopt;  // the last look: a stop takes the stage back
  keep_documents(std::span(&staged, 1));
  take_back.dismiss();
  return counts;
}

// Puts `value` under the id in `map` and records the change. Every step that allocates comes
// before the first change: the entry of a new id is made beside the map (with room for it in the
// map), and the id's number is given out after it, so that a failure leaves both the map and
// the numbering as they were.
template <class Map>
void CrystallineIndex::put_doc_entry(Map& map, std::string_view doc_id, typename Map::mapped_type value) {
  if (auto it = map.find(doc_id); it != map.end()) {
    const uint32_t doc = intern_doc(doc_id);
    it->second = std::move(value);
    note_change(doc);
    return;
  }
  Map entry;
  entry.emplace(std::string(doc_id), std::move(value));
  reserve_hashed(map, 1);
  const uint32_t doc = intern_doc(doc_id);
  move_nodes(map, entry);
  note_change(doc);
}

void CrystallineIndex::set_doc_embedding(std::string_view doc_id, std::vector<float> embedding) {
  put_doc_entry(embeddings, doc_id, std::move(embedding));
}

void CrystallineIndex::set_passage_embeddings(std::string_view doc_id, std::vector<std::vector<float>> passages) {
  if (!passages.empty()) {
    put_doc_entry(passage_embeddings, doc_id, std::move(passages));
    return;
  }
  const uint32_t doc = intern_doc(doc_id);  // the only step that allocates
  if (auto it = passage_embeddings.find(doc_id); it != passage_embeddings.end()) passage_embeddings.erase(it);
  note_change(doc);
}

bool CrystallineIndex::load_idf(std::vector<std::string> words, std::vector<float> scores) {
  if (!load_idf_table(idf, words, scores)) return false;
  touch();
  return true;
}

// ---- word statistics ------------------------------------------------------------------------

CrystallineIndex::TextIdfTables CrystallineIndex::build_text_idf_tables() const {
  TextIdfTables tables;
  // Group vocabulary words by their normalised form; most groups hold one word, whose document
  // set is then counted in place instead of being copied.
  StringMap<std::vector<const DocIdSet*>> groups;
  for (const auto& [word, docs] : inverted_index) {
    std::string norm = text::normalize_word(word);
    if (norm.size() <= 2) continue;
    groups[std::move(norm)].push_back(&docs);
  }
  if (groups.empty()) return tables;
  for (const auto& [norm, members] : groups) {
    size_t df = members[0]->size();
    if (members.size() > 1) {
      IntSet<uint32_t> docs;
      for (const DocIdSet* set : members)
        for (uint32_t d : *set) docs.insert(d);
      df = docs.size();
    }
    tables.text_idf.emplace(norm, text_idf_value(num_docs, df));
    tables.text_soundex_index[text::soundex_code(norm)].insert(norm);
  }
  return tables;
}

void CrystallineIndex::refresh_idf() {
  if (num_docs == 0 || !idf_dirty) return;
  TextIdfTables tables = build_text_idf_tables();
  text_idf = std::move(tables.text_idf);
  text_soundex_index = std::move(tables.text_soundex_index);
  idf_dirty = false;
}

}  // namespace zir
