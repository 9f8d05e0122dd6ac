// The journal's gaps: spells in which changes went unrecorded, and whether a
// catch-up scan reconstructed what changed in them, tree by tree. History
// from before a gap is whole for a folder only when every later gap was
// reconstructed for a tree that holds it. Forgetting history (pruning,
// purging) is a gap that nothing reconstructs. Every call runs inside the
// caller's transaction.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace service {

enum class GapState : std::int64_t {
  scanning = 1,       // a catch-up scan is under way
  reconstructed = 2,  // its changes are recorded, for the trees listed
  kept = 3,           // nothing reconstructs it
};

struct GapRecord {
  std::uint64_t id = 0;        // the id the gap took
  std::int64_t from_time = 0;  // the last moment recorded before it
  std::int64_t to_time = 0;    // when recording began again
  GapState state = GapState::kept;
  // Reconstructed: the trees its scan covered; being scanned: those it is to.
  std::vector<std::string> trees;
};

bool insert_gap(sqlite3 *db, const GapRecord &gap);
// The outcome of a gap's scan: its trees are then those covered.
bool close_gap(sqlite3 *db, std::uint64_t id, GapState state,
               const std::vector<std::string> &trees);
// History up to `id` is forgotten: the gaps before it no longer matter.
bool forget_gaps_through(sqlite3 *db, std::uint64_t id);
// The gaps after `since`, oldest first, with their trees.
bool read_gaps_after(sqlite3 *db, std::uint64_t since, std::vector<GapRecord> &gaps);
// The last moment up to which changes were recorded as they happened: the
// newest live change or the end of the last gap, whichever is later; 0 for
// a journal that has recorded nothing yet.
std::int64_t last_recorded_time(sqlite3 *db);

// Whether `gaps` (those after a since-id) were each reconstructed for a tree
// holding every one of `folders`.
bool gaps_reconstructed_for(const std::vector<GapRecord> &gaps,
                            const std::vector<std::string> &folders);
// Whether `folder` is `tree` or lies below it.
bool folder_within(std::string_view folder, std::string_view tree);

// What tells one file system from another mounted in its place.
struct FileSystemIdentity {
  std::string fsid;  // statfs's f_fsid (from the superblock's uuid where it has one)
  std::int64_t device = 0;
  std::int64_t type = 0;  // statfs's f_type
  bool operator==(const FileSystemIdentity &) const = default;
};

// False when the journal has none for `path` yet.
bool read_kept_file_system(sqlite3 *db, const std::string &path, FileSystemIdentity &identity);
bool save_kept_file_system(sqlite3 *db, const std::string &path,
                           const FileSystemIdentity &identity);

}  // namespace service
