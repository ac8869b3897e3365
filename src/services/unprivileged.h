// The identity the download process runs under, and the steps that take
// that process down to it before it loads or reads anything.
#pragma once

#include <sys/types.h>

#include <span>

#include "platform/error.h"

namespace tarvo {

// The account without privileges that network code runs as.
inline constexpr const char* kUnprivilegedUser = "nobody";

struct DownloadAccount {
  bool drop = false;  // false: not root, the process keeps the running user
  uid_t uid = 0;
  gid_t gid = 0;      // the user's own group
};
static_assert(LeavesNoTailPadding<DownloadAccount>);

// Run as root: kUnprivilegedUser looked up by name, refused when there is
// none ("no existe el usuario nobody") or when it is root or in group 0.
// Otherwise the running user, kept.
Result<DownloadAccount> downloadAccount();

// Whether a process's group list, as getgroups gives it, holds no
// supplementary group once it has been emptied: Linux lists nothing, while
// Darwin and the BSDs keep the effective group, `own`, as its first entry.
bool noSupplementaryGroups(std::span<const gid_t> groups, gid_t own);

// The download process's first step. When `account.drop`: no supplementary
// groups, and the account's group and user as real, effective and saved
// ids, checked to hold, with root out of reach; otherwise the process must
// already be someone other than root. Then on Linux no way to gain
// privileges again (no-new-privileges), whoever the user is.
// "no se pudieron dejar los privilegios: <call>: <reason>" when a step fails.
Status becomeUnprivileged(const DownloadAccount& account);

}  // namespace tarvo
