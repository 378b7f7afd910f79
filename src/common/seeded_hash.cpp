// Seed source of the randomly seeded hashers: one random base per process, spread by a counter.
#include "common/seeded_hash.h"

#include <atomic>
#include <random>

namespace zir {

namespace {

uint64_t process_base() {
  static const uint64_t base = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return base;
}

uint64_t splitmix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::atomic<uint64_t> g_counter{0};

}  // namespace

uint64_t next_hash_seed() {
  return splitmix64(process_base() + g_counter.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace zir
