#pragma once
// The long-lived threads of the application (and the threads started per action that may still
// run at exit): each is a std::jthread whose body receives a stop token. At exit the group asks
// every thread to stop and joins them; a thread that waits must wake on its token (the clock's
// sleeps do).
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace velmoran::platform {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup();  // stop_and_join
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts a thread running `body`; answers false once the group is stopping (nothing starts).
  // Throws std::system_error when the system refuses a thread.
  bool spawn(std::function<void(std::stop_token)> body);
  // Asks every thread to stop, then joins them all; later spawns start nothing.
  void stop_and_join();
  // The threads that have not ended yet.
  std::size_t running();

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<bool> done;
  };
  void reap();  // joins the threads that have ended; mu_ held

  std::mutex mu_;
  bool stopping_ = false;
  std::list<Entry> threads_;
  std::shared_ptr<std::mutex> done_mu_ = std::make_shared<std::mutex>();
};

// The process-wide group of the application's background threads; the entry stops and joins it
// when the event loop has ended.
ThreadGroup& background_threads();

}  // namespace velmoran::platform
