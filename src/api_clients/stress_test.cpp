/*
 * Puts the client store and the request gate through one long run in a folder of its own and
 * returns the measured counts. The first phases save a full store, authorise its clients from many
 * threads and drive the gate with chosen instants instead of real waiting. Each of them builds on
 * the principals and gate counters left by the one before, so their order and numbers belong
 * together. The last phase damages store files again and again and checks what the recovery makes
 * of them. The first mismatch ends the run with an error.
 */
#include <sys/stat.h>

#include <barrier>
#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include "api_access/principal.hpp"
#include "api_clients/commands.hpp"
#include "api_clients/fixtures.hpp"
#include "api_clients/request_gate.hpp"
#include "api_clients/self_tests.hpp"
#include "base/format.hpp"
#include "base/time.hpp"
#include "base/uuid.hpp"
#include "platform/files.hpp"

namespace dovevid::api_clients {
namespace fs = std::filesystem;
namespace pf = dovevid::platform;
using api_access::ApiAuthKind;
using api_access::ApiPrincipal;

namespace {

// Equal to kMaxClients, so the saved store is full. The literal totals 80, 20 and 1000 further
// down depend on this value and must change with it.
constexpr std::size_t kClients = 20;
// Twice the limit of 4 concurrent requests given to each client, so half of a client's threads
// have to be refused.
constexpr std::size_t kWorkersPerClient = 8;


// What a worker thread hands its joiner: its result, or that it ended abnormally.
template <class T>
struct WorkerSlot {
  // Set after the result is stored, and read by the joiner once the thread has been joined, so it
  // needs no lock.
  bool finished = false;
  // Starts as a failure, so a slot whose worker stored nothing cannot pass for a success.
  Result<T> result = fail("");
};

// The thread keeps a reference to the slot, so the slot must outlive it and must not move. Both
// callers size their vector before the first thread starts and do not grow it.
template <class T, class Body>
std::thread start_worker(WorkerSlot<T>& slot, Body body) {
  return std::thread([&slot, body = std::move(body)]() mutable {
    // An exception leaving a thread function would end the whole process; caught here, it turns
    // into an unfinished slot that the joiner reports.
    try {
      slot.result = body();
      slot.finished = true;
    } catch (...) {
      slot.finished = false;
    }
  });
}


// The two expected answers of the gate. Anything else, such as a wrong retry time, travels as an
// error in the slot instead.
enum class Probe { Accepted, Rejected };

Result<ApiClientStressReport> run_phases(const fs::path& dir) {
  ApiClientStressReport report;
  // 1. Store.
  const std::string now = format_rfc3339(now_utc());
  std::vector<std::string> secrets;
  std::vector<ApiClientRecord> records;
  for (std::size_t k = 1; k <= kClients; ++k) {
    secrets.push_back(TRY(generate_api_client_secret()));
    // The limits of 50 requests a minute and 4 at once are what the later phases count against.
    // The numbered labels differ because the store refuses duplicates.
    records.push_back(fixture_client(format_message("压力客户端{:02}", k), {"read"}, true, {}, 50, 4, secrets.back(), now));
  }
  // The store must be on disk before the next two phases, which are given the folder and the
  // secrets but not the records.
  TRY(save_api_client_store(dir, new_api_client_store(std::move(records))));
  // 2. Plaintext.
  report.plaintext_tokens_absent =
      TRY(plaintext_secrets_absent(dir, secrets, "无法读取 API 客户端压力测试存储：{}", true));

  // 3. Concurrent authorisation.
  std::vector<ApiPrincipal> principals;
  {
    std::vector<WorkerSlot<ApiPrincipal>> slots(kClients);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < kClients; ++k)
      threads.push_back(start_worker(slots[k], [dir, secret = secrets[k]]() -> Result<ApiPrincipal> {
        // Each worker holds its own copy of the folder and the secret, so the loop variables may
        // change while it runs.
        auto outcome = authorize_persistent_client(dir, secret, "read");
        if (outcome.kind != ApiAuthKind::Principal) return fail("并发鉴权失败");
        return *outcome.principal;
      }));
    // All threads are joined before any slot is examined: an early return that destroyed a
    // joinable std::thread would terminate the process.
    for (auto& thread : threads) thread.join();
    for (auto& slot : slots) {
      if (!slot.finished) return fail("API 客户端并发鉴权线程异常退出");
      // Slots are read by index and not in order of completion, so principals[k] belongs to
      // secrets[k].
      principals.push_back(TRY(std::move(slot.result)));
    }
  }
  report.concurrent_authorizations = principals.size();

