// What the plug-in tests share: subscriptions driven through the host as a
// client drives them, on the folders of a fresh tree.
#pragma once

#include <gtest/gtest.h>
#include <host/runtime.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "batch_delivery.h"
#include "module_loader.h"
#include "temp_dir.h"

// The host's path id of an existing folder; fails the test when there is none.
short existing_folder_id(const std::string &folder);

// What a client function received.
struct Delivery {
  std::string client;
  std::string path;
  bool operator==(const Delivery &) const = default;
};
void PrintTo(const Delivery &d, std::ostream *os);

// Client values record their deliveries into one shared log, then run
// their action, if any, still inside the callback.
struct Client {
  std::string name;
  std::vector<Delivery> *log;
  std::function<void(const char *path)> action;
};
void record_delivery(void *client, const char *path);

// A "dirsentry" instance made, configured and freed through the host.
void *subscription_new();
void subscription_setcallback(void *sub, dirsentry_fn fn, void *arg);
void subscription_setpath(void *sub, short pathid, bool skipexact = false);
void subscription_setrecursive(void *sub, bool on);
void subscription_setflagcallback(void *sub, dirsentry_flagfn fn, void *arg);
// The stream the registry walk finds for the subscription, or null.
fseventstream *covering_stream(void *sub);

// Every test starts with the module loaded and its classes registered.
class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override { plugin().ext_main(nullptr); }
  const PluginModule &m = plugin();
};

// Subscriptions on the folders of a fresh tree, each with its own client.
class SubscriptionTest : public PluginTest {
 protected:
  void TearDown() override;
  // The full path of a folder of the tree as a subscription holds it; ""
  // is the tree's top.
  std::string folder(const std::string &relative) const;
  // Makes the folder, then a subscription on it for a new client; a
  // whole-tree one when `tree` is set.
  void *subscribe(const std::string &client, const std::string &relative, bool tree = false);
  Client &client(const std::string &name);
  // Frees a subscription made by subscribe().
  void unsubscribe(void *sub);

  TempDir dir;
  std::vector<Delivery> log;
  std::deque<Client> clients;
  std::vector<void *> subs;
};
