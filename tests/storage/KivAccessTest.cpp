// The access check and the result codes of opening. The decisions depend
// only on the permission bits and owners that stat() reports, so they are
// checked for any user by passing the effective ids; the few cases where the
// system itself must refuse an open run in a child process without
// privileges when the tests run as root.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "storage/KivAccess.h"
#include "storage/KivFile.h"
#include "tests/storage/StorageTestSupport.h"

using namespace storage_test;
using kiv_access::Bits;

namespace {

constexpr uid_t kMe = 1000;
constexpr gid_t kMyGroup = 100;

TEST(KivAccessBitsTest, ReadRefusedOnlyForOwnFilesWithoutReadBits) {
    struct Case {
        Bits f;
        bool refused;
    };
    const Case cases[] = {
        {{kMe, kMyGroup, 0200}, true},
        {{kMe, kMyGroup, 0000}, true},
        {{kMe, kMyGroup, 0400}, false},
        {{kMe, kMyGroup, 0040}, false},
        {{kMe, kMyGroup, 0004}, false},
        {{kMe, 7, 0200}, false},        // other group: left to the system
        {{7, kMyGroup, 0200}, false},   // other owner: left to the system
    };
    for (const Case& c : cases)
        EXPECT_EQ(kiv_access::read_refused(c.f, kMe, kMyGroup), c.refused) << std::oct << c.f.mode;
}

TEST(KivAccessBitsTest, WritableByOwnerGroupOrOthers) {
    struct Case {
        Bits f;
        bool writable;
    };
    const Case cases[] = {
        {{kMe, 7, 0200}, true},     {{kMe, 7, 0020}, false},      {{7, kMyGroup, 0020}, true},
        {{7, kMyGroup, 0200}, false}, {{7, 7, 0002}, true},         {{7, 7, 0664}, false},
        {{kMe, kMyGroup, 0444}, false}, {{kMe, kMyGroup, 0644}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kiv_access::write_allowed(c.f, kMe, kMyGroup), c.writable)
            << c.f.uid << "/" << c.f.gid << " " << std::oct << c.f.mode;
}

TEST(KivAccessBitsTest, DirectoryOfAFileName) {
    EXPECT_EQ(kiv_access::directory_of("/a/b/c.idx"), "/a/b");
    EXPECT_EQ(kiv_access::directory_of("b/c.rec"), "b");
    EXPECT_EQ(kiv_access::directory_of("/c.rec"), "/");
    EXPECT_EQ(kiv_access::directory_of("c.rec"), "");
}

class KivAccessTest : public ::testing::Test {
protected:
    TempDir dir;
    const uid_t euid = geteuid();
    const gid_t egid = getegid();

    void touch(const std::string& name, mode_t mode, const std::string& bytes = "") {
        spit(name, bytes);
        ASSERT_EQ(chmod(name.c_str(), mode), 0);
    }
    int check(const std::string& prefix, uid_t uid, gid_t gid, int* im, int* rm) {
        return kiv_access::check(prefix + ".idx", prefix + ".rec", uid, gid, im, rm);
    }
    // Files made here belong to the effective user and group, unless the
    // directory hands down its group.
    void SetUp() override {
        struct stat st {};
        ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
        if (st.st_gid != egid) GTEST_SKIP() << "temporary directory does not take the effective group";
    }
};

TEST_F(KivAccessTest, DirectoryBitsDecideWhetherFilesCanBeCreated) {
    struct Case {
        mode_t mode;
        int own;    // result for the owner (effective user and group)
        int other;  // result for anyone else
    };
    const Case cases[] = {
        {0700, KIV_OK, KIV_OK},          {0000, KIV_NO_EXEC_PERM, KIV_OK},
        {0600, KIV_NO_EXEC_PERM, KIV_OK}, {0100, KIV_NO_READ_PERM, KIV_OK},
        {0300, KIV_NO_READ_PERM, KIV_OK}, {0500, KIV_NO_WRITE_PERM, KIV_OK},
        {0057, KIV_OK, KIV_OK},
    };
    std::string d = dir / "d";
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
    for (const Case& c : cases) {
        ASSERT_EQ(chmod(d.c_str(), c.mode), 0);
        EXPECT_EQ(kiv_access::directory_result(d, euid, egid), c.own) << std::oct << c.mode;
        EXPECT_EQ(kiv_access::directory_result(d, euid + 1, egid), c.other) << std::oct << c.mode;
        EXPECT_EQ(kiv_access::directory_result(d, euid, egid + 1), c.other) << std::oct << c.mode;
    }
    ASSERT_EQ(chmod(d.c_str(), 0700), 0);
    EXPECT_EQ(kiv_access::directory_result(dir / "missing", euid, egid), KIV_NO_DIR);
    touch(dir / "plain", 0644);
    EXPECT_EQ(kiv_access::directory_result(dir / "plain", euid, egid), KIV_NO_DIR);
    EXPECT_EQ(kiv_access::directory_result("", euid, egid), KIV_NO_DIR);
}

TEST_F(KivAccessTest, CheckOnFilesAndTheirDirectory) {
    const std::string p = dir / "m";
    int im = -1, rm = -1;
    // Both missing: created.
    EXPECT_EQ(check(p, euid, egid, &im, &rm), KIV_READ_WRITE);
    EXPECT_EQ(im, 1);
    EXPECT_EQ(rm, 1);

    struct Case {
        int idx_mode;  // -1: missing
        int rec_mode;
        int result;
        int idx_missing;
        int rec_missing;
    };
    const Case cases[] = {
        {0644, 0644, KIV_READ_WRITE, 0, 0},
        {0644, -1, KIV_READ_WRITE, 0, 1},
        {-1, 0644, KIV_READ_WRITE, 1, 0},
        {0444, 0644, KIV_READ_ONLY, 0, 0},
        {0644, 0444, KIV_READ_ONLY, 0, 0},
        {0444, -1, KIV_NO_WRITE_PERM, 0, 0},  // no writable index to go with a new data file
        {0200, 0644, KIV_NO_READ_PERM, 0, 0},
        {0644, 0200, KIV_NO_READ_PERM, 0, 0},
        {0604, 0644, KIV_READ_WRITE, 0, 0},
    };
    for (const Case& c : cases) {
        unlink((p + ".idx").c_str());
        unlink((p + ".rec").c_str());
        if (c.idx_mode >= 0) touch(p + ".idx", static_cast<mode_t>(c.idx_mode));
        if (c.rec_mode >= 0) touch(p + ".rec", static_cast<mode_t>(c.rec_mode));
        im = rm = -1;
        std::string what = std::to_string(c.idx_mode) + "/" + std::to_string(c.rec_mode);
        EXPECT_EQ(check(p, euid, egid, &im, &rm), c.result) << what;
        if (c.result <= KIV_OK) {
            EXPECT_EQ(im, c.idx_missing) << what;
            EXPECT_EQ(rm, c.rec_missing) << what;
        }
    }
    // Someone else's files without write bits for him: read only; without
    // read bits: the check leaves it to the system.
    touch(p + ".idx", 0640);
    touch(p + ".rec", 0640);
    EXPECT_EQ(check(p, euid + 1, egid + 1, &im, &rm), KIV_READ_ONLY);
    EXPECT_EQ(check(p, euid + 1, egid, &im, &rm), KIV_READ_ONLY);
    touch(p + ".idx", 0660);
    touch(p + ".rec", 0660);
    EXPECT_EQ(check(p, euid + 1, egid, &im, &rm), KIV_READ_WRITE);
    touch(p + ".idx", 0000);
    EXPECT_EQ(check(p, euid + 1, egid + 1, &im, &rm), KIV_READ_ONLY);

    // A missing file in a directory that cannot take it.
    const std::string sub = dir / "ro";
    ASSERT_EQ(mkdir(sub.c_str(), 0500), 0);
    EXPECT_EQ(check(sub + "/m", euid, egid, &im, &rm), KIV_NO_WRITE_PERM);
    EXPECT_EQ(check(dir / "nowhere/m", euid, egid, &im, &rm), KIV_NO_DIR);
    EXPECT_EQ(check("m", euid, egid, &im, &rm), KIV_NO_DIR);  // a bare name has no directory
    EXPECT_EQ(kiv_access::check("", p + ".rec", euid, egid, &im, &rm), KIV_ERROR);
    chmod(sub.c_str(), 0700);
}

TEST_F(KivAccessTest, CheckWithoutNamesAndStatFailures) {
    KivFile f(100);
    int im = 0, rm = 0;
    EXPECT_EQ(f.check_stat(&im, &rm), KIV_ERROR);
    // A path through a plain file fails with ENOTDIR: not an absence.
    touch(dir / "plain", 0644);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kiv_access::check(dir / "plain/m.idx", dir / "plain/m.rec", euid, egid, &im, &rm), KIV_STAT);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("KivFile::open()/stat(index): ", 0), 0u);
    touch(dir / "m.idx", 0644);
    testing::internal::CaptureStderr();
    EXPECT_EQ(kiv_access::check(dir / "m.idx", dir / "plain/m.rec", euid, egid, &im, &rm), KIV_STAT);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("KivFile::open()/stat(data): ", 0), 0u);
}