  // 4. Concurrent admission: 160 threads meet at the gate at one instant and hold their permits until all
  // have had their answer, so exactly four per client can be admitted.
  auto map = std::make_shared<ApiClientRuntimeMap>();
  // One fixed instant stands in for the clock. The later phases add offsets to it, so a window of
  // 60 seconds is tested without waiting.
  const GateInstant t0 = gate_clock_now();
  {
    const std::size_t workers = kClients * kWorkersPerClient;
    // The barrier count must equal the number of threads started below, or they would wait for
    // arrivals that do not come.
    auto meet = std::make_shared<std::barrier<>>(static_cast<std::ptrdiff_t>(workers));
    auto hold = std::make_shared<std::barrier<>>(static_cast<std::ptrdiff_t>(workers));
    std::vector<WorkerSlot<Probe>> slots(workers);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < workers; ++i) {
      // Integer division deals out the clients in blocks of eight: workers 0 to 7 share client 0,
      // and worker 159 gets client 19.
      threads.push_back(start_worker(slots[i], [map, meet, hold, t0, principal = principals[i / kWorkersPerClient]]()
                                                   -> Result<Probe> {
        meet->arrive_and_wait();
        // This local keeps the permit past the second barrier and lets it go when the body
        // returns. Without that wait an early worker could free its place, and a fifth request of
        // the same client might be admitted.
        auto admission = admit_api_client_request(map, principal, t0, "stress");
        hold->arrive_and_wait();
        switch (admission.kind) {
          case AdmissionKind::Admitted: return Probe::Accepted;
          case AdmissionKind::Refused:
            // One second is the answer for a full set of concurrent places. A full rate window
            // gives a different figure, 59 in phase 6, so the value shows which limit refused.
            if (admission.retry_after_seconds == 1) return Probe::Rejected;
            return fail("并发拒绝返回了错误的重试时间");
          case AdmissionKind::NotPersistentClient: return fail("持久客户端未进入独立资源门禁");
          case AdmissionKind::Failed: break;
        }
        return fail(admission.message);
      }));
    }
    for (auto& thread : threads) thread.join();
    for (auto& slot : slots) {
      if (!slot.finished) return fail("API 客户端并发压力线程异常退出");
      Probe probe = TRY(std::move(slot.result));
      if (probe == Probe::Accepted) ++report.concurrency_accepted;
      else ++report.concurrency_rejected;
    }
    report.concurrent_workers = workers;
    // 20 clients times 4 admitted is 80, and 20 times the other 4 refused is 80. These are totals;
    // the split per client is checked in phase 8.
    if (report.concurrency_accepted != 80 || report.concurrency_rejected != 80)
      return fail("API 客户端并发门禁出现超发或误拒绝");
  }

  // 5. Rate window: 46 more at T0 per client (4 + 46 = 50).
  std::uint64_t rate_counter = report.concurrency_accepted;
  for (const ApiPrincipal& principal : principals) {
    // Each permit ends with its loop turn, so the requests follow one another and the limit of 4
    // at once is not reached.
    for (int i = 0; i < 46; ++i) {
      auto admission = admit_api_client_request(map, principal, t0, "stress-rate");
      if (admission.kind == AdmissionKind::NotPersistentClient) return fail("持久客户端未进入速率窗口");
      if (admission.kind != AdmissionKind::Admitted) return fail("API 客户端速率窗口提前拒绝");
      ++rate_counter;
    }
  }
  // 80 from the concurrent phase plus 20 times 46 gives 1000, which the summary checks again.
  report.rate_accepted_before_limit = rate_counter;
  // 6. Exact boundary.
  for (const ApiPrincipal& principal : principals) {
    // All 50 accepted requests of a client lie at T0 and leave the window at T0 + 60, so one
    // second later the remaining wait is 59.
    auto admission = admit_api_client_request(map, principal, t0 + std::chrono::seconds(1), "stress-rate-limit");
    if (admission.kind != AdmissionKind::Refused || admission.retry_after_seconds != 59)
      return fail("API 客户端速率窗口未在精确边界拒绝");
    ++report.rate_rejected;
  }
  // 7. Window recovery.
  for (const ApiPrincipal& principal : principals) {
    // Exactly 60 seconds after T0 the old requests must already have left the window; an expiry
    // one step later would fail here.
    auto admission = admit_api_client_request(map, principal, t0 + std::chrono::seconds(60), "stress-window-recovery");
    if (admission.kind == AdmissionKind::NotPersistentClient) return fail("持久客户端窗口恢复未进入资源门禁");
    if (admission.kind != AdmissionKind::Admitted) return fail("API 客户端速率窗口到期后未恢复");
    ++report.window_recovery_accepted;
  }
  // 8. Independent counters.
  std::set<std::string> ids;
  for (const ApiPrincipal& principal : principals) ids.insert(*principal.client_id);
  // Expected per client: 4 + 46 + 1 = 51 accepted, and 4 + 1 = 5 refused. The window holds just
  // the request at T0 + 60, and none is active because all permits are back.
  auto snapshot = TRY(snapshot_api_client_runtime(*map, ids, t0 + std::chrono::seconds(60)));
  if (snapshot.size() != kClients) return fail("API 客户端独立额度统计不一致");
  for (const auto& [id, counters] : snapshot)
    if (counters.requests_last_minute != 1 || counters.active_requests != 0 || counters.accepted_requests != 51 ||
        counters.rejected_requests != 5)
      return fail("API 客户端独立额度统计不一致");
  report.independent_budgets_verified = true;
  report.max_runtime_entries = snapshot.size();
  // 9. Retirement.
  for (const auto& [id, counters] : snapshot) forget_api_client_runtime(*map, id);
  // Should be 0, since each client in the snapshot was forgotten; it is checked together with the
  // churn result below.
  report.runtime_entries_after_retirement = TRY(count_api_client_runtime_entries(*map));
  // 10. Churn.
  std::size_t largest = 0;
  for (int cycle = 0; cycle < 1000; ++cycle) {
    // A new id in each cycle makes the gate create a new entry, so an entry left behind would add
    // up over the 1000 cycles.
    ApiPrincipal churn = api_access::build_client_principal(new_uuid_v4(), true, {}, 1, 1);
    auto admission = admit_api_client_request(map, churn, t0, "stress-churn");
    if (admission.kind == AdmissionKind::NotPersistentClient) return fail("周转客户端未进入资源门禁");
    if (admission.kind != AdmissionKind::Admitted) return fail("API 客户端运行状态周转失败");
    // Counted while this cycle's entry still exists, so 1 is the expected peak and 2 would mean
    // that an earlier entry stayed.
    largest = std::max(largest, TRY(count_api_client_runtime_entries(*map)));
    // The permit is given back first, so the client being forgotten has no request in flight.
    admission.permit.reset();
    forget_api_client_runtime(*map, *churn.client_id);
    ++report.churn_cycles;
  }
  report.runtime_entries_after_churn = TRY(count_api_client_runtime_entries(*map));
  if (largest > 1 || report.runtime_entries_after_churn != 0 || report.runtime_entries_after_retirement != 0)
    return fail("API 客户端运行状态在删除/重建周转中出现无界残留");

