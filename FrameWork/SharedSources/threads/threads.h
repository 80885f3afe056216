// Threads of the services: a routine started on its own thread, waits with
// a time limit (a run hook polls its stop request between two waits) and
// the wait for the end.
//
// A handle stays valid after the thread ended; the thread itself runs
// detached, so dropping every handle never blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct ThreadService;
using HandleThread = std::shared_ptr<ThreadService>;

// Most threads one wait may watch.
inline constexpr int THREAD_MAX_ATTENTE = 64;
// Time limit of attend_thread and of the services' waits, milliseconds.
inline constexpr int64_t THREAD_DELAI_ATTENTE_MS = 1000;

// Starts routine(argument) on a new thread. 0, or -1 when the thread cannot
// be started (handle then null).
int lance_thread(int (*routine)(void*), void* argument, HandleThread& handle);

// Waits up to 1 s for the thread's end: -1 for a null handle, else 0 (also
// when it has ended, or still runs after the delay).
int attend_thread(const HandleThread& handle);

// Waits up to delai_ms until one of the threads has ended: the number of
// ended threads (0 after the delay), or -1 at once for an empty list, more
// than THREAD_MAX_ATTENTE threads or a null handle.
int attend_threads(const std::vector<HandleThread>& handles,
                   int64_t delai_ms = THREAD_DELAI_ATTENTE_MS);

// Waits without limit for the thread's end: 0, or -1 for a null handle.
int attend_fin_thread(const HandleThread& handle);

// 1 when the thread has ended, 0 while it runs, -1 for a null handle.
int thread_termine(const HandleThread& handle);

// The routine's result once the thread has ended (the code given to
// fin_thread, -1 when the routine threw); 0 before.
int code_thread(const HandleThread& handle);

// Ends the calling thread (one started by lance_thread) with a code; the
// stack is unwound, so its objects are destroyed.
[[noreturn]] void fin_thread(int code = 0);
