// Interned strings. Sharded so that threads interning different texts rarely
// meet on one lock; symbols are never freed, so handing one out needs no
// reference counting. Looking up a text that is already interned allocates
// nothing: the maps are keyed by views of the symbols' own copies.
#include "symbols.h"

#include <host/interface.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>

#include "export.h"

namespace host {
namespace {

struct SymbolShard {
  std::mutex mutex;
  std::unordered_map<std::string_view, host_symbol *> symbols;
};

constexpr std::size_t kShardCount = 16;

struct SymbolTable {
  std::array<SymbolShard, kShardCount> shards;
  std::atomic<long> count{0};
};

SymbolTable &symbol_table() {
  static SymbolTable *const table = new SymbolTable;
  return *table;
}

// One block holds the symbol and its text, which stays put for good.
host_symbol *make_symbol(std::string_view text) {
  void *block = ::operator new(sizeof(host_symbol) + text.size() + 1);
  char *copy = static_cast<char *>(block) + sizeof(host_symbol);
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return new (block) host_symbol{copy};
}

}  // namespace

long symbol_count() { return symbol_table().count.load(std::memory_order_relaxed); }

}  // namespace host

extern "C" HOST_EXPORT host_symbol *gensym(const char *text) {
  using namespace host;
  const std::string_view key = text ? text : "";
  SymbolTable &table = symbol_table();
  // The shard comes from the hash's high bits; the map's buckets use the low ones.
  const std::size_t hash = std::hash<std::string_view>{}(key);
  SymbolShard &shard = table.shards[(hash >> 56) % kShardCount];
  std::lock_guard lock(shard.mutex);
  auto found = shard.symbols.find(key);
  if (found != shard.symbols.end()) return found->second;
  try {
    host_symbol *symbol = make_symbol(key);
    shard.symbols.emplace(std::string_view(symbol->name, key.size()), symbol);
    table.count.fetch_add(1, std::memory_order_relaxed);
    return symbol;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}
