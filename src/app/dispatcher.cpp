#include "app/dispatcher.hpp"

#include <algorithm>

#include "app/command_table.hpp"
#include "base/format.hpp"
#include "base/wipe.hpp"

namespace dovevid::app {

std::span<const command::CommandEntry> command_table() { return {kCommandTable.data(), kCommandTable.size()}; }

const command::CommandEntry* find_command_in(std::span<const command::CommandEntry> table, std::string_view name) {
  if (name.size() < kMinCommandNameLength || name.size() > kMaxCommandNameLength) return nullptr;
  auto it = std::lower_bound(table.begin(), table.end(), name, [](const command::CommandEntry& e, std::string_view n) {
    return command_name_less(e.name, n);
  });
  if (it == table.end() || it->name != name) return nullptr;
  return &*it;
}

const command::CommandEntry* find_command(std::string_view name) { return find_command_in(command_table(), name); }

namespace {

void run_handler(const command::CommandEntry& entry, command::Call& call, command::AppContext& app) {
  command::Args args(entry.name, call.args);
  Result<Json> outcome = fail(format_message("命令 {} 执行失败：内部错误", entry.name));
  // A body never throws by design; should a library throw all the same, the page still gets one answer and
  // the process goes on.
  try {
    outcome = entry.handler(args, app);
  } catch (const std::exception&) {
  }
  // The arguments' last use was the body: passphrases, passwords and tokens in them are wiped now, before the
  // call's memory goes back to the heap.
  wipe_json_strings(call.args);
  if (outcome)
    call.reply(true, std::move(*outcome));
  else
    call.reply(false, Json(std::move(outcome).error()));
}

}  // namespace

bool dispatch_command(command::Call& call, command::AppContext& app) {
  return dispatch_command_in(command_table(), call, app);
}

bool dispatch_command_in(std::span<const command::CommandEntry> table, command::Call& call, command::AppContext& app) {
  const command::CommandEntry* entry = find_command_in(table, call.name);
  if (!entry) return false;
  if (!call.args.is_object()) {
    wipe_json_strings(call.args);
    call.reply(false, Json(command::invalid_argument_message(entry->name, "args")));
    return true;
  }
  if (entry->execution == command::Execution::Synchronous) {
    run_handler(*entry, call, app);
  } else {
    // The task owns the whole call and answers it when it ends; nobody waits for it.
    app.spawn([entry, moved = std::move(call), &app]() mutable { run_handler(*entry, moved, app); });
  }
  return true;
}

bool gate_command_until_kernel_ready(command::Call& call, command::AppContext& app, const std::atomic<bool>& ready) {
  if (ready.load(std::memory_order_acquire)) return dispatch_command(call, app);
  if (call.name == "cloud_status" || call.name == "app_startup_status" || call.name == "app_startup_rendered")
    return dispatch_command(call, app);
  call.reply(false, Json(std::string(kGateMessage)));
  return true;
}

std::string command_not_found_message(std::string_view name) {
  return format_message("命令 {} 不存在", name);
}

}  // namespace dovevid::app
