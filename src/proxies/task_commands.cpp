/*
 * Turns the named arguments of the page commands into typed values and passes them to the proxy
 * check task functions, whose result goes back as it is. Arguments are read one after another
 * through TRY, so the first one that cannot be read ends the command before a task function is
 * called. The only thing kept between calls is the type description of the id list.
 */
#include "proxies/task_commands.hpp"

#include "base/record_reader.hpp"
#include "proxies/proxy_check_task.hpp"

namespace dovevid::proxies {

Result<Json> cmd_start_proxy_check_task(const command::Args& args, command::AppContext& app) {
  // Absent or null: every stored proxy, in store order.
  static const record::TypeRef kIds = record::array_of(record::text());
  auto read = TRY(args.read_optional("ids", *kIds));
  std::optional<std::vector<std::string>> ids;
  if (read && !read->is_null()) {
    // Made before the loop, so that an empty array arrives as an empty list and is not taken for
    // the "every stored proxy" case.
    ids.emplace();
    for (const auto& id : *read) ids->push_back(id.get<std::string>());
  }
  std::string request_id = TRY(args.string("requestId"));
  std::uint64_t count = TRY(args.u64("expectedTargetCount"));
  return start_proxy_check_task(app, ids, request_id, count);
}

Result<Json> cmd_retry_proxy_check_task_failures(const command::Args& args, command::AppContext& app) {
  std::string id = TRY(args.string("id"));
  std::string request_id = TRY(args.string("requestId"));
  // The start time and the count are what the caller believes about the task; they are passed on
  // with the id and compared with nothing here.
  std::string started_at = TRY(args.string("expectedStartedAt"));
  std::uint64_t count = TRY(args.u64("expectedTargetCount"));
  return retry_proxy_check_task_failures(app, id, request_id, started_at, count);
}

Result<Json> cmd_cancel_proxy_check_task(const command::Args& args, command::AppContext& app) {
  std::string id = TRY(args.string("id"));
  std::string request_id = TRY(args.string("requestId"));
  std::string started_at = TRY(args.string("expectedStartedAt"));
  std::uint64_t count = TRY(args.u64("expectedTargetCount"));
  return cancel_proxy_check_task(app, id, request_id, started_at, count);
}

Result<Json> cmd_get_proxy_check_task(const command::Args& args, command::AppContext& app) {
  return get_proxy_check_task(app, TRY(args.string("requestId")));
}

Result<Json> cmd_list_proxy_check_tasks(const command::Args& args, command::AppContext& app) {
  return list_proxy_check_tasks(app, TRY(args.string("requestId")));
}

}  // namespace dovevid::proxies
