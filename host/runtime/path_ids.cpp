// Path ids: small numbers for folders. Paths are compared as written,
// after lexical canonicalisation; each id handed out counts a hold, and ids
// whose holds are released are given to other folders later.
#include "path_ids.h"

#include <host/runtime.h>
#include <sys/stat.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "export.h"
#include "path_ids_table.h"
#include "path_text.h"

namespace host {
namespace {

enum class Entry { missing, folder, other };

Entry stat_entry(const std::string &fs_path) {
  struct stat info {};
  // stat follows symbolic links, so a link to a folder counts as a folder. Whatever makes stat
  // fail, a denied search permission as much as an absent entry, is reported as missing.
  if (::stat(fs_path.c_str(), &info) != 0) return Entry::missing;
  return S_ISDIR(info.st_mode) ? Entry::folder : Entry::other;
}

// Only folders whose host notation fits a path buffer get an id, so that
// path_topathname of an id with no name always succeeds.
host_err id_of_folder(const std::string &folder, short *out) {
  // The volume prefix counts towards the limit, so a folder can be refused here although its bare
  // path passed the check in path_frompathname. Testing before hold keeps a refused folder from
  // taking an id.
  if (host_notation(folder).size() >= HOST_PATH_MAX) return HOST_ERR_TOO_LONG;
  return path_ids_table().hold(folder, out);
}

std::optional<std::string> folder_of(short id) { return path_ids_table().folder_of(id); }

std::string_view last_component(const std::string &fs_path) {
  return std::string_view(fs_path).substr(fs_path.rfind('/') + 1);
}

std::string parent_of(const std::string &fs_path) {
  const std::size_t slash = fs_path.rfind('/');
  // For "/a" the slash is at 0 and the substring would be empty, hence the explicit root; "/a/b"
  // gives "/a".
  return slash == 0 ? "/" : fs_path.substr(0, slash);
}

}  // namespace

long path_id_count() { return path_ids_table().naming_count(); }

}  // namespace host

extern "C" HOST_EXPORT host_err path_frompathname(const char *fspath, short *outpath,
                                                  char *outname) {
  if (!fspath || !outpath || !outname) return HOST_ERR_INVALID;
  // Stays empty on failure and for a folder, where outpath alone names the result.
  outname[0] = '\0';
  try {
    auto path = host::canonical_fs_path(fspath);
    if (!path) return HOST_ERR_INVALID;
    if (path->size() >= HOST_PATH_MAX) return HOST_ERR_TOO_LONG;
    switch (host::stat_entry(*path)) {
      case host::Entry::missing:
        return HOST_ERR_NOT_FOUND;
      case host::Entry::folder:
        return host::id_of_folder(*path, outpath);
      case host::Entry::other:
        break;
    }
    // The name is tested in a local buffer before the parent gets its hold, because a failure
    // after id_of_folder would leave a hold the caller does not know of. outname is filled last
    // and needs HOST_FILENAME_MAX bytes, as the whole buffer is copied.
    char name[HOST_FILENAME_MAX];
    if (host_err err = host::write_bounded(host::last_component(*path), name, sizeof name)) {
      return err;
    }
    if (host_err err = host::id_of_folder(host::parent_of(*path), outpath)) return err;
    std::memcpy(outname, name, sizeof name);
    return HOST_ERR_NONE;
  } catch (const std::bad_alloc &) {
    return HOST_ERR_NO_MEMORY;
  }
}

extern "C" HOST_EXPORT host_err path_getpath(short path, const char *name, short *outpath) {
  if (!name || !outpath) return HOST_ERR_INVALID;
  // Refusing ".." and slashes keeps the joined path canonical and directly inside the folder, so
  // it can go to the table without canonical_fs_path.
  if (host_err err = host::check_name(name)) return err;
  try {
    auto folder = host::folder_of(path);
    if (!folder) return HOST_ERR_NOT_FOUND;
    const std::string inside = host::join(*folder, name);
    if (inside.size() >= HOST_PATH_MAX) return HOST_ERR_TOO_LONG;
    if (host::stat_entry(inside) != host::Entry::folder) return HOST_ERR_NOT_FOUND;
    // The resulting id carries its own hold, to be undone with path_release; this call takes no
    // hold away from path.
    return host::id_of_folder(inside, outpath);
  } catch (const std::bad_alloc &) {
    return HOST_ERR_NO_MEMORY;
  }
}

extern "C" HOST_EXPORT host_err path_release(short path) {
  return host::path_ids_table().release(path);
}

extern "C" HOST_EXPORT host_err path_topathname(short path, const char *name, char *out) {
  if (!out) return HOST_ERR_INVALID;
  out[0] = '\0';
  // A null name and an empty one both mean the folder itself. Nothing here looks at the file
  // system, so the text may name something that does not exist.
  const std::string_view file = name ? name : "";
  if (!file.empty()) {
    if (host_err err = host::check_name(file)) return err;
  }
  try {
    auto folder = host::folder_of(path);
    if (!folder) return HOST_ERR_NOT_FOUND;
    const std::string full = file.empty() ? *folder : host::join(*folder, file);
    return host::write_bounded(host::host_notation(full), out, HOST_PATH_MAX);
  } catch (const std::bad_alloc &) {
    return HOST_ERR_NO_MEMORY;
  }
}

extern "C" HOST_EXPORT host_err path_nameconform(const char *src, char *dst, long style,
                                                 long type) {
  if (!dst) return HOST_ERR_INVALID;
  const bool known_style = style == HOST_PATH_STYLE_NATIVE || style == HOST_PATH_STYLE_HOST;
  if (!src || !known_style || type != HOST_PATH_TYPE_ABSOLUTE) {
    dst[0] = '\0';
    return HOST_ERR_INVALID;
  }
  try {
    // src may be dst itself: it is read in full before dst is written.
    const std::string source = src;
    dst[0] = '\0';
    auto path = host::canonical_fs_path(source);
    if (!path) return HOST_ERR_INVALID;
    return host::write_bounded(style == HOST_PATH_STYLE_HOST ? host::host_notation(*path) : *path,
                               dst, HOST_PATH_MAX);
  } catch (const std::bad_alloc &) {
    dst[0] = '\0';
    return HOST_ERR_NO_MEMORY;
  }
}

extern "C" HOST_EXPORT char path_inpath(short path, short container) {
  try {
    auto folder = host::folder_of(path);
    auto outer = host::folder_of(container);
    if (!folder || !outer) return 0;
    if (*folder == *outer || *outer == "/") return 1;
    // The prefix must end at a component boundary: "/a/bc" starts with "/a/b" but has 'c' at index
    // 4, so it is outside, while "/a/b/c" has '/' there. The index is in range because equal paths
    // have already returned.
    return folder->starts_with(*outer) && (*folder)[outer->size()] == '/';
  } catch (const std::bad_alloc &) {
    return 0;
  }
}