class KivOpenTest : public KivAccessTest {};

TEST_F(KivOpenTest, OpeningResultsForMissingAndMisplacedFiles) {
    const std::string p = dir / "m";
    KivFile f(100);
    struct Case {
        const char* idx;  // "-" missing, "dir" a directory, otherwise contents
        const char* rec;
        int ro;
        int result;
        const char* message;  // start of the perror line, or null
    };
    const std::string idx_ok = magic_head(KivFile::kIdxMagic);
    const std::string rec_ok = magic_head(KivFile::kRecMagic);
    const Case cases[] = {
        {"idx", "-", 0, KIV_REC_MISSING, nullptr},
        {"-", "rec", 0, KIV_IDX_MISSING, nullptr},
        {"-", "-", 1, KIV_OPEN_IDX_RO, "KivFile:open()/fopen(index): "},
        {"idx", "-", 1, KIV_OPEN_REC_RO, "KivFile:open()/fopen(data): "},
        {"dir", "rec", 0, KIV_OPEN_IDX_RW, "KivFile:open()/fopen(index): "},
        {"idx", "dir", 0, KIV_OPEN_REC_RW, "KivFile:open()/fopen(data): "},
        {"idx", "rec", 1, KIV_READ_ONLY, nullptr},
        {"idx", "rec", 0, KIV_READ_WRITE, nullptr},
    };
    for (const Case& c : cases) {
        for (const char* ext : {".idx", ".rec"}) {
            rmdir((p + ext).c_str());
            unlink((p + ext).c_str());
        }
        auto make = [&](const char* what, const char* ext, const std::string& ok) {
            if (std::string(what) == "dir") {
                ASSERT_EQ(mkdir((p + ext).c_str(), 0755), 0);
            } else if (std::string(what) != "-") {
                spit(p + ext, ok);
            }
        };
        make(c.idx, ".idx", idx_ok);
        make(c.rec, ".rec", rec_ok);
        std::string what = std::string(c.idx) + "/" + c.rec + (c.ro ? " read-only" : "");
        testing::internal::CaptureStderr();
        EXPECT_EQ(f.open(p, c.ro), c.result) << what;
        std::string err = testing::internal::GetCapturedStderr();
        if (c.message != nullptr) {
            EXPECT_EQ(err.rfind(c.message, 0), 0u) << what << ": " << err;
        }
        EXPECT_EQ(f.is_open(), c.result <= KIV_OK) << what;
        EXPECT_EQ(f.writable(), c.result == KIV_READ_WRITE) << what;
        f.close();
        // Nothing was created by a failed open.
        if (std::string(c.idx) == "-") {
            EXPECT_NE(access((p + ".idx").c_str(), F_OK), 0) << what;
        }
        if (std::string(c.rec) == "-") {
            EXPECT_NE(access((p + ".rec").c_str(), F_OK), 0) << what;
        }
    }
}

