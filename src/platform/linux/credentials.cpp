#include "platform/credentials.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <cstring>
#include <mutex>

#include "base/text.hpp"

namespace dovevid::platform {
namespace {

using Clock = std::chrono::steady_clock;

// After a cancel, the cancelled call still reports back; this is how long we wait for that report.
constexpr std::chrono::milliseconds kCancelGrace{250};

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "com.dovevid.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// Where one asynchronous call reports its result. Allocated per call; left alive when the call never reported
// back, because the library may still hold the pointer.
struct Pending {
  GAsyncResult* result = nullptr;
  ~Pending() {
    if (result) g_object_unref(result);
  }
};

void on_ready(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean wake_up(gpointer) { return G_SOURCE_REMOVE; }

// Runs the private context until the call reported back or the deadline passed.
bool iterate_until(GMainContext* context, const Pending& pending, Clock::time_point deadline) {
  while (!pending.result) {
    auto now = Clock::now();
    if (now >= deadline) return false;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    GSource* timer = g_timeout_source_new(static_cast<guint>(left));
    g_source_set_callback(timer, wake_up, nullptr, nullptr);
    g_source_attach(timer, context);
    g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  return true;
}

CredentialError error_of(const GError* error) {
  std::string detail = error && error->message ? error->message : "unknown error";
  if (!error) return {CredentialErrorKind::Failed, detail};
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return {CredentialErrorKind::TimedOut, detail};
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_NO_REPLY:
      case G_DBUS_ERROR_TIMEOUT:
      case G_DBUS_ERROR_TIMED_OUT:
        return {CredentialErrorKind::TimedOut, detail};
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return {CredentialErrorKind::Unavailable, detail};
      default:
        break;
    }
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) return {CredentialErrorKind::Unavailable, detail};
  return {CredentialErrorKind::Failed, detail};
}

// One credential call on a private main context of this thread, so that it neither depends on nor disturbs
// whatever main loop the caller runs, and so that it can be abandoned at the deadline.
class Session {
 public:
  explicit Session(std::chrono::milliseconds timeout)
      : context_(g_main_context_new()), cancellable_(g_cancellable_new()),
        deadline_(Clock::now() + std::max(timeout, std::chrono::milliseconds(0))) {
    g_main_context_push_thread_default(context_);
  }
  ~Session() {
    g_main_context_pop_thread_default(context_);
    g_object_unref(cancellable_);
    g_main_context_unref(context_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  GCancellable* cancellable() const { return cancellable_; }

  // Starts the call (which must report to on_ready with the Pending it is given) and waits for it. On the
  // deadline the call is cancelled; none when it timed out.
  template <class Start>
  Pending* run(Start start) {
    auto* pending = new Pending;
    start(pending);
    if (iterate_until(context_, *pending, deadline_)) return pending;
    g_cancellable_cancel(cancellable_);
    if (iterate_until(context_, *pending, Clock::now() + kCancelGrace)) {
      delete pending;
    }
    // Otherwise the library still holds `pending`; it is left alive on purpose.
    return nullptr;
  }

  bool expired() const { return Clock::now() >= deadline_; }

 private:
  GMainContext* context_;
  GCancellable* cancellable_;
  Clock::time_point deadline_;
};

CredentialError timed_out() { return {CredentialErrorKind::TimedOut, "the credential store did not answer in time"}; }

// Without a session bus there is no Secret Service to ask; that is its own answer, not a failure of a call.
// The connection is the process-wide one that every later call shares, so its set-up is never cancelled: a
// cancelled set-up stays failed for everybody who asks for the bus while it is still under way. A call whose
// time ran out just stops waiting for it.
std::expected<void, CredentialError> require_session_bus(Session& session) {
  if (session.expired()) return std::unexpected(timed_out());
  Pending* pending = session.run([&](Pending* p) { g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_ready, p); });
  if (!pending) return std::unexpected(timed_out());
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(pending->result, &error);
  delete pending;
  if (!bus) {
    CredentialError e = error_of(error);
    if (e.kind != CredentialErrorKind::TimedOut) e.kind = CredentialErrorKind::Unavailable;
    g_error_free(error);
    return std::unexpected(e);
  }
  // Held for the life of the process, so that the library's own calls find it set up and never have to set
  // it up again under a cancellable of theirs.
  static std::mutex held_mutex;
  static GDBusConnection* held = nullptr;
  std::lock_guard lock(held_mutex);
  if (held == bus) {
    g_object_unref(bus);
  } else {
    // A new connection after the old one closed takes its place.
    if (held) g_object_unref(held);
    held = bus;
  }
  return {};
}

std::expected<void, CredentialError> check_text(const std::string& text, const char* what) {
  if (text.find('\0') != std::string::npos || !is_valid_utf8(text))
    return std::unexpected(CredentialError{CredentialErrorKind::Failed, std::string(what) + " is not valid text"});
  return {};
}

std::unexpected<CredentialError> call_failed(GError* error) {
  CredentialError e = error_of(error);
  g_error_free(error);
  // The cached service object may point at a daemon that has gone away; the next call should look again.
  if (e.kind == CredentialErrorKind::Unavailable) secret_service_disconnect();
  return std::unexpected(e);
}

// The checks every call makes before it talks to the store: the entry's names, then the session bus.
std::expected<void, CredentialError> prepare_call(Session& session, const std::string& service,
                                                  const std::string& account) {
  if (auto ok = check_text(service, "service"); !ok) return ok;
  if (auto ok = check_text(account, "account"); !ok) return ok;
  return require_session_bus(session);
}

}  // namespace

std::expected<std::optional<std::string>, CredentialError> read_credential(const std::string& service,
                                                                           const std::string& account,
                                                                           std::chrono::milliseconds timeout) {
  Session session(timeout);
  if (auto ok = prepare_call(session, service, account); !ok) return std::unexpected(ok.error());
  Pending* pending = session.run([&](Pending* p) {
    secret_password_lookup(credential_schema(), session.cancellable(), on_ready, p, "service", service.c_str(),
                           "account", account.c_str(), nullptr);
  });
  if (!pending) return std::unexpected(timed_out());
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_finish(pending->result, &error);
  delete pending;
  if (error) {
    if (secret) secret_password_free(secret);
    return call_failed(error);
  }
  if (!secret) return std::optional<std::string>{};
  std::optional<std::string> out(std::string(secret, std::strlen(secret)));
  secret_password_free(secret);  // wipes the library's copy
  return out;
}

std::expected<void, CredentialError> write_credential(const std::string& service, const std::string& account,
                                                      const std::string& secret, std::chrono::milliseconds timeout) {
  if (auto ok = check_text(secret, "the value to store"); !ok) return std::unexpected(ok.error());
  Session session(timeout);
  if (auto ok = prepare_call(session, service, account); !ok) return std::unexpected(ok.error());
  const std::string label = "Dovevid: " + service + " / " + account;
  Pending* pending = session.run([&](Pending* p) {
    secret_password_store(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                          session.cancellable(), on_ready, p, "service", service.c_str(), "account",
                          account.c_str(), nullptr);
  });
  if (!pending) return std::unexpected(timed_out());
  GError* error = nullptr;
  gboolean stored = secret_password_store_finish(pending->result, &error);
  delete pending;
  if (error) return call_failed(error);
  if (!stored) return std::unexpected(CredentialError{CredentialErrorKind::Failed, "the secret was not stored"});
  return {};
}

std::expected<bool, CredentialError> delete_credential(const std::string& service, const std::string& account,
                                                       std::chrono::milliseconds timeout) {
  Session session(timeout);
  if (auto ok = prepare_call(session, service, account); !ok) return std::unexpected(ok.error());
  Pending* pending = session.run([&](Pending* p) {
    secret_password_clear(credential_schema(), session.cancellable(), on_ready, p, "service", service.c_str(),
                          "account", account.c_str(), nullptr);
  });
  if (!pending) return std::unexpected(timed_out());
  GError* error = nullptr;
  gboolean removed = secret_password_clear_finish(pending->result, &error);
  delete pending;
  if (error) return call_failed(error);
  return removed != FALSE;
}

}  // namespace dovevid::platform
