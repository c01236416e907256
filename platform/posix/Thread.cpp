// platform::StartDetachedThread on POSIX threads.
#include "platform/Thread.h"

#include <pthread.h>

#include <climits>
#include <cstring>
#include <memory>

namespace platform {

namespace {

// Runs a callable on a detached POSIX thread: the callable moves to the heap, travels through the
// void* argument and is deleted by the new thread after its call, while an empty result string
// means the thread was created.
void* RunBody(void* argument) {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(argument));
  (*body)();
  return nullptr;
}

}  // namespace

std::string StartDetachedThread(std::size_t stackBytes, std::function<void()> body) {
  pthread_attr_t attributes;
  int error = pthread_attr_init(&attributes);
  if (error != 0) return std::strerror(error);
  // pthread_attr_setstacksize refuses sizes below this minimum, so smaller requests, 0 included,
  // are raised to it.
  if (stackBytes < static_cast<std::size_t>(PTHREAD_STACK_MIN))
    stackBytes = static_cast<std::size_t>(PTHREAD_STACK_MIN);
  error = pthread_attr_setstacksize(&attributes, stackBytes);
  if (error == 0) error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  if (error == 0) {
    auto owned = std::make_unique<std::function<void()>>(std::move(body));
    pthread_t thread;
    error = pthread_create(&thread, &attributes, RunBody, owned.get());
    // The thread may have deleted the callable by now; release only forgets the pointer and does
    // not touch what it points to.
    if (error == 0) owned.release();  // the thread owns it now
  }
  pthread_attr_destroy(&attributes);
  return error == 0 ? std::string() : std::string(std::strerror(error));
}

}  // namespace platform
