// The protection switch: writing the managed block into the hosts file (on)
// or taking it out (off), then flushing; and loadList, the choice between
// the stored list and the built-in list.
#pragma once

#include <cstddef>
#include <memory>

#include "engine/engine.h"
#include "fileguard/fileguard.h"
#include "formats/blocklist.h"
#include "platform/error.h"

namespace tarvo {

// The list loadList chose: its domains, which point into the stored list's
// text, held here, or into the built-in list.
struct LoadedList {
  std::unique_ptr<const FileContent> stored;  // none for the built-in list
  DomainList domains;
};

// The stored list when it can be read, is trusted (readStoredFile) and is
// valid, else the built-in list, which the build has found valid.
LoadedList loadList(const Engine& engine);
// The size of the list loadList returns, from the same choice, without
// building the strings.
std::size_t loadListSize(const Engine& engine);

// Writes the managed block (on) or removes it (off), then flushes. The
// first `on` that finds no backup entry saves the user content as the backup.
Status switchProtection(const Engine& engine, bool on);

}  // namespace tarvo
