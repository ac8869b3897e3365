#include "platform/acl.h"

#ifdef __APPLE__
#include <sys/acl.h>

#include <cerrno>
#endif

namespace tarvo {

#ifdef __APPLE__

namespace {

// On a directory, write is add_file and append is add_subdirectory; with
// write_security or change_owner the grantee can give itself the others.
constexpr acl_perm_t kWriteRights[] = {ACL_ADD_FILE, ACL_ADD_SUBDIRECTORY, ACL_DELETE_CHILD,
                                       ACL_WRITE_SECURITY, ACL_CHANGE_OWNER};

bool grantsWrite(acl_entry_t entry) {
  acl_tag_t tag;
  if (::acl_get_tag_type(entry, &tag) != 0) return true;  // unreadable: assume the worst
  if (tag != ACL_EXTENDED_ALLOW) return false;
  // Passed on to new entries only; the new data directory is walked itself.
  acl_flagset_t flags;
  if (::acl_get_flagset_np(entry, &flags) == 0 && ::acl_get_flag_np(flags, ACL_ENTRY_ONLY_INHERIT) == 1)
    return false;
  acl_permset_t rights;
  if (::acl_get_permset(entry, &rights) != 0) return true;
  for (acl_perm_t right : kWriteRights) {
    if (::acl_get_perm_np(rights, right) != 0) return true;
  }
  return false;
}

}  // namespace

Result<bool> extendedAclGrantsWrite(const std::string& path) {
  acl_t acl = ::acl_get_link_np(path.c_str(), ACL_TYPE_EXTENDED);
  if (acl == nullptr) {
    // No list at all, or a file system without lists.
    if (errno == ENOENT || errno == ENOTSUP || errno == EOPNOTSUPP) return false;
    return fail(systemError("acl_get_link_np", path, errno));
  }
  bool grants = false;
  acl_entry_t entry;
  for (int which = ACL_FIRST_ENTRY; !grants && ::acl_get_entry(acl, which, &entry) == 0; which = ACL_NEXT_ENTRY)
    grants = grantsWrite(entry);
  ::acl_free(acl);
  return grants;
}

#else

Result<bool> extendedAclGrantsWrite(const std::string&) { return false; }

#endif

}  // namespace tarvo
