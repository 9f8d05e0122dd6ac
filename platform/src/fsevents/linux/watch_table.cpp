#include "watch_table.h"

#include <algorithm>

namespace platform::fsevents {
namespace {

constexpr std::size_t kLeast = 64;
// Descriptors per live watch past which the vector gives way to the hash
// (8 bytes a descriptor against the hash's 16 a slot, at most half full).
constexpr std::size_t kSparse = 8;

}  // namespace

template <class Value>
std::size_t DescriptorTable<Value>::home(int wd) const {
  // Fibonacci hashing spreads runs of consecutive descriptors evenly.
  return static_cast<std::uint32_t>(static_cast<std::uint32_t>(wd) * 2654435769u) >>
         (32 - hash_bits_);
}

template <class Value>
Value DescriptorTable<Value>::find(int wd) const {
  if (wd < 0) return Value{};
  if (!hashed_) return static_cast<std::size_t>(wd) < dense_.size() ? dense_[wd] : Value{};
  const std::size_t at = hash_find(wd);
  return at == kNone ? Value{} : hash_[at].value;
}

template <class Value>
bool DescriptorTable<Value>::insert(int wd, Value value) {
  if (wd < 0 || value == Value{}) return false;
  if (const Value known = find(wd); known != Value{}) return known == value;
  if (!hashed_ && static_cast<std::size_t>(wd) >= dense_.size()) {
    const std::size_t grown =
        std::max({static_cast<std::size_t>(wd) + 1, dense_.size() + dense_.size() / 2, kLeast});
    if ((live_ + 1) * kSparse < static_cast<std::size_t>(wd) + 1)
      rehash(kLeast);
    else
      dense_.resize(grown, Value{});
  }
  ++live_;
  if (!hashed_) {
    dense_[wd] = value;
    return true;
  }
  if (live_ * 2 > hash_.size()) rehash(hash_.size() * 2);
  hash_insert(wd, value);
  return true;
}

template <class Value>
void DescriptorTable<Value>::erase(int wd) {
  if (wd < 0) return;
  if (!hashed_) {
    if (static_cast<std::size_t>(wd) >= dense_.size() || dense_[wd] == Value{}) return;
    dense_[wd] = Value{};
    --live_;
    use_hash_if_sparse();
    return;
  }
  const std::size_t at = hash_find(wd);
  if (at == kNone) return;
  hash_erase(at);
  --live_;
  if (hash_.size() > kLeast && live_ * kSparse < hash_.size()) rehash(hash_.size() / 2);
}

template <class Value>
void DescriptorTable<Value>::use_hash_if_sparse() {
  // Twice the threshold of growth, so that a table at the edge does not
  // swap kinds at every call.
  if (dense_.size() > kLeast && live_ * kSparse * 2 < dense_.size()) rehash(kLeast);
}

template <class Value>
std::size_t DescriptorTable<Value>::hash_find(int wd) const {
  const std::size_t mask = hash_.size() - 1;
  for (std::size_t i = home(wd);; i = (i + 1) & mask) {
    if (hash_[i].wd == wd) return i;
    if (hash_[i].wd < 0) return kNone;
  }
}

template <class Value>
void DescriptorTable<Value>::hash_insert(int wd, Value value) {
  const std::size_t mask = hash_.size() - 1;
  std::size_t i = home(wd);
  while (hash_[i].wd >= 0) i = (i + 1) & mask;
  hash_[i] = {wd, value};
}

template <class Value>
void DescriptorTable<Value>::hash_erase(std::size_t hole) {
  // Backward shift: entries after the hole that may sit in it move up, so
  // that every probe still ends at the first empty slot.
  const std::size_t mask = hash_.size() - 1;
  for (std::size_t i = (hole + 1) & mask; hash_[i].wd >= 0; i = (i + 1) & mask) {
    const std::size_t want = home(hash_[i].wd);
    // Whether `want` lies cyclically in (hole, i]: then the entry stays.
    const bool stays = hole <= i ? (hole < want && want <= i) : (hole < want || want <= i);
    if (stays) continue;
    hash_[hole] = hash_[i];
    hole = i;
  }
  hash_[hole] = Entry{};
}

template <class Value>
void DescriptorTable<Value>::rehash(std::size_t slots) {
  slots = std::max(slots, kLeast);
  while (live_ * 2 > slots) slots *= 2;
  std::vector<Entry> old;
  old.swap(hash_);
  hash_.assign(slots, Entry{});
  hash_bits_ = static_cast<unsigned>(__builtin_ctzll(slots));
  if (hashed_) {
    for (const Entry &e : old)
      if (e.wd >= 0) hash_insert(e.wd, e.value);
  } else {
    for (std::size_t wd = 0; wd < dense_.size(); ++wd)
      if (dense_[wd] != Value{}) hash_insert(static_cast<int>(wd), dense_[wd]);
    std::vector<Value>().swap(dense_);
    hashed_ = true;
  }
}

template class DescriptorTable<FolderNode *>;
template class DescriptorTable<std::uint64_t>;

}  // namespace platform::fsevents
