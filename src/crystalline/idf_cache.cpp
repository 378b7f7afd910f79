// Building the word statistics of recall and keeping them up to date with the index.
#include "crystalline/idf_cache.h"

#include <algorithm>

#include "text/unicode.h"
#include "text/words.h"

namespace zir {

IdfCache::Key IdfCache::key_of(const CrystallineIndex& index) {
  return Key{index.generation, index.doc_ids.size(), index.text_store.size(), index.word_counts_by_doc.size(),
             index.idf_dirty, index.num_docs};
}

void IdfCache::sync(const CrystallineIndex& index) {
  if (index_ == &index && key_ && *key_ == key_of(index)) return;
  if (follow(index)) {
    ++updates_;
  } else {
    rebuild(index);
  }
}

void IdfCache::rebuild(const CrystallineIndex& index) {
  ++rebuilds_;
  index_ = &index;
  key_.reset();
  epoch_ = index.changes.epoch;
  journal_seq_ = index.changes.end();
  untracked_ = index.changes.untracked;
  docs_.clear();
  hot_.clear();
  sketches_.clear();
  numbers_.clear();
  by_index_number_.clear();
  doc_order_.clear();
  postings_.clear();
  reindexed_.clear();
  vocabulary_seen_ = 0;
  group_of_.clear();
  groups_.clear();
  soundex_live_.clear();
  // Documents are numbered in doc_ids order, so that posting lists sorted by number, candidate
  // lists and the records they point to are all walked in one direction through memory.
  docs_.reserve(index.doc_ids.size());
  hot_.reserve(index.doc_ids.size());
  sketches_.reserve(index.doc_ids.size());
  numbers_.reserve(index.doc_ids.size());
  doc_order_.reserve(index.doc_ids.size());
  const bool followed = follow(index);
  (void)followed;  // a fresh cache always follows: nothing of the journal is left to read
}

bool IdfCache::follow(const CrystallineIndex& index) {
  const ChangeJournal& journal = index.changes;
  if (index_ != &index || journal.epoch != epoch_ || journal.untracked != untracked_ ||
      journal_seq_ < journal.first || journal_seq_ > journal.end() || index.doc_ids.size() < doc_order_.size()) {
    return false;
  }
  const size_t numbered = docs_.size();
  for (size_t i = doc_order_.size(); i < index.doc_ids.size(); ++i) doc_order_.push_back(doc_number(index.doc_ids[i]));
  for (uint64_t seq = journal_seq_; seq < journal.end(); ++seq) {
    const uint32_t changed = journal.entries[seq - journal.first];
    uint32_t number;
    if (changed < by_index_number_.size() && by_index_number_[changed] != 0) {
      number = by_index_number_[changed] - 1;
    } else {
      auto it = numbers_.find(std::string_view(index.doc_name(changed)));
      if (it == numbers_.end()) continue;
      number = it->second;
    }
    // Documents numbered just now were read as they stand; documents outside doc_ids (an
    // embedding without a text) are read when they enter it.
    if (number >= numbered) continue;
    fill_record(number);
    reindexed_.push_back(number);
  }
  journal_seq_ = journal.end();
  // A long history of re-indexed documents is dropped with the posting lists it serves.
  if (reindexed_.size() > std::max<size_t>(65536, docs_.size())) {
    postings_.clear();
    reindexed_.clear();
  }

  take_in_vocabulary();
  live_ = false;
  if (index.num_docs != 0 && index.idf_dirty) {
    live_ = true;
    soundex_ = &soundex_live_;
  } else {
    // A refresh would change nothing: the query reads the tables the index holds.
    idf_ = &index.text_idf;
    soundex_ = &index.text_soundex_index;
  }
  key_ = key_of(index);
  return true;
}

void IdfCache::take_in_vocabulary() {
  const auto& inverted = index_->inverted_index;
  for (; vocabulary_seen_ < inverted.size(); ++vocabulary_seen_) {
    const std::string& word = (inverted.begin() + static_cast<std::ptrdiff_t>(vocabulary_seen_))->first;
    std::string norm = text::normalize_word(word);
    if (norm.size() <= 2) continue;
    auto [it, added] = group_of_.try_emplace(norm, static_cast<uint32_t>(groups_.size()));
    if (added) {
      groups_.emplace_back();
      soundex_live_[text::soundex_code(norm)].insert(std::move(norm));
    }
    WordGroup& g = groups_[it->second];
    g.members.push_back(static_cast<uint32_t>(vocabulary_seen_));
    g.seen.push_back(0);  // a group that gains a second member unites its sets from the start
  }
}

size_t IdfCache::group_df(WordGroup& g) {
  const auto& inverted = index_->inverted_index;
  if (g.members.size() == 1) return (inverted.begin() + g.members[0])->second.size();
  for (size_t m = 0; m < g.members.size(); ++m) {
    const DocIdSet& set = (inverted.begin() + g.members[m])->second;
    for (size_t i = g.seen[m]; i < set.size(); ++i) g.docs.insert(set[i]);  // the index's numbers
    g.seen[m] = set.size();
  }
  return g.docs.size();
}

void IdfCache::begin_query() {
  query_idf_.clear();
  covered_.clear();
}

bool IdfCache::cover(std::string_view word) {
  if (!live_ || !covered_.emplace(word).second) return false;
  auto it = group_of_.find(word);
  if (it == group_of_.end()) return false;
  query_idf_.emplace(std::string(word), text_idf_value(index_->num_docs, group_df(groups_[it->second])));
  return true;
}

uint32_t IdfCache::doc_number_of(uint32_t index_number) {
  if (index_number < by_index_number_.size() && by_index_number_[index_number] != 0)
    return by_index_number_[index_number] - 1;
  return doc_number(index_->doc_name(index_number));
}

uint32_t IdfCache::doc_number(std::string_view id) {
  auto it = numbers_.find(id);
  if (it != numbers_.end()) return it->second;
  const auto number = static_cast<uint32_t>(docs_.size());
  auto node = numbers_.emplace(std::string(id), number).first;
  if (const auto n = index_->doc_number(id)) {
    if (*n >= by_index_number_.size()) by_index_number_.resize(static_cast<size_t>(*n) + 1, 0);
    by_index_number_[*n] = number + 1;
  }
  docs_.emplace_back();
  hot_.emplace_back();
  sketches_.emplace_back();
  docs_[number].id = &node->first;
  fill_record(number);
  return number;
}

void IdfCache::fill_record(uint32_t number) {
  const CrystallineIndex& index = *index_;
  RecallDoc& doc = docs_[number];
  const std::string_view id = *doc.id;
  doc = RecallDoc{doc.id};
  RecallDocHot hot;
  TrigramSketch sketch;
  if (const auto pos = index.text_position(id)) {
    hot.has_text = true;
    doc.lower_pos = *pos;
    sketch = TrigramSketch::of(lower_text(number));
  }
  if (const WordCounts* c = index.word_counts(id)) {
    doc.counts = c;
    hot.has_counts = true;
    hot.distinct_words = static_cast<uint32_t>(c->size());
  }
  if (auto e = index.embeddings.find(id); e != index.embeddings.end()) doc.embedding = &e->second;
  if (auto p = index.passage_embeddings.find(id); p != index.passage_embeddings.end()) doc.passages = &p->second;
  hot_[number] = hot;
  sketches_[number] = sketch;
}

std::string_view IdfCache::lower_text(uint32_t doc) const {
  const RecallDoc& d = docs_[doc];
  return d.lower_pos != RecallDoc::kNoText ? index_->text_store.lowered(d.lower_pos) : std::string_view();
}

namespace {

uint32_t count_of(const RecallDoc& doc, uint32_t word) { return doc.counts == nullptr ? 0 : doc.counts->count_of(word); }

bool by_doc(const RecallPosting& a, const RecallPosting& b) { return a.doc < b.doc; }

}  // namespace

const std::vector<RecallPosting>* IdfCache::postings(std::string_view word) {
  if (auto it = postings_.find(word); it != postings_.end()) {
    bring_up_to_date(it->first, it->second);
    return &it->second.list;
  }
  auto set = index_->inverted_index.find(word);
  if (set == index_->inverted_index.end()) return nullptr;
  PostingList p;
  p.entry = static_cast<uint32_t>(set - index_->inverted_index.begin());
  p.refreshed = reindexed_.size();
  auto stored = postings_.emplace(std::string(word), std::move(p)).first;
  stored->second.list.reserve(set->second.size());
  bring_up_to_date(stored->first, stored->second);
  return &stored->second.list;
}

void IdfCache::bring_up_to_date(const std::string& /*word*/, PostingList& p) {
  // Counts of documents re-indexed since the list was last read (0: the word is no longer in
  // the document's text, while the inverted index keeps the document under it).
  for (; p.refreshed < reindexed_.size(); ++p.refreshed) {
    const uint32_t doc = reindexed_[p.refreshed];
    auto at = std::lower_bound(p.list.begin(), p.list.end(), RecallPosting{doc, 0}, by_doc);
    if (at != p.list.end() && at->doc == doc) at->count = count_of(docs_[doc], p.entry);
  }
  // Documents the word's set gained since (sets only grow, appending).
  const DocIdSet& set = (index_->inverted_index.begin() + p.entry)->second;
  if (p.seen == set.size()) return;
  const size_t old = p.list.size();
  for (size_t i = p.seen; i < set.size(); ++i) {
    const uint32_t doc = doc_number_of(set[i]);
    p.list.push_back({doc, count_of(docs_[doc], p.entry)});
  }
  p.seen = set.size();
  const auto mid = p.list.begin() + static_cast<std::ptrdiff_t>(old);
  std::sort(mid, p.list.end(), by_doc);
  if (old != 0 && mid != p.list.end() && mid->doc < (mid - 1)->doc) std::inplace_merge(p.list.begin(), mid, p.list.end(), by_doc);
}

}  // namespace zir
