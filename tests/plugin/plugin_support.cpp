#include "plugin_support.h"

#include <platform/control.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <ostream>

TempDir::TempDir() {
  char pattern[] = "/tmp/dirsentry-plugin-XXXXXX";
  const char *made = mkdtemp(pattern);
  EXPECT_NE(made, nullptr);
  path_ = std::filesystem::canonical(made).string();
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::make(const std::string &relative) const {
  const std::string full = path_ + "/" + relative;
  std::filesystem::create_directories(full);
  return full;
}

short folder_id(const std::string &folder) {
  short id = 0;
  char name[HOST_FILENAME_MAX] = {};
  EXPECT_EQ(path_frompathname(folder.c_str(), &id, name), 0) << folder;
  if (name[0]) {
    EXPECT_EQ(path_getpath(id, name, &id), 0) << folder;
  }
  EXPECT_NE(id, 0) << folder;
  return id;
}

void PrintTo(const Delivery &d, std::ostream *os) { *os << d.client << " <- " << d.path; }

void record_delivery(void *client, const char *path) {
  Client *c = static_cast<Client *>(client);
  c->log->push_back({c->name, path});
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
  void *args[] = {reinterpret_cast<void *>(static_cast<intptr_t>(pathid)),
                  reinterpret_cast<void *>(static_cast<intptr_t>(skipexact ? 1 : 0))};
  EXPECT_EQ(object_method(sub, gensym("setpath"), 2, args), 0);
}

fseventstream *covering_stream(void *sub) {
  fseventstream *found = nullptr;
  plugin().dirsentry_findstream(static_cast<dirsentry *>(sub), &found);
  return found;
}

void deliver_batch(fseventstream *stream, const std::vector<Event> &events) {
  std::vector<const void *> paths;
  std::vector<FSEventStreamEventFlags> flags;
  std::vector<FSEventStreamEventId> ids;
  for (const Event &e : events) {
    paths.push_back(
        CFStringCreateWithCString(kCFAllocatorDefault, e.path.c_str(), kCFStringEncodingUTF8));
    flags.push_back(e.flags);
    ids.push_back(ids.size() + 1);
  }
  CFArrayRef array =
      CFArrayCreate(kCFAllocatorDefault, paths.data(), static_cast<CFIndex>(paths.size()), nullptr);
  plugin().fseventstream_callback(stream ? stream->stream : nullptr, stream, events.size(),
                                  const_cast<void *>(static_cast<const void *>(array)),
                                  flags.data(), ids.data());
  CFRelease(array);
  for (const void *p : paths) {
    if (p) CFRelease(p);
  }
}

void SubscriptionTest::TearDown() {
  for (void *sub : subs) object_free(sub);
  subs.clear();
  platform_reset_system_version();
}

std::string SubscriptionTest::folder(const std::string &relative) const {
  return relative.empty() ? dir.path() + "/" : dir.path() + "/" + relative + "/";
}

void *SubscriptionTest::subscribe(const std::string &name, const std::string &relative) {
  const std::string path = relative.empty() ? dir.path() : dir.make(relative);
  clients.push_back({name, &log, nullptr});
  void *sub = subscription_new();
  subscription_setcallback(sub, record_delivery, &clients.back());
  subscription_setpath(sub, folder_id(path));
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
  ASSERT_NE(found, subs.end());
  subs.erase(found);
  EXPECT_EQ(object_free(sub), 0);
}
