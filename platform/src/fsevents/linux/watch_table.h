// Values by watch descriptor (a stream's folders; the shared instance's
// holders). The kernel hands descriptors out in increasing order and does
// not reuse them soon, so a vector indexed by descriptor would grow with
// every watch ever added. This table is such a vector while the live watches
// fill enough of it (a crawl's descriptors come dense), and a hash once they
// are sparse, so its size follows the live watches whatever the churn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform::fsevents {

struct FolderNode;

// `Value{}` stands for "none" and is never stored.
template <class Value>
class DescriptorTable {
 public:
  Value find(int wd) const;
  // Maps `wd` (not negative) to `value`; false, changing nothing, when it
  // maps to another value already.
  bool insert(int wd, Value value);
  void erase(int wd);
  // Calls `f(wd, value)` for each entry.
  template <class F>
  void for_each(F f) const {
    if (!hashed_) {
      for (std::size_t wd = 0; wd < dense_.size(); ++wd)
        if (dense_[wd] != Value{}) f(static_cast<int>(wd), dense_[wd]);
      return;
    }
    for (const Entry &e : hash_)
      if (e.wd >= 0) f(e.wd, e.value);
  }
  std::size_t size() const { return live_; }
  // Slots held, of either kind: what the table costs.
  std::size_t slots() const { return hashed_ ? hash_.size() : dense_.size(); }
  bool hashed() const { return hashed_; }

 private:
  struct Entry {
    int wd = -1;  // -1: empty
    Value value{};
  };

  std::size_t home(int wd) const;
  static constexpr std::size_t kNone = ~std::size_t{0};
  std::size_t hash_find(int wd) const;  // the slot, or kNone
  void hash_insert(int wd, Value value);
  void hash_erase(std::size_t slot);
  // Moves every live watch into a hash of `slots` entries (a power of two).
  void rehash(std::size_t slots);
  void use_hash_if_sparse();

  bool hashed_ = false;
  std::size_t live_ = 0;
  std::vector<Value> dense_;  // indexed by descriptor
  std::vector<Entry> hash_;   // open addressing, linear probing
  unsigned hash_bits_ = 0;
};

using WatchTable = DescriptorTable<FolderNode *>;

}  // namespace platform::fsevents
