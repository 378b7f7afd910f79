// HdcState: projection, entity registration, item memory, attribute documents, OBX recall and
// the packed export and import of entities.
#include "obx_dropin/hdc_state.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/chacha.h"
#include "common/hamming.h"
#include "common/interrupt.h"
#include "common/thread_pool.h"
#include "common/undo_guard.h"
#include "obx_dropin/ssp_project.h"

namespace zir {

static_assert(std::endian::native == std::endian::little, "packed entities are copied as little-endian words");

namespace {

constexpr size_t kBatchRowWidth = 384;        // row width of a registration batch, whatever dim is
constexpr size_t kBatchChunkRows = 2048;      // rows projected per step of a batch: about 0.2 s on one core
constexpr size_t kRecallRowsPerTask = 2048;   // entities one recall task scans (about 2.5 MB)
constexpr size_t kScanBytes = kHdcBits / 8;   // a query's 10,000 bits: the bytes recall compares
constexpr uint32_t kImportedEntitiesPerInterruptPoll = 4096;  // about a millisecond of copying
constexpr uint32_t kKeptIdsPerInterruptPoll = 16384;           // ids joining the id map: a few milliseconds

// Runs `fill(run)` as one run of puts on `entities`, kept only when fill finishes (true) and the
// interruption check, asked once more after it (its last step may be long), says go on; taken
// back otherwise, and when anything throws.
template <class Fill>
bool put_whole_run(EntityIndex& entities, Fill&& fill) {
  EntityIndex::Undo run = entities.start_undo();
  UndoUnlessDismissed take_back([&] { entities.undo(run); });
  if (!fill(run)) return false;
  entities.reserve_to_keep(run);
  if (interruption_requested()) return false;
  // Keeping the run is taken back too when the check says stop during it or at the last look
  // after it.
  InterruptPoll poll(kKeptIdsPerInterruptPoll);
  if (!entities.keep_run(run, poll) || interruption_requested()) return false;
  take_back.dismiss();
  return true;
}

}  // namespace

HdcState HdcState::create() {
  HdcState state;
  state.hyperplanes = &ssp_hyperplanes();
  state.ssp_ready = true;
  return state;
}

std::optional<Hypervector> HdcState::project(std::span<const float> embedding) const {
  if (hyperplanes == nullptr) return std::nullopt;
  Hypervector v = Hypervector::zeros(kHdcBits);
  ssp_project_rows(*hyperplanes, embedding.data(), 0, embedding.size(), 1, v.words.data(), 0);
  return v;
}

void HdcState::register_entity(std::string_view doc_id, std::span<const float> embedding) {
  if (auto v = project(embedding)) entities.put(doc_id, *v);
}

bool HdcState::register_entities_batch(std::span<const std::string> doc_ids, std::span<const float> flat) {
  size_t rows = std::min(doc_ids.size(), flat.size() / kBatchRowWidth);
  std::vector<const float*> starts(rows);
  for (size_t i = 0; i < rows; ++i) starts[i] = flat.data() + i * kBatchRowWidth;
  return put_whole_run(entities, [&](EntityIndex::Undo& run) {
    return register_rows(doc_ids.first(rows), starts, kBatchRowWidth, run);
  });
}

bool HdcState::register_rows(std::span<const std::string> doc_ids, std::span<const float* const> rows, size_t m,
                             EntityIndex::Undo& run) {
  if (hyperplanes == nullptr || doc_ids.empty()) return true;
  m = std::min(m, kSspDim);
  const size_t total = std::min(doc_ids.size(), rows.size());
  if (!entities.reserve_for(doc_ids.first(total))) return false;
  const size_t chunk = std::min(total, kBatchChunkRows);
  std::vector<float> gathered(chunk * m);  // rows laid end to end for one batch product
  std::vector<uint64_t> words(chunk * kHdcWords);
  for (size_t r0 = 0; r0 < total; r0 += kBatchChunkRows) {
    if (interruption_requested()) return false;
    const size_t n = std::min(kBatchChunkRows, total - r0);
    for (size_t i = 0; i < n; ++i) std::copy_n(rows[r0 + i], m, gathered.data() + i * m);
    ssp_project_rows(*hyperplanes, gathered.data(), m, m, n, words.data(), kHdcWords);
    for (size_t i = 0; i < n; ++i)
      entities.put(doc_ids[r0 + i], words.data() + i * kHdcWords, kHdcWords, kHdcBits, &run);
  }
  return true;
}

Hypervector random_hypervector() {
  ChaChaStream& rng = thread_chacha12();
  Hypervector v = Hypervector::zeros(kHdcBits);
  for (size_t i = 0; i < kHdcBits; ++i)
    if (rng.next_u32() >> 31) v.set(i);
  return v;
}

Hypervector HdcState::item_vector(std::string_view word) {
  auto it = item_memory.find(word);
  if (it == item_memory.end()) it = item_memory.emplace(std::string(word), random_hypervector()).first;
  return it->second;
}

void HdcState::add_hdc_document(std::string_view doc_id, std::span<const HdcAttribute> attributes) {
  // Everything that allocates comes before the first change: the vectors of new strings are
  // drawn into `drawn`, and the document's entry is made beside doc_vectors, each with room in
  // the table it joins; moving them in at the end allocates nothing.
  StringMap<Hypervector> drawn;
  auto vector_of = [&](const std::string& word) -> const Hypervector& {
    if (auto it = item_memory.find(word); it != item_memory.end()) return it->second;
    auto it = drawn.find(word);
    if (it == drawn.end()) it = drawn.emplace(word, random_hypervector()).first;
    return it->second;
  };
  std::vector<uint32_t> ones(kHdcBits, 0);
  for (const auto& [key, value] : attributes) {
    Hypervector bound = vector_of(key);  // key first: a new key draws before a new value
    bound.xor_with(vector_of(value));
    for (size_t w = 0; w < bound.words.size(); ++w)
      for (uint64_t bits = bound.words[w] & word_mask(w, bound.bits); bits != 0; bits &= bits - 1)
        ++ones[w * 64 + static_cast<size_t>(std::countr_zero(bits))];
  }
  const size_t half = attributes.size() / 2;
  Hypervector bundle = Hypervector::zeros(kHdcBits);
  for (size_t i = 0; i < kHdcBits; ++i)
    if (ones[i] > half) bundle.set(i);

  Hypervector* held = nullptr;  // the document's vector, when it has one
  if (auto it = doc_vectors.find(doc_id); it != doc_vectors.end()) held = &it->second;
  StringMap<Hypervector> entry;
  if (held == nullptr) entry.emplace(std::string(doc_id), std::move(bundle));
  reserve_hashed(doc_vectors, entry.size());
  reserve_to_absorb(item_memory, drawn);
  absorb_nodes(item_memory, drawn);
  if (held != nullptr) {
    *held = std::move(bundle);
  } else {
    move_nodes(doc_vectors, entry);
  }
}

float hamming_similarity(const Hypervector& a, const Hypervector& b) {
  // Whole words inside both lengths go to the kernel; the few edge words are masked here.
  size_t full = std::min(a.bits, b.bits) / 64;
  uint64_t d = hamming_distance(reinterpret_cast<const uint8_t*>(a.words.data()),
                                reinterpret_cast<const uint8_t*>(b.words.data()), full * 8);
  for (size_t w = full; w < a.words.size(); ++w) {
    uint64_t bw = w < b.words.size() ? b.words[w] & word_mask(w, b.bits) : 0;
    d += static_cast<uint64_t>(std::popcount((a.words[w] ^ bw) & word_mask(w, a.bits)));
  }
  return similarity_from_distance(d);
}

std::vector<SearchHit> HdcState::recall_top_k(std::span<const float> query, uint64_t top_k, float threshold) const {
  if (entities.empty() || !ssp_ready || top_k == 0 || std::isnan(threshold)) return {};
  std::optional<Hypervector> q = project(query);
  if (!q) return {};
  const auto* qbytes = reinterpret_cast<const uint8_t*>(q->words.data());
  const auto* rows = reinterpret_cast<const uint8_t*>(entities.rows());
  const size_t n = entities.size();
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(top_k, n));

