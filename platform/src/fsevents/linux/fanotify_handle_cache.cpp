/*
 * Remembers by directory key whether a folder is inside the tree, and at which path, so that its
 * handle need not be resolved for each record. Two maps are kept in step: one by key holds every
 * entry, the other, sorted by path, holds only those inside, so that a rename or removal finds a
 * whole subtree as one range. Outside entries are only counted, and go stale together when the
 * generation is raised.
 */
#include "fanotify_handle_cache.h"

#include <vector>

namespace platform::fsevents {

HandleCache::Entry *HandleCache::find(std::string_view key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  Entry &e = it->second;
  // An outside entry of an earlier generation counts as unknown, so the caller resolves its handle
  // anew.
  if (!e.inside && e.outside_gen != outside_gen_) {
    erase(it);
    return nullptr;
  }
  return &e;
}

HandleCache::Map::iterator HandleCache::erase(Map::iterator it) {
  if (it->second.inside)
    by_path_.erase(it->second.path);
  else
    --outside_;
  return entries_.erase(it);
}

HandleCache::Entry &HandleCache::set_inside(std::string_view key, std::string_view path) {
  // A path belongs to one key: another key's entry there goes first, or the emplace below would
  // leave the path with it.
  if (auto at = by_path_.find(path); at != by_path_.end() && at->second != key)
    erase(entries_.find(at->second));
  auto [it, made] = entries_.try_emplace(std::string(key));
  Entry &e = it->second;
  if (!made) {
    // Nothing changed: `mark` is kept, so a folder already reported in this batch is not reported
    // again.
    if (e.inside && e.path == path) return e;
    if (e.inside)
      by_path_.erase(e.path);
    else
      --outside_;
  }
  e.inside = true;
  e.mark = 0;
  e.path.assign(path);
  by_path_.emplace(e.path, it->first);
  return e;
}

void HandleCache::set_outside(std::string_view key) {
  if (outside_ >= kOutsideLimit) forget_outside();
  auto [it, made] = entries_.try_emplace(std::string(key));
  Entry &e = it->second;
  if (!made && e.inside) by_path_.erase(e.path);
  if (made || e.inside) ++outside_;
  e.inside = false;
  e.path.clear();
  e.outside_gen = outside_gen_;
}

template <class F>
void HandleCache::for_each_at_or_below(std::string_view path, F &&f) {
  // The root's descendants are everything; a folder's are "path/..." and
  // sort together, between "path/" and "path0".
  std::vector<std::string> keys;
  auto collect = [&](auto first, auto last) {
    for (auto it = first; it != last; ++it) keys.push_back(it->second);
  };
  if (path.empty()) {
    collect(by_path_.begin(), by_path_.end());
  } else {
    if (auto exact = by_path_.find(path); exact != by_path_.end()) keys.push_back(exact->second);
    // '0' follows '/' in ASCII: for "a", the range takes "a/b" but neither "a-b" nor "ab".
    std::string low(path), high(path);
    low += '/';
    high += '0';
    collect(by_path_.lower_bound(low), by_path_.lower_bound(high));
  }
  // Keys were copied first because `f` may erase from `by_path_` while it runs.
  for (const std::string &key : keys) f(entries_.find(key));
}

void HandleCache::moved(std::string_view from, std::string_view to) {
  if (from == to) return;
  removed(to);  // a folder replaced by the one moved there
  std::vector<std::pair<std::string, std::string>> renamed;  // key, new path
  for_each_at_or_below(from, [&](Map::iterator it) {
    renamed.emplace_back(it->first, std::string(to) + it->second.path.substr(from.size()));
    by_path_.erase(it->second.path);
  });
  for (auto &[key, path] : renamed) {
    Entry &e = entries_.find(key)->second;
    e.path = std::move(path);
    by_path_.emplace(e.path, key);
  }
}

void HandleCache::removed(std::string_view path) {
  for_each_at_or_below(path, [this](Map::iterator it) { erase(it); });
}

void HandleCache::forget_outside() {
  ++outside_gen_;
  // Below the limit, stale entries wait for find() to drop them.
  if (outside_ < kOutsideLimit) return;
  for (auto it = entries_.begin(); it != entries_.end();)
    it = it->second.inside ? std::next(it) : erase(it);
}

void HandleCache::clear() {
  entries_.clear();
  by_path_.clear();
  outside_ = 0;
}

}  // namespace platform::fsevents
