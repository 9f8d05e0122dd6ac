// Dispatch of random batches to a real stream with subscriptions on several
// folders: null and invalid strings, case and normalization variants,
// over-long paths, random flag words and counts, and clients that free and
// attach subscriptions while they are called. After each batch everything
// made for it is freed and the plug-in holds what it held before.
#include <host/runtime.h>
#include <platform/CoreFoundation.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "plugin_module.h"

namespace {

// The two vectors run in parallel: ids[i] is the host's path id for folders[i]. Both are filled
// once at start-up, with the top folder at index 0.
struct Tree {
  std::string top;
  std::vector<std::string> folders;  // full paths with their final "/"
  std::vector<short> ids;
};

Tree &tree() {
  static Tree t;
  return t;
}

void *anchor;  // a subscription on the tree's top, kept across inputs

// The sub field is null once the subscription is freed, which keeps later clean-up from freeing it
// again. The action selects what the callback does, and target selects another client or a folder,
// each reduced by a modulo.
struct Client {
  void *sub;
  std::uint8_t action, target;
};

// A deque, because each subscription holds the address of its Client: emplace_back on a deque
// leaves existing elements in place, where a growing vector would move them.
struct Run {
  std::deque<Client> clients;
  FuzzInput *in;
};
// Lets the callback, which receives only its Client, reach the other clients and the rest of the
// input. It points to a local of the running input and is null between inputs.
Run *current;

void *subscribe(std::size_t folder, void *client);

void client_called(void *arg, const char *) {
  Client *c = static_cast<Client *>(arg);
  Run &run = *current;
  // This may be the calling client itself. The modulo needs at least one client, which the start
  // of each input ensures.
  Client *other = &run.clients[c->target % run.clients.size()];
  switch (c->action % 8) {
    case 1:  // frees itself
      object_free(c->sub), c->sub = nullptr;
      break;
    case 2:  // frees another
      if (other->sub) object_free(other->sub), other->sub = nullptr;
      break;
    case 3:  // attaches one more
      // The limit keeps clients that attach clients from growing the run without end.
      if (run.clients.size() < 64) {
        // The Client is stored before subscribing, since the subscription needs its final address.
        // The braces read the two input bytes in order, so an input replays the same way.
        Client &fresh = run.clients.emplace_back(Client{nullptr, run.in->byte(), run.in->byte()});
        fresh.sub = subscribe(c->target, &fresh);
      }
      break;
    case 4: {  // moves to another folder
      void *args[] = {reinterpret_cast<void *>(
                          static_cast<intptr_t>(tree().ids[c->target % tree().ids.size()])),
                      nullptr};
      object_method(c->sub, gensym("setpath"), 2, args);
      break;
    }
    case 5:  // frees the subscription that keeps the stream
      if (anchor) object_free(anchor), anchor = nullptr;
      break;
    case 6:  // frees every subscription of the run
      for (Client &each : run.clients)
        if (each.sub) object_free(each.sub), each.sub = nullptr;
      break;
    default:
      break;
  }
}

// Creates a subscription and sets its callback before its path, so it has one by the time it has a
// folder to watch. Any folder number is accepted: with 7 folders, 9 wraps to index 2. The caller
// owns the result.
void *subscribe(std::size_t folder, void *client) {
  void *sub = object_new(gensym("nobox"), gensym("dirsentry"), 0, nullptr);
  void *cb[] = {reinterpret_cast<void *>(&client_called), client};
  object_method(sub, gensym("setcallback"), 2, cb);
  void *path[] = {
      reinterpret_cast<void *>(static_cast<intptr_t>(tree().ids[folder % tree().ids.size()])),
      nullptr};
  object_method(sub, gensym("setpath"), 2, path);
  return sub;
}

// Returns the stream that the anchor is attached to, first making the anchor again if a callback
// freed it. Callers must fetch the stream anew after a dispatch, as the old one may have gone with
// the anchor.
fseventstream *anchor_stream() {
  if (!anchor) anchor = subscribe(0, nullptr);
  fseventstream *s = nullptr;
  plugin().dirsentry_findstream(static_cast<dirsentry *>(anchor), &s);
  return s;
}

// Bit i % 8 of the mask decides whether the letter at byte i becomes a capital. With mask 2, bytes
// 1, 9, 17 and so on are affected, so "/tmp/a" becomes "/Tmp/a". Bytes outside a to z, including
// those of UTF-8 sequences, stay as they are.
std::string case_varied(std::string path, std::uint8_t mask) {
  for (std::size_t i = 0; i < path.size(); ++i)
    if ((mask >> (i % 8)) & 1 && path[i] >= 'a' && path[i] <= 'z') path[i] -= 'a' - 'A';
  return path;
}

std::string event_path(FuzzInput &in) {
  const Tree &t = tree();
  const std::string &folder = t.folders[in.byte() % t.folders.size()];
  switch (in.byte() % 8) {
    case 0:
      return folder;
    case 1:
      return case_varied(folder, in.byte());
    case 2:  // the composed folder's name, decomposed
      return t.top + "/e\xcc\x81/";
    case 3:
      return folder.substr(0, folder.size() - 1);
    case 4: {  // at and past the buffers
      static const std::size_t lengths[] = {2046, 2047, 2048, 2049, 4097};
      // Two separate picks: 4097 then 2048 gives a path cut to 2048 bytes. If the second pick is
      // longer than the text, resize pads with NULs, and c_str() later ends the path at the first
      // of them.
      std::string p = folder + std::string(lengths[in.byte() % 5], 'z');
      p.resize(lengths[in.byte() % 5]);
      if (in.byte() & 1) p.back() = '/';
      return p;
    }
    case 5:
      return in.bytes(in.byte() % 64);
    case 6:
      return "/";
    default:
      return t.top + "/a/" + in.bytes(in.byte() % 16) + "/";
  }
}

FSEventStreamEventFlags event_flags(FuzzInput &in) {
  static const FSEventStreamEventFlags special[] = {0x00020401,
                                                    0x00020400,
                                                    0x00400000,
                                                    0x00400100,
                                                    kFSEventStreamEventFlagMustScanSubDirs,
                                                    kFSEventStreamEventFlagRootChanged,
                                                    0,
                                                    0x00020403};
  const std::uint8_t b = in.byte();
  // An odd byte takes a whole word of the input as flags; an even one uses its next three bits as
  // an index. 0x0A is even and gives 5, the root-changed flag.
  return b & 1 ? in.word() : special[(b >> 1) % 8];
}

long live(const host_stats &s) { return s.objects_live + s.lists_live + s.tables_live; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  plugin().ext_main(nullptr);
  char pattern[] = "/tmp/dirsentry-fuzz-XXXXXX";
  Tree &t = tree();
  t.top = mkdtemp(pattern);
  // Parents come before their children, since mkdir makes one level only. The empty name stands
  // for the top folder, which exists already. "/a" and "/A" are separate folders only on a
  // case-sensitive file system.
  for (const char *name : {"", "/a", "/a/b", "/A", "/\xc3\xa9", "/c", "/a/b/deep"}) {
    const std::string folder = t.top + name;
    mkdir(folder.c_str(), 0755);
    t.folders.push_back(folder + "/");
    short id = 0;
    char file[HOST_FILENAME_MAX];
    // An empty file part means that the host took the whole path as a folder; otherwise the id
    // would stand for something else and the run stops.
    if (path_frompathname(folder.c_str(), &id, file) != 0 || file[0]) std::abort();
    t.ids.push_back(id);
  }
  anchor_stream();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  FuzzInput in(data, size);
  // The anchor is restored before the counts are taken. If it were made after them, its own
  // objects would look like a leak at the end.
  fseventstream *stream = anchor_stream();
  host_stats before;
  host_get_stats(&before);

  Run run{{}, &in};
  current = &run;
  const std::size_t subs = 1 + in.byte() % 8;
  for (std::size_t i = 0; i < subs; ++i) {
    Client &c = run.clients.emplace_back(Client{nullptr, in.byte(), in.byte()});
    c.sub = subscribe(in.byte(), &c);
  }

  const std::size_t count = in.byte() % 24;
  // Half of the inputs give the array as many strings as there are events; the others choose the
  // two numbers apart, so the array may be shorter or longer than the count passed with it.
  const std::size_t strings = in.byte() & 1 ? count : in.byte() % 24;
  std::vector<const void *> paths(strings, nullptr);
  std::vector<FSEventStreamEventFlags> flags(count);
  for (std::size_t i = 0; i < std::max(count, strings); ++i) {
    // About one string in eight is left null on purpose. Bytes that are not valid UTF-8 give a
    // null as well, because the string can't be created.
    if (i < strings && in.byte() % 8 != 0) {
      const std::string p = event_path(in);
      paths[i] = CFStringCreateWithCString(kCFAllocatorDefault, p.c_str(), kCFStringEncodingUTF8);
    }
    if (i < count) flags[i] = event_flags(in);
  }
  std::vector<FSEventStreamEventId> ids(count, 1);
  // Without array callbacks the array neither retains nor releases its values, so it can hold
  // nulls, and the strings must outlive it. They are released below, after the array.
  CFArrayRef array =
      CFArrayCreate(kCFAllocatorDefault, paths.data(), static_cast<CFIndex>(paths.size()), nullptr);
  plugin().fseventstream_callback(stream->stream, stream, count,
                                  const_cast<void *>(static_cast<const void *>(array)),
                                  flags.data(), ids.data());
  CFRelease(array);
  for (const void *p : paths)
    if (p) CFRelease(p);

  // Subscriptions freed by a callback are null by now; what is left, including any attached during
  // the batch, is freed here.
  for (Client &c : run.clients)
    if (c.sub) object_free(c.sub);
  current = nullptr;
  // Only the anchor's stream is left, with the anchor as its one child.
  stream = anchor_stream();
  host_stats after;
  host_get_stats(&after);
  if (live(after) != live(before) || hashtab_getsize(plugin().dirsentry_registry()) != 1 ||
      hashtab_getsize(stream->children) != 1)
    std::abort();
  return 0;
}