  // Each task scans a run of rows and keeps its best `keep` as (distance << 32 | row) keys: one
  // order for "similarity descending, index order among equals", since the similarity falls
  // strictly as the distance grows.
  const size_t tasks = (n + kRecallRowsPerTask - 1) / kRecallRowsPerTask;
  std::vector<std::vector<uint64_t>> best(tasks);
  parallel_for(tasks, [&](size_t t) {
    const size_t r0 = t * kRecallRowsPerTask;
    const size_t count = std::min(kRecallRowsPerTask, n - r0);
    uint32_t dist[kRecallRowsPerTask];
    hamming_distances(qbytes, rows + r0 * EntityIndex::kRowBytes, kScanBytes, EntityIndex::kRowBytes, count, dist);
    std::vector<uint64_t>& mine = best[t];
    mine.reserve(std::min(count, keep));
    for (size_t i = 0; i < count; ++i) {
      if (!(similarity_from_distance(dist[i]) >= threshold)) continue;
      uint64_t key = (uint64_t{dist[i]} << 32) | (r0 + i);
      if (mine.size() < keep) {
        mine.push_back(key);
        std::push_heap(mine.begin(), mine.end());
      } else if (key < mine.front()) {
        std::pop_heap(mine.begin(), mine.end());
        mine.back() = key;
        std::push_heap(mine.begin(), mine.end());
      }
    }
  });

