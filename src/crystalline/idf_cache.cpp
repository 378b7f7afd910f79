// Building and reading the per-generation word statistics of recall.
#include "crystalline/idf_cache.h"

#include <algorithm>

#include "text/unicode.h"

namespace zir {

TrigramSketch TrigramSketch::of(std::string_view s) {
  TrigramSketch out;
  if (s.size() < 3) return out;
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
  uint32_t window = (byte(0) << 8) | byte(1);
  for (size_t i = 2; i < s.size(); ++i) {
    window = ((window << 8) | byte(i)) & 0xFFFFFFu;
    const uint32_t bit = (window * 0x9E3779B1u) >> 23;  // 0..511
    out.bits[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
  return out;
}

IdfCache::Key IdfCache::key_of(const CrystallineIndex& index) {
  return Key{index.generation, index.doc_ids.size(), index.text_store.size(), index.word_counts_by_doc.size(),
             index.idf_dirty, index.num_docs};
}

void IdfCache::sync(const CrystallineIndex& index) {
  if (index_ == &index && key_ && *key_ == key_of(index)) return;
  rebuild(index);
}

uint32_t IdfCache::doc_number(std::string_view id) {
  auto it = numbers_.find(id);
  if (it != numbers_.end()) return it->second;
  const auto number = static_cast<uint32_t>(docs_.size());
  auto [node, inserted] = numbers_.emplace(std::string(id), number);
  const CrystallineIndex& index = *index_;
  RecallDoc doc;
  RecallDocHot hot;
  TrigramSketch sketch;
  doc.id = &node->first;
  if (const std::string* text = index.find_document(id)) {
    hot.has_text = true;
    if (const text::LoweredText* lowered = index.find_lowered(id)) {
      doc.lower_text = lowered->text;
    } else {
      owned_lower_.push_back(text::to_lower(*text));
      doc.lower_text = owned_lower_.back();
    }
    sketch = TrigramSketch::of(doc.lower_text);
  }
  if (auto c = index.word_counts_by_doc.find(id); c != index.word_counts_by_doc.end()) {
    doc.counts = &c->second;
    hot.has_counts = true;
    hot.distinct_words = static_cast<uint32_t>(c->second.size());
  }
  if (auto e = index.embeddings.find(id); e != index.embeddings.end()) doc.embedding = &e->second;
  if (auto p = index.passage_embeddings.find(id); p != index.passage_embeddings.end()) doc.passages = &p->second;
  docs_.push_back(doc);
  hot_.push_back(hot);
  sketches_.push_back(sketch);
  return number;
}

void IdfCache::rebuild(const CrystallineIndex& index) {
  index_ = &index;
  key_ = key_of(index);
  ++rebuilds_;

  // A refresh rebuilds the tables only when there are documents and the tables are stale;
  // otherwise the query reads the tables the index holds.
  if (index.num_docs != 0 && index.idf_dirty) {
    tables_ = index.build_text_idf_tables();
    idf_ = &tables_.text_idf;
    soundex_ = &tables_.text_soundex_index;
  } else {
    tables_ = {};
    idf_ = &index.text_idf;
    soundex_ = &index.text_soundex_index;
  }
  vocabulary_ = &index.text_vocabulary;

  docs_.clear();
  hot_.clear();
  sketches_.clear();
  owned_lower_.clear();
  numbers_.clear();
  postings_.clear();
  doc_order_.clear();
  doc_order_built_ = false;
  // Documents are numbered in doc_ids order, so that posting lists sorted by number, candidate
  // lists and the records they point to are all walked in one direction through memory.
  docs_.reserve(index.doc_ids.size());
  hot_.reserve(index.doc_ids.size());
  sketches_.reserve(index.doc_ids.size());
  numbers_.reserve(index.doc_ids.size());
  doc_order();
}

const std::vector<uint32_t>& IdfCache::doc_order() {
  if (!doc_order_built_) {
    doc_order_.reserve(index_->doc_ids.size());
    for (const std::string& id : index_->doc_ids) doc_order_.push_back(doc_number(id));
    doc_order_built_ = true;
  }
  return doc_order_;
}

const std::vector<RecallPosting>* IdfCache::postings(std::string_view word) {
  if (auto it = postings_.find(word); it != postings_.end()) return &it->second;
  auto set = index_->inverted_index.find(word);
  if (set == index_->inverted_index.end()) return nullptr;
  std::vector<RecallPosting> list;
  list.reserve(set->second.size());
  for (const std::string& id : set->second) {
    const uint32_t doc = doc_number(id);
    uint32_t count = 0;
    if (const auto* counts = docs_[doc].counts) {
      if (auto c = counts->find(word); c != counts->end()) count = c->second;
    }
    list.push_back({doc, count});
  }
  std::sort(list.begin(), list.end(), [](const RecallPosting& a, const RecallPosting& b) { return a.doc < b.doc; });
  return &postings_.emplace(std::string(word), std::move(list)).first->second;
}

}  // namespace zir
