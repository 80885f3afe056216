// Service threads over std::thread: one lock and one condition for every
// end, so a wait may watch several threads at once.
#include "threads.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

struct ThreadService {
  bool fini = false;  // under verrou()
  int code = 0;
};

namespace {

// Never destroyed: a detached thread may still signal its end while the
// process runs its static destructors.
std::mutex& verrou() {
  static auto* m = new std::mutex;
  return *m;
}
std::condition_variable& condition() {
  static auto* c = new std::condition_variable;
  return *c;
}

// Thrown by fin_thread, caught by the thread's own frame.
struct FinThread {
  int code;
};

void termine(ThreadService& t, int code) {
  {
    std::lock_guard<std::mutex> l(verrou());
    t.fini = true;
    t.code = code;
  }
  condition().notify_all();
}

}  // namespace

int lance_thread(int (*routine)(void*), void* argument, HandleThread& handle) {
  handle.reset();
  if (!routine) return -1;
  auto etat = std::make_shared<ThreadService>();
  try {
    std::thread([etat, routine, argument] {
      int code = -1;
      try {
        code = routine(argument);
      } catch (const FinThread& f) {
        code = f.code;
      } catch (...) {
        code = -1;
      }
      termine(*etat, code);
    }).detach();
  } catch (const std::system_error&) {
    return -1;
  }
  handle = std::move(etat);
  return 0;
}

int attend_thread(const HandleThread& handle) {
  if (!handle) return -1;
  std::unique_lock<std::mutex> l(verrou());
  condition().wait_for(l, std::chrono::milliseconds(THREAD_DELAI_ATTENTE_MS),
                       [&] { return handle->fini; });
  return 0;
}

int attend_threads(const std::vector<HandleThread>& handles, int64_t delai_ms) {
  if (handles.empty() || handles.size() > static_cast<size_t>(THREAD_MAX_ATTENTE)) return -1;
  for (const HandleThread& h : handles)
    if (!h) return -1;
  int termines = 0;
  auto compte = [&] {
    termines = 0;
    for (const HandleThread& h : handles) termines += h->fini ? 1 : 0;
    return termines > 0;
  };
  std::unique_lock<std::mutex> l(verrou());
  condition().wait_for(l, std::chrono::milliseconds(delai_ms < 0 ? 0 : delai_ms), compte);
  return termines;
}

int attend_fin_thread(const HandleThread& handle) {
  if (!handle) return -1;
  std::unique_lock<std::mutex> l(verrou());
  condition().wait(l, [&] { return handle->fini; });
  return 0;
}

int thread_termine(const HandleThread& handle) {
  if (!handle) return -1;
  std::lock_guard<std::mutex> l(verrou());
  return handle->fini ? 1 : 0;
}

int code_thread(const HandleThread& handle) {
  if (!handle) return 0;
  std::lock_guard<std::mutex> l(verrou());
  return handle->fini ? handle->code : 0;
}

void fin_thread(int code) { throw FinThread{code}; }