  // 11. Fault matrix.
  const fs::path matrix = dir / "fault-matrix";
  // Fails if the folder already exists, so the matrix starts without files from elsewhere.
  if (::mkdir(matrix.c_str(), 0700) != 0) return fail(with_os_error("无法创建 API 客户端故障矩阵目录：{}", errno));
  for (int j = 0; j < 25; ++j) {
    // A folder for each cycle keeps the emptied store of one from being the starting point of the
    // next.
    const fs::path cycle = matrix / format_message("cycle-{:02}", j);
    if (::mkdir(cycle.c_str(), 0700) != 0) return fail(with_os_error("无法创建 API 客户端故障循环目录：{}", errno));
    const std::string at = format_rfc3339(now_utc());
    std::string secret_a = TRY(generate_api_client_secret());
    // The limits have to be 60 and 4 here: validation refuses a version 1 store with other values,
    // and the recovery would then see damage instead of an upgrade.
    ApiClientRecord a = fixture_client(format_message("迁移循环{:02}", j + 1), {"read"}, false, {"故障矩阵"}, 60, 4,
                                       secret_a, at);
    TRY(write_legacy_api_client_sample(cycle, new_api_client_store({a})));
    ApiClientRecoveryOutcome migration = TRY(recover_api_client_store(cycle));
    ApiClientStore loaded = TRY(load_api_client_store(cycle));
    if (!migration.migrated_from_v1 || loaded.format_version != 2 || !gives_read_principal(cycle, secret_a))
      return fail("API 客户端故障矩阵迁移失败");

    // Works because the upgrade just before wrote the copy as well; the main file is rebuilt from
    // it and the first secret must still open the store.
    TRY(inject_file_fault(cycle / std::string(kStoreFileName), "fault-main", "无法注入 API 客户端主文件故障：{}"));
    ApiClientRecoveryOutcome single = TRY(recover_api_client_store(cycle));
    if (!single.recovered || !gives_read_principal(cycle, secret_a)) return fail("API 客户端故障矩阵单损坏恢复失败");

    std::string secret_b = TRY(generate_api_client_secret());
    // A second client in a valid store of its own: the copy is then sound but different, which
    // tests drift and not damage.
    ApiClientRecord b = fixture_client(format_message("漂移循环{:02}", j + 1), {"read"}, true, {}, 60, 4, secret_b,
                                       format_rfc3339(now_utc()));
    auto drift = serialize_api_client_store(new_api_client_store({b}));
    if (!drift) return fail(format_message("无法生成 API 客户端漂移副本：{}", drift.error()));
    TRY(inject_file_fault(cycle / std::string(kLastGoodFileName), *drift, "无法注入 API 客户端副本漂移：{}"));
    ApiClientRecoveryOutcome diverged = TRY(recover_api_client_store(cycle));
    // The main file must win: the first secret still works, and the second, known to the drifted
    // copy alone, must not. Recovered is set because that copy was moved aside.
    if (!diverged.recovered || !diverged.last_good_rebuilt || !gives_read_principal(cycle, secret_a) ||
        gives_read_principal(cycle, secret_b))
      return fail("API 客户端故障矩阵有效副本漂移处理失败");

    TRY(inject_file_fault(cycle / std::string(kStoreFileName), "fault-main-double", "无法注入 API 客户端双故障主文件：{}"));
    TRY(inject_file_fault(cycle / std::string(kLastGoodFileName), "fault-backup-double", "无法注入 API 客户端双故障副本：{}"));
    ApiClientRecoveryOutcome twice = TRY(recover_api_client_store(cycle));
    ApiClientStore emptied = TRY(load_api_client_store(cycle));
    // With both files damaged no list can be trusted, so the store must load as empty and the
    // first secret must stop working.
    if (!twice.reset_after_double_damage || !emptied.clients.empty() || gives_read_principal(cycle, secret_a))
      return fail("API 客户端故障矩阵双损坏未安全撤销");
    // Reached when all four checks of the cycle have passed, so the five counters rise together
    // and end at 25.
    ++report.fault_cycles;
    ++report.migrations_verified;
    ++report.single_damage_recoveries;
    ++report.divergent_backups_recovered;
    ++report.double_damage_revocations;
  }

