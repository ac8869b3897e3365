/* Darwin's <sys/acl.h>: the extended ACL's types, and the calls the sources
 * use, as Apple declares them. Only for tests/darwin-sources.sh. */
#ifndef _SYS_ACL_H
#define _SYS_ACL_H

#include <sys/types.h>

typedef enum {
  ACL_READ_DATA = 1 << 1,
  ACL_LIST_DIRECTORY = 1 << 1,
  ACL_WRITE_DATA = 1 << 2,
  ACL_ADD_FILE = 1 << 2,
  ACL_EXECUTE = 1 << 3,
  ACL_SEARCH = 1 << 3,
  ACL_DELETE = 1 << 4,
  ACL_APPEND_DATA = 1 << 5,
  ACL_ADD_SUBDIRECTORY = 1 << 5,
  ACL_DELETE_CHILD = 1 << 6,
  ACL_READ_ATTRIBUTES = 1 << 7,
  ACL_WRITE_ATTRIBUTES = 1 << 8,
  ACL_READ_EXTATTRIBUTES = 1 << 9,
  ACL_WRITE_EXTATTRIBUTES = 1 << 10,
  ACL_READ_SECURITY = 1 << 11,
  ACL_WRITE_SECURITY = 1 << 12,
  ACL_CHANGE_OWNER = 1 << 13,
  ACL_SYNCHRONIZE = 1 << 20,
} acl_perm_t;

typedef enum {
  ACL_UNDEFINED_TAG = 0,
  ACL_EXTENDED_ALLOW = 1,
  ACL_EXTENDED_DENY = 2
} acl_tag_t;

typedef enum {
  ACL_TYPE_EXTENDED = 0x00000100,
  ACL_TYPE_ACCESS = 0x00000000,
  ACL_TYPE_DEFAULT = 0x00000001,
  ACL_TYPE_AFS = 0x00000002,
  ACL_TYPE_CODA = 0x00000003,
  ACL_TYPE_NTFS = 0x00000004,
  ACL_TYPE_NWFS = 0x00000005
} acl_type_t;

typedef enum {
  ACL_FIRST_ENTRY = 0,
  ACL_NEXT_ENTRY = -1,
  ACL_LAST_ENTRY = -2
} acl_entry_id_t;

typedef enum {
  ACL_FLAG_DEFER_INHERIT = 1 << 0,
  ACL_FLAG_NO_INHERIT = 1 << 17,
  ACL_ENTRY_INHERITED = 1 << 4,
  ACL_ENTRY_FILE_INHERIT = 1 << 5,
  ACL_ENTRY_DIRECTORY_INHERIT = 1 << 6,
  ACL_ENTRY_LIMIT_INHERIT = 1 << 7,
  ACL_ENTRY_ONLY_INHERIT = 1 << 8
} acl_flag_t;

struct _acl;
struct _acl_entry;
struct _acl_permset;
struct _acl_flagset;

typedef struct _acl *acl_t;
typedef struct _acl_entry *acl_entry_t;
typedef struct _acl_permset *acl_permset_t;
typedef struct _acl_flagset *acl_flagset_t;

#ifdef __cplusplus
extern "C" {
#endif
extern int acl_free(void *obj_p);
extern acl_t acl_init(int count);
extern int acl_get_entry(acl_t acl, int entry_id, acl_entry_t *entry_p);
extern int acl_get_perm_np(acl_permset_t permset_d, acl_perm_t perm);
extern int acl_get_permset(acl_entry_t entry_d, acl_permset_t *permset_p);
extern int acl_get_flag_np(acl_flagset_t flagset_d, acl_flag_t flag);
extern int acl_get_flagset_np(void *obj_p, acl_flagset_t *flagset_p);
extern int acl_get_tag_type(acl_entry_t entry_d, acl_tag_t *tag_type_p);
extern acl_t acl_get_fd_np(int fd, acl_type_t type);
extern acl_t acl_get_link_np(const char *path_p, acl_type_t type);
extern int acl_set_fd_np(int fd, acl_t acl, acl_type_t acl_type);
extern ssize_t acl_copy_ext_native(void *buf_p, acl_t acl, ssize_t size);
extern acl_t acl_copy_int_native(const void *buf_p);
extern ssize_t acl_size(acl_t acl);
#ifdef __cplusplus
}
#endif

#endif /* _SYS_ACL_H */
