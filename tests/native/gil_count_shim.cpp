// Test-only LD_PRELOAD library: counts how often one chosen thread takes the
// GIL. It stands in front of the interpreter's PyGILState_Ensure and
// PyEval_RestoreThread (every way a thread without the GIL gets it back) and
// counts the calls made on the watched thread; the tests read the count
// through ctypes. PyGILState_Ensure on a thread that already has a thread
// state goes on to PyEval_RestoreThread, so one acquisition may count twice:
// the tests compare with zero. Built with the tests, never installed.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<long> g_watched{-1};
std::atomic<long> g_count{0};

bool on_watched_thread() { return syscall(SYS_gettid) == g_watched.load(); }

template <class F>
F next_symbol(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

// Starts counting for the thread `tid` (a native thread id) from zero.
void nyro_gil_count_watch(long tid) {
    g_count.store(0);
    g_watched.store(tid);
}

long nyro_gil_count() { return g_count.load(); }

int PyGILState_Ensure(void) {
    static auto real = next_symbol<int (*)(void)>("PyGILState_Ensure");
    if (on_watched_thread()) g_count.fetch_add(1);
    return real();
}

void PyEval_RestoreThread(void* tstate) {
    static auto real = next_symbol<void (*)(void*)>("PyEval_RestoreThread");
    if (on_watched_thread()) g_count.fetch_add(1);
    real(tstate);
}

}  // extern "C"
