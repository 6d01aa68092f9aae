// Threads with a chosen stack size, over pthreads.

#include "platform/thread.hpp"

#include <pthread.h>

#include <system_error>

namespace lumetra::platform {
namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

// The name is cut to 15 bytes because Linux refuses a longer one.
void* thread_main(void* argument) {
  auto* start = static_cast<ThreadStart*>(argument);
  (void)pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
  start->body();
  return nullptr;
}

} // namespace

Status run_on_own_thread(std::size_t stack_bytes, const std::string& name,
                         std::function<void()> body) {
  pthread_attr_t attributes;
  if (const int code = pthread_attr_init(&attributes); code != 0) {
    return fail(Error::os(std::error_code(code, std::system_category())));
  }
  // Lives on this stack while the thread uses it through a pointer; the join below keeps it alive
  // long enough.
  ThreadStart start{name, std::move(body)};
  pthread_t thread{};
  // A size below the system's minimum fails here, and then no thread starts. These calls return
  // their error code instead of setting errno.
  int code = pthread_attr_setstacksize(&attributes, stack_bytes);
  if (code == 0) {
    code = pthread_create(&thread, &attributes, thread_main, &start);
  }
  pthread_attr_destroy(&attributes);
  if (code != 0) {
    return fail(Error::os(std::error_code(code, std::system_category())));
  }
  pthread_join(thread, nullptr);
  return {};
}

} // namespace lumetra::platform
