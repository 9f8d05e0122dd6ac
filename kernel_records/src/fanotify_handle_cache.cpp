#include <kernel_records/fanotify_handle_cache.h>

#include <vector>

namespace platform::fsevents {

HandleCache::Entry *HandleCache::find(std::string_view key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  Entry &e = it->second;
  if (!e.inside() && e.outside_gen_ != outside_gen_) {
    erase(it);
    return nullptr;
  }
  return &e;
}

void HandleCache::unindex(const Entry &e) { by_path_.erase(by_path_.find(*e.path_)); }

HandleCache::Map::iterator HandleCache::erase(Map::iterator it) {
  if (it->second.inside())
    unindex(it->second);
  else
    --outside_;
  return entries_.erase(it);
}

void HandleCache::index(Map::value_type &item, std::string_view path) {
  auto at = by_path_.emplace(std::string(path), &item).first;
  item.second.path_ = &at->first;
}

HandleCache::Entry &HandleCache::set_inside(std::string_view key, std::string_view path) {
  if (auto at = by_path_.find(path); at != by_path_.end() && at->second->first != key)
    erase(entries_.find(at->second->first));
  auto [it, made] = entries_.try_emplace(std::string(key));
  Entry &e = it->second;
  if (!made) {
    if (e.inside() && e.path() == path) return e;
    if (e.inside())
      unindex(e);
    else
      --outside_;
  }
  e.mark = 0;
  index(*it, path);
  return e;
}

void HandleCache::set_outside(std::string_view key) {
  if (outside_ >= kOutsideLimit) forget_outside();
  auto [it, made] = entries_.try_emplace(std::string(key));
  Entry &e = it->second;
  if (!made && e.inside()) unindex(e);
  if (made || e.inside()) ++outside_;
  e.path_ = nullptr;
  e.outside_gen_ = outside_gen_;
}

template <class F>
void HandleCache::for_each_at_or_below(std::string_view path, F &&f) {
  // The root's descendants are everything; a folder's are "path/..." and
  // sort together, between "path/" and "path0".
  std::vector<Map::value_type *> items;
  auto collect = [&](auto first, auto last) {
    for (auto it = first; it != last; ++it) items.push_back(it->second);
  };
  if (path.empty()) {
    collect(by_path_.begin(), by_path_.end());
  } else {
    if (auto exact = by_path_.find(path); exact != by_path_.end()) items.push_back(exact->second);
    std::string low(path), high(path);
    low += '/';
    high += '0';
    collect(by_path_.lower_bound(low), by_path_.lower_bound(high));
  }
  for (Map::value_type *item : items) f(*item);
}

void HandleCache::moved(std::string_view from, std::string_view to) {
  if (from == to) return;
  removed(to);  // a folder replaced by the one moved there
  std::vector<std::pair<Map::value_type *, std::string>> renamed;  // entry, new path
  for_each_at_or_below(from, [&](Map::value_type &item) {
    std::string path(to);
    path += item.second.path().substr(from.size());
    unindex(item.second);
    renamed.emplace_back(&item, std::move(path));
  });
  for (auto &[item, path] : renamed) index(*item, path);
}

void HandleCache::removed(std::string_view path) {
  for_each_at_or_below(path, [this](Map::value_type &item) { erase(entries_.find(item.first)); });
}

void HandleCache::forget_outside() {
  ++outside_gen_;
  if (outside_ < kOutsideLimit) return;
  for (auto it = entries_.begin(); it != entries_.end();)
    it = it->second.inside() ? std::next(it) : erase(it);
}

void HandleCache::clear() {
  entries_.clear();
  by_path_.clear();
  outside_ = 0;
}

}  // namespace platform::fsevents
