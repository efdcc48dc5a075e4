/*
 * Adapts named command arguments to calls on the snapshot store. An argument that fails to parse
 * returns its error before the store is called, and the store's result is passed back unchanged.
 */
#include "backups/commands.hpp"

#include "backups/snapshot_store.hpp"

namespace dovevid::backups {

Result<Json> cmd_create_profile_backup(const command::Args& args, command::AppContext& app) {
  return create_profile_backup(app, TRY(args.string("profileId")));
}

Result<Json> cmd_list_profile_backups(const command::Args& args, command::AppContext&) {
  return list_profile_backups(TRY(args.optional_string("profileId")));
}

Result<Json> cmd_delete_profile_backup(const command::Args& args, command::AppContext& app) {
  return delete_profile_backup(app, TRY(args.string("id")));
}

Result<Json> cmd_prune_profile_backup_history(const command::Args& args, command::AppContext& app) {
  // Read in its own statement, so a bad profile id is reported before a bad keep count.
  const std::string profile = TRY(args.string("profileId"));
  return prune_profile_backup_history(app, profile, TRY(args.optional_u64("keep")));
}

}  // namespace dovevid::backups
