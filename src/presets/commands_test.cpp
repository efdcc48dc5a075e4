/*
 * Calls the preset command handlers directly against a temporary access-control workspace and
 * checks what each call returns and what it leaves behind. The checks follow the order of a
 * command's gates: the role is refused first, then malformed arguments, then an expected list that
 * no longer matches the store. The audit log tells the stages apart, since the first two leave no
 * event while the last one records a failure.
 */
#include <gtest/gtest.h>

#include "access_control/test_fixture.hpp"
#include "audit/audit_reading.hpp"
#include "command/command.hpp"
#include "presets/commands.hpp"
#include "presets/view_store.hpp"
#include "support/test_env.hpp"

namespace dovevid::presets {
namespace {

class PresetCommands : public access_control::testing::AccessControlTest {
 protected:
  // Goes straight to the handler, so the kCommands table takes no part; the name only travels
  // inside Args and has to be kept in step with the handler by hand.
  Result<Json> call(command::Handler handler, std::string_view name, const Json& args) {
    return handler(command::Args(name, args), app_);
  }
  // Counts within the single page that is read. A log that cannot be read gives 0, the same as a
  // log without the action.
  std::size_t audit_count(std::string_view action) {
    auto page = audit::read_audit_page(workspace_, 200);
    if (!page) return 0;
    return static_cast<std::size_t>(
        std::count_if(page->begin(), page->end(), [&](const audit::AuditEvent& e) { return e.action == action; }));
  }
  command::AppContext app_;
};

Json view_input() {
  return Json::parse(R"({"name":"a","query":"","group":null,"tag":null,"favoriteOnly":false,"sort":"default",
    "runtimeFilter":"all","isDefault":false,"isPinned":false,"quickAccessOrder":null,"selectFixedOnApply":false,
    "profileIds":[]})");
}

TEST_F(PresetCommands, AuditorIsRefusedTheChangesAndStillLists) {
  write_policy(access_control::testing::policy_text(true, "auditor"));
  // All four changing commands must give this same text, which says that the auditor role lacks
  // the permission and an administrator has to unlock it.
  const std::string refusal = "当前 auditor 角色没有执行此操作的权限，请管理员解锁";
  Json upsert = {{"input", view_input()}, {"expectedViews", Json::array()}};
  EXPECT_EQ(call(&cmd_upsert_saved_view, "upsert_saved_view", upsert).error(), refusal);
  Json del = {{"id", "x"}, {"expectedViews", Json::array()}};
  EXPECT_EQ(call(&cmd_delete_saved_view, "delete_saved_view", del).error(), refusal);
  Json template_upsert = {{"input", Json::parse(R"({"name":"t","group":"","tags":[],"color":"#216e5c","locale":"zh-CN",
    "startUrl":"https://example.test","notes":"","proxyPolicy":"direct"})")}, {"expectedTemplates", Json::array()}};
  EXPECT_EQ(call(&cmd_upsert_profile_template, "upsert_profile_template", template_upsert).error(), refusal);
  Json template_delete = {{"id", "x"}, {"expectedTemplates", Json::array()}};
  EXPECT_EQ(call(&cmd_delete_profile_template, "delete_profile_template", template_delete).error(), refusal);
  // The counts are unsigned, so their sum is 0 only when each of the four is 0.
  EXPECT_EQ(audit_count("create-saved-view") + audit_count("delete-saved-view") +
                audit_count("create-profile-template") + audit_count("delete-profile-template"),
            0u);
  // The refused upsert must not even create the store file; the list call below therefore also
  // shows that a missing file reads as an empty list.
  EXPECT_FALSE(std::filesystem::exists(workspace_ / kSavedViewsFileName));
  auto listed = call(&cmd_list_saved_views, "list_saved_views", Json::object());
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ((*listed)["total"], 0);
  EXPECT_TRUE(call(&cmd_list_profile_templates, "list_profile_templates", Json::object()).has_value());
}

TEST_F(PresetCommands, ArgumentsAreReadStrictlyBeforeTheBodyRuns) {
  struct Case {
    const char* what;
    Json args;
  };
  // The id of an update is an argument next to the input, never a member of it, so an otherwise
  // good input with an id must be refused.
  Json with_id = view_input();
  with_id["id"] = "x";
  const std::vector<Case> cases = {
      {"missing expectedViews", {{"input", view_input()}}},
      {"input with id", {{"input", with_id}, {"expectedViews", Json::array()}}},
      {"expectedViews holds a string", {{"input", view_input()}, {"expectedViews", Json::array({"x"})}}},
      {"id a number", {{"id", 5}, {"input", view_input()}, {"expectedViews", Json::array()}}},
  };
  for (const auto& c : cases) {
    auto got = call(&cmd_upsert_saved_view, "upsert_saved_view", c.args);
    ASSERT_FALSE(got.has_value()) << c.what;
    // These prefixes mark errors of argument reading. A refusal by the command body, such as the
    // stale list below, has a different text and would fail here.
    EXPECT_TRUE(got.error().starts_with("invalid args `") || got.error().starts_with("command ")) << got.error();
  }
  EXPECT_EQ(audit_count("create-saved-view"), 0u);
  // A refusal after the first read is audited as a failure with the fixed message.
  Json stale = {{"input", view_input()}, {"expectedViews", Json::parse(R"([{"id":"0b6f4a8e-7c1d-4c2a-9f5e-3d2b1a0c9e8f",
    "name":"a","query":"","group":null,"tag":null,"favoriteOnly":false,"sort":"default","runtimeFilter":"all",
    "isDefault":false,"isPinned":false,"quickAccessOrder":null,"selectFixedOnApply":false,"profileIds":[],
    "createdAt":"2020-08-25T07:56:00+00:00","updatedAt":"2020-08-25T07:56:00+00:00"}])")}};
  // The caller claims to have seen one view while nothing has been stored, so the comparison fails
  // and the caller is told to refresh and retry.
  EXPECT_EQ(call(&cmd_upsert_saved_view, "upsert_saved_view", stale).error(), "保存视图清单已变化，请刷新后重试");
  auto page = audit::read_audit_page(workspace_, 200);
  ASSERT_TRUE(page.has_value());
  // The count above was 0, so an event found here can only come from the stale call.
  auto event = std::find_if(page->begin(), page->end(), [](const audit::AuditEvent& e) { return e.action == "create-saved-view"; });
  ASSERT_NE(event, page->end());
  EXPECT_FALSE(event->success);
  EXPECT_EQ(event->message, "保存视图写入失败");
  EXPECT_EQ(event->actor, "desktop");
}

}  // namespace
}  // namespace dovevid::presets
