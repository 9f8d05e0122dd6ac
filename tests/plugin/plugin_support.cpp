/*
 * Drives subscriptions through host messages and records what they deliver.
 * SubscriptionTest::subscribe makes the folder and a client, sets the callback and tree mode, and
 * sets the path last, because that is the step that joins or makes a stream. Deliveries come back
 * through record_delivery into the log the fixture's clients share. Client addresses are handed
 * out as callback arguments, so clients live in a deque, where adding one does not move the
 * others. A subscription leaves subs before unsubscribe frees it, so TearDown does not free it
 * again.
 */
#include "plugin_support.h"

#include <platform/control.h>

#include <algorithm>
#include <cstdint>
#include <ostream>

#include "host_paths.h"

short existing_folder_id(const std::string &folder) {
  const short id = folder_id(folder);
  EXPECT_NE(id, 0) << folder;
  return id;
}

void PrintTo(const Delivery &d, std::ostream *os) { *os << d.client << " <- " << d.path; }

void record_delivery(void *client, const char *path) {
  Client *c = static_cast<Client *>(client);
  c->log->push_back({c->name, path});
  // The action runs after the entry is logged, so deliveries it causes are logged behind the one
  // that caused them.
  if (c->action) c->action(path);
}

void *subscription_new() {
  void *sub = object_new(gensym("nobox"), gensym("dirsentry"), 0, nullptr);
  EXPECT_NE(sub, nullptr);
  return sub;
}

void subscription_setcallback(void *sub, dirsentry_fn fn, void *arg) {
  void *args[] = {reinterpret_cast<void *>(fn), arg};
  EXPECT_EQ(object_method(sub, gensym("setcallback"), 2, args), 0);
}

void subscription_setpath(void *sub, short pathid, bool skipexact) {
  // Widening through intptr_t keeps the sign of a negative id in the pointer-sized slot, so -7 can
  // be read back as -7.
  void *args[] = {reinterpret_cast<void *>(static_cast<intptr_t>(pathid)),
                  reinterpret_cast<void *>(static_cast<intptr_t>(skipexact ? 1 : 0))};
  EXPECT_EQ(object_method(sub, gensym("setpath"), 2, args), 0);
}

void subscription_setrecursive(void *sub, bool on) {
  void *args[] = {reinterpret_cast<void *>(static_cast<intptr_t>(on ? 1 : 0))};
  EXPECT_EQ(object_method(sub, gensym("setrecursive"), 1, args), 0);
}

void subscription_setflagcallback(void *sub, dirsentry_flagfn fn, void *arg) {
  void *args[] = {reinterpret_cast<void *>(fn), arg};
  EXPECT_EQ(object_method(sub, gensym("setflagcallback"), 2, args), 0);
}

fseventstream *covering_stream(void *sub) {
  fseventstream *found = nullptr;
  plugin().dirsentry_findstream(static_cast<dirsentry *>(sub), &found);
  return found;
}

void SubscriptionTest::TearDown() {
  for (void *sub : subs) object_free(sub);
  subs.clear();
  platform_reset_system_version();
}

std::string SubscriptionTest::folder(const std::string &relative) const {
  return relative.empty() ? dir.path() + "/" : dir.path() + "/" + relative + "/";
}

void *SubscriptionTest::subscribe(const std::string &name, const std::string &relative, bool tree) {
  const std::string path = relative.empty() ? dir.path() : dir.make_folder(relative);
  clients.push_back({name, &log, nullptr});
  void *sub = subscription_new();
  subscription_setcallback(sub, record_delivery, &clients.back());
  if (tree) subscription_setrecursive(sub, true);
  subscription_setpath(sub, existing_folder_id(path));
  subs.push_back(sub);
  return sub;
}

Client &SubscriptionTest::client(const std::string &name) {
  auto found =
      std::find_if(clients.begin(), clients.end(), [&](const Client &c) { return c.name == name; });
  EXPECT_NE(found, clients.end()) << name;
  return *found;
}

void SubscriptionTest::unsubscribe(void *sub) {
  auto found = std::find(subs.begin(), subs.end(), sub);
  // Returns early for a pointer that subscribe() did not make or that was already freed, so it
  // never reaches object_free.
  ASSERT_NE(found, subs.end());
  subs.erase(found);
  EXPECT_EQ(object_free(sub), 0);
}