TEST_F(KivOpenTest, CreatingFailsWhereTheNameLeadsNowhere) {
    // Dangling links: the names are absent, their targets cannot be made.
    const std::string p = dir / "m";
    KivFile f(100);
    ASSERT_EQ(symlink((dir / "nowhere/x.idx").c_str(), (p + ".idx").c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.open(p, 0), KIV_CREATE_IDX);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("KivFile:open()/fopen(index): ", 0), 0u);
    EXPECT_FALSE(f.is_open());

    unlink((p + ".idx").c_str());
    ASSERT_EQ(symlink((dir / "nowhere/x.rec").c_str(), (p + ".rec").c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.open(p, 0), KIV_CREATE_REC);
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("KivFile:open()/fopen(data): ", 0), 0u);
    EXPECT_FALSE(f.is_open());
    // The index made before stays with its magic only.
    EXPECT_EQ(slurp(p + ".idx"), magic_head(KivFile::kIdxMagic));

    EXPECT_EQ(f.open(dir / "nowhere/m", 0), KIV_NO_DIR);
    EXPECT_EQ(f.open("plain-name", 0), KIV_NO_DIR);
}

TEST_F(KivOpenTest, ReadOnlyRequestNeverMakesTheFileWritable) {
    const std::string p = dir / "m";
    KivFile f(100);
    ASSERT_EQ(f.open(p, 0), KIV_READ_WRITE);
    f.close();
    ASSERT_EQ(f.open(p, 1), KIV_READ_ONLY);
    EXPECT_FALSE(f.writable());
    int im = 0, rm = 0;
    EXPECT_EQ(f.check_stat(&im, &rm), KIV_READ_WRITE);  // the files as such are writable
    EXPECT_FALSE(f.writable());                          // the open stream is not
    f.close();
    // Files that the check finds read-only open read-only even when asked
    // for writing.
    chmod((p + ".rec").c_str(), 0444);
    EXPECT_EQ(f.open(p, 0), KIV_READ_ONLY);
    EXPECT_FALSE(f.writable());
    Kiv_Hdr h = hdr(1, KIV_CH_DATA, 0, 2);
    EXPECT_EQ(f.write(&h, "ab"), KIV_NO_WRITE_PERM);
    f.close();
    EXPECT_EQ(slurp(p + ".idx"), magic_head(KivFile::kIdxMagic));
}

