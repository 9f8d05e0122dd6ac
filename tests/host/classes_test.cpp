/*
 * Exercises the runtime's classes and objects through its C interface: a class is built with
 * class_new, given methods, registered under a namespace symbol, and then used to create, call and
 * free objects. The constructors and methods that take arguments write what they received into
 * g_call, which the test reads right after the call. Destructors report through g_destructed,
 * which is shared by the tests and not reset between them. Objects can also come straight from
 * object_alloc, which needs the class itself but no registration.
 */
#include <gtest/gtest.h>
#include <host/runtime.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

host_stats stats() {
  host_stats out{};
  host_get_stats(&out);
  return out;
}

// The header comes first, so a pointer to the record is also the pointer the runtime handles. The
// long tail gives the zeroing test many bytes to inspect.
struct Instance {
  host_object header;
  long tag;
  unsigned char rest[4000];
};

// Registrations are process-wide: every test makes its names unique.
host_symbol *unique_namespace(const char *test) {
  return gensym((std::string("classes-test-") + test).c_str());
}

// Erases a function's real signature. The compiler can no longer check it, so the type code passed
// beside it must match: HOST_ARGS_VECTOR for a count and an array, HOST_ARGS_POINTERS for separate
// pointers.
host_method as_method(auto fn) { return reinterpret_cast<host_method>(fn); }

// What the last constructor or method call saw.
struct Call {
  // Empty after g_call is reset, which is how a test sees that nothing was called.
  std::string function;
  std::vector<void *> args;
  void *self = nullptr;
  host_symbol *name = nullptr;
};
Call g_call;
// Indexed by argument count from 0 to HOST_MAX_ARGS, hence the extra slot. A pointers constructor
// is not told its class name, so it finds its class here.
host_class *g_pointer_classes[HOST_MAX_ARGS + 1];
int g_destructed = 0;

void count_destruction(Instance *) { ++g_destructed; }

// Gets only the class name, so it looks the class up again in the namespace of the vector test. It
// therefore serves only classes registered there.
void *vector_ctor(host_symbol *classname, long argc, void **argv) {
  g_call = {"vector_ctor", std::vector<void *>(argv, argv + argc), nullptr, classname};
  host_class *c = class_findbyname(unique_namespace("Vector"), classname);
  return object_alloc(c);
}

void vector_method(void *self, host_symbol *name, long argc, void **argv) {
  g_call = {"vector_method", std::vector<void *>(argv, argv + argc), self, name};
}

// Ignores its index and is void * for each one, so expanding Arg<I>... over the indices 0, 1, 2
// declares three void * parameters.
template <std::size_t>
using Arg = void *;

// A constructor and a method for each count of pointer arguments, each
// recording exactly the arguments it was declared with.
template <std::size_t... I>
void *pointers_ctor(Arg<I>... args) {
  g_call = {"pointers_ctor", {args...}};
  // The size of the pack is the argument count: the constructor with two arguments allocates from
  // g_pointer_classes[2]. That slot must be filled before object_new runs.
  return object_alloc(g_pointer_classes[sizeof...(I)]);
}

template <std::size_t... I>
void pointers_method(void *self, Arg<I>... args) {
  g_call = {"pointers_method", {args...}, self};
}

template <std::size_t N>
host_method ctor_of_arity() {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return as_method(&pointers_ctor<I...>);
  }
  (std::make_index_sequence<N>{});
}

template <std::size_t N>
host_method method_of_arity() {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return as_method(&pointers_method<I...>);
  }
  (std::make_index_sequence<N>{});
}

template <std::size_t... N>
std::vector<std::pair<host_method, host_method>> functions_by_arity(std::index_sequence<N...>) {
  // Expands to one pair for each N, so with the sequence 0 to HOST_MAX_ARGS the element at n holds
  // the constructor and the method that take n pointers.
  return {{ctor_of_arity<N>(), method_of_arity<N>()}...};
}

std::vector<void *> sample_args(long count) {
  std::vector<void *> args;
  // Made-up addresses 0x1000, 0x1001 and so on, compared but not dereferenced. As they all differ,
  // a dropped or swapped argument changes the recorded vector.
  for (long i = 0; i < count; ++i) args.push_back(reinterpret_cast<void *>(0x1000 + i));
  return args;
}

