#include "audit/commands.hpp"

#include "audit/audit_reading.hpp"

namespace dovevid::audit {

Result<Json> cmd_get_audit_health(const command::Args&, command::AppContext&) {
  return audit_integrity_status_to_json(get_audit_health());
}

Result<Json> cmd_list_audit_events(const command::Args& args, command::AppContext&) {
  auto limit = TRY(args.optional_u64("limit"));
  AuditEventPage page = TRY(list_audit_events(limit));
  return audit_event_page_to_json(page);
}

}  // namespace dovevid::audit
