#pragma once
// A temporary folder for one test: created under /tmp, removed with all it
// holds when the object goes.

#include <dirent.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kiv_test {

class TempDir {
public:
    explicit TempDir(const std::string& tag = "kiv-test") {
        std::string tmpl = "/tmp/" + tag + "-XXXXXX";
        if (const char* p = mkdtemp(tmpl.data())) path_ = p;
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // The names in the folder, without "." and "..", in no particular order.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        if (DIR* d = opendir(path_.c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') out.emplace_back(e->d_name);
            closedir(d);
        }
        return out;
    }

private:
    std::string path_;
};

}  // namespace kiv_test
