// The protection switch: writing the managed block into the hosts file (on)
// or taking it out (off), then flushing; and loadList, the choice between
// the stored list and the built-in list.
#pragma once

#include <cstddef>

#include "engine/engine.h"
#include "formats/blocklist.h"
#include "platform/error.h"

namespace tarvo {

// The stored list when it can be read, is trusted (readStoredFile) and is
// valid, else the built-in list, which the build has found valid. The
// domains hold the text they point into.
DomainList loadList(const Engine& engine);
// The size of the list loadList returns, from the same choice, without
// making the list.
std::size_t loadListSize(const Engine& engine);

// Writes the managed block (on) or removes it (off), then flushes. The
// first `on` that finds no backup entry saves the user content as the backup.
Status switchProtection(const Engine& engine, bool on);

}  // namespace tarvo
