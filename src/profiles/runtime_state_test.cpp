/*
 * Checks RuntimeState in one process, first on its own and then through the access policy's link
 * to the profile store. The early tests drive the profile-operation lock and exclusive
 * maintenance, where a guard's lifetime decides when the lock is free and the flag drops. The
 * later ones fill the running and recovered maps by hand and check what the snapshot, the
 * reconciliation and the running count make of them. Identities come from the test's own process,
 * so a recorded browser can be alive without starting one.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "access_control/profile_store_link.hpp"
#include "profiles/profile_store.hpp"
#include "profiles/runtime_state.hpp"
#include "profiles/services.hpp"
#include "profiles/test_profiles.hpp"
#include "support/test_env.hpp"

using namespace dovevid;
using namespace dovevid::profiles;

namespace {

// A launcher entry whose exit check answers what the test says.
class FakeEntry : public RunningBrowserEntry {
 public:
  FakeEntry(browser::ProcessIdentity identity, Result<bool> exited) : identity_(std::move(identity)), exited_(std::move(exited)) {}
  browser::ProcessIdentity recorded_identity() const override { return identity_; }
  // Hands out a copy of the stored answer, so repeated checks agree and an error given by the test
  // stays an error.
  Result<bool> has_exited() override { return exited_; }
  Result<IsolationObservation> observe(std::string_view id) override {
    IsolationObservation o;
    o.profileId = std::string(id);
    o.root = identity_;
    o.tree = {identity_};
    return o;
  }
  std::optional<LeaseBindingFacts> lease_binding() const override { return std::nullopt; }

 private:
  browser::ProcessIdentity identity_;
  Result<bool> exited_;
};

// The test process is alive for as long as the test runs, so an entry with this identity passes
// for a living browser.
browser::ProcessIdentity self_identity() { return *browser::read_process_identity(static_cast<std::uint32_t>(::getpid())); }

}  // namespace

TEST(RuntimeState, MaintenanceWaitsForTheHolderAndShutsNewOperationsOut) {
  RuntimeState state;
  auto holder = state.acquire_profile_operation_lock();
  ASSERT_TRUE(holder);
  std::promise<void> began;
  // The call blocks until the holder lets go, so it needs its own thread while this one checks the
  // state in between.
  auto maintenance = std::async(std::launch::async, [&] {
    began.set_value();
    return state.begin_exclusive_maintenance(false);
  });
  // The promise shows only that the thread has started, so the loop below still polls until the
  // flag is set.
  began.get_future().wait();
  while (!state.exclusive_maintenance_active()) std::this_thread::yield();
  // The flag is set before the lock is free: a new operation is refused at once.
  EXPECT_EQ(state.acquire_profile_operation_lock().error(), kMaintenanceRefusal);
  // A second maintenance is turned away at once instead of queuing behind the first, and the
  // generation stays at 1.
  EXPECT_EQ(state.begin_exclusive_maintenance(false).error(), kMaintenanceBusy);
  EXPECT_EQ(state.maintenance_snapshot().generation, 1u);
  { auto release = std::move(*holder); }
  // The scope above moved the holder's guard into a local that died at the brace, which frees the
  // lock and lets the waiting thread finish.
  auto guard = maintenance.get();
  ASSERT_TRUE(guard) << guard.error();
  EXPECT_TRUE(state.maintenance_snapshot().active);
  { auto done = std::move(*guard); }
  EXPECT_FALSE(state.exclusive_maintenance_active());
  EXPECT_TRUE(state.acquire_profile_operation_lock());
}

TEST(RuntimeState, RepairModeAndTheReleasedLock) {
  RuntimeState state;
  // Repair mode is refused while the lock is not poisoned.
  EXPECT_EQ(state.begin_exclusive_maintenance(true).error(), kRepairNotNeeded);
  {
    auto held = state.acquire_profile_operation_lock();
    ASSERT_TRUE(held);
    held->poison();
  }
  EXPECT_EQ(state.acquire_profile_operation_lock().error(), kProfileOperationLockMessage);
  // Without repair mode a poisoned lock ends the maintenance and clears the flag.
  EXPECT_EQ(state.begin_exclusive_maintenance(false).error(), kProfileOperationLockMessage);
  EXPECT_FALSE(state.exclusive_maintenance_active());
  auto repair = state.begin_exclusive_maintenance(true);
  ASSERT_TRUE(repair) << repair.error();
  // After this call the end of the guard no longer clears the flag, unlike in the test above,
  // where dropping the guard ends the maintenance.
  state.release_runtime_lock(*repair);
  { auto gone = std::move(*repair); }
  // The flag stays for the rest of the process.
  EXPECT_TRUE(state.exclusive_maintenance_active());
  EXPECT_EQ(state.acquire_profile_operation_lock().error(), kMaintenanceRefusal);
  // Three begin calls were made on this state, yet the generation is 2, so not every failed
  // attempt advances it.
  EXPECT_EQ(state.maintenance_snapshot().generation, 2u);
}

TEST(RuntimeState, SnapshotRefusesAnIdInBothMaps) {
  RuntimeState state;
  auto me = self_identity();
  (*state.running.lock("x"))->emplace("p1", std::make_shared<FakeEntry>(me, false));
  (*state.recovered.lock("x"))->emplace("p2", RecoveredBrowser{me, std::nullopt});
  // Each statement above locked its map through a temporary that ended with the statement, so both
  // maps are free again here.
  auto snapshot = state.snapshot_running_profile_ids();
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->size(), 2u);
  EXPECT_EQ(snapshot->at("p1"), me);
  EXPECT_TRUE(*state.is_profile_running("p2"));
  // Ids are compared with their letter case, so "P2" is not "p2".
  EXPECT_FALSE(*state.is_profile_running("P2"));
  (*state.recovered.lock("x"))->emplace("p1", RecoveredBrowser{me, std::nullopt});
  EXPECT_EQ(state.snapshot_running_profile_ids().error(), kDuplicateIdentity);
}

TEST(RuntimeState, ReconciliationDropsOnlyExitedBrowsers) {
  dovevid::testing::TempHome home;
  RuntimeState state;
  auto me = self_identity();
  browser::ProcessIdentity gone = me;
  gone.creationTime += 1;  // another process under our id: the recorded one is gone
  {
    // Both map guards live to the end of this block and are released before the reconciliation
    // needs the maps.
    auto run = *state.running.lock("x");
    run->emplace("exited", std::make_shared<FakeEntry>(me, true));
    run->emplace("unknown", std::make_shared<FakeEntry>(me, fail(std::string("无法确认"))));
    run->emplace("alive", std::make_shared<FakeEntry>(me, false));
    auto rec = *state.recovered.lock("x");
    rec->emplace("old-gone", RecoveredBrowser{gone, std::nullopt});
    rec->emplace("old-alive", RecoveredBrowser{me, std::nullopt});
  }
  // The order fixes the indexes checked below: 0 alive, 1 exited, 2 old-alive, 3 unknown.
  std::vector<BrowserProfile> profiles = {test::sample_profile("alive"), test::sample_profile("exited"),
                                          test::sample_profile("old-alive"), test::sample_profile("unknown")};
  int writes = 0;
  install_process_lease_writer([&](const std::filesystem::path&, RuntimeState&) {
    ++writes;
    return ok();
  });
  ASSERT_TRUE(state.reconcile_runtime_and_write_leases(home.root(), profiles));
  // Two entries were set up as gone, "exited" and "old-gone", and one write covers them both.
  EXPECT_EQ(writes, 1);
  EXPECT_TRUE(profiles[0].running);
  EXPECT_FALSE(profiles[1].running);
  EXPECT_TRUE(profiles[2].running);
  EXPECT_TRUE(profiles[3].running);  // a failed exit check keeps the browser supervised
  // Nothing more to drop: the lease file is left alone.
  ASSERT_TRUE(state.reconcile_runtime_and_write_leases(home.root(), profiles));
  EXPECT_EQ(writes, 1);
  // The writer holds a reference to the local counter, so it is taken out before the counter goes
  // out of scope.
  install_process_lease_writer(nullptr);
}

TEST(RuntimeState, TheAccessPolicyCountsBrowsersAndTakesTheOneLock) {
  dovevid::testing::TempHome home;
  install_profile_store_services();
  command::AppContext app;
  const auto w = home.root() / "w";
  std::filesystem::create_directories(w);
  std::vector<BrowserProfile> list = {test::sample_profile("a"), test::sample_profile("b")};
  ASSERT_TRUE(write_profile_store(w, list));
  // A stored `running` means nothing: only the runtime state counts.
  dovevid::testing::write_file(w / "profiles.json",
                               dovevid::testing::read_file(w / "profiles.json").replace(
                                   dovevid::testing::read_file(w / "profiles.json").find("\"running\": false"), 16,
                                   "\"running\": true"));
  // The edit above replaced the 16 characters of the first "running": false, so one of the two
  // stored profiles claims to run and the count is still 0.
  EXPECT_EQ(*access_control::count_running_profiles(app, w), 0u);
  auto& state = app.state<RuntimeState>();
  (*state.recovered.lock("x"))->emplace("b", RecoveredBrowser{self_identity(), std::nullopt});
  (*state.recovered.lock("x"))->emplace("gone-profile", RecoveredBrowser{self_identity(), std::nullopt});
  // Two ids are in the recovered map, but "gone-profile" has no stored profile, so only "b"
  // counts.
  EXPECT_EQ(*access_control::count_running_profiles(app, w), 1u);
  // An unclosed array makes the store unreadable, and the count must then fail instead of
  // reporting zero.
  dovevid::testing::write_file(w / "profiles.json", "[");
  EXPECT_FALSE(access_control::count_running_profiles(app, w));

  auto maintenance = state.begin_exclusive_maintenance(false);
  ASSERT_TRUE(maintenance);
  EXPECT_EQ(access_control::acquire_profile_operation_lock(app).error(), kMaintenanceRefusal);
  { auto done = std::move(*maintenance); }
  auto held = access_control::acquire_profile_operation_lock(app);
  ASSERT_TRUE(held);
  // It is the profile store's own lock: maintenance now waits for it.
  EXPECT_EQ(state.begin_exclusive_maintenance(true).error(), kRepairNotNeeded);
}
