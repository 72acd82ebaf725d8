#pragma once
// A small tmpfs mounted on a directory of the test's own, which a filler file
// can take whole and give back: the daemon's data directory on a full disk.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

namespace tessaron::integration {

class SmallDisk {
public:
    SmallDisk(std::string path, int mebibytes) : path_(std::move(path)) {
        std::error_code ignored;
        std::filesystem::create_directories(path_, ignored);
        const std::string options = "size=" + std::to_string(mebibytes) + "m,mode=0700";
        mounted_ = ::mount("tessaron-test", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

    // Takes every byte left, down to the last one; false when the file system
    // did not run out of room.
    bool fill() const {
        const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return errno == ENOSPC;
        const std::string block(65536, 'x');
        for (size_t chunk : {block.size(), size_t(4096), size_t(1)})
            while (::write(fd, block.data(), chunk) > 0) {
            }
        const int error = errno;
        ::close(fd);
        return error == ENOSPC;
    }
    void makeRoom() const { std::filesystem::remove(filler()); }

private:
    std::string filler() const { return path_ + "/filler"; }
    std::string path_;
    bool mounted_ = false;
};

} // namespace tessaron::integration
