#include "profiles/profile_commands.hpp"

#include "base/wipe.hpp"
#include "profiles/profile_credentials.hpp"
#include "profiles/profile_draft.hpp"
#include "profiles/profile_operations.hpp"
#include "profiles/trash_operations.hpp"

namespace dovevid::profiles {

namespace {

// The draft argument; its password is wiped when the call is over.
struct DraftArgument {
  ProfileDraft draft;
  ~DraftArgument() { wipe_string(draft.proxyPassword); }
};

}  // namespace

Result<Json> cmd_create_profile(const command::Args& args, command::AppContext& app) {
  DraftArgument d{TRY(decode_profile_draft_argument(args.command(), args.payload()))};
  auto kernel_slot = TRY(args.optional_string("kernelSlot"));
  return create_profile(app, d.draft, kernel_slot);
}

Result<Json> cmd_update_profile(const command::Args& args, command::AppContext& app) {
  std::string id = TRY(args.string("id"));
  DraftArgument d{TRY(decode_profile_draft_argument(args.command(), args.payload()))};
  return update_profile(app, id, d.draft);
}

Result<Json> cmd_duplicate_profile(const command::Args& args, command::AppContext& app) {
  std::string id = TRY(args.string("id"));
  return duplicate_profile(app, id);
}

Result<Json> cmd_list_profiles(const command::Args&, command::AppContext& app) { return list_profiles(app); }

Result<Json> cmd_set_profile_favorite(const command::Args& args, command::AppContext& app) {
  std::string id = TRY(args.string("id"));
  bool favorite = TRY(args.boolean("favorite"));
  return set_profile_favorite(app, id, favorite);
}

Result<Json> cmd_set_profile_launch_paused(const command::Args& args, command::AppContext& app) {
  std::string id = TRY(args.string("id"));
  bool paused = TRY(args.boolean("launchPaused"));
  return set_profile_launch_paused(app, id, paused);
}

Result<Json> cmd_delete_profile(const command::Args& args, command::AppContext& app) {
  std::string id = TRY(args.string("id"));
  return delete_profile(app, id);
}

Result<Json> cmd_list_deleted_profiles(const command::Args&, command::AppContext& app) {
  return list_deleted_profiles(app);
}

Result<Json> cmd_restore_deleted_profile(const command::Args& args, command::AppContext& app) {
  std::string id = TRY(args.string("trashId"));
  return restore_deleted_profile(app, id);
}

Result<Json> cmd_preview_expired_trash(const command::Args&, command::AppContext& app) {
  return preview_expired_trash(app);
}

Result<Json> cmd_purge_expired_trash(const command::Args& args, command::AppContext& app) {
  Json ids = TRY(args.read("expectedIds", *record::array_of(record::text())));
  std::string digest = TRY(args.string("expectedAuthorizationDigest"));
  return purge_expired_trash(app, ids.get<std::vector<std::string>>(), digest);
}

Result<Json> cmd_permanently_delete_profile(const command::Args& args, command::AppContext& app) {
  std::string id = TRY(args.string("trashId"));
  return permanently_delete_profile(app, id);
}

Result<Json> cmd_retry_orphan_profile_credentials(const command::Args&, command::AppContext& app) {
  return to_json(TRY(retry_orphan_profile_credentials(app)));
}

}  // namespace dovevid::profiles
