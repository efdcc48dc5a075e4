#include "app/dispatcher.hpp"

#include <algorithm>
#include <memory>

#include "app/command_table.hpp"
#include "base/format.hpp"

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
    call.reply(false, Json(command::invalid_argument_message(entry->name, "args")));
    return true;
  }
  if (entry->execution == command::Execution::Synchronous) {
    run_handler(*entry, call, app);
  } else {
    // The task answers the call when it ends; the context's command threads own it, and the program's end
    // waits for it. A task that cannot start (the program is ending) is answered here.
    auto shared = std::make_shared<command::Call>(std::move(call));
    if (!app.spawn([entry, shared, &app] { run_handler(*entry, *shared, app); }))
      shared->reply(false, Json(app.command_threads().closed() ? command_refused_at_exit_message(entry->name)
                                                                : format_message("命令 {} 执行失败：内部错误", entry->name)));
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

std::string command_refused_at_exit_message(std::string_view name) {
  return format_message("应用正在退出，命令 {} 未执行", name);
}

std::string command_not_found_message(std::string_view name) {
  return format_message("命令 {} 不存在", name);
}

}  // namespace dovevid::app
