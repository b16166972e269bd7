#pragma once
// Removing a folder with everything below it, and checking beforehand that
// nothing would stop that part way. Both walks stay inside the tree: a link
// is never followed (it is removed as a link), each folder is opened
// relative to the one above it, so that a link swapped in along the way is
// not entered, and no folder on another mount than the open folder the walk
// starts from is entered. Neither walk recurses or keeps a descriptor open
// per level, so any depth is walked within a small, fixed number of open
// files. An error names the entry it is about by its path below `name`
// ("raw/x: Permission denied"; nothing for `name` itself), a long path
// shortened in its middle ("d/d/d/…/d/d/x").
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/files.h"

namespace tarn {

// Asked before each entry a walk takes; true ends the walk there, before
// that entry, with kWalkStoppedSentence (a close that cannot wait for a
// removal of a million files). None: the walk goes to its end.
using WalkStop = std::function<bool()>;
inline constexpr const char* kWalkStoppedSentence = "The walk was stopped.";

// Removes the entry `name` of an open folder with everything below it. Stops
// at the first entry that cannot be removed and leaves it and what was not
// reached yet; a mount on the way is such an entry ("Device or resource
// busy"), and what it shows is not touched.
Status remove_tree_at(const FileDescriptor& folder, const std::string& name, const WalkStop& stop = nullptr);

// Removes everything below the folder `name` of an open folder as
// remove_tree_at does, except the entries that `keep` selects (given their
// path relative to `name`, names joined by "/") and the folders on the way
// to them; a kept folder is not entered. `name` itself stays. Answers
// whether anything was kept.
Result<bool> remove_tree_contents_at(const FileDescriptor& folder, const std::string& name,
                                     const std::function<bool(std::string_view relative)>& keep,
                                     const WalkStop& stop = nullptr);

// Removes the empty folder `name` of an open folder. The error is the
// system's text ("Directory not empty").
Status remove_empty_folder_at(const FileDescriptor& folder, const std::string& name);

// Looks, without changing anything, for what would make the removal of the
// entry `name` of an open folder with everything below it fail part way:
// an entry marked immutable or append-only, a folder this process may not
// list, enter or (when it holds entries) write into, the open folder itself
// when it may not be written into, an entry of a sticky folder that belongs
// to another user, and a mount point (a folder or a file that is the root of
// another mount, also one of the same file system). The error names the
// first such entry with the system's text. What only the removal can tell
// (a disk error, a change in the meantime) is not found.
Status check_tree_removable_at(const FileDescriptor& folder, const std::string& name, const WalkStop& stop = nullptr);

}  // namespace tarn
