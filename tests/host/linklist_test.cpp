/*
 * Checks the host's linked list through its public calls: append order and indexes, removal of
 * single occurrences, refusal of pointers that are not lists, and walks whose callback changes or
 * frees the list. Items are addresses in one static array, so a visited pointer can be turned back
 * into its number. The walk tests form a table that pairs a callback action with the expected
 * visits and final contents; one loop runs each row on a new list of 1 to 5. The host's count of
 * live lists shows whether a freed list was released.
 */
#include <gtest/gtest.h>
#include <host/runtime.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The count covers the whole host, so callers compare it with an earlier reading and do not expect
// a fixed value.
long lists_live() {
  host_stats out{};
  host_get_stats(&out);
  return out.lists_live;
}

// Items are the addresses of these numbers, so a visit can be named.
int g_items[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
void *item(int i) { return &g_items[i]; }
int number(void *item) { return *static_cast<int *>(item); }

// Reads the items by walking the list, so it relies on linklist_funall itself. The callback
// captures nothing; the vector reaches it through `arg`.
std::vector<int> contents(host_linklist *l) {
  std::vector<int> out;
  linklist_funall(
      l, [](void *it, void *arg) { static_cast<std::vector<int> *>(arg)->push_back(number(it)); },
      &out);
  return out;
}

host_linklist *list_of(std::initializer_list<int> numbers) {
  host_linklist *l = linklist_new();
  for (int n : numbers) linklist_append(l, item(n));
  return l;
}

TEST(Linklist, AppendKeepsOrderAndGivesIndexes) {
  host_linklist *l = linklist_new();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(linklist_getsize(l), 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(linklist_append(l, item(i)), i);
  EXPECT_EQ(linklist_append(l, item(2)), 5) << "an item may appear twice";
  EXPECT_EQ(linklist_getsize(l), 6);
  EXPECT_EQ(contents(l), (std::vector<int>{0, 1, 2, 3, 4, 2}));
  EXPECT_EQ(object_free(l), 0);
}

TEST(Linklist, ChuckobjectRemovesTheFirstOccurrenceOnly) {
  host_linklist *l = list_of({1, 2, 3, 2});
  EXPECT_EQ(linklist_chuckobject(l, item(2)), 0);
  EXPECT_EQ(contents(l), (std::vector<int>{1, 3, 2}));
  EXPECT_EQ(linklist_chuckobject(l, item(2)), 0);
  // Both 2s are gone by now, so a third request is answered like one for 9, which was not in the
  // list at all.
  EXPECT_EQ(linklist_chuckobject(l, item(2)), HOST_ERR_NOT_FOUND);
  EXPECT_EQ(linklist_chuckobject(l, item(9)), HOST_ERR_NOT_FOUND);
  EXPECT_EQ(contents(l), (std::vector<int>{1, 3}));
  EXPECT_EQ(linklist_getsize(l), 2);
  // Indexes follow the current contents: four items less two removed leaves 2 as the next index,
  // not 4.
  EXPECT_EQ(linklist_append(l, item(4)), 2);
  EXPECT_EQ(object_free(l), 0);
}

TEST(Linklist, NullOrForeignListIsRefused) {
  // Not null, so a null check alone cannot refuse it.
  int not_a_list[8] = {};
  for (host_linklist *l :
       {static_cast<host_linklist *>(nullptr), reinterpret_cast<host_linklist *>(not_a_list)}) {
    // Failure is -1 because 0 is the index of a first item.
    EXPECT_EQ(linklist_append(l, item(1)), -1);
    EXPECT_NE(linklist_chuckobject(l, item(1)), 0);
    EXPECT_EQ(linklist_getsize(l), 0);
    linklist_funall(
        l, [](void *, void *) { FAIL(); }, nullptr);
  }
  EXPECT_NE(object_free(not_a_list), 0);
}

TEST(Linklist, ItemsAreNeverFreed) {
  host_linklist *held = linklist_new();
  host_linklist *l = linklist_new();
  linklist_append(l, held);
  EXPECT_EQ(object_free(l), 0);
  EXPECT_EQ(linklist_getsize(held), 0) << "still a live list";
  // A refused pointer also has size 0, so it is this successful free that proves `held` outlived
  // the list containing it.
  EXPECT_EQ(object_free(held), 0);
}

// A walk over items 1..5 in which the callback acts on the list when it
// visits one chosen item.
struct Walk {
  host_linklist *list;
  // Shared by the outer and the nested walk, so the log shows how their visits interleave.
  std::vector<std::string> visits;
  std::function<void(Walk &, int)> on_visit;
};

// Logs the visit before acting, so the visit that frees the list is recorded too. The number stays
// readable afterwards because items live in `g_items`, not in the list.
void visit(void *it, void *arg) {
  auto &walk = *static_cast<Walk *>(arg);
  walk.visits.push_back(std::to_string(number(it)));
  walk.on_visit(walk, number(it));
}

// Does not call `on_visit`: a nested walk started at item 2 would otherwise start another one on
// reaching 2, without end.
void nested_visit(void *it, void *arg) {
  static_cast<Walk *>(arg)->visits.push_back("inner" + std::to_string(number(it)));
}

struct ReentrancyCase {
  const char *name;
  std::function<void(Walk &, int)> on_visit;
  std::vector<std::string> visits;
  std::vector<int> after;  // contents once the walk is over
  // When true the list is gone after the walk, so `after` is not compared.
  bool freed = false;
};

TEST(Linklist, FunallIsSafeWhateverTheCallbackDoes) {
  // Limits an action to the visit of one number. Captures are copies because the closures are kept
  // in the table after this call returns.
  auto at = [](int which, std::function<void(Walk &)> act) {
    return [which, act](Walk &w, int n) {
      if (n == which) act(w);
    };
  };
  auto remove = [](int n) {
    return [n](Walk &w) { EXPECT_EQ(linklist_chuckobject(w.list, item(n)), 0); };
  };
  // Expected visits follow two rules: an item removed before its turn is skipped, and one appended
  // during the walk is not visited by it. Removing 3 while at 2 therefore gives 1, 2, 4, 5.
  const ReentrancyCase cases[] = {
      {"nothing", [](Walk &, int) {}, {"1", "2", "3", "4", "5"}, {1, 2, 3, 4, 5}},
      {"remove current", at(2, remove(2)), {"1", "2", "3", "4", "5"}, {1, 3, 4, 5}},
      {"remove every visited item",
       [](Walk &w, int n) { linklist_chuckobject(w.list, item(n)); },
       {"1", "2", "3", "4", "5"},
       {}},
      {"remove next", at(2, remove(3)), {"1", "2", "4", "5"}, {1, 2, 4, 5}},
      {"remove earlier", at(3, remove(1)), {"1", "2", "3", "4", "5"}, {2, 3, 4, 5}},
      {"remove last", at(1, remove(5)), {"1", "2", "3", "4"}, {1, 2, 3, 4}},
      {"remove all",
       at(2,
          [](Walk &w) {
            for (int n = 1; n <= 5; ++n) linklist_chuckobject(w.list, item(n));
            EXPECT_EQ(linklist_getsize(w.list), 0);
          }),
       {"1", "2"},
       {}},
      {"remove then re-append current",
       at(2,
          [](Walk &w) {
            // The appended 2 is a new entry at the end, so this walk does not visit it again, and
            // the list ends as 1, 3, 4, 5, 2.
            linklist_chuckobject(w.list, item(2));
            linklist_append(w.list, item(2));
          }),
       {"1", "2", "3", "4", "5"},
       {1, 3, 4, 5, 2}},
      {"append",
       at(3,
          [](Walk &w) {
            EXPECT_EQ(linklist_append(w.list, item(6)), 5);
            EXPECT_EQ(linklist_getsize(w.list), 6);
          }),
       {"1", "2", "3", "4", "5"},
       {1, 2, 3, 4, 5, 6}},
      {"append many (storage moves)",
       at(1,
          [](Walk &w) {
            // Items 2 to 5 are still to be visited here, so a walk that kept a pointer into the
            // old storage would go wrong.
            for (int i = 0; i < 1000; ++i) linklist_append(w.list, item(9));
          }),
       {"1", "2", "3", "4", "5"},
       [] {
         std::vector<int> v{1, 2, 3, 4, 5};
         v.insert(v.end(), 1000, 9);
         return v;
       }()},
      {"nested walk",
       at(2, [](Walk &w) { linklist_funall(w.list, nested_visit, &w); }),
       {"1", "2", "inner1", "inner2", "inner3", "inner4", "inner5", "3", "4", "5"},
       {1, 2, 3, 4, 5}},
      {"nested walk sees an earlier removal and append",
       at(2,
          [](Walk &w) {
            // The nested walk starts from the list as it now stands, without 1 and with 6. The
            // outer walk began earlier and so stops at 5.
            linklist_chuckobject(w.list, item(1));
            linklist_append(w.list, item(6));
            linklist_funall(w.list, nested_visit, &w);
          }),
       {"1", "2", "inner2", "inner3", "inner4", "inner5", "inner6", "3", "4", "5"},
       {2, 3, 4, 5, 6}},
      {"removal inside a nested walk",
       at(2,
          [](Walk &w) {
            linklist_funall(
                w.list,
                [](void *it, void *arg) {
                  // The outer walk must notice a removal made by the inner one: it goes from 2
                  // straight to 4.
                  if (number(it) == 3) linklist_chuckobject(static_cast<Walk *>(arg)->list, it);
                },
                &w);
          }),
       {"1", "2", "4", "5"},
       {1, 2, 4, 5}},
      {"free the list",
       at(2, [](Walk &w) { EXPECT_EQ(object_free(w.list), 0); }),
       {"1", "2"},
       {},
       true},
      {"free the list inside a nested walk",
       at(2,
          [](Walk &w) {
            linklist_funall(
                w.list,
                [](void *it, void *arg) {
                  auto &walk = *static_cast<Walk *>(arg);
                  walk.visits.push_back("inner" + std::to_string(number(it)));
                  if (number(it) == 1) {
                    // Ends both walks: neither inner2 nor the outer 3 is visited.
                    EXPECT_EQ(object_free(walk.list), 0);
                  }
                },
                &w);
            EXPECT_NE(object_free(w.list), 0) << "freed once only";
          }),
       {"1", "2", "inner1"},
       {},
       true},
  };
  for (const ReentrancyCase &c : cases) {
    SCOPED_TRACE(c.name);
    // Read before the list is built, so an equal count later means that the list is gone.
    const long live = lists_live();
    Walk walk{list_of({1, 2, 3, 4, 5}), {}, c.on_visit};
    linklist_funall(walk.list, visit, &walk);
    EXPECT_EQ(walk.visits, c.visits);
    if (c.freed) {
      EXPECT_EQ(lists_live(), live) << "released when the walk ended";
      continue;
    }
    EXPECT_EQ(contents(walk.list), c.after);
    EXPECT_EQ(linklist_getsize(walk.list), static_cast<long>(c.after.size()));
    EXPECT_EQ(object_free(walk.list), 0);
    EXPECT_EQ(lists_live(), live);
  }
}

}  // namespace
