// Loaded with LD_PRELOAD into a test program: makes fsync fail, on directories or on regular
// files, with an error the test chooses, as some network and FUSE file systems do. The test
// finds the two functions below with dlsym; until it calls them, fsync is the C library's.

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>

extern "C" {
// `kind` 0 fails nothing, 1 the fsync of a directory, 2 that of a regular file, with `error`.
void kelvane_fsync_shim_fail(int kind, int error);
// How many fsync calls the shim has failed so far.
long kelvane_fsync_shim_failures();
int fsync(int fd);
}

namespace {

std::atomic<int> failing_kind{0};
std::atomic<int> failing_error{0};
std::atomic<long> failures{0};

} // namespace

void kelvane_fsync_shim_fail(int kind, int error)
{
    failing_error = error;
    failing_kind = kind;
}

long kelvane_fsync_shim_failures()
{
    return failures;
}

int fsync(int fd)
{
    static auto* real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    if (const int kind = failing_kind; kind != 0) {
        struct stat status { };
        if (::fstat(fd, &status) == 0
            && ((kind == 1 && S_ISDIR(status.st_mode)) || (kind == 2 && S_ISREG(status.st_mode)))) {
            ++failures;
            errno = failing_error;
            return -1;
        }
    }
    return real(fd);
}
