#pragma once

// The vault's listing as the note cache keeps its folders, without a walk:
// when every kept folder is still as the cache read it (one fstatat each, the
// same check a walk makes before it takes a folder from the cache), the notes
// are those the folders held then, and nothing needs to be opened or read.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "headless/note_cache.hpp"
#include "headless/vault.hpp"

namespace ledrix::headless {

struct KeptListing {
  std::shared_ptr<const CachedFolders> snapshot;  // keeps the folders below alive
  // Every folder the listing goes through, in the order of a walk: two
  // listings made of the same folders hold the same notes.
  std::vector<const CachedFolder*> folders;
};

// The vault's kept folders when they make its whole listing and each is as
// kept: nothing when the cache keeps none, when a folder the walk would enter
// is not kept or has changed, or when a folder holds a symbolic link (where a
// link leads can change while its folder stays as it was).
std::optional<KeptListing> kept_listing(const Vault& vault);

// The notes of `listing`: the list_notes of the vault when it was made.
std::vector<std::string> notes_of(const KeptListing& listing);

}  // namespace ledrix::headless