  std::vector<uint64_t> merged;
  for (auto& b : best) merged.insert(merged.end(), b.begin(), b.end());
  std::sort(merged.begin(), merged.end());
  if (merged.size() > keep) merged.resize(keep);
  std::vector<SearchHit> hits;
  hits.reserve(merged.size());
  for (uint64_t key : merged) {
    size_t row = static_cast<uint32_t>(key);
    hits.push_back({entities.id(row), similarity_from_distance(key >> 32)});
  }
  return hits;
}

PackedEntity HdcState::pack_entity(size_t row) const {
  size_t words = (entities.bits(row) + 63) / 64;
  PackedEntity p{entities.id(row), std::vector<uint8_t>(words * 8)};
  if (words > 0) std::memcpy(p.bytes.data(), entities.row(row), words * 8);
  return p;
}

std::vector<PackedEntity> HdcState::export_packed() const {
  std::vector<PackedEntity> out;
  out.reserve(entities.size());
  for (size_t r = 0; r < entities.size(); ++r) out.push_back(pack_entity(r));
  return out;
}

bool HdcState::import_packed(const std::vector<PackedEntity>& entries) {
  return put_whole_run(entities, [&](EntityIndex::Undo& run) {
    if (!entities.reserve_for_each(entries.size(), [&](size_t i) -> std::string_view { return entries[i].doc_id; }))
      return false;
    uint64_t words[EntityIndex::kRowWords];
    InterruptPoll poll(kImportedEntitiesPerInterruptPoll);
    for (const PackedEntity& e : entries) {
      if (poll.should_stop()) return false;
      size_t n = e.bytes.size();
      size_t total_words = (n + 7) / 8;
      size_t kept = std::min(total_words, EntityIndex::kRowWords);
      size_t kept_bytes = std::min(n, kept * 8);
      std::memset(words, 0, kept * 8);
      if (kept_bytes > 0) std::memcpy(words, e.bytes.data(), kept_bytes);
      entities.put(e.doc_id, words, kept, std::min<size_t>(64 * total_words, kHdcBits), &run);
    }
    return true;
  });
}

}  // namespace zir
