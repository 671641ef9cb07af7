#pragma once
// The access check of the recording files, on the permission bits of the
// files and their directory as stat() reports them, for a given effective
// user and group. Kept apart from KivFile so that every decision can be
// tested for any owner and mode, whoever runs the tests.

#include <sys/types.h>

#include <string>

namespace kiv_access {

// What the check examines of a file or directory.
struct Bits {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
};

// A file owned by the effective user and group with none of its three read
// bits set is refused (KIV_NO_READ_PERM).
bool read_refused(const Bits& f, uid_t euid, gid_t egid);

// (owner is the effective user and owner-write) or (group is the effective
// group and group-write) or other-write.
bool write_allowed(const Bits& f, uid_t euid, gid_t egid);

// Directory that would hold a file to be created: the name up to its last
// "/" ("/" itself for a file in the root); empty when the name has none.
std::string directory_of(const std::string& file);

// Result for a directory that must take a new file: KIV_OK, KIV_NO_DIR when
// it is missing or no directory, else for a directory owned by the effective
// user and group KIV_NO_EXEC_PERM, KIV_NO_READ_PERM or KIV_NO_WRITE_PERM when
// it has none of the three search, read or write bits.
int directory_result(const std::string& dir, uid_t euid, gid_t egid);

// The whole check on the two file names. Sets the two missing flags; returns
// KIV_READ_ONLY, KIV_READ_WRITE or a failure code. System call failures other
// than absence are reported through perror.
int check(const std::string& idx_name, const std::string& rec_name, uid_t euid, gid_t egid, int* idx_missing,
          int* rec_missing);

}  // namespace kiv_access
