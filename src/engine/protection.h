// The protection switch: writing the managed block into the hosts file (on)
// or taking it out (off), then flushing; and the choice between the stored
// list and the built-in list.
#pragma once

#include <optional>

#include "engine/engine.h"
#include "formats/blocklist.h"
#include "platform/error.h"

namespace tarvo {

// The stored list when it can be read, is trusted (readStoredFile) and is
// valid, holding the text it points into; else none.
std::optional<DomainList> storedList(const Engine& engine);
// The list in force: the stored list, else the built-in one.
DomainList loadList(const Engine& engine);

// Writes the managed block (on) or removes it (off), then flushes. The
// first `on` that finds no backup entry saves the user content as the backup.
Status switchProtection(const Engine& engine, bool on);

}  // namespace tarvo
