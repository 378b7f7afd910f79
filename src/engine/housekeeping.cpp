// The small engine methods: statistics over the crystalline index fields and the getters and
// setters of the engine's own fields.
#include "engine/housekeeping.h"

namespace zir {

StringMap<uint64_t> engine_stats(const ZirEngine& engine) {
  const CrystallineIndex& ix = engine.crystalline;
  uint64_t total_tokens = 0;
  // Each document adds the size of its word-count list; with WordCounts that is its number of
  // distinct words, not their occurrences.
  for (const auto& [doc, words] : ix.word_counts_by_doc) total_tokens += words.size();
  // Read once and reported both as total_chars and as text_store_bytes.
  const uint64_t text_bytes = ix.text_store.original_bytes();
  uint64_t passages = 0;
  for (const auto& [doc, list] : ix.passage_embeddings) passages += list.size();
  uint64_t postings = 0;
  for (const auto& [word, docs] : ix.inverted_index) postings += docs.size();

  StringMap<uint64_t> stats;
  // Room for the 13 keys emplaced below, so filling the map does not rehash.
  stats.reserve(13);
  // num_documents counts the index's doc_ids, while doc_count below reads the engine's own doc_ids
  // list.
  stats.emplace("num_documents", ix.doc_ids.size());
  stats.emplace("total_tokens", total_tokens);
  stats.emplace("total_chars", text_bytes);
  stats.emplace("embeddings_cached", ix.embeddings.size());
  stats.emplace("passage_embeddings_docs", ix.passage_embeddings.size());
  stats.emplace("passage_embeddings_total", passages);
  stats.emplace("inverted_index_entries", ix.inverted_index.size());
  stats.emplace("inverted_index_postings", postings);
  stats.emplace("art_size", ix.art.key_count());
  stats.emplace("text_store_docs", ix.text_store.size());
  stats.emplace("text_store_bytes", text_bytes);
  stats.emplace("doc_id_registry_size", ix.doc_id_registry.size());
  // A constant 0, not read from the index.
  stats.emplace("storage_persistent", 0);
  return stats;
}

void clear_engine(ZirEngine& engine) { engine.reset_indexes(); }

uint64_t doc_count(const ZirEngine& engine) { return engine.doc_ids.size(); }

bool has_model(const ZirEngine& engine) { return engine.model.has_value(); }

std::string get_backend(const ZirEngine& engine) { return engine.backend; }

// The name goes through backend_from_name before it is stored, so get_backend returns that result
// rather than the name given.
void set_backend(ZirEngine& engine, std::string_view name) { engine.backend = backend_from_name(name); }

std::vector<std::string> get_doc_ids(const ZirEngine& engine) { return engine.crystalline.doc_ids; }

}  // namespace zir
