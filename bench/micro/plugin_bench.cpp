// The plug-in's hot paths: making keys, walking the registry, dispatching an
// event among many subscriptions (per-folder and whole-tree), and what a subscription costs in
// memory. Figures that must hold are printed at the end as ratios within this run.
#include <benchmark/benchmark.h>
#include <host/runtime.h>
#include <malloc.h>
#include <platform/control.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "plugin_module.h"

namespace {

const PluginModule &module() {
  static const PluginModule &m = []() -> const PluginModule & {
    plugin().ext_main(nullptr);
    return plugin();
  }();
  return m;
}

std::string nested_path(int depth) {
  std::string path = "/";
  for (int i = 0; i < depth; ++i) path += "level" + std::to_string(i) + "/";
  return path;
}

void BM_MakeKey(benchmark::State &state) {
  const PluginModule &m = module();
  const std::string path = "/Users/me/Music/Projects/2024/Mixes/";
  const unsigned char fold = static_cast<unsigned char>(state.range(0));
  m.dirsentry_hashsym_forpath(path.c_str(), fold);
  const long before = thread_heap_allocations();
  for (auto _ : state) benchmark::DoNotOptimize(m.dirsentry_hashsym_forpath(path.c_str(), fold));
  state.counters["allocs_per_key"] = benchmark::Counter(
      static_cast<double>(thread_heap_allocations() - before) / state.iterations());
}
BENCHMARK(BM_MakeKey)->ArgName("folded")->Arg(0)->Arg(1);

// The walk goes all the way up: only "/" holds a stream.
void BM_RegistryWalk(benchmark::State &state) {
  const PluginModule &m = module();
  static char token;
  hashtab_store(m.dirsentry_registry(), gensym("/"), &token);
  dirsentry sub{};
  m.dirsentry_copypath(sub.pathname, nested_path(static_cast<int>(state.range(0))).c_str());
  fseventstream *found = nullptr;
  m.dirsentry_findstream(&sub, &found);
  const long before = thread_heap_allocations();
  for (auto _ : state) {
    m.dirsentry_findstream(&sub, &found);
    benchmark::DoNotOptimize(found);
  }
  state.counters["allocs_per_walk"] = benchmark::Counter(
      static_cast<double>(thread_heap_allocations() - before) / state.iterations());
  hashtab_chuckkey(m.dirsentry_registry(), gensym("/"));
}
BENCHMARK(BM_RegistryWalk)->ArgName("depth")->Arg(2)->Arg(8)->Arg(32);

struct TempTree {
  TempTree() {
    char pattern[] = "/tmp/dirsentry-bench-XXXXXX";
    path = std::filesystem::canonical(mkdtemp(pattern)).string();
  }
  ~TempTree() { std::filesystem::remove_all(path); }
  std::string path;
};

long s_calls;
void count_call(void *, const char *) { ++s_calls; }

void *counting_subscription() {
  void *sub = object_new(gensym("nobox"), gensym("dirsentry"), 0, nullptr);
  void *args[] = {reinterpret_cast<void *>(count_call), &s_calls};
  object_method(sub, gensym("setcallback"), 2, args);
  return sub;
}

// Attaches `children` to `stream`, times the delivery of one event for
// `target`, which must reach one subscriber each time, then frees them all.
void time_one_event(benchmark::State &state, fseventstream *stream, const std::string &target,
                    const std::vector<std::pair<std::string, void *>> &children) {
  const PluginModule &m = module();
  for (auto &[folder, sub] : children)
    m.fseventstream_addchild(stream, folder.c_str(), static_cast<dirsentry *>(sub));

  const void *paths[] = {
      CFStringCreateWithCString(kCFAllocatorDefault, target.c_str(), kCFStringEncodingUTF8)};
  CFArrayRef batch = CFArrayCreate(kCFAllocatorDefault, paths, 1, nullptr);
  const FSEventStreamEventFlags flags[] = {kFSEventStreamEventFlagItemModified};
  const FSEventStreamEventId ids[] = {1};
  s_calls = 0;
  for (auto _ : state)
    m.fseventstream_callback(stream->stream, stream, 1,
                             const_cast<void *>(static_cast<const void *>(batch)), flags, ids);
  if (s_calls != static_cast<long>(state.iterations())) state.SkipWithError("event not delivered");

  CFRelease(batch);
  CFRelease(paths[0]);
  for (auto &[folder, sub] : children) {
    m.fseventstream_removechild(stream, folder.c_str(), static_cast<dirsentry *>(sub));
    object_free(sub);
  }
  object_free(stream);
}

// One event for a folder with one subscription, while `others` more sit in
// other folders of the same stream.
void BM_DispatchOneEvent(benchmark::State &state) {
  const PluginModule &m = module();
  TempTree tree;
  fseventstream *stream = m.fseventstream_new((tree.path + "/").c_str(), 0);
  const std::string target = tree.path + "/target/";
  std::vector<std::pair<std::string, void *>> children{{target, counting_subscription()}};
  for (long i = 0; i < state.range(0); ++i)
    children.emplace_back(tree.path + "/other" + std::to_string(i) + "/", counting_subscription());
  time_one_event(state, stream, target, children);
}
BENCHMARK(BM_DispatchOneEvent)
    ->ArgName("others")
    ->Arg(1)
    ->Arg(100)
    ->Arg(10000)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

// One event eight folders below a whole-tree subscription, among `total`
// subscriptions of the same stream, whole-tree and per-folder alternately:
// the walk looks at the event's folders, never at the other subscriptions.
void BM_DispatchMixed(benchmark::State &state) {
  const PluginModule &m = module();
  TempTree tree;
  fseventstream *stream = m.fseventstream_new((tree.path + "/").c_str(), 0);
  const std::string top = tree.path + "/a/";
  const std::string target = top + "b/c/d/e/f/g/h/i/";
  std::vector<std::pair<std::string, void *>> children{{top, counting_subscription()}};
  m.dirsentry_setrecursive(static_cast<dirsentry *>(children[0].second), &s_calls);
  for (long i = 1; i < state.range(0); ++i) {
    const bool whole_tree = i % 2 == 1;
    void *sub = counting_subscription();
    if (whole_tree) m.dirsentry_setrecursive(static_cast<dirsentry *>(sub), &s_calls);
    children.emplace_back(tree.path + (whole_tree ? "/t" : "/f") + std::to_string(i) + "/", sub);
  }
  time_one_event(state, stream, target, children);
}
BENCHMARK(BM_DispatchMixed)
    ->ArgName("total")
    ->Arg(1)
    ->Arg(100)
    ->Arg(10000)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

// 10,000 subscriptions in one watched tree: one platform stream, and the
// heap bytes each one adds.
void BM_SubscriptionMemory(benchmark::State &state) {
  const PluginModule &m = module();
  const bool same_folder = state.range(0) == 0;
  constexpr int kSubscriptions = 10000;
  for (auto _ : state) {
    TempTree tree;
    short id = 0;
    char name[HOST_FILENAME_MAX];
    path_frompathname(tree.path.c_str(), &id, name);
    const long streams = platform_live_stream_count();
    void *first = counting_subscription();
    void *args[] = {reinterpret_cast<void *>(static_cast<intptr_t>(id)), nullptr};
    object_method(first, gensym("setpath"), 2, args);
    fseventstream *stream = nullptr;
    m.dirsentry_findstream(static_cast<dirsentry *>(first), &stream);

    std::vector<void *> subs;
    subs.reserve(kSubscriptions);
    std::vector<std::string> folders;
    folders.reserve(kSubscriptions);
    for (int i = 0; i < kSubscriptions; ++i)
      folders.push_back(same_folder ? tree.path + "/" : tree.path + "/f" + std::to_string(i) + "/");
    const size_t in_use_before = mallinfo2().uordblks;
    for (int i = 0; i < kSubscriptions; ++i) {
      void *sub = counting_subscription();
      if (same_folder) {
        object_method(sub, gensym("setpath"), 2, args);
      } else {
        // Folders that need not exist on disk: the stream keys them all the same.
        m.fseventstream_addchild(stream, folders[i].c_str(), static_cast<dirsentry *>(sub));
      }
      subs.push_back(sub);
    }
    // What stays allocated, not what passing work asked for and gave back.
    const double retained = static_cast<double>(mallinfo2().uordblks - in_use_before);
    state.counters["platform_streams"] = platform_live_stream_count() - streams;
    state.counters["bytes_per_subscription"] = retained / kSubscriptions;
    state.counters["record_bytes"] = sizeof(dirsentry);
    for (int i = 0; i < kSubscriptions; ++i) {
      if (!same_folder)
        m.fseventstream_removechild(stream, folders[i].c_str(), static_cast<dirsentry *>(subs[i]));
      object_free(subs[i]);
    }
    object_free(first);
  }
}
BENCHMARK(BM_SubscriptionMemory)
    ->ArgName("distinct_folders")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Keeps each run's time per iteration so that the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    // Repeated benchmarks count by their median.
    for (const Run &run : runs) {
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      if (run.run_type == Run::RT_Iteration)
        times_.emplace(name, run.GetAdjustedRealTime());
      else if (run.aggregate_name == "median")
        times_[name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    ratio("BM_DispatchOneEvent/others:10000", "BM_DispatchOneEvent/others:1", 1.5);
    ratio("BM_DispatchOneEvent/others:100", "BM_DispatchOneEvent/others:1", 1.5);
    ratio("BM_DispatchMixed/total:10000", "BM_DispatchMixed/total:1", 1.5);
    ratio("BM_DispatchMixed/total:100", "BM_DispatchMixed/total:1", 1.5);
    ratio("BM_DispatchMixed/total:1", "BM_DispatchOneEvent/others:1", 0);
    ratio("BM_RegistryWalk/depth:32", "BM_RegistryWalk/depth:2", 0);
  }

 private:
  void ratio(const std::string &what, const std::string &baseline, double limit) {
    if (!times_.count(what) || !times_.count(baseline)) return;
    const double r = times_[what] / times_[baseline];
    std::printf("ratio %s / %s = %.2f%s\n", what.c_str(), baseline.c_str(), r,
                limit <= 0 ? "" : (r <= limit ? " (within limit)" : " (OVER LIMIT)"));
  }
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
