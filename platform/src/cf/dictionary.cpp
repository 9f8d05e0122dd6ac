/*
 * Builds immutable key and value tables in a single block and answers lookups by scanning the
 * pairs in insertion order. CFDictionaryCreate fills the table through the same find that the
 * lookup functions use, so duplicates are judged by the same rule as later queries. The callbacks
 * are copied in at creation and decide how keys compare and whether keys and values are retained.
 */
#include "cf/dictionary.h"

#include <cstdint>
#include <string>

#include "export.h"

namespace platform::cf {
namespace {

const void *retain_object(CFAllocatorRef, const void *value) { return CFRetain(value); }
void release_object(CFAllocatorRef, const void *value) { CFRelease(value); }

DictionaryEntry *mutable_entries(cf_dictionary *dictionary) {
  return trailing<DictionaryEntry>(dictionary);
}

// Without an equal callback, keys match by address alone: two copies of the same C string are then
// different keys.
bool same_key(const cf_dictionary *dictionary, const void *a, const void *b) {
  return a == b || (dictionary->keys.equal && dictionary->keys.equal(a, b));
}

// The hash callback is not consulted, so the cost grows with the count. A null dictionary finds
// nothing, which is what lets the lookup functions skip their own null check.
const DictionaryEntry *find(CFDictionaryRef dictionary, const void *key) {
  if (!dictionary) return nullptr;
  const DictionaryEntry *all = entries(dictionary);
  for (CFIndex i = 0; i < dictionary->count; ++i)
    if (same_key(dictionary, all[i].key, key)) return &all[i];
  return nullptr;
}

}  // namespace

// Only the first `count` pairs are filled; duplicates at creation can leave unused slots after
// them.
const DictionaryEntry *entries(const cf_dictionary *dictionary) {
  return trailing<const DictionaryEntry>(dictionary);
}

namespace {

void destroy_dictionary(Header *header) {
  auto *dictionary = reinterpret_cast<cf_dictionary *>(header);
  DictionaryEntry *all = mutable_entries(dictionary);
  for (CFIndex i = 0; i < dictionary->count; ++i) {
    // Keys and values have separate callbacks, so one side may be owned while the other is plain
    // pointers.
    if (dictionary->keys.release) dictionary->keys.release(kCFAllocatorDefault, all[i].key);
    if (dictionary->values.release) dictionary->values.release(kCFAllocatorDefault, all[i].value);
  }
  // The pairs lie in the same block as the dictionary and go with it.
  free_object(dictionary);
}

std::string describe_dictionary(CFTypeRef cf) {
  const auto *dictionary = static_cast<CFDictionaryRef>(cf);
  std::string out = address_text("CFDictionary", cf) +
                    "{count = " + std::to_string(dictionary->count) + ", entries =>\n";
  for (CFIndex i = 0; i < dictionary->count; ++i) {
    out += "\t";
    append_description(out, entries(dictionary)[i].key, dictionary->keys.copyDescription);
    out += " : ";
    append_description(out, entries(dictionary)[i].value, dictionary->values.copyDescription);
    out += "\n";
  }
  return out + "}";
}

}  // namespace

const TypeOperations dictionary_operations = {"CFDictionary", destroy_dictionary, nullptr, nullptr,
                                              describe_dictionary};

}  // namespace platform::cf

using namespace platform::cf;

extern "C" PLATFORM_EXPORT const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {
    0, retain_object, release_object, CFCopyDescription, CFEqual, CFHash};
extern "C" PLATFORM_EXPORT const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {
    0, retain_object, release_object, CFCopyDescription, CFEqual};

extern "C" PLATFORM_EXPORT CFTypeID CFDictionaryGetTypeID(void) {
  return type_id(Type::dictionary);
}

extern "C" PLATFORM_EXPORT CFDictionaryRef
CFDictionaryCreate(CFAllocatorRef, const void **keys, const void **values, CFIndex numValues,
                   const CFDictionaryKeyCallBacks *keyCallBacks,
                   const CFDictionaryValueCallBacks *valueCallBacks) {
  if (numValues < 0 || (numValues > 0 && (!keys || !values))) return nullptr;
  // Keeps the size multiplication below from wrapping round to a small block.
  if (static_cast<size_t>(numValues) > SIZE_MAX / sizeof(DictionaryEntry)) return nullptr;
  auto *dictionary = allocate_with_trailing<cf_dictionary>(static_cast<size_t>(numValues) *
                                                           sizeof(DictionaryEntry));
  if (!dictionary) return nullptr;
  // The count starts at 0 and rises as pairs are stored, so find looks only at filled slots during
  // the loop. Ten distinct keys take 0 + 1 + ... + 9 = 45 comparisons.
  new (dictionary) cf_dictionary{
      make_header(Type::dictionary), keyCallBacks ? *keyCallBacks : CFDictionaryKeyCallBacks{},
      valueCallBacks ? *valueCallBacks : CFDictionaryValueCallBacks{}, 0};
  DictionaryEntry *all = mutable_entries(dictionary);
  for (CFIndex i = 0; i < numValues; ++i) {
    // Retained before a duplicate's old value is released, since both may be the same object.
    const void *value = dictionary->values.retain
                            ? dictionary->values.retain(kCFAllocatorDefault, values[i])
                            : values[i];
    DictionaryEntry *same = const_cast<DictionaryEntry *>(find(dictionary, keys[i]));
    // For a repeated key the last value wins and the first key stays, so the new key is not
    // retained. Keys A, B, A with values 1, 2, 3 give A = 3, B = 2 and a count of 2.
    if (same) {
      if (dictionary->values.release) dictionary->values.release(kCFAllocatorDefault, same->value);
      same->value = value;
      continue;
    }
    const void *key =
        dictionary->keys.retain ? dictionary->keys.retain(kCFAllocatorDefault, keys[i]) : keys[i];
    all[dictionary->count++] = {key, value};
  }
  return dictionary;
}

extern "C" PLATFORM_EXPORT CFIndex CFDictionaryGetCount(CFDictionaryRef theDict) {
  return theDict ? theDict->count : 0;
}

// Null means either an absent key or a stored null; CFDictionaryGetValueIfPresent tells them
// apart. The value is borrowed, not retained.
extern "C" PLATFORM_EXPORT const void *CFDictionaryGetValue(CFDictionaryRef theDict,
                                                            const void *key) {
  const DictionaryEntry *entry = find(theDict, key);
  return entry ? entry->value : nullptr;
}

extern "C" PLATFORM_EXPORT Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef theDict,
                                                                 const void *key,
                                                                 const void **value) {
  const DictionaryEntry *entry = find(theDict, key);
  // `value` may be null when only presence matters, and it is left untouched when the key is
  // absent.
  if (entry && value) *value = entry->value;
  return entry != nullptr;
}

extern "C" PLATFORM_EXPORT Boolean CFDictionaryContainsKey(CFDictionaryRef theDict,
                                                           const void *key) {
  return find(theDict, key) != nullptr;
}