TEST(Classes, VectorTypeGetsClassnameAndArgumentVector) {
  host_symbol *ns = unique_namespace("Vector");
  host_class *c = class_new("vectorclass", as_method(vector_ctor), as_method(count_destruction),
                            sizeof(Instance), nullptr, HOST_ARGS_VECTOR, 0);
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(class_addmethod(c, as_method(vector_method), "poke", HOST_ARGS_VECTOR, 0), 0);
  ASSERT_EQ(class_register(ns, c), 0);

  // A vector is not bound by the pointer-argument limit.
  std::vector<void *> args = sample_args(HOST_MAX_ARGS + 2);
  void *obj = object_new(ns, gensym("vectorclass"), static_cast<long>(args.size()), args.data());
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(g_call.function, "vector_ctor");
  EXPECT_EQ(g_call.name, gensym("vectorclass"));
  EXPECT_EQ(g_call.args, args);
  EXPECT_EQ(object_class(obj), c);

  // The array holds HOST_MAX_ARGS + 2 pointers but the count says 3, so the method must see just
  // the first three.
  ASSERT_EQ(object_method(obj, gensym("poke"), 3, args.data()), 0);
  EXPECT_EQ(g_call.function, "vector_method");
  EXPECT_EQ(g_call.self, obj);
  EXPECT_EQ(g_call.name, gensym("poke"));
  EXPECT_EQ(g_call.args, sample_args(3));

  // Other tests raise the same counter, so only the difference across object_free means anything.
  const int destructed = g_destructed;
  EXPECT_EQ(object_free(obj), 0);
  EXPECT_EQ(g_destructed, destructed + 1);
}

TEST(Classes, PointersTypeGetsExactlyTheGivenArguments) {
  host_symbol *ns = unique_namespace("Pointers");
  auto functions = functions_by_arity(std::make_index_sequence<HOST_MAX_ARGS + 1>{});
  // The limit is included: HOST_MAX_ARGS arguments must go through, and one more is refused at the
  // end of each round.
  for (long n = 0; n <= HOST_MAX_ARGS; ++n) {
    SCOPED_TRACE(n);
    const std::string name = "pointers" + std::to_string(n);
    host_class *c = class_new(name.c_str(), functions[n].first, nullptr, sizeof(Instance), nullptr,
                              HOST_ARGS_POINTERS, 0);
    ASSERT_NE(c, nullptr);
    // Must come before object_new, because pointers_ctor allocates from this slot.
    g_pointer_classes[n] = c;
    ASSERT_EQ(class_addmethod(c, functions[n].second, "call", HOST_ARGS_POINTERS, 0), 0);
    ASSERT_EQ(class_register(ns, c), 0);

    std::vector<void *> args = sample_args(n);
    void *obj = object_new(ns, gensym(name.c_str()), n, args.data());
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(g_call.function, "pointers_ctor");
    EXPECT_EQ(g_call.args, args);

    std::vector<void *> method_args = sample_args(n);
    ASSERT_EQ(object_method(obj, gensym("call"), n, method_args.data()), 0);
    EXPECT_EQ(g_call.function, "pointers_method");
    EXPECT_EQ(g_call.self, obj);
    EXPECT_EQ(g_call.args, method_args);

    std::vector<void *> too_many = sample_args(HOST_MAX_ARGS + 1);
    // Erases the record of the successful call, so a name that is still empty afterwards shows
    // that neither the method nor the constructor ran.
    g_call = {};
    EXPECT_NE(object_method(obj, gensym("call"), HOST_MAX_ARGS + 1, too_many.data()), 0);
    EXPECT_EQ(object_new(ns, gensym(name.c_str()), HOST_MAX_ARGS + 1, too_many.data()), nullptr);
    EXPECT_EQ(g_call.function, "") << "nothing may be called with too many arguments";
    EXPECT_EQ(object_free(obj), 0);
  }
}

