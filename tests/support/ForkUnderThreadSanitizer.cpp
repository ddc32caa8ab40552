// GCC 12's ThreadSanitizer runtime takes every clone() for a fork: it raises
// the calling thread's interceptor-ignore and report-suppress counts before
// the call and lowers them again in the child and in the parent. Qt starts
// processes with clone(CLONE_VM | CLONE_VFORK), whose child runs on the
// parent's memory, so both counts are lowered twice and the parent's thread
// is left at -1: from then on its locks, waits and thread starts go unseen,
// and other threads report races on data it only touches under a lock (with
// the lock "created at" the other thread). Such a clone is made a plain fork
// here, which the runtime handles; Qt's child only sets up and execs.
#if defined(__SANITIZE_THREAD__)

#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

#include <cstdarg>

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) noexcept
{
    va_list more;
    va_start(more, arg);
    pid_t* parentTid = va_arg(more, pid_t*);
    void* tls = va_arg(more, void*);
    pid_t* childTid = va_arg(more, pid_t*);
    va_end(more);
    using Clone = int (*)(int (*)(void*), void*, int, void*, pid_t*, void*, pid_t*);
    // The sanitizer's clone, which comes after this program's own.
    static const auto next = reinterpret_cast<Clone>(dlsym(RTLD_NEXT, "clone"));
    constexpr int vfork = CLONE_VM | CLONE_VFORK;
    if ((flags & vfork) == vfork && !(flags & CLONE_THREAD))
        flags &= ~vfork;
    return next(fn, stack, flags, arg, parentTid, tls, childTid);
}

#endif
