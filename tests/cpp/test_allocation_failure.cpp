// Every storing call of the engine under failing allocations: for k = 1, 2, ... the k-th
// allocation of the call fails (alone, or with every later one as when memory runs out), and the
// call must either come back with all its work stored or fail with the engine exactly as it was
// before; it must never end the process.
//
// This binary replaces the global operator new and delete. Only allocations made on the thread
// that armed the fault are counted and failed: the calls hand work to the thread pool and to the
// background release thread, whose allocations interleave with the caller's in an order that
// changes from run to run, so only the calling thread's k-th allocation names the same place of
// the call every time. The calling thread runs every step that stores; what the other threads
// compute is joined back on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/chacha.h"
#include "encoder_weight_list.h"
#include "engine/embedding.h"
#include "engine/housekeeping.h"
#include "engine/hybrid.h"
#include "engine/indexing.h"
#include "engine/mteb.h"
#include "engine/obx.h"
#include "engine/quantized.h"
#include "engine/zir_engine.h"
#include "model/delta_net_model.h"
#include "obx_dropin/ssp_hyperplanes.h"

// ---- the failing allocator ----------------------------------------------------------------------

namespace {

// Per thread, so that an armed fault only ever fails the arming thread's allocations.
thread_local uint64_t t_until_failure = 0;  // allocations left until the one that fails; 0: off
thread_local bool t_out_of_memory = false;  // every allocation fails (after a failure in that mode)
thread_local bool t_keep_failing = false;   // a failure switches t_out_of_memory on
thread_local uint64_t t_failures = 0;       // allocations failed since arming

bool fail_this_allocation() {
  if (t_out_of_memory) {
    ++t_failures;
    return true;
  }
  if (t_until_failure == 0 || --t_until_failure != 0) return false;
  ++t_failures;
  t_out_of_memory = t_keep_failing;
  return true;
}

void* allocate(std::size_t size, std::size_t alignment) {
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  void* p = nullptr;
  return posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
  if (fail_this_allocation()) throw std::bad_alloc();
  void* p = allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocate_or_null(std::size_t size, std::size_t alignment) noexcept {
  if (fail_this_allocation()) return nullptr;
  return allocate(size, alignment);
}

}  // namespace

void* operator new(std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new[](std::size_t n) { return allocate_or_throw(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate_or_throw(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n, 0); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocate_or_null(n, 0); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_or_null(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace zir {
namespace {

// Fails the k-th allocation of this thread from now on (and, when `keep_failing`, every later
// one) until the guard goes out of scope.
class AllocationFault {
 public:
  AllocationFault(uint64_t k, bool keep_failing) {
    t_failures = 0;
    t_out_of_memory = false;
    t_keep_failing = keep_failing;
    t_until_failure = k;
  }
  ~AllocationFault() { disarm(); }
  AllocationFault(const AllocationFault&) = delete;
  AllocationFault& operator=(const AllocationFault&) = delete;
  // Stops failing; whether any allocation failed.
  bool disarm() {
    t_until_failure = 0;
    t_out_of_memory = false;
    return t_failures > 0;
  }
};

// What the failing call was, for the message of a call that ends the process.
std::string g_current_call;

[[noreturn]] void report_terminate() {
  t_until_failure = 0;
  t_out_of_memory = false;
  std::fprintf(stderr, "std::terminate during %s\n", g_current_call.c_str());
  std::abort();
}

// ---- the observable state of an engine ----------------------------------------------------------

std::string hex(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%a", static_cast<double>(v));
  return buf;
}

void put_floats(std::ostream& out, const std::vector<float>& v) {
  out << '[';
  for (float x : v) out << hex(x) << ' ';
  out << "]";
}

template <class Map>
std::vector<std::string> sorted_keys(const Map& m) {
  std::vector<std::string> keys;
  for (const auto& entry : m) keys.push_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::vector<std::string> sorted(const StringSet& s) {
  std::vector<std::string> v(s.begin(), s.end());
  std::sort(v.begin(), v.end());
  return v;
}

template <class Counts>
std::string counts_text(const Counts& counts) {
  std::ostringstream out;
  for (const std::string& w : sorted_keys(counts)) out << w << '=' << counts.find(w)->second << ' ';
  return out.str();
}

void put_word_tables(std::ostream& out, const QuantizedPostings& postings, const std::vector<StringSet>& word_sets,
                     const std::vector<StringMap<uint32_t>>& word_counts, const std::vector<std::string>& texts,
                     const std::vector<TrigramSketch>& sketches, const StringMap<StringSet>& soundex,
                     const StringSet& vocabulary, const StringMap<float>& idf) {
  // In word order: a batch's new words join the postings in the order of its hashed word sets.
  std::map<std::string, std::vector<uint32_t>> posted(postings.begin(), postings.end());
  out << "postings:";
  for (const auto& [word, docs] : posted) {
    out << ' ' << word << '{';
    for (uint32_t d : docs) out << d << ',';
    out << '}';
  }
  out << "\nword sets:";
  for (const StringSet& s : word_sets) {
    out << " {";
    for (const std::string& w : sorted(s)) out << w << ',';
    out << '}';
  }
  out << "\nword counts:";
  for (const auto& c : word_counts) out << " {" << counts_text(c) << '}';
  out << "\ntexts:";
  for (const std::string& t : texts) out << " '" << t << "'";
  out << "\nsketches:";
  for (const TrigramSketch& s : sketches)
    for (uint64_t w : s.bits) out << ' ' << w;
  out << "\nsoundex:";
  for (const std::string& code : sorted_keys(soundex)) {
    out << ' ' << code << '{';
    for (const std::string& w : sorted(soundex.find(code)->second)) out << w << ',';
    out << '}';
  }
  out << "\nvocabulary:";
  for (const std::string& w : sorted(vocabulary)) out << ' ' << w;
  out << "\nidf:";
  for (const std::string& w : sorted_keys(idf)) out << ' ' << w << '=' << hex(idf.find(w)->second);
  out << '\n';
}

void put_codes(std::ostream& out, const std::vector<std::string>& ids, const std::vector<uint8_t>& codes,
               const std::vector<uint64_t>& counts, const std::vector<uint64_t>& offsets, uint64_t in_code_order) {
  out << "ids:";
  for (const std::string& id : ids) out << ' ' << id;
  out << "\ncodes:";
  for (uint8_t b : codes) out << ' ' << static_cast<int>(b);
  out << "\npassage counts:";
  for (uint64_t c : counts) out << ' ' << c;
  out << "\npassage offsets:";
  for (uint64_t o : offsets) out << ' ' << o;
  out << "\nin code order: " << in_code_order << '\n';
}

// The token tree's (token -> documents) pairs, in key order.
void put_art(std::ostream& out, const CrystallineIndex& ix, const ArtNode& node, uint64_t key, int depth) {
  if (node.doc_ids) {
    out << ' ' << key << '{';
    std::vector<std::string> names;
    for (uint32_t d : *node.doc_ids) names.push_back(ix.doc_name(d));
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) out << n << ',';
    out << '}';
  }
  std::map<uint8_t, const ArtNode*> children;
  for (const auto& [byte, child] : node.children) children.emplace(byte, child.get());
  for (const auto& [byte, child] : children) put_art(out, ix, *child, key << 8 | byte, depth + 1);
}

void put_crystalline(std::ostream& out, const CrystallineIndex& ix) {
  out << "doc_ids:";
  for (const std::string& id : ix.doc_ids) out << ' ' << id;
  out << "\nnum_docs: " << ix.num_docs << '\n';
  // The ids in document-number order, unused numbers included: searches that walk documents in
  // number order rank equal scores by it, so a failed call must not hand out a number either.
  out << "doc numbers:";
  for (const std::string& name : ix.doc_names) out << ' ' << name;
  out << '\n';
  // Per document name: what a reader of that id finds.
  std::vector<std::string> names(ix.doc_names.begin(), ix.doc_names.end());
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const uint32_t n = *ix.doc_number(name);
    const std::optional<std::string> text = ix.get_document(name);
    const Roaring* tokens = ix.token_bitmap(name);
    const WordCounts* counts = ix.word_counts(name);
    if (!text && !tokens && !counts && !ix.docs_without_words.contains(n)) continue;  // an unused number
    out << "doc " << name << ": text=" << (text ? "'" + *text + "'" : "none")
        << " without_words=" << ix.docs_without_words.contains(n)
        << " tokens=";
    if (tokens)
      for (uint32_t t : *tokens) out << t << ',';
    out << " words=";
    if (counts)
      for (const WordCount& c : *counts) out << ix.inverted_index.begin()[c.word].first << ':' << c.count << ',';
    out << '\n';
  }
  out << "word index:";
  for (const auto& [word, docs] : ix.inverted_index) {
    std::vector<std::string> ds;
    for (uint32_t d : docs) ds.push_back(ix.doc_name(d));
    std::sort(ds.begin(), ds.end());
    out << ' ' << word << '{';
    for (const std::string& d : ds) out << d << ',';
    out << '}';
  }
  out << "\ntoken tree (" << ix.art.key_count() << "):";
  put_art(out, ix, ix.art.root(), 0, 0);
  out << "\nembeddings:";
  for (const std::string& id : sorted_keys(ix.embeddings)) {
    out << ' ' << id << '=';
    put_floats(out, ix.embeddings.find(id)->second);
  }
  out << "\npassage embeddings:";
  for (const std::string& id : sorted_keys(ix.passage_embeddings)) {
    out << ' ' << id << "=[";
    for (const auto& row : ix.passage_embeddings.find(id)->second) put_floats(out, row);
    out << ']';
  }
  out << "\nquantized " << ix.quantized << " limit " << ix.candidate_limit << " scale " << hex(ix.view16_scale)
      << '\n';
  out << "settings: route " << static_cast<int>(ix.force_route) << " dim " << ix.dim << " bytes " << ix.code_bytes
      << " stride " << ix.code_stride << " view16 " << ix.view16_enabled << " mean ";
  put_floats(out, ix.corpus_mean);
  out << '\n';
  put_codes(out, ix.quantized_doc_ids, ix.codes, ix.passage_counts, ix.passage_offsets, ix.documents_in_code_order);
  put_word_tables(out, ix.quantized_postings, ix.doc_word_sets, ix.doc_word_counts, ix.doc_texts,
                  ix.doc_text_sketches, ix.soundex_index, ix.vocabulary, ix.idf);
}

void put_hdc(std::ostream& out, const HdcState& hdc, const std::vector<std::string>& probe_ids) {
  out << "hdc ready " << hdc.ssp_ready << " planes " << (hdc.hyperplanes != nullptr) << '\n';
  for (const std::string& key : sorted_keys(hdc.item_memory)) {
    out << "item " << key << ':';
    for (uint64_t w : hdc.item_memory.find(key)->second.words) out << ' ' << w;
    out << '\n';
  }
  for (const std::string& id : sorted_keys(hdc.doc_vectors)) {
    out << "doc vector " << id << ':';
    for (uint64_t w : hdc.doc_vectors.find(id)->second.words) out << ' ' << w;
    out << '\n';
  }
  const EntityIndex& e = hdc.entities;
  out << "entities " << e.size() << '\n';
  for (size_t r = 0; r < e.size(); ++r) {
    out << "row " << r << ' ' << e.id(r) << " bits " << e.bits(r) << " found at ";
    const std::optional<size_t> at = e.find(e.id(r));
    out << (at ? std::to_string(*at) : "none") << ':';
    for (size_t w = 0; w < EntityIndex::kRowWords; ++w) out << ' ' << e.row(r)[w];
    out << '\n';
  }
  for (const std::string& id : probe_ids) {
    const std::optional<size_t> at = e.find(id);
    out << "find " << id << ": " << (at ? std::to_string(*at) : "none") << '\n';
  }
}

void put_hybrid(std::ostream& out, const HybridEngine& h, const std::vector<std::string>& probe_ids) {
  out << "hybrid dim " << h.dim << " docs " << h.num_documents << " bytes " << h.code_bytes << " stride "
      << h.code_stride << " limit " << h.candidate_limit << " scale " << hex(h.view16_scale) << " view16 "
      << h.view16_enabled << " route " << static_cast<int>(h.force_route) << " postings match "
      << h.postings_match_word_sets << "\nmean: ";
  put_floats(out, h.corpus_mean);
  out << '\n';
  put_codes(out, h.doc_ids, h.codes, h.passage_counts, h.passage_offsets, h.documents_in_code_order);
  put_word_tables(out, h.inverted_index, h.doc_word_sets, h.doc_word_counts, h.doc_texts, h.doc_text_sketches,
                  h.soundex_index, h.vocabulary, h.idf);
  if (h.hdc) {
    put_hdc(out, *h.hdc, probe_ids);
  } else {
    out << "no hdc\n";
  }
}

// Everything a caller can observe of the engine, as text. Capacities, hash orders and the caches
// derived from the index (generation, change journal) are left out.
std::string snapshot(const ZirEngine& engine, const std::vector<std::string>& probe_ids) {
  std::ostringstream out;
  out << "backend " << engine.backend << " calls:";
  for (const std::string& id : engine.doc_ids) out << ' ' << id;
  out << "\nstats: " << counts_text(engine_stats(engine)) << '\n';
  put_crystalline(out, engine.crystalline);
  if (engine.hybrid_engine) {
    put_hybrid(out, *engine.hybrid_engine, probe_ids);
  } else {
    out << "no hybrid engine\n";
  }
  return out.str();
}

// The first line where two snapshots differ, for the failure message.
std::string first_difference(const std::string& want, const std::string& got) {
  std::istringstream a(want), b(got);
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(a, la));
    const bool more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) return "no difference";
    if (!more_a || !more_b || la != lb) {
      auto cut = [](const std::string& s) { return s.size() > 600 ? s.substr(0, 600) + "..." : s; };
      return "line " + std::to_string(line) + "\n  expected: " + (more_a ? cut(la) : "(end)") +
             "\n  found:    " + (more_b ? cut(lb) : "(end)");
    }
  }
}

// ---- the engines and the calls ------------------------------------------------------------------

// A word-level tokenizer for the crystalline index, so that indexing fills the token tree.
constexpr const char* kTokenizerJson = R"({
  "version": "1.0", "truncation": null, "padding": null, "added_tokens": [],
  "normalizer": null, "pre_tokenizer": {"type": "WhitespaceSplit"}, "post_processor": null,
  "decoder": null,
  "model": {"type": "WordLevel", "unk_token": "[UNK]", "vocab": {
    "[UNK]": 100, "alpha": 1004, "beta": 1005, "gamma": 1008, "blue": 1010, "stored": 1200, "text": 1201,
    "robert": 1300, "rupert": 1301, "passage": 1302, "words": 1303}}
})";

const TokenizerHandle& test_tokenizer() {
  static const TokenizerHandle handle = [] {
    auto tok = tok::Tokenizer::from_json(kTokenizerJson);
    if (!tok.ok()) std::abort();
    tok->set_truncation(std::nullopt);
    return std::make_shared<const tok::Tokenizer>(std::move(*tok));
  }();
  return handle;
}

// The encoder with small deterministic weights (no tokenizer: the fallback token ids).
const DeltaNetModel& test_model() {
  static const DeltaNetModel model = [] {
    auto map = std::make_shared<TensorMap>();
    uint32_t state = 12345;
    for (const Named& t : request_order()) {
      const bool norm_weight = t.name.ends_with("norm.weight") || t.name.ends_with("LayerNorm.weight") ||
                               (t.name.find("_norms.") != std::string::npos && t.name.ends_with(".weight"));
      Tensor x = Tensor::zeros(t.shape);
      float* d = x.mutable_data();
      for (size_t i = 0; i < x.numel(); ++i) {
        state = state * 1664525u + 1013904223u;
        d[i] = (norm_weight ? 1.0f : 0.0f) + 0.05f * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
      }
      map->emplace(t.name, std::move(x));
    }
    auto m = assemble_model(ComputeDevice::cpu(), std::nullopt, WeightSource(map));
    if (!m.ok()) std::abort();
    return std::move(*m);
  }();
  return model;
}

// `rows` rows of `dim` distinct values.
std::vector<float> rows_of(size_t rows, size_t dim, float seed) {
  std::vector<float> v(rows * dim);
  for (size_t i = 0; i < v.size(); ++i) v[i] = std::sin(seed + 0.37f * static_cast<float>(i));
  return v;
}

Float32MatrixView view_of(const std::vector<float>& v, size_t cols) {
  return {reinterpret_cast<const unsigned char*>(v.data()), v.size() / cols, cols,
          static_cast<std::ptrdiff_t>(cols * sizeof(float)), sizeof(float)};
}

struct Batch {
  std::vector<std::string> ids;
  std::vector<std::vector<std::string>> words;
  std::vector<uint64_t> counts;  // passages per document
  std::vector<float> embeddings;
  std::vector<float> gammas;
};

Batch make_batch(std::vector<std::string> ids, std::vector<std::vector<std::string>> words,
                 std::vector<uint64_t> counts, float seed) {
  uint64_t rows = 0;
  for (uint64_t c : counts) rows += c;
  Batch b{std::move(ids), std::move(words), std::move(counts), rows_of(rows, 384, seed), {}};
  b.gammas.assign(b.ids.size(), 1.0f);
  return b;
}

// New words of one Soundex code only (R163): the first batch into a new engine adds one bucket.
Batch one_code_batch() { return make_batch({"n1", "n2"}, {{"Robert", "rupert"}, {"robert", "Rupert"}}, {1, 1}, 1.0f); }
// Known and new ids and words, a document without words, several passages.
Batch mixed_batch() {
  return make_batch({"n1", "q0", "n1"}, {{"robert", "Rubin", "alpha", "alpha"}, {"tymczak", "new-word", "ox"}, {}},
                    {2, 1, 1}, 2.0f);
}

bool add_crystalline(ZirEngine& e, const Batch& b) {
  return add_crystalline_docs(e, b.ids, b.embeddings, b.counts, b.gammas, b.words).ok();
}
bool add_hybrid(ZirEngine& e, const Batch& b) {
  return add_hybrid_docs(e, b.ids, b.embeddings, b.counts, b.gammas, b.words).ok();
}

const std::vector<std::string> kProbeIds = {"e1", "e2", "e-new", "e-new2", "p-new", "p-new2", "n1", "n2", "q0"};

ZirEngine bare_engine(std::string_view backend, bool with_model) {
  ZirEngine e;
  e.backend = std::string(backend);
  e.crystalline = CrystallineIndex::create(test_tokenizer());
  if (with_model) e.model = test_model();
  return e;
}

// A crystalline engine with texts, embeddings, an IDF table and one quantized batch.
void populate_crystalline(ZirEngine& e) {
  for (const auto& [id, text] : {std::pair{"t1", "Alpha beta gamma stored text"}, {"t2", "beta blue Colour: blue"}}) {
    e.crystalline.index_document(id, text);
    e.doc_ids.emplace_back(id);
  }
  e.crystalline.set_doc_embedding("t1", rows_of(1, 384, 3.0f));
  e.crystalline.set_passage_embeddings("t2", {rows_of(1, 384, 4.0f), rows_of(1, 384, 5.0f)});
  ASSERT_TRUE(load_crystalline_idf(e, {"Alpha", "robert"}, {1.5f, 2.5f}).ok());
  ASSERT_TRUE(add_crystalline(e, make_batch({"q0", "q1"}, {{"Robert", "tymczak"}, {"lee", "pfister"}}, {1, 2}, 6.0f)));
}

// A hybrid engine of 384 dimensions; with a ready hyperdimensional part and entities when asked.
void populate_hybrid(ZirEngine& e, bool documents, bool hdc) {
  ASSERT_TRUE(create_hybrid_engine(e, 384, rows_of(1, 384, 7.0f)).ok());
  if (hdc) {
    init_hybrid_hdc(e);
    obx_register_entities_batch(e, {"e1", "e2"}, rows_of(2, 384, 8.0f));
    add_hybrid_hdc_document(e, "e1", {{"colour", "blue"}});
  }
  if (documents) {
    ASSERT_TRUE(add_hybrid(e, make_batch({"q0", "q1"}, {{"Robert", "tymczak"}, {"lee", "pfister"}}, {1, 2}, 9.0f)));
    ASSERT_TRUE(load_hybrid_idf(e, {"Alpha"}, {1.5f}).ok());
  }
}

ZirEngine copy_of(const ZirEngine& from) {
  ZirEngine e;
  e.crystalline = from.crystalline.clone();
  e.model = from.model;
  e.hybrid_engine = from.hybrid_engine;
  e.backend = from.backend;
  e.doc_ids = from.doc_ids;
  e.token_limit = from.token_limit;
  return e;
}

// A storing call: how to build the engine it starts from, and the call (false: it failed with an
// error result, which Python raises).
struct StoringCall {
  std::string name;
  std::function<ZirEngine()> make;
  std::function<bool(ZirEngine&)> run;
  // The documented outcome of a failing encoder, besides "stored" and "unchanged": the state
  // that this applies to the starting engine, reached by a call that returns (`index`) or fails
  // (`index_passages`).
  std::function<void(ZirEngine&)> encoder_failed;
  bool encoder_failure_returns = false;
};

std::vector<StoringCall> storing_calls() {
  std::vector<StoringCall> calls;
  using Make = std::function<ZirEngine()>;
  auto crystalline = [](bool populated, bool cleared, bool model) -> Make {
    return [=] {
      ZirEngine e = bare_engine(kBackendCrystalline, model);
      if (populated || cleared) populate_crystalline(e);
      if (cleared) clear_engine(e);
      return e;
    };
  };
  auto hybrid = [](bool documents, bool hdc, bool view16) -> Make {
    return [=] {
      ZirEngine e = bare_engine(kBackendObxDropin, false);
      populate_hybrid(e, documents, hdc);
      if (view16) set_hybrid_16view(e, true, std::nullopt);
      return e;
    };
  };

  // Document batches of both engines.
  for (const auto& [start, make] : {std::pair{"new", crystalline(false, false, false)},
                                    {"populated", crystalline(true, false, false)},
                                    {"cleared", crystalline(false, true, false)}}) {
    calls.push_back({std::string("crystalline add_docs, one Soundex code, ") + start, make,
                     [](ZirEngine& e) { return add_crystalline(e, one_code_batch()); }});
    calls.push_back({std::string("crystalline add_docs, mixed, ") + start, make,
                     [](ZirEngine& e) { return add_crystalline(e, mixed_batch()); }});
  }
  struct HybridStart {
    const char* name;
    bool documents, hdc, view16;
  };
  for (const HybridStart& s : {HybridStart{"new", false, false, false}, {"new with hdc", false, true, false},
                               {"populated", true, false, false}, {"populated with hdc", true, true, false},
                               {"populated, 16 views", true, true, true}}) {
    calls.push_back({std::string("hybrid add_docs, one Soundex code, ") + s.name, hybrid(s.documents, s.hdc, s.view16),
                     [](ZirEngine& e) { return add_hybrid(e, one_code_batch()); }});
    calls.push_back({std::string("hybrid add_docs, mixed, ") + s.name, hybrid(s.documents, s.hdc, s.view16),
                     [](ZirEngine& e) { return add_hybrid(e, mixed_batch()); }});
  }

  // Entities: one at a time, in a batch, and a packed import.
  for (const auto& [start, make] :
       {std::pair{"empty", hybrid(false, true, false)}, {"populated", hybrid(true, true, false)}}) {
    for (const char* id : {"e-new", "e1"}) {
      if (std::string(start) == "empty" && std::string(id) == "e1") continue;
      calls.push_back({std::string("register entity ") + id + ", " + start, make, [id](ZirEngine& e) {
                         obx_register_entity(e, id, rows_of(1, 384, 10.0f));
                         return true;
                       }});
    }
    calls.push_back({std::string("register entity batch, ") + start, make, [](ZirEngine& e) {
                       obx_register_entities_batch(e, {"e1", "e-new", "e-new2", "e-new"}, rows_of(4, 384, 11.0f));
                       return true;
                     }});
  }
  auto packed = [] {
    std::vector<PackedEntity> v = {{"e1", std::vector<uint8_t>(1250, 0x5a)},
                                   {"p-new", std::vector<uint8_t>(16, 0x33)},
                                   {"p-new2", {}},
                                   {"p-new", std::vector<uint8_t>(2000, 0x11)}};
    return v;
  };
  for (const auto& [start, make] : {std::pair<const char*, Make>{"no hybrid engine", crystalline(false, false, false)},
                                    {"hybrid engine without hdc", hybrid(true, false, false)},
                                    {"entities", hybrid(true, true, false)}}) {
    calls.push_back({std::string("packed import, ") + start, make, [packed](ZirEngine& e) {
                       obx_import_packed(e, packed());
                       return true;
                     }});
  }

  // The text side: index, stream_index, index_passages, storing encode.
  const std::string text = "Robert stored the text: alpha BETA words, and a passage of words";
  for (const auto& [start, make] : {std::pair{"new", crystalline(false, false, false)},
                                    {"populated", crystalline(true, false, false)}}) {
    for (const char* id : {"x-new", "t1"}) {
      calls.push_back({std::string("index with an embedding, ") + id + ", " + start, make, [=](ZirEngine& e) {
                         const std::vector<float> emb = rows_of(1, 384, 12.0f);
                         index_document(e, id, text, view_of(emb, 384));
                         return true;
                       }});
      calls.push_back({std::string("stream_index, ") + id + ", " + start, make,
                       [=](ZirEngine& e) { return stream_index(e, id, text, 9).ok(); }});
    }
  }
  auto without_model = [text](const std::string& id) {
    return [=](ZirEngine& e) {
      e.model.reset();
      index_document(e, id, text, std::nullopt);
    };
  };
  const std::string long_text = text + ". " + text + "; " + text + " - " + text;
  PassageOptions options;
  options.chunk_size = 150;
  options.stride = 100;
  for (const char* id : {"x-new", "t2"}) {
    calls.push_back({std::string("index with the model, ") + id, crystalline(true, false, true),
                     [=](ZirEngine& e) {
                       index_document(e, id, text, std::nullopt);
                       return true;
                     },
                     without_model(id), true});
    calls.push_back({std::string("index_passages, ") + id, crystalline(true, false, true),
                     [=](ZirEngine& e) { return index_passages(e, id, long_text, options).ok(); },
                     [=](ZirEngine& e) {
                       e.model.reset();
                       index_document(e, id, long_text, std::nullopt);
                     },
                     false});
  }
  for (const auto& [start, make] : {std::pair{"new", crystalline(false, false, true)},
                                    {"populated", crystalline(true, false, true)}}) {
    calls.push_back({std::string("storing encode, named, ") + start, make, [](ZirEngine& e) {
                       const std::vector<std::string> texts = {"first stored text alpha", "second text beta beta",
                                                               "third"};
                       return encode(e, texts, true, 8, std::vector<std::string>{"c1", "t1", "c1"}, true).ok();
                     }});
    calls.push_back({std::string("storing encode, numbered, ") + start, make, [](ZirEngine& e) {
                       const std::vector<std::string> texts = {"first stored text alpha", "second text beta beta"};
                       return encode(e, texts, true, 8, std::nullopt, true).ok();
                     }});
  }

  // Whole-index and per-document calls, IDF tables and settings.
  for (const auto& [start, make] : {std::pair{"crystalline", crystalline(true, false, false)},
                                    {"hybrid", hybrid(true, true, true)}}) {
    calls.push_back({std::string("clear, ") + start, make, [](ZirEngine& e) {
                       clear_engine(e);
                       return true;
                     }});
  }
  // The item memory draws new vectors from the calling thread's generator: the same key for
  // every run makes the vectors a successful call stores the same.
  for (const char* id : {"d-new", "e1"}) {
    calls.push_back({std::string("add_hybrid_hdc_document, ") + id, hybrid(true, true, false), [id](ZirEngine& e) {
                       thread_chacha12() = ChaChaStream(ChaChaKey{7}, 12);
                       add_hybrid_hdc_document(e, id, {{"colour", "red"}, {"shape", "blue"}, {"colour", "red"}});
                       return true;
                     }});
  }
  for (const auto& id_and_rows : {std::pair{"x-new", 2}, {"t2", 1}, {"t2", 0}, {"t1", 3}, {"x-new", 0}}) {
    const char* id = id_and_rows.first;  // named copies: clang 14 cannot capture structured bindings
    const int rows = id_and_rows.second;
    calls.push_back({std::string("set_passage_embeddings_for_doc, ") + id + ", " + std::to_string(rows) + " rows",
                     crystalline(true, false, false), [id, rows](ZirEngine& e) {
                       std::vector<std::vector<float>> passages;
                       for (int r = 0; r < rows; ++r) passages.push_back(rows_of(1, 384, 13.0f + r));
                       set_passage_embeddings_for_doc(e, id, std::move(passages));
                       return true;
                     }});
  }
  auto idf_words = [] { return std::vector<std::string>{"ALPHA", "Robert", "new-word", "x-long-new-word-1", "ALPHA"}; };
  auto idf_scores = [] { return std::vector<float>{0.5f, 1.25f, 2.0f, 3.5f, 4.0f}; };
  calls.push_back({"load_crystalline_idf", crystalline(true, false, false), [=](ZirEngine& e) {
                     return load_crystalline_idf(e, idf_words(), idf_scores()).ok();
                   }});
  calls.push_back({"load_hybrid_idf", hybrid(true, false, false), [=](ZirEngine& e) {
                     return load_hybrid_idf(e, idf_words(), idf_scores()).ok();
                   }});
  calls.push_back({"set_hybrid_16view, on", hybrid(true, false, false), [](ZirEngine& e) {
                     set_hybrid_16view(e, true, 0.375f);
                     return true;
                   }});
  calls.push_back({"set_hybrid_16view, off", hybrid(true, false, true), [](ZirEngine& e) {
                     set_hybrid_16view(e, false, std::nullopt);
                     return true;
                   }});
  calls.push_back({"set_hybrid_force_route", hybrid(true, false, false), [](ZirEngine& e) {
                     set_hybrid_force_route(e, " PureLexical ");
                     return true;
                   }});
  calls.push_back({"set_crystalline_16view", crystalline(true, false, false), [](ZirEngine& e) {
                     set_crystalline_16view(e, true, 0.375f);
                     return true;
                   }});
  calls.push_back({"set_crystalline_corpus_mean", crystalline(true, false, false), [](ZirEngine& e) {
                     set_crystalline_corpus_mean(e, rows_of(1, 100, 14.0f));
                     return true;
                   }});
  calls.push_back({"set_crystalline_force_route", crystalline(true, false, false), [](ZirEngine& e) {
                     set_crystalline_force_route(e, "FullHybrid");
                     return true;
                   }});
  calls.push_back({"set_backend", crystalline(true, false, false), [](ZirEngine& e) {
                     set_backend(e, "OBX_DROPIN");
                     return true;
                   }});

  // The benchmark corpus replaces the documents of either back end: the whole call on the
  // crystalline one; on the hybrid one, whose encoding step is the same, only the load after it
  // (from a corpus prepared and encoded once), which keeps the test short.
  const std::vector<std::string> mteb_ids = {"m1", "t1"};
  const std::vector<std::string> mteb_texts = {"Robert met Alice in Paris, blue beta words", ""};
  calls.push_back({"index_mteb, crystalline", crystalline(true, false, true), [=](ZirEngine& e) {
                     return index_mteb(e, mteb_ids, mteb_texts).ok();
                   }});
  calls.push_back({"index_mteb's load, hybrid", hybrid(true, true, false), [=](ZirEngine& e) {
                     static const std::pair<MtebCorpusBatch, MtebEmbeddings> corpus = [&] {
                       std::optional<MtebCorpusBatch> batch = prepare_mteb_corpus(mteb_texts);
                       auto embeddings = encode_mteb_passages(test_model(), batch->passages);
                       return std::pair{std::move(*batch), std::move(*embeddings)};
                     }();
                     thread_chacha12() = ChaChaStream(ChaChaKey{9}, 12);
                     return load_mteb_backend(e, mteb_ids, corpus.first, corpus.second,
                                              MtebCorpusLoad::ReplaceDocuments)
                         .ok();
                   }});
  return calls;
}

// reserve_hashed leaves room for `extra` insertions that neither rehash nor allocate, in a table
// that is new, refilled after clear() (which keeps its buckets) or moved from (no bucket array):
// nodes moved in from another table then allocate nothing at all, which the failing allocator
// checks directly against the library's own rehash policy.
TEST(ReserveHashed, InsertionsIntoTheRoomAllocateNothing) {
  for (int state = 0; state < 3; ++state) {
    for (size_t size = 0; size <= 40; ++size) {
      for (size_t extra = 0; extra <= 40; ++extra) {
        StringSet table;
        if (state == 1) {
          for (size_t i = 0; i < 3 * size + 5; ++i) table.insert("old " + std::to_string(i));
          table.clear();
        } else if (state == 2) {
          StringSet taker(std::move(table));
        }
        for (size_t i = 0; i < size; ++i) table.insert("kept " + std::to_string(i));
        StringSet incoming;
        for (size_t i = 0; i < extra; ++i) incoming.insert("new " + std::to_string(i));
        reserve_hashed(table, extra);
        const size_t buckets = table.bucket_count();
        bool allocated = false;
        {
          AllocationFault fault(1, /*keep_failing=*/true);
          try {
            while (!incoming.empty()) table.insert(incoming.extract(incoming.begin()));
          } catch (const std::bad_alloc&) {
          }
          allocated = fault.disarm();
        }
        EXPECT_FALSE(allocated) << "state " << state << ", " << size << " + " << extra;
        EXPECT_EQ(table.bucket_count(), buckets) << "state " << state << ", " << size << " + " << extra;
        EXPECT_EQ(table.size(), size + extra);
      }
    }
  }
}

enum class Outcome { kReturned, kFailed, kThrew };

const char* outcome_name(Outcome o) {
  switch (o) {
    case Outcome::kReturned: return "returned";
    case Outcome::kFailed: return "failed with an error";
    case Outcome::kThrew: return "threw";
  }
  return "?";
}

class AllocationFailure : public ::testing::TestWithParam<StoringCall> {
 protected:
  static void SetUpTestSuite() {
    std::set_terminate(report_terminate);
    (void)ssp_hyperplanes();  // process-wide tables made once, outside the armed calls
    (void)test_model();
    (void)test_tokenizer();
  }
};

// For k = 1, 2, ... the k-th allocation of the call fails (alone, then with all later ones),
// until the call runs without reaching a k-th allocation. A call that fails (throws or returns
// an error) leaves the engine as it was; one that returns has stored all of its work. Only the
// encoder's documented failure (the document stays indexed without a new embedding) is
// accepted besides.
TEST_P(AllocationFailure, StoresAllOrNothing) {
  const StoringCall& call = GetParam();
  // Every run starts from a copy of one engine: the item memory of the hyperdimensional part is
  // drawn at random, so two engines built alike differ there.
  const ZirEngine start = call.make();
  ZirEngine reference = copy_of(start);
  const std::string before = snapshot(reference, kProbeIds);
  g_current_call = call.name + ", without failures";
  ASSERT_TRUE(call.run(reference));
  const std::string after = snapshot(reference, kProbeIds);
  ASSERT_NE(before, after) << "the call stores nothing";
  std::string encoder_failed;
  if (call.encoder_failed) {
    ZirEngine e = copy_of(start);
    call.encoder_failed(e);
    encoder_failed = snapshot(e, kProbeIds);
  }

  for (bool keep_failing : {false, true}) {
    const char* mode = keep_failing ? "the allocations from the k-th on fail" : "the k-th allocation fails";
    int mismatches = 0;
    uint64_t k = 1;
    for (;; ++k) {
      ZirEngine e = copy_of(start);
      g_current_call = call.name + ", " + mode + ", k = " + std::to_string(k);
      Outcome outcome = Outcome::kReturned;
      bool failed_allocation = false;
      {
        AllocationFault fault(k, keep_failing);
        try {
          if (!call.run(e)) outcome = Outcome::kFailed;
        } catch (...) {
          outcome = Outcome::kThrew;
        }
        failed_allocation = fault.disarm();
      }
      const std::string state = snapshot(e, kProbeIds);
      if (!failed_allocation) {
        EXPECT_EQ(outcome, Outcome::kReturned) << mode << ": k = " << k;
        EXPECT_EQ(state, after) << mode << ", k = " << k << ", no failure: " << first_difference(after, state);
        break;
      }
      bool sound = false;
      const char* expected = "";
      if (outcome == Outcome::kReturned) {
        sound = state == after ||
                (call.encoder_failed && call.encoder_failure_returns && state == encoder_failed);
        expected = "all stored";
      } else {
        sound = state == before ||
                (call.encoder_failed && !call.encoder_failure_returns && outcome == Outcome::kFailed &&
                 state == encoder_failed);
        expected = "unchanged";
      }
      if (!sound && ++mismatches <= 3) {
        ADD_FAILURE() << call.name << ": " << mode << ", k = " << k << ": the call " << outcome_name(outcome)
                      << ", the engine is not " << expected << ": "
                      << first_difference(outcome == Outcome::kReturned ? after : before, state);
      }
      ASSERT_LT(k, 200000u) << "the call never ran to its end";
    }
    EXPECT_EQ(mismatches, 0) << call.name << ": " << mode << ": " << mismatches << " of " << k - 1
                             << " failed allocations left the engine half changed";
    std::printf("%s: %s: %llu allocations\n", call.name.c_str(), mode, static_cast<unsigned long long>(k - 1));
  }
}

std::string case_name(const ::testing::TestParamInfo<StoringCall>& info) {
  std::string out;
  for (char c : info.param.name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

INSTANTIATE_TEST_SUITE_P(EveryStoringCall, AllocationFailure, ::testing::ValuesIn(storing_calls()), case_name);

}  // namespace
}  // namespace zir