TEST(Classes, MethodCallsThatCannotBeMade) {
  host_symbol *ns = unique_namespace("Refused");
  host_class *c =
      class_new("refused", nullptr, nullptr, sizeof(Instance), nullptr, HOST_ARGS_POINTERS, 0);
  ASSERT_EQ(class_addmethod(c, method_of_arity<1>(), "one", HOST_ARGS_POINTERS, 0), 0);
  ASSERT_EQ(class_register(ns, c), 0);
  void *obj = object_new(ns, gensym("refused"), 0, nullptr);  // no constructor: zeroed instance
  ASSERT_NE(obj, nullptr);
  // An int the runtime did not allocate; calling a method on its address must fail instead of
  // treating it as an object.
  int not_an_object = 0;
  void *arg = nullptr;

  // The one case here that pins the error code; the other refused method calls need only return
  // something other than zero.
  EXPECT_EQ(object_method(obj, gensym("absent"), 0, nullptr), HOST_ERR_NOT_FOUND);
  EXPECT_NE(object_method(&not_an_object, gensym("one"), 1, &arg), 0);
  EXPECT_NE(object_method(nullptr, gensym("one"), 1, &arg), 0);
  EXPECT_NE(object_method(obj, gensym("one"), -1, &arg), 0);
  // A count of 1 with no array to read it from is refused, while object_new above accepts a null
  // array with a count of 0.
  EXPECT_NE(object_method(obj, gensym("one"), 1, nullptr), 0);
  EXPECT_EQ(object_new(ns, gensym("unregistered"), 0, nullptr), nullptr);
  EXPECT_EQ(object_new(gensym("classes-test-no-such-namespace"), gensym("refused"), 0, nullptr),
            nullptr);
  EXPECT_EQ(object_free(obj), 0);
  // Passes the old address on purpose: the runtime has to tell that it no longer names an object.
  EXPECT_NE(object_method(obj, gensym("one"), 1, &arg), 0) << "a freed object has no methods";
}

TEST(Classes, LookupsByName) {
  host_symbol *ns = unique_namespace("Lookups");
  host_class *c =
      class_new("lookups", nullptr, nullptr, sizeof(Instance), nullptr, HOST_ARGS_VECTOR, 0);
  ASSERT_EQ(class_addmethod(c, as_method(vector_method), "act", HOST_ARGS_VECTOR, 0), 0);
  // Adding a method works before registration, but finding the class by name does not.
  EXPECT_EQ(class_findbyname(ns, gensym("lookups")), nullptr) << "not registered yet";
  ASSERT_EQ(class_register(ns, c), 0);
  EXPECT_EQ(class_findbyname(ns, gensym("lookups")), c);
  EXPECT_STREQ(class_getname(c), "lookups");
  EXPECT_EQ(class_findmethod(c, gensym("act")), as_method(vector_method));
  EXPECT_EQ(class_findmethod(c, gensym("absent")), nullptr);
  // The first definition of a method name stays.
  EXPECT_NE(class_addmethod(c, as_method(count_destruction), "act", HOST_ARGS_VECTOR, 0), 0);
  EXPECT_EQ(class_findmethod(c, gensym("act")), as_method(vector_method));
}

TEST(Classes, RegistrationTakesEffectOnce) {
  host_symbol *ns = unique_namespace("Registration");
  host_class *first =
      class_new("registered", nullptr, nullptr, sizeof(Instance), nullptr, HOST_ARGS_VECTOR, 0);
  host_class *second =
      class_new("registered", nullptr, nullptr, sizeof(Instance), nullptr, HOST_ARGS_VECTOR, 0);
  // Read after both class_new calls, so the later difference comes from class_register alone.
  const long before = stats().classes_registered;

  EXPECT_EQ(class_register(ns, first), 0);
  EXPECT_NE(class_register(ns, first), 0) << "the same class again";
  EXPECT_NE(class_register(unique_namespace("Registration-other"), first), 0)
      << "the same class in a second namespace";
  EXPECT_NE(class_register(ns, second), 0) << "another class under a taken name";
  EXPECT_EQ(class_findbyname(ns, gensym("registered")), first);
  // Four registrations were tried and one succeeded, so the count rises by exactly one.
  EXPECT_EQ(stats().classes_registered, before + 1);

  int foreign = 0;
  EXPECT_NE(class_register(ns, reinterpret_cast<host_class *>(&foreign)), 0);
  // The earlier refusal left second unregistered, so the null namespace is what is wrong with this
  // call.
  EXPECT_NE(class_register(nullptr, second), 0);
  EXPECT_EQ(stats().classes_registered, before + 1);
}