// Runs `fn` as an unprivileged user: in a child process that gives up root
// when the tests run as root, directly otherwise. Returns fn's result, or -1
// when privileges cannot be dropped here.
int as_unprivileged(const std::function<int()>& fn) {
    if (geteuid() != 0) return fn();
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(255);
        _exit(fn());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    int code = WEXITSTATUS(status);
    return code == 255 ? -1 : code;
}

TEST_F(KivOpenTest, SystemRefusalsAreReportedWithTheirCodes) {
    // A file that the bits let pass but the system refuses (no read bit for
    // its owner, read bits for the others): the check says read-only, the
    // open itself fails.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string p = dir / "m";
    spit(p + ".idx", magic_head(KivFile::kIdxMagic));
    spit(p + ".rec", magic_head(KivFile::kRecMagic));
    chmod((p + ".idx").c_str(), 0044);
    chmod((p + ".rec").c_str(), 0644);
    const std::string sub = dir / "sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);  // owned by the parent's user
    if (geteuid() == 0) {
        ASSERT_EQ(chown((p + ".idx").c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown((p + ".rec").c_str(), 65534, 65534), 0);
    }
    int rc = as_unprivileged([&] {
        KivFile f(100);
        return f.open(p, 0);
    });
    if (rc < 0) GTEST_SKIP() << "cannot give up root privileges in this environment";
    EXPECT_EQ(rc, KIV_OPEN_IDX_RO);

    // Creating in someone else's directory: the check lets it pass (not the
    // owner), the system refuses.
    rc = as_unprivileged([&] {
        KivFile f(100);
        return f.open(sub + "/m", 0);
    });
    if (geteuid() == 0) {
        EXPECT_EQ(rc, KIV_CREATE_IDX);
    } else {
        EXPECT_EQ(rc, KIV_READ_WRITE);  // our own directory
    }
}

}  // namespace
