/*
 * Exercises the runtime's hash tables, which map interned symbols to untyped pointers. Small
 * objects with a counting destructor serve as values, and together with the runtime's live counts
 * they show what was freed and when. A table ends through object_free, which also frees values
 * that are host objects unless the table is marked plain, or through hashtab_chuck, which leaves
 * the values alone. The walk tests hand their state to the callback through the untyped last
 * argument.
 */
#include <gtest/gtest.h>
#include <host/runtime.h>

#include <map>
#include <string>
#include <vector>

#include "allocation_counter.h"

namespace {

host_stats stats() {
  host_stats out{};
  host_get_stats(&out);
  return out;
}

struct Counted {
  host_object header;
  int *destructions;
};

void count_destruction(Counted *self) { ++*self->destructions; }

host_class *counted_class() {
  // Made once, on first use, and not registered, since object_alloc takes the class itself.
  static host_class *c =
      class_new("hashtabcounted", nullptr, reinterpret_cast<host_method>(count_destruction),
                sizeof(Counted), nullptr, HOST_ARGS_VECTOR, 0);
  return c;
}

// The counter must be set before the object can be freed: a new record is zeroed, and the
// destructor writes through this pointer. The int has to outlive the object.
Counted *make_counted(int *destructions) {
  auto *obj = static_cast<Counted *>(object_alloc(counted_class()));
  obj->destructions = destructions;
  return obj;
}

// Equal text gives the same symbol, so a test can call key(1) afresh each time and still reach the
// same entry.
host_symbol *key(int i) { return gensym(("hashtab-key-" + std::to_string(i)).c_str()); }

TEST(Hashtab, StoreLookupReplaceRemove) {
  host_hashtab *t = hashtab_new(0);
  ASSERT_NE(t, nullptr);
  int a = 1, b = 2;
  // Starts at an address that is not in the table, so a failed lookup that wrote to it would show.
  void *out = &b;
  EXPECT_NE(hashtab_lookup(t, key(1), &out), 0);
  EXPECT_EQ(out, &b) << "absent: out untouched";

  EXPECT_EQ(hashtab_store(t, key(1), &a), 0);
  EXPECT_EQ(hashtab_lookup(t, key(1), &out), 0);
  EXPECT_EQ(out, &a);
  EXPECT_EQ(hashtab_lookup(t, gensym("hashtab-key-1"), &out), 0) << "keys are symbols: same text";
  EXPECT_EQ(hashtab_getsize(t), 1);

  EXPECT_EQ(hashtab_store(t, key(1), &b), 0);
  EXPECT_EQ(hashtab_lookup(t, key(1), &out), 0);
  EXPECT_EQ(out, &b);
  EXPECT_EQ(hashtab_getsize(t), 1);

  EXPECT_EQ(hashtab_store(t, key(2), nullptr), 0) << "a null value is a value";
  // With null as a legal value, only the return code tells a stored null from an absent key.
  EXPECT_EQ(hashtab_lookup(t, key(2), &out), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(hashtab_getsize(t), 2);

  EXPECT_EQ(hashtab_chuckkey(t, key(1)), 0);
  EXPECT_NE(hashtab_chuckkey(t, key(1)), 0);
  out = &a;
  EXPECT_NE(hashtab_lookup(t, key(1), &out), 0);
  EXPECT_EQ(out, &a);
  EXPECT_EQ(hashtab_getsize(t), 1);
  EXPECT_EQ(object_free(t), 0);
}

TEST(Hashtab, ManyEntries) {
  host_hashtab *t = hashtab_new(1L << 40);  // an absurd hint is only a hint
  ASSERT_NE(t, nullptr);
  std::vector<int> values(5000);
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(hashtab_store(t, key(i), &values[i]), 0);
  EXPECT_EQ(hashtab_getsize(t), 5000);
  for (int i = 0; i < 5000; ++i) {
    void *out = nullptr;
    ASSERT_EQ(hashtab_lookup(t, key(i), &out), 0);
    ASSERT_EQ(out, &values[i]);
  }
  // Removes the even keys 0 to 4998, which are 2500 of the 5000.
  for (int i = 0; i < 5000; i += 2) ASSERT_EQ(hashtab_chuckkey(t, key(i)), 0);
  EXPECT_EQ(hashtab_getsize(t), 2500);
  hashtab_chuck(t);
}

TEST(Hashtab, LookupAllocatesNothing) {
  host_hashtab *t = hashtab_new(0);
  int value = 0;
  for (int i = 0; i < 100; ++i) hashtab_store(t, key(i), &value);
  // Both symbols are made before the count is read, because building the key text may itself
  // allocate.
  host_symbol *present = key(7);
  host_symbol *absent = key(1000);
  void *out = nullptr;
  const long before = allocations_on_this_thread();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(hashtab_lookup(t, present, &out), 0);
    ASSERT_NE(hashtab_lookup(t, absent, &out), 0);
  }
  EXPECT_EQ(allocations_on_this_thread(), before);
  hashtab_chuck(t);
}

TEST(Hashtab, NullOrForeignTableIsRefused) {
  int not_a_table[8] = {};
  for (host_hashtab *t :
       {static_cast<host_hashtab *>(nullptr), reinterpret_cast<host_hashtab *>(not_a_table)}) {
    void *out = nullptr;
    EXPECT_NE(hashtab_flags(t, HOST_HASHTAB_PLAIN), 0);
    EXPECT_NE(hashtab_store(t, key(1), &out), 0);
    EXPECT_NE(hashtab_lookup(t, key(1), &out), 0);
    EXPECT_NE(hashtab_chuckkey(t, key(1)), 0);
    EXPECT_EQ(hashtab_getsize(t), 0);
    // Must return without calling back; the callback fails the test if it is ever entered.
    hashtab_funall(
        t, [](host_symbol *, void *, void *) { FAIL(); }, nullptr);
    hashtab_chuck(t);
  }
  host_hashtab *t = hashtab_new(0);
  EXPECT_NE(hashtab_store(t, nullptr, t), 0) << "a key is a symbol";
  EXPECT_NE(hashtab_lookup(t, key(1), nullptr), 0);
  EXPECT_NE(hashtab_flags(t, 2), 0) << "unknown flag";
  hashtab_chuck(t);
}

// What becomes of a table's values, by the way the table goes.
TEST(Hashtab, FreeingTheTableFreesObjectValuesUnlessPlain) {
  struct Case {
    const char *how;
    bool plain;
    bool chuck;
    bool values_freed;
  };
  const Case cases[] = {
      {"object_free", false, false, true},
      {"object_free, plain values", true, false, false},
      {"hashtab_chuck", false, true, false},
      {"hashtab_chuck, plain values", true, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.how);
    // Taken before the table and its values exist, so equal counts at the end mean that nothing
    // leaked and nothing was freed twice.
    const host_stats before = stats();
    int destructions = 0;
    int plain_datum = 0;
    host_hashtab *t = hashtab_new(0);
    if (c.plain) {
      ASSERT_EQ(hashtab_flags(t, HOST_HASHTAB_PLAIN), 0);
    }
    Counted *first = make_counted(&destructions);
    Counted *second = make_counted(&destructions);
    host_linklist *list = linklist_new();
    host_hashtab *inner = hashtab_new(0);
    hashtab_store(t, key(1), first);
    hashtab_store(t, key(2), second);
    hashtab_store(t, key(3), list);
    hashtab_store(t, key(4), inner);
    hashtab_store(t, key(5), &plain_datum);                    // not a host object
    hashtab_store(t, key(6), reinterpret_cast<void *>(0x10));  // not even a pointer
    hashtab_store(t, key(7), nullptr);

    if (c.chuck) {
      hashtab_chuck(t);
    } else {
      // Freeing has to sort the values: the int's address, 0x10 and null must be passed over,
      // while the two objects, the list and the inner table are freed.
      ASSERT_EQ(object_free(t), 0);
    }
    // Only first and second have the counting destructor; the list and the inner table are covered
    // by the live counts below.
    EXPECT_EQ(destructions, c.values_freed ? 2 : 0);
    EXPECT_EQ(object_free(t), HOST_ERR_INVALID) << "the table is gone";
    if (!c.values_freed) {
      // Values that were left alone now belong to the test, and a successful free also proves that
      // each was still alive.
      EXPECT_EQ(object_free(first), 0);
      EXPECT_EQ(object_free(second), 0);
      EXPECT_EQ(object_free(list), 0);
      EXPECT_EQ(object_free(inner), 0);
    }
    const host_stats after = stats();
    EXPECT_EQ(after.objects_live, before.objects_live);
    EXPECT_EQ(after.tables_live, before.tables_live);
    EXPECT_EQ(after.lists_live, before.lists_live);
  }
}

TEST(Hashtab, ReplacingAValueNeverFreesTheOldOne) {
  int destructions = 0;
  host_hashtab *t = hashtab_new(0);
  Counted *old_value = make_counted(&destructions);
  Counted *new_value = make_counted(&destructions);
  hashtab_store(t, key(1), old_value);
  hashtab_store(t, key(1), new_value);
  EXPECT_EQ(destructions, 0);
  EXPECT_EQ(object_free(t), 0);
  // Only new_value was still in the table, so one destructor ran.
  EXPECT_EQ(destructions, 1);
  EXPECT_EQ(object_free(old_value), 0) << "the replaced value is still alive";
}

TEST(Hashtab, FreeingAValueThatFreesAnotherIsSafe) {
  // A value whose destructor frees another value of the same table.
  struct Chained {
    host_object header;
    void *other;
    static void free_other(Chained *self) { object_free(self->other); }
  };
  host_class *c =
      class_new("hashtabchained", nullptr, reinterpret_cast<host_method>(&Chained::free_other),
                sizeof(Chained), nullptr, HOST_ARGS_VECTOR, 0);
  const long live = stats().objects_live;
  auto *a = static_cast<Chained *>(object_alloc(c));
  auto *b = static_cast<Chained *>(object_alloc(c));
  // The two point at each other, so whichever the table frees first frees the other from its
  // destructor. The nested attempt to free the first again must be refused, and the table must
  // then cope with a value that is already gone.
  a->other = b;
  b->other = a;
  host_hashtab *t = hashtab_new(0);
  hashtab_store(t, key(1), a);
  hashtab_store(t, key(2), b);
  EXPECT_EQ(object_free(t), 0);
  EXPECT_EQ(stats().objects_live, live);
}

struct Walk {
  host_hashtab *table;
  std::map<host_symbol *, void *> seen;
  std::vector<host_err> changes;
  bool free_table = false;
};

TEST(Hashtab, FunallVisitsEveryEntryOnce) {
  host_hashtab *t = hashtab_new(0);
  std::vector<int> values(50);
  for (int i = 0; i < 50; ++i) hashtab_store(t, key(i), &values[i]);
  Walk walk;
  walk.table = t;
  hashtab_funall(
      t,
      [](host_symbol *k, void *v, void *arg) {
        auto *w = static_cast<Walk *>(arg);
        // The second member is false when the key was already there, which exposes a repeated
        // visit.
        EXPECT_TRUE(w->seen.emplace(k, v).second) << "visited twice";
      },
      &walk);
  ASSERT_EQ(walk.seen.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(walk.seen[key(i)], &values[i]);
  hashtab_chuck(t);
}

TEST(Hashtab, FunallCallbackCannotChangeOrDestroyTheTableUnderTheWalk) {
  int destructions = 0;
  host_hashtab *t = hashtab_new(0);
  for (int i = 0; i < 20; ++i) hashtab_store(t, key(i), make_counted(&destructions));
  Walk walk;
  walk.table = t;
  hashtab_funall(
      t,
      [](host_symbol *k, void *, void *arg) {
        auto *w = static_cast<Walk *>(arg);
        // Storing and removing must both be refused during the walk; the results are collected
        // here and checked once it has ended.
        w->changes.push_back(hashtab_store(w->table, key(100), nullptr));
        w->changes.push_back(hashtab_chuckkey(w->table, k));
        EXPECT_EQ(hashtab_getsize(w->table), 20);
        // True on the fourth visit, as the entry is added to seen only below. The free is accepted
        // but takes effect after the callback, so this visit is still recorded and seen ends at 4.
        if (w->seen.size() == 3) {
          EXPECT_EQ(object_free(w->table), 0);
        }
        w->seen.emplace(k, nullptr);
      },
      &walk);
  EXPECT_EQ(walk.seen.size(), 4u) << "the walk ends once the table is freed";
  for (host_err err : walk.changes) EXPECT_NE(err, 0);
  EXPECT_EQ(destructions, 20) << "freed with its values once the walk ended";
}

}  // namespace
