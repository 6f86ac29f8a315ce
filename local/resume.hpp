// Executions that a stopped service left in the middle of a drive (killed,
// crashed, or ended by SIGTERM while a request ran one) are driven again,
// once each and in the background, when the service starts: left alone, one
// would stay running for good, or waiting on what a drive delivers at once
// (a timer, a compiler's yield, an event it already took, a finished child).
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "error.hpp"

namespace norvane_local {

class LocalRuntime;

// One execution found in the middle of a drive, and what is driven for it:
// the execution at the root of its tree of children, a program of `program_id`.
struct Interrupted {
  std::string id;
  std::string root;
  std::string program_id;
};

// Lock order: `mutex_` is taken before the runtime's catalog lock, never
// while a drive lock is held, and never the other way round.
class Resumer {
 public:
  explicit Resumer(LocalRuntime& runtime) : runtime_(runtime) {}
  // Waits for the drive in progress, if any; those not begun are left as they are.
  ~Resumer();
  Resumer(const Resumer&) = delete;
  Resumer& operator=(const Resumer&) = delete;

  // Notes the executions that may have been left mid-drive, before the
  // service serves anyone: one started afterwards never was.
  std::expected<void, LocalError> take_stock();
  // Finds which of them were, and drives those one after another on a
  // thread of its own. One whose program the catalog does not hold yet (a
  // program the development session registers once the service is ready)
  // waits until a registration or a deploy brings it.
  void start();
  // Hands over those that wait for a program the catalog now holds.
  void catalog_changed();

 private:
  void run();
  void find_interrupted();
  // Queues `found` when the catalog holds its program, else keeps it waiting.
  // Called with `mutex_` held.
  void place(Interrupted found);

  LocalRuntime& runtime_;
  // Running or suspended before the service served anyone: filled before
  // the worker starts, then the worker's alone.
  std::vector<std::string> stock_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<Interrupted> queue_;
  std::map<std::string, std::vector<Interrupted>, std::less<>> waiting_;  // by program id
  std::thread worker_;
};

}  // namespace norvane_local
