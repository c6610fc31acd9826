// $TMPDIR, where the tool keeps its temporary files, pointed at a test's own folder.
#pragma once

#ifndef _WIN32
#include <stdlib.h>

#include <string>

// Points $TMPDIR at `path` while it lives, and sets it back as it was, also when a test
// ends early.
class TmpdirSetting {
public:
    explicit TmpdirSetting(const std::string& path)
    {
        const char* before = getenv("TMPDIR");
        had_ = before != nullptr;
        if (had_) saved_ = before;
        point(path);
    }
    ~TmpdirSetting()
    {
        if (had_) {
            setenv("TMPDIR", saved_.c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    TmpdirSetting(const TmpdirSetting&) = delete;
    TmpdirSetting& operator=(const TmpdirSetting&) = delete;

    void point(const std::string& path) { setenv("TMPDIR", path.c_str(), 1); }

private:
    std::string saved_;
    bool had_ = false;
};
#endif
