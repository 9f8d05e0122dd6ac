/*
 * Checks that gensym interns text: equal texts give one pointer, different texts different ones,
 * and each symbol keeps its own name. The symbol table outlives the single test, so counts are
 * compared with a value taken beforehand, and the texts counted as new are ones no other test here
 * uses.
 */
#include <gtest/gtest.h>
#include <host/runtime.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "allocation_counter.h"

namespace {

long symbol_count() {
  host_stats stats{};
  host_get_stats(&stats);
  return stats.symbols;
}

TEST(Symbols, EqualTextsGiveTheIdenticalSymbol) {
  const std::vector<std::string> texts = {
      "", "a", "nobox", "with space", "caf\xc3\xa9", "/a/b/", "\x7f", std::string(10000, 'x')};
  for (const std::string &text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    // A different address with equal content, so a match cannot come from comparing pointers.
    std::string copy = text;  // another buffer with the same text
    host_symbol *first = gensym(text.c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(gensym(copy.c_str()), first);
    EXPECT_STREQ(first->name, text.c_str());
  }
}

TEST(Symbols, DistinctTextsGiveDistinctSymbols) {
  const std::vector<std::string> texts = {"sym-a", "sym-A", "sym-a ", "sym-ab", "sym-b"};
  std::vector<host_symbol *> symbols;
  for (const std::string &text : texts) symbols.push_back(gensym(text.c_str()));
  // Sorting brings equal pointers together, which std::unique needs to find a repeat; it returns
  // the end only if there was none.
  std::sort(symbols.begin(), symbols.end());
  EXPECT_EQ(std::unique(symbols.begin(), symbols.end()), symbols.end());
}

TEST(Symbols, KeepTheirOwnCopy) {
  char text[] = "symbols-own-copy";
  host_symbol *symbol = gensym(text);
  // Overwrites the letters but keeps the terminator, so a symbol that still pointed at this buffer
  // would read as a row of 'z'.
  std::memset(text, 'z', sizeof text - 1);
  EXPECT_NE(symbol->name, text);
  EXPECT_STREQ(symbol->name, "symbols-own-copy");
  EXPECT_EQ(gensym("symbols-own-copy"), symbol);
}

TEST(Symbols, NullIsTheEmptyText) { EXPECT_EQ(gensym(nullptr), gensym("")); }

TEST(Symbols, CountedOncePerText) {
  const long before = symbol_count();
  gensym("symbols-counted-once");
  gensym("symbols-counted-once");
  EXPECT_EQ(symbol_count(), before + 1);
}

TEST(Symbols, ExistingTextAllocatesNothing) {
  const std::string text = "symbols-no-allocation-" + std::string(100, 'q');
  // Interned before the count is taken, so the hundred calls below only look up a text already
  // there.
  host_symbol *symbol = gensym(text.c_str());
  const long before = allocations_on_this_thread();
  for (int i = 0; i < 100; ++i) ASSERT_EQ(gensym(text.c_str()), symbol);
  EXPECT_EQ(allocations_on_this_thread(), before);
  // The counter does see the runtime's allocations: a new text makes some.
  gensym("symbols-no-allocation-new");
  EXPECT_GT(allocations_on_this_thread(), before);
}

TEST(Symbols, ThreadsInterningTheSameTextsAgree) {
  constexpr int kThreads = 8;
  constexpr int kTexts = 2000;
  std::vector<std::string> texts;
  for (int i = 0; i < kTexts; ++i) texts.push_back("symbols-threads-" + std::to_string(i));
  const long before = symbol_count();

  // Sized before the threads start: each thread writes only its own row, so no lock is needed and
  // no row is reallocated meanwhile.
  std::vector<std::vector<host_symbol *>> seen(kThreads, std::vector<host_symbol *>(kTexts));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<int> order(kTexts);
      for (int i = 0; i < kTexts; ++i) order[i] = i;
      // The seed is the thread's number, so threads meet the texts in different orders but each
      // run repeats them.
      std::shuffle(order.begin(), order.end(), std::mt19937(t));
      for (int i : order) seen[t][i] = gensym(texts[i].c_str());
    });
  }
  for (std::thread &thread : threads) thread.join();

  for (int i = 0; i < kTexts; ++i) {
    ASSERT_STREQ(seen[0][i]->name, texts[i].c_str());
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(seen[t][i], seen[0][i]) << texts[i];
  }
  // Eight threads make 16000 calls, yet the count may rise only by the 2000 texts.
  EXPECT_EQ(symbol_count(), before + kTexts);
}

}  // namespace