TEST(Classes, ClassNewRefusesWhatCannotMakeInstances) {
  struct Case {
    const char *why;
    const char *name;
    long size;
    int type;
  };
  // Each row spoils one argument and keeps the others valid, so a null result can be put down to
  // that argument. The size sizeof(host_object) - 1 is one byte too small; the bare class below
  // shows that one byte more is accepted.
  const Case cases[] = {
      {"no name", nullptr, sizeof(Instance), HOST_ARGS_VECTOR},
      {"empty name", "", sizeof(Instance), HOST_ARGS_VECTOR},
      {"smaller than the header", "small", sizeof(host_object) - 1, HOST_ARGS_VECTOR},
      {"unknown type code", "badtype", sizeof(Instance), 7},
      {"no type code", "notype", sizeof(Instance), 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(class_new(c.name, nullptr, nullptr, c.size, nullptr, c.type, 0), nullptr) << c.why;
  }
  host_class *bare =
      class_new("bare", nullptr, nullptr, sizeof(host_object), nullptr, HOST_ARGS_VECTOR, 0);
  EXPECT_NE(bare, nullptr) << "a record that is only the header is fine";
  EXPECT_NE(class_addmethod(bare, nullptr, "nofunction", HOST_ARGS_VECTOR, 0), 0);
  EXPECT_NE(class_addmethod(bare, as_method(vector_method), "badtype", 3, 0), 0);
  EXPECT_NE(class_addmethod(bare, as_method(vector_method), nullptr, HOST_ARGS_VECTOR, 0), 0);
}

TEST(Objects, AllocGivesAZeroedRecordBehindTheHeader) {
  host_class *c =
      class_new("zeroed", nullptr, nullptr, sizeof(Instance), nullptr, HOST_ARGS_VECTOR, 0);
  const long live = stats().objects_live;
  // Dirty the heap first so that zeroing is not a lucky accident.
  std::vector<void *> dirty;
  // Blocks of the same size as the record make it likely that the allocator hands one of them
  // back, still full of 0xAB, to object_alloc.
  for (int i = 0; i < 8; ++i) {
    dirty.push_back(std::malloc(sizeof(Instance)));
    std::memset(dirty.back(), 0xAB, sizeof(Instance));
  }
  for (void *block : dirty) std::free(block);

  auto *obj = static_cast<Instance *>(object_alloc(c));
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(stats().objects_live, live + 1);
  EXPECT_EQ(object_class(obj), c);
  EXPECT_EQ(obj->tag, 0);
  // Stops at the first byte that is not zero instead of reporting up to 4000 failures.
  for (unsigned char byte : obj->rest) ASSERT_EQ(byte, 0);
  EXPECT_EQ(object_free(obj), 0);
  EXPECT_EQ(stats().objects_live, live);

  EXPECT_EQ(object_alloc(nullptr), nullptr);
  int foreign = 0;
  EXPECT_EQ(object_alloc(reinterpret_cast<host_class *>(&foreign)), nullptr);
}

// Frees its own object from inside the destructor. If that were accepted and ran the destructor
// again, g_destructed would rise by more than one, which the test below checks.
void free_self_again(Instance *self) {
  ++g_destructed;
  self->tag = object_free(self);  // must be refused: the object is already being freed
}

TEST(Objects, FreeRunsTheDestructorOnceAndRefusesWhatItCannotFree) {
  host_class *c = class_new("freeing", nullptr, as_method(free_self_again), sizeof(Instance),
                            nullptr, HOST_ARGS_VECTOR, 0);
  auto *obj = static_cast<Instance *>(object_alloc(c));
  const int destructed = g_destructed;
  EXPECT_EQ(object_free(obj), 0);
  EXPECT_EQ(g_destructed, destructed + 1);
  EXPECT_NE(object_free(obj), 0) << "already freed";
  EXPECT_EQ(g_destructed, destructed + 1);

  // Neither this record nor the malloc block below came from object_alloc, although the record has
  // the right layout.
  Instance on_stack{};
  void *on_heap = std::malloc(64);
  EXPECT_NE(object_free(&on_stack), 0);
  EXPECT_NE(object_free(on_heap), 0);
  EXPECT_NE(object_free(nullptr), 0);
  // The refused object_free must leave the block alone; had it released the memory, this would be
  // a double free.
  std::free(on_heap);
}

TEST(Objects, DestructorSeesItsRecordIntact) {
  struct Seen {
    // Copies the tag out through the global, since the record cannot be read once object_free has
    // returned. This overwrites the shared count, which is harmless because the counting tests
    // compare against a value they read themselves.
    static void check(Instance *self) { g_destructed = static_cast<int>(self->tag); }
  };
  host_class *c = class_new("intact", nullptr, as_method(&Seen::check), sizeof(Instance), nullptr,
                            HOST_ARGS_VECTOR, 0);
  auto *obj = static_cast<Instance *>(object_alloc(c));
  // Set after allocation, so a record cleared before its destructor ran would give 0 instead of
  // 4242.
  obj->tag = 4242;
  ASSERT_EQ(object_free(obj), 0);
  EXPECT_EQ(g_destructed, 4242);
}

}  // namespace