  // 12. Summary.
  if (report.fault_cycles != 25 || report.migrations_verified != 25 || report.single_damage_recoveries != 25 ||
      report.divergent_backups_recovered != 25 || report.double_damage_revocations != 25 ||
      report.rate_rejected != 20 || report.window_recovery_accepted != 20 || principals.size() != kClients ||
      rate_counter != 1000 || !report.plaintext_tokens_absent)
    return fail("API 客户端压力/故障矩阵汇总断言失败");
  report.clients = kClients;
  return report;
}

}  // namespace

Result<ApiClientStressReport> run_api_client_stress_test(const fs::path& root) {
  const auto start = std::chrono::steady_clock::now();
  TRY(check_safe_test_root(root, {"无法创建 API 客户端压力测试目录：{}", "无法读取 API 客户端压力测试目录：{}",
                                  "API 客户端压力测试根目录不是安全的普通目录"}));
  const fs::path dir = TRY(make_one_time_folder(root, "api-client-stress-", "无法创建隔离压力测试目录：{}"));
  // A failing phase returns from here, before the cleaning, so the folder is removed after a
  // passing run.
  ApiClientStressReport report = TRY(run_phases(dir));
  TRY(clean_one_time_folder(dir, "无法清理 API 客户端压力测试隔离目录：{}", "API 客户端压力测试临时目录未完成清理"));
  report.temporary_data_cleaned = true;
  // Taken from the steady clock, which clock changes do not disturb, and after the cleaning, so
  // that time is included.
  report.duration_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return report;
}

// Holds counts, flags and the duration; no secret, client id or path goes into the report.
Json serialize_api_client_stress_test_report(const ApiClientStressReport& r) {
  Json out = Json::object();
  out["clients"] = r.clients;
  out["concurrentWorkers"] = r.concurrent_workers;
  out["concurrentAuthorizations"] = r.concurrent_authorizations;
  out["concurrencyAccepted"] = r.concurrency_accepted;
  out["concurrencyRejected"] = r.concurrency_rejected;
  out["rateAcceptedBeforeLimit"] = r.rate_accepted_before_limit;
  out["rateRejected"] = r.rate_rejected;
  out["windowRecoveryAccepted"] = r.window_recovery_accepted;
  out["independentBudgetsVerified"] = r.independent_budgets_verified;
  out["maxRuntimeEntries"] = r.max_runtime_entries;
  out["runtimeEntriesAfterRetirement"] = r.runtime_entries_after_retirement;
  out["churnCycles"] = r.churn_cycles;
  out["runtimeEntriesAfterChurn"] = r.runtime_entries_after_churn;
  out["faultCycles"] = r.fault_cycles;
  out["migrationsVerified"] = r.migrations_verified;
  out["singleDamageRecoveries"] = r.single_damage_recoveries;
  out["divergentBackupsRecovered"] = r.divergent_backups_recovered;
  out["doubleDamageRevocations"] = r.double_damage_revocations;
  out["plaintextTokensAbsent"] = r.plaintext_tokens_absent;
  out["temporaryDataCleaned"] = r.temporary_data_cleaned;
  out["durationMs"] = r.duration_ms;
  return out;
}

}  // namespace dovevid::api_clients
