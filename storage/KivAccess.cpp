/*
 * Decides whether a recording's index and data files can be opened read-only or read-write, or
 * created, from stat() permission bits judged against a given effective user and group. check
 * examines the index file first and then the data file. A missing file hands the decision to its
 * directory, found by directory_of and judged by directory_result. The result is the weaker of the
 * two files' write access, or the first failure code met.
 */
#include "storage/KivAccess.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "storage/KivFile.h"

namespace kiv_access {

namespace {
Bits bits_of(const struct stat& st) { return Bits{st.st_uid, st.st_gid, st.st_mode}; }
// Both ids must match, so a file owned by the user but under another group counts as not owned.
bool owned_by(const Bits& f, uid_t euid, gid_t egid) { return f.uid == euid && f.gid == egid; }
}  // namespace

bool read_refused(const Bits& f, uid_t euid, gid_t egid) {
    return owned_by(f, euid, egid) && (f.mode & (S_IRUSR | S_IRGRP | S_IROTH)) == 0;
}

bool write_allowed(const Bits& f, uid_t euid, gid_t egid) {
    // Any one matching class is enough: mode 0602 owned by someone else is still writable through
    // other-write.
    return (f.uid == euid && (f.mode & S_IWUSR)) || (f.gid == egid && (f.mode & S_IWGRP)) || (f.mode & S_IWOTH);
}

std::string directory_of(const std::string& file) {
    std::string::size_type slash = file.rfind('/');
    if (slash == std::string::npos) return std::string();
    // "/a" gives "/", and "a/b/c" gives "a/b".
    if (slash == 0) return "/";
    return file.substr(0, slash);
}

int directory_result(const std::string& dir, uid_t euid, gid_t egid) {
    struct stat st {};
    if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return KIV_NO_DIR;
    Bits d = bits_of(st);
    // Mode bits are judged only for a directory owned by both effective ids; any other existing
    // directory passes.
    if (!owned_by(d, euid, egid)) return KIV_OK;
    if ((d.mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return KIV_NO_EXEC_PERM;
    if ((d.mode & (S_IRUSR | S_IRGRP | S_IROTH)) == 0) return KIV_NO_READ_PERM;
    if ((d.mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return KIV_NO_WRITE_PERM;
    return KIV_OK;
}

int check(const std::string& idx_name, const std::string& rec_name, uid_t euid, gid_t egid, int* idx_missing,
          int* rec_missing) {
    // Returns before the missing flags are set, so the caller's values stay as they were.
    if (idx_name.empty() || rec_name.empty()) return KIV_ERROR;
    *idx_missing = 0;
    *rec_missing = 0;
    int idx_part;
    struct stat st {};
    if (::stat(idx_name.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            std::perror("KivFile::open()/stat(index)");
            return KIV_STAT;
        }
        *idx_missing = 1;
        int d = directory_result(directory_of(idx_name), euid, egid);
        if (d != KIV_OK) return d;
        // A missing index will be created, so it counts as read-write once its directory passes.
        idx_part = KIV_READ_WRITE;
    } else {
        *idx_missing = 0;
        if (read_refused(bits_of(st), euid, egid)) return KIV_NO_READ_PERM;
        idx_part = write_allowed(bits_of(st), euid, egid) ? KIV_READ_WRITE : KIV_READ_ONLY;
    }

    if (::stat(rec_name.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            std::perror("KivFile::open()/stat(data)");
            return KIV_STAT;
        }
        // A missing data file can only be created along with a writable index.
        if (idx_part != KIV_READ_WRITE) return KIV_NO_WRITE_PERM;
        *rec_missing = 1;
        int d = directory_result(directory_of(rec_name), euid, egid);
        if (d != KIV_OK) return d;
        return idx_part;
    }
    *rec_missing = 0;
    if (read_refused(bits_of(st), euid, egid)) return KIV_NO_READ_PERM;
    // A data file that is not writable makes the whole result read-only, even with a writable
    // index.
    return write_allowed(bits_of(st), euid, egid) ? idx_part : KIV_READ_ONLY;
}

}  // namespace kiv_access
