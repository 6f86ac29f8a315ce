/*
 * Drives again, on one background thread, the executions a stopped service left mid-drive.
 * take_stock must run before the service serves anyone and before start, because the worker reads
 * stock_ without the lock. The worker narrows that stock to executions really left mid-drive and
 * keeps one entry per tree root. Each entry is queued, or parked in waiting_ under its program id
 * until catalog_changed hands it over. The queue is then drained one drive at a time until the
 * destructor sets stopping_.
 */
#include "resume.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <set>
#include <utility>

#include "engine/host-sqlite/driver.hpp"
#include "service_state.hpp"

namespace norvane_local {
namespace {

using nrx_host_sqlite::store::ExecutionRow;
using nrx_state::continuation::ExecutionStatus;

constexpr std::string_view kSearchFailed = "looking for interrupted executions failed: {}\n";
constexpr std::string_view kResumeFailed = "resuming execution {} failed: {}\n";

// Formats the whole message first, then writes it with one fputs to stderr.
template <class... Args>
void report(fmt::format_string<Args...> format, Args&&... args) {
  const std::string text = fmt::format(format, std::forward<Args>(args)...);
  std::fputs(text.c_str(), stderr);
}

// Of the executions as they stood before the service served anyone, those a
// drive left behind, each with the root of its tree. Only a cancel can have
// moved one since, and a cancel ends it.
std::expected<std::vector<std::pair<std::string, std::string>>, LocalError> left_behind(
    Store& store, const std::vector<std::string>& stock) {
  // A store error for any single id abandons the whole search, not just that id.
  std::vector<std::pair<std::string, std::string>> found;
  for (const std::string& id : stock) {
    auto left = nrx_host_sqlite::runtime::left_mid_drive(store, id);
    if (!left) return std::unexpected(LocalError::from_host(left.error().display()));
    if (!*left) continue;
    auto root = nrx_host_sqlite::runtime::root_execution(store, id);
    if (!root) return std::unexpected(LocalError::from_host(root.error().display()));
    found.emplace_back(id, std::move(*root));
  }
  return found;
}

}  // namespace

// stopping_ is set under the lock so the worker's wait predicate cannot miss it; a drive already
// running finishes before join returns, and entries still queued or waiting are dropped.
Resumer::~Resumer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::expected<void, LocalError> Resumer::take_stock() {
  auto rows = runtime_.stores.with([](Store& store) -> std::expected<std::vector<ExecutionRow>, LocalError> {
    auto all = store.executions();
    if (!all) return std::unexpected(store_error(std::move(all.error())));
    return std::move(*all);
  });
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const ExecutionRow& row : *rows) {
    const auto status = nrx_state::continuation::parse_status(row.status);
    if (status == ExecutionStatus::Running || status == ExecutionStatus::Runnable ||
        status == ExecutionStatus::Suspended) {
      stock_.push_back(row.id);
    }
  }
  return {};
}

// A second call finds the worker joinable and does nothing.
void Resumer::start() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (worker_.joinable()) return;
  worker_ = std::thread([this] { run(); });
}

void Resumer::catalog_changed() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each check takes the catalog lock while mutex_ is held, the order the lock rule allows.
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      const bool held = runtime_.catalog.with(
          [&](Catalog& c) { return c.files.contains(it->first) || c.deployed.contains(it->first); });
      if (!held) {
        ++it;
        continue;
      }
      for (Interrupted& found : it->second) queue_.push_back(std::move(found));
      it = waiting_.erase(it);
    }
  }
  changed_.notify_all();
}

void Resumer::place(Interrupted found) {
  const bool held = runtime_.catalog.with([&](Catalog& c) {
    return c.files.contains(found.program_id) || c.deployed.contains(found.program_id);
  });
  if (held) {
    queue_.push_back(std::move(found));
  } else {
    // The key is copied out first, so moving `found` into the vector cannot empty it, whichever
    // argument is evaluated first.
    std::string program_id = found.program_id;
    waiting_[std::move(program_id)].push_back(std::move(found));
  }
}

void Resumer::find_interrupted() {
  auto found = runtime_.stores.with([&](Store& store) { return left_behind(store, stock_); });
  // Cleared on failure too, so a failed search is not retried and nothing is queued.
  stock_.clear();
  if (!found) {
    report(kSearchFailed, found.error().display());
    return;
  }
  // Each tree is driven once, from its root, whichever of its executions was cut off.
  std::set<std::string, std::less<>> roots;
  std::vector<Interrupted> interrupted;
  for (auto& [id, root] : *found) {
    // The root is marked before its record is looked up, so a failed lookup also skips the tree's
    // other executions; for example c1 and c2 under root r give one entry, with id c1.
    if (!roots.insert(root).second) continue;
    auto record = runtime_.product.with([&](ProductDb& db) { return db.record(root); });
    if (!record) {
      report(kResumeFailed, id, record.error().display());
      continue;
    }
    // A missing record gives an empty program id, which is placed like any other.
    std::string program_id = *record ? std::move((*record)->program_id) : std::string();
    interrupted.push_back(Interrupted{std::move(id), std::move(root), std::move(program_id)});
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Interrupted& one : interrupted) place(std::move(one));
  }
  changed_.notify_all();
}

void Resumer::run() {
  find_interrupted();
  for (;;) {
    Interrupted next;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // stopping_ is checked before the queue, so the destructor ends the loop even with entries
      // pending.
      changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // The drive runs outside the lock, so catalog_changed and the destructor do not wait on it; a
    // failure is reported under the root and the worker moves on.
    if (auto resumed = runtime_.resume_interrupted(next); !resumed) {
      report(kResumeFailed, next.root, resumed.error().display());
    }
  }
}

}  // namespace norvane_local
