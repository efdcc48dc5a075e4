#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "chromium_build/build_host.hpp"
#include "chromium_build/build_plan.hpp"
#include "chromium_build/cli_options.hpp"
#include "chromium_build/file_hash.hpp"
#include "chromium_build/git_runner.hpp"
#include "chromium_build/paths.hpp"
#include "chromium_build/pe_image.hpp"
#include "base/text.hpp"
#include "chromium_build/test_support.hpp"

namespace dovevid::chromium_build {
namespace {

using dovevid::testing::IsolatedTest;
using dovevid::testing::read_file;
using dovevid::testing::write_file;
using test::ScopedEnv;
using test::write_script;

TEST(BuildPlan, FixedPlanAndDigest) {
  auto plan = fixed_chromium_build_plan();
  EXPECT_TRUE(plan.valid);
  EXPECT_EQ(canonical_gn_args_text().size(), 132u);
  EXPECT_EQ(plan.gn_args_sha256, "D793207656F5386C4EACC47207EC1B615ABA3D1741EEAACA4E5DBB873E4FFB15");
  EXPECT_EQ(fixed_chromium_build_plan().gn_args_sha256, plan.gn_args_sha256);
  EXPECT_FALSE(plan.execution_performed);
}

TEST(BuildPlan, MalformedRevisionIsTheOnlyFailure) {
  for (std::string revision : {std::string(40, 'A'), std::string(39, 'a'), std::string(41, 'a')}) {
    EXPECT_EQ(preflight_build_input("/x", "/x/src", revision).error(),
              "Chromium 构建输入预期提交必须是 40 位小写十六进制 Git revision");
    EXPECT_EQ(preflight_build_plan("/x", "/x/src", revision).error(),
              "Chromium 构建输入预期提交必须是 40 位小写十六进制 Git revision");
    EXPECT_EQ(inspect_chromium_source_checkout("/x", revision).error(),
              "Chromium 源码预期提交必须是 40 位小写十六进制 Git revision");
  }
}

// ---- Paths

class Paths : public IsolatedTest {};

TEST_F(Paths, KindsAndLinks) {
  fs::path dir = root() / "dir", file = root() / "file";
  fs::create_directory(dir);
  write_file(file, "x");
  fs::create_symlink(dir, root() / "dir-link");
  fs::create_symlink(file, root() / "file-link");
  fs::create_directory(dir / "inner");
  ::mkfifo((root() / "fifo").c_str(), 0600);
  struct Row {
    fs::path path;
    bool file, directory, ancestors;
  };
  for (const Row& row : std::initializer_list<Row>{
           {file, true, false, true},
           {dir, false, true, true},
           {root() / "dir-link", false, false, false},
           {root() / "dir-link/", false, false, false},
           {root() / "dir-link/.", false, false, false},
           {root() / "file-link", false, false, false},
           {root() / "dir-link" / "inner", false, true, false},
           {root() / "missing", false, false, true},
           {root() / "dir-link" / "missing" / "deeper", false, false, false},
           {root() / "fifo", false, false, true},
       }) {
    EXPECT_EQ(is_plain_file(row.path), row.file) << row.path;
    EXPECT_EQ(is_plain_directory(row.path), row.directory) << row.path;
    EXPECT_EQ(ancestors_free_of_reparse_points(row.path), row.ancestors) << row.path;
  }
}

TEST_F(Paths, DeepLinkIsSeen) {
  // Every ancestor is examined, however deep the path.
  fs::path deep = root();
  for (int i = 0; i < 70; ++i) deep /= "d";
  fs::create_directories(deep);
  EXPECT_TRUE(ancestors_free_of_reparse_points(deep / "x"));
  fs::rename(root() / "d", root() / "real");
  fs::create_symlink(root() / "real", root() / "d");
  EXPECT_FALSE(ancestors_free_of_reparse_points(deep / "x"));
}

TEST_F(Paths, LocalDiskPaths) {
  EXPECT_TRUE(is_local_disk_path(root() / "not-yet" / "there"));
  for (std::string text : {"relative", "", "/proc/self", "/sys/kernel", "/dev/shm/x", "/tmp/../proc/1"})
    EXPECT_FALSE(is_local_disk_path(text)) << text;
  EXPECT_TRUE(volume_file_system_name(root()).has_value());
  EXPECT_EQ(volume_file_system_name("/proc/self").value_or(""), "proc");
  EXPECT_EQ(volume_root_path(root()), volume_root_path(root() / ".."));
}

TEST_F(Paths, OverlapAndWorkspaceSource) {
  for (auto name : {"a", "a/b", "ab", "w/src", "w/src2"}) fs::create_directories(root() / name);
  fs::create_symlink(root() / "w/src", root() / "src-link");
  EXPECT_TRUE(*paths_overlap(root() / "a", root() / "a/b"));
  EXPECT_TRUE(*paths_overlap(root() / "a/b", root() / "a"));
  EXPECT_TRUE(*paths_overlap(root() / "a", root() / "a/./"));
  EXPECT_FALSE(*paths_overlap(root() / "a", root() / "ab"));
  EXPECT_TRUE(*paths_overlap("/", root() / "a"));
  EXPECT_EQ(paths_overlap(root() / "missing", root() / "also-missing").error(), "Chromium autoninja 备份路径无法规范化");
  EXPECT_TRUE(checkout_is_workspace_src(root() / "w", root() / "w/src"));
  EXPECT_TRUE(checkout_is_workspace_src(root() / "w", root() / "w/./src"));
  EXPECT_FALSE(checkout_is_workspace_src(root() / "w", root() / "w/src2"));
  EXPECT_FALSE(checkout_is_workspace_src(root() / "w", root() / "src-link"));
  EXPECT_EQ(backup_root_free_bytes(root() / "src-link").error(), "Chromium autoninja 备份根目录不安全");
  EXPECT_TRUE(backup_root_free_bytes(root() / "a").has_value());
  EXPECT_EQ(nearest_existing_path(root() / "a/x/y"), root() / "a");
}

// ---- Hashing and PE images

class Hashing : public IsolatedTest {
 protected:
  void TearDown() override { g_after_first_hash_chunk = nullptr; }
};

TEST_F(Hashing, LadderOfFlags) {
  fs::path file = root() / "f";
  write_file(file, std::string(100, 'x'));
  const std::string digest = "F2EE0ADF18A8E6E0B0D1A2C4A7D7F2E0D3C7F0E7E9A6B1C7F2E0D3C7F0E7E9A6";
  auto good = hash_plain_file_bounded(file, true, 100, 100, digest);
  ASSERT_TRUE(good.stable_read);
  ASSERT_TRUE(good.sha256);
  EXPECT_EQ(good.sha256->size(), 64u);
  EXPECT_TRUE(hash_plain_file_bounded(file, true, 1, 1000, *good.sha256).matches_expected);
  auto lower = hash_plain_file_bounded(file, true, 1, 1000, ascii_lower(*good.sha256));
  EXPECT_TRUE(lower.stable_read);
  EXPECT_FALSE(lower.matches_expected);
  EXPECT_FALSE(hash_plain_file_bounded(file, true, 101, 1000, "").size_within_bounds);
  EXPECT_FALSE(hash_plain_file_bounded(file, true, 1, 99, "").size_within_bounds);
  auto missing = hash_plain_file_bounded(root() / "none", true, 0, 10, "");
  EXPECT_FALSE(missing.exists);
  fs::create_symlink(file, root() / "link");
  auto link = hash_plain_file_bounded(root() / "link", true, 0, 1000, "");
  EXPECT_TRUE(link.exists);
  EXPECT_FALSE(link.plain_file);
  auto unsafe = hash_plain_file_bounded(file, false, 0, 1000, "");
  EXPECT_TRUE(unsafe.exists);
  EXPECT_FALSE(unsafe.plain_file);
  // A FIFO is never opened (the open would wait for a writer).
  ::mkfifo((root() / "fifo").c_str(), 0600);
  auto fifo = hash_plain_file_bounded(root() / "fifo", true, 0, 1000, "");
  EXPECT_TRUE(fifo.exists);
  EXPECT_FALSE(fifo.plain_file);
}

TEST_F(Hashing, ChangeDuringReadIsNoDigest) {
  fs::path file = root() / "f";
  write_file(file, std::string(200000, 'x'));
  for (int mode = 0; mode < 2; ++mode) {
    g_after_first_hash_chunk = [&] {
      if (mode == 0) {
        std::ofstream(file, std::ios::app) << "more";
      } else {
        // Same size, new content and stamp.
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(10);
        f << "y";
      }
    };
    auto check = hash_plain_file_bounded(file, true, 1, 1 << 20, "");
    EXPECT_FALSE(check.stable_read) << mode;
    EXPECT_FALSE(check.sha256) << mode;
  }
}

std::string patched(const std::string& image, std::size_t at, std::string bytes) {
  std::string out = image;
  out.replace(at, bytes.size(), bytes);
  return out;
}

TEST_F(Hashing, PeImages) {
  auto x64 = test::pe_fixture("x64.exe"), x86 = test::pe_fixture("x86.exe"), dll = test::pe_fixture("x64.dll");
  if (!x64 || !x86 || !dll) GTEST_SKIP() << "mingw-w64 fixtures not built";
  auto good = verify_x64_pe_file(*x64, true, "");
  EXPECT_TRUE(good.size_within_bounds && good.stable_read && good.x64_executable);
  std::string image = read_file(*x64);
  ASSERT_GT(image.size(), kPeMinimumBytes);
  for (const auto& file : {*x86, *dll}) {
    // Pad the small images past the lower bound so that only the image test decides.
    std::string bytes = read_file(file);
    bytes.resize(kPeMinimumBytes, '\0');
    write_file(root() / "padded", bytes);
    auto check = verify_x64_pe_file(root() / "padded", true, "");
    EXPECT_TRUE(check.stable_read) << file;
    EXPECT_FALSE(check.x64_executable) << file;
  }
  const std::uint32_t e = static_cast<unsigned char>(image[0x3C]) | static_cast<unsigned char>(image[0x3D]) << 8;
  EXPECT_TRUE(is_x64_pe_image(image.substr(0, kPeMinimumBytes)));
  EXPECT_FALSE(is_x64_pe_image(patched(image, e + 4, std::string("\x64\xAA", 2))));  // ARM64
  EXPECT_FALSE(is_x64_pe_image(patched(image, e + 6, std::string("\0\0", 2))));      // no sections
  EXPECT_FALSE(is_x64_pe_image(patched(image, 0x3C, std::string("\xF0\xFF\xFF\x7F", 4))));  // past the end
  EXPECT_FALSE(is_x64_pe_image(patched(image, e + 20, std::string("\xEF\0", 2))));   // optional header too short
  EXPECT_FALSE(is_x64_pe_image(image.substr(0, 63)));
  write_file(root() / "short.exe", image.substr(0, kPeMinimumBytes - 1));
  EXPECT_FALSE(verify_x64_pe_file(root() / "short.exe", true, "").size_within_bounds);
  write_file(root() / "min.exe", image.substr(0, kPeMinimumBytes));
  EXPECT_TRUE(verify_x64_pe_file(root() / "min.exe", true, "").x64_executable);
}

TEST_F(Hashing, VersionResource) {
  auto version = test::pe_fixture("version.dll"), plain = test::pe_fixture("x64.dll");
  if (!version || !plain) GTEST_SKIP() << "mingw-w64 fixtures not built";
  EXPECT_EQ(read_file_version(*version), "10.0.26100.3323");
  EXPECT_EQ(read_file_version(*plain), std::nullopt);
  std::string bytes = read_file(*version);
  // Truncations anywhere in the image give none, never a fault.
  for (std::size_t size : {std::size_t{0}, std::size_t{64}, std::size_t{600}, bytes.size() / 2, bytes.size() - 8}) {
    write_file(root() / "cut.dll", bytes.substr(0, size));
    auto v = read_file_version(root() / "cut.dll");
    if (v) {
      EXPECT_EQ(*v, "10.0.26100.3323") << size;
    }
  }
  fs::create_symlink(*version, root() / "link.dll");
  EXPECT_EQ(read_file_version(root() / "link.dll"), std::nullopt);
}

// ---- Build host

struct HostSpec {
  std::string vs = "18.0.11205.157";
  std::string vs_with_requirement = "18.0.11205.157";
  std::vector<std::string> sdks{"10.0.26100.0", "10.0.28000.2270"};
  bool dbgeng = true;
  bool depot = true;
  bool python_first = false;
  std::optional<std::string> toolchain = "0";
  bool git = true;
};

class BuildHost : public IsolatedTest {
 protected:
  std::vector<std::string> make_host(const HostSpec& spec) {
    fs::path pf = root() / "pf";
    fs::remove_all(root() / "pf");
    fs::remove_all(root() / "bin");
    write_script(pf / "Microsoft Visual Studio/Installer/vswhere.exe",
                 "case \"$*\" in *-requires*) echo " + spec.vs_with_requirement + ";; *) echo " + spec.vs + ";; esac");
    for (const auto& sdk : spec.sdks)
      for (auto sub : {"shared", "ucrt", "um"}) fs::create_directories(pf / "Windows Kits/10/Include" / sdk / sub);
    fs::create_directories(pf / "Windows Kits/10/Include/wdf");
    fs::create_directories(pf / "Windows Kits/10/Include/10.0.29999.0/um");  // incomplete: no candidate
    if (spec.dbgeng) {
      auto dll = test::pe_fixture("version.dll");
      fs::create_directories(pf / "Windows Kits/10/Debuggers/x64");
      if (dll) fs::copy_file(*dll, pf / "Windows Kits/10/Debuggers/x64/dbgeng.dll");
    }
    std::string path;
    if (spec.python_first) {
      write_file(root() / "bin/python/python.exe", "");
      path += (root() / "bin/python").native() + ":";
    }
    path += "relative-entry::";
    if (spec.depot)
      for (auto tool : {"gclient.bat", "fetch.bat", "gn.bat", "python3.bat"}) write_file(root() / "bin/depot" / tool, "");
    path += (root() / "bin/depot").native();
    if (spec.git) {
      write_script(root() / "bin/git/git", "echo 'git version 2.47.1.windows.2'");
      path += ":" + (root() / "bin/git").native();
    }
    std::vector<std::string> env{"ProgramFiles(x86)=" + pf.native(), "PATH=" + path};
    if (spec.toolchain) env.push_back("DEPOT_TOOLS_WIN_TOOLCHAIN=" + *spec.toolchain);
    return env;
  }

  std::vector<std::string> blockers_of(const HostSpec& spec) {
    auto report = inspect_build_host((root() / "ws").native(), HostEnvironment(make_host(spec)), windows_x64_target());
    std::vector<std::string> out;
    for (const auto& b : report.blockers)
      if (!b.starts_with("workspace_")) out.push_back(b);
    return out;
  }
};

TEST_F(BuildHost, ReadyRowAndValues) {
  if (!test::pe_fixture("version.dll")) GTEST_SKIP() << "mingw-w64 fixtures not built";
  auto report = inspect_build_host((root() / "ws").native(), HostEnvironment(make_host({})), windows_x64_target());
  EXPECT_EQ(report.visual_studio_version, "18.0.11205.157");
  EXPECT_EQ(report.windows_sdk_version, "10.0.28000.2270");
  EXPECT_EQ(report.debugging_tools_version, "10.0.26100.3323");
  EXPECT_EQ(report.git_version, "2.47.1.windows.2");
  EXPECT_TRUE(report.workspace_path_valid);
  EXPECT_FALSE(report.workspace_exists);
  EXPECT_EQ(blockers_of({}), std::vector<std::string>{});
}

TEST_F(BuildHost, OneRowPerBlocker) {
  if (!test::pe_fixture("version.dll")) GTEST_SKIP() << "mingw-w64 fixtures not built";
  using V = std::vector<std::string>;
  struct Row {
    HostSpec spec;
    V blockers;
  };
  auto with = [](auto change) {
    HostSpec s;
    change(s);
    return s;
  };
  for (const Row& row : std::initializer_list<Row>{
           {with([](HostSpec& s) { s.vs = s.vs_with_requirement = "17.14.36310.24"; }),
            V{"visual_studio_2026_missing", "native_desktop_workload_missing", "atlmfc_component_missing"}},
           {with([](HostSpec& s) { s.vs_with_requirement = ""; }),
            V{"native_desktop_workload_missing", "atlmfc_component_missing"}},
           {with([](HostSpec& s) { s.vs = "18.0"; }), V{"visual_studio_2026_missing"}},
           {with([](HostSpec& s) { s.sdks = {"10.0.26100.0"}; }), V{"windows_sdk_missing_or_old"}},
           {with([](HostSpec& s) { s.sdks = {}; }), V{"windows_sdk_missing_or_old"}},
           {with([](HostSpec& s) { s.dbgeng = false; }), V{"debugging_tools_missing_or_old"}},
           {with([](HostSpec& s) { s.depot = false; }), V{"depot_tools_missing"}},
           {with([](HostSpec& s) { s.python_first = true; }), V{"depot_tools_path_order_invalid"}},
           {with([](HostSpec& s) { s.python_first = true; s.depot = false; }), V{"depot_tools_missing"}},
           {with([](HostSpec& s) { s.toolchain = "0 "; }), V{"depot_tools_win_toolchain_not_disabled"}},
           {with([](HostSpec& s) { s.toolchain = "false"; }), V{"depot_tools_win_toolchain_not_disabled"}},
           {with([](HostSpec& s) { s.toolchain = std::nullopt; }), V{"depot_tools_win_toolchain_not_disabled"}},
           {with([](HostSpec& s) { s.git = false; }), V{"git_missing"}},
       }) {
    EXPECT_EQ(blockers_of(row.spec), row.blockers);
  }
}

TEST_F(BuildHost, GitAnswers) {
  for (auto [body, version] : std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
           {"echo 'git version 2.47.1.windows.2'", "2.47.1.windows.2"},
           {"echo 'git version 2.47.1'; echo warning >&2", std::nullopt},
           {"echo 'git version 2.47.1'; echo second", std::nullopt},
           {"head -c 300 /dev/zero | tr '\\0' a", std::nullopt},
           {"echo 'git version 2.47 1'", std::nullopt},
           {"echo 'git version 2.47.1'; exit 1", std::nullopt},
       }) {
    auto env = make_host({});
    write_script(root() / "bin/git/git", body);
    auto report = inspect_build_host("/x", HostEnvironment(env), windows_x64_target());
    EXPECT_EQ(report.git_version, version) << body;
    EXPECT_EQ(report.git_ready, version.has_value()) << body;
  }
}

TEST_F(BuildHost, WorkspaceCases) {
  fs::create_directories(root() / "dir");
  write_file(root() / "file", "");
  fs::create_symlink(root() / "dir", root() / "link");
  auto env = HostEnvironment(make_host({}));
  struct Row {
    std::string path;
    bool valid, exists;
  };
  for (const Row& row : std::initializer_list<Row>{
           {(root() / "dir").native() + " x", false, false},
           {" " + (root() / "dir").native(), false, false},
           {(root() / "dir").native() + "\u00A0", false, false},
           {(root() / "dir").native() + "\t", false, false},
           {"cr", false, false},
           {"", false, false},
           {"/" + std::string(512, 'a'), false, false},
           {"/proc/self/cwd", false, false},
           {(root() / "file").native(), false, true},
           {(root() / "link").native(), false, true},
           {(root() / "dir/new").native(), true, false},
           {(root() / "dir").native(), true, true},
       }) {
    auto r = inspect_build_host(row.path, env, windows_x64_target());
    EXPECT_EQ(r.workspace_path_valid, row.valid) << row.path;
    EXPECT_EQ(r.workspace_exists, row.exists) << row.path;
    EXPECT_EQ(r.workspace_file_system.has_value(), row.valid) << row.path;
    if (!row.valid) {
      EXPECT_EQ(r.workspace_free_bytes, std::nullopt);
      EXPECT_EQ(std::count_if(r.blockers.begin(), r.blockers.end(), [](auto& b) { return b.starts_with("workspace_"); }),
                1);
      EXPECT_EQ(r.blockers.front(), "workspace_path_invalid");
    }
  }
}

TEST(BuildHostBlockers, WorkspaceVolume) {
  ScopedEnv fs_setting("DOVEVID_CHROMIUM_BUILD_FILE_SYSTEMS", std::nullopt);
  using V = std::vector<std::string>;
  EXPECT_EQ(workspace_blockers(true, "ext4", 100000000000ull), V{});
  EXPECT_EQ(workspace_blockers(true, "EXT4", 100000000000ull), V{});
  EXPECT_EQ(workspace_blockers(true, "ext4", 99999999999ull), V{"workspace_space_insufficient"});
  EXPECT_EQ(workspace_blockers(true, "ext4", std::nullopt), V{"workspace_space_insufficient"});
  EXPECT_EQ(workspace_blockers(true, "vfat", 1), (V{"workspace_not_ntfs", "workspace_space_insufficient"}));
  EXPECT_EQ(workspace_blockers(true, std::nullopt, 200000000000ull), V{"workspace_not_ntfs"});
  EXPECT_EQ(workspace_blockers(false, "vfat", 1), V{"workspace_path_invalid"});
  ScopedEnv tmpfs("DOVEVID_CHROMIUM_BUILD_FILE_SYSTEMS", "ext4,TmpFs");
  EXPECT_EQ(workspace_blockers(true, "tmpfs", 100000000000ull), V{});
  EXPECT_EQ(workspace_blockers(true, "xfs", 100000000000ull), V{"workspace_not_ntfs"});
}

TEST(Versions, FourParts) {
  EXPECT_TRUE(version_at_least("10.0.28000.2270", "10.0.28000.2270"));
  EXPECT_TRUE(version_at_least("10.0.28001.0", "10.0.28000.2270"));
  EXPECT_FALSE(version_at_least("10.0.26100.3322", "10.0.26100.3323"));
  EXPECT_FALSE(version_at_least("10.0.28000", "10.0.28000.2270"));
  EXPECT_FALSE(version_at_least("10.0.28000.2270.1", "10.0.28000.2270"));
  EXPECT_FALSE(version_at_least("10.0.+1.2270", "10.0.28000.2270"));
  EXPECT_FALSE(version_at_least(std::nullopt, "10.0.28000.2270"));
}

// ---- Hardened git runner

class GitRunner : public IsolatedTest {
 protected:
  std::optional<GitRunOutput> run_fake(const std::string& body, std::vector<std::string> args = {"status"}) {
    write_script(root() / "fake/git", body);
    ScopedEnv path("PATH", "relative:" + (root() / "fake").native() + ":/usr/bin:/bin");
    return run_hardened_git(root(), args);
  }
};

TEST_F(GitRunner, OutputBounds) {
  struct Row {
    std::string body;
    std::size_t kept;
    bool complete, stderr_empty;
    int exit;
  };
  for (const Row& row : std::initializer_list<Row>{
           {"echo one", 4, true, true, 0},
           {"head -c 4096 /dev/zero", 4096, true, true, 0},
           {"head -c 4097 /dev/zero", 4096, false, true, 0},
           {"head -c 5000 /dev/zero", 4096, false, true, 0},
           {"echo warning >&2", 0, true, false, 0},
           {"head -c 5000 /dev/zero >&2; exit 3", 0, false, false, 3},
       }) {
    auto run = run_fake(row.body);
    ASSERT_TRUE(run) << row.body;
    EXPECT_EQ(run->stdout_bytes.size(), row.kept) << row.body;
    EXPECT_EQ(run->output_complete, row.complete) << row.body;
    EXPECT_EQ(run->stderr_empty, row.stderr_empty) << row.body;
    EXPECT_EQ(run->exit_code, row.exit) << row.body;
    EXPECT_FALSE(run->timed_out);
  }
}

TEST_F(GitRunner, ArgumentsAndEnvironment) {
  ScopedEnv dir("GIT_DIR", "/elsewhere/.git");
  ScopedEnv gcm("GCM_TRACE", "1");
  auto run = run_fake("printf '%s\\n' \"$@\"; env | grep -E '^(GIT|GCM)_' | sort", {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(run && run->succeeded());
  std::string expected;
  for (const auto& a : hardened_git_overrides()) expected += a + "\n";
  expected += "-C\n" + root().native() + "\nrev-parse\n--show-toplevel\n";
  expected += "GCM_INTERACTIVE=Never\nGIT_CONFIG_GLOBAL=/dev/null\nGIT_CONFIG_NOSYSTEM=1\nGIT_OPTIONAL_LOCKS=0\n"
              "GIT_PAGER=cat\nGIT_TERMINAL_PROMPT=0\n";
  EXPECT_EQ(run->stdout_bytes, expected);
}

TEST_F(GitRunner, MissingGit) {
  ScopedEnv path("PATH", (root() / "nothing").native() + ":relative");
  EXPECT_FALSE(run_hardened_git(root(), {"--version"}));
}

TEST_F(GitRunner, DeadlineKillsTheGroup) {
  // A child that keeps both pipes open must not hold the caller: after the deadline the group is killed.
  for (std::string body : {"(sleep 60) & sleep 60", "sleep 60 & exit 0"}) {
    auto run = run_fake(body);
    ASSERT_TRUE(run) << body;
    EXPECT_TRUE(run->timed_out) << body;
    EXPECT_FALSE(run->succeeded());
  }
}

// ---- Option rules

TEST(OptionRules, ValueKindsAndOrder) {
  // A reader shaped like the GN generation's: value wording, no --require-ready.
  static constexpr OptionRule kOptions[] = {{"--workspace", OptionKind::Root},
                                            {"--expected-revision", OptionKind::Revision},
                                            {"--expected-build-ninja-sha256", OptionKind::Digest},
                                            {"--timeout-seconds", OptionKind::Timeout, 60, 3600},
                                            {"--confirmation", OptionKind::BuildConfirmation, 0, 0, "RUN-GN-GEN:", 160},
                                            {"--output", OptionKind::Output}};
  static constexpr std::string_view kRequired[] = {"--workspace", "--timeout-seconds", "--confirmation"};
  const ReaderRules rules{"Chromium GN 执行", false, false, false, kOptions, kRequired};
  auto read = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"dovevid", "--chromium-gn-gen"});
    return read_chromium_options(args, rules);
  };
  const std::string rev(40, 'a');
  struct Row {
    std::vector<std::string> args;
    std::string message;  // empty: accepted
  };
  for (const Row& row : std::initializer_list<Row>{
           {{"--workspace", "/w", "--timeout-seconds", "0060", "--confirmation", "RUN-GN-GEN:"}, ""},
           {{"--timeout-seconds", "59"}, "参数 --timeout-seconds 必须在 60 到 3600 之间"},
           {{"--timeout-seconds", "3601"}, "参数 --timeout-seconds 必须在 60 到 3600 之间"},
           {{"--timeout-seconds", "+60"}, "参数 --timeout-seconds 必须是十进制正整数"},
           {{"--timeout-seconds", "6e1"}, "参数 --timeout-seconds 必须是十进制正整数"},
           {{"--timeout-seconds", "18446744073709551616"}, "参数 --timeout-seconds 超出范围"},
           {{"--confirmation", "RUN-GN-GEN:" + std::string(149, 'x')}, "Chromium GN 执行必须显式指定 --workspace"},
           {{"--confirmation", "RUN-GN-GEN:" + std::string(150, 'x')}, "参数 --confirmation 格式无效"},
           {{"--confirmation", "RUN-GN-GEN: x"}, "参数 --confirmation 格式无效"},
           {{"--confirmation", "MATERIALIZE-GN-ARGS:x"}, "参数 --confirmation 格式无效"},
           {{"--expected-revision", rev.substr(1) + "A"}, "参数 --expected-revision 必须是 40 位小写十六进制 Git revision"},
           {{"--expected-revision", rev + "a"}, "参数 --expected-revision 必须是 40 位小写十六进制 Git revision"},
           {{"--expected-build-ninja-sha256", std::string(63, 'A') + "a"},
            "参数 --expected-build-ninja-sha256 必须是 64 位大写十六进制"},
           {{"--workspace", "/w", "--workspace", "bad"}, "参数 --workspace 不能重复"},
           {{"--workspace", "/w", "--workspace"}, "参数 --workspace 缺少值"},
           {{"--workspace", "-"}, "Chromium GN 执行必须显式指定 --timeout-seconds"},
           {{"--workspace", "--require-ready"}, "参数 --workspace 的值不能为空"},
           {{"--workspace", ""}, "参数 --workspace 的值不能为空"},
           {{"--require-ready", "x"}, "不支持的参数：--require-ready"},
           {{"--workspace", "/w", "--unknown"}, "参数 --unknown 缺少值"},
           {{"--workspace", "/w", "--timeout-seconds", "60"}, "Chromium GN 执行必须显式指定 --confirmation"},
       }) {
    auto r = read(row.args);
    if (row.message.empty())
      EXPECT_TRUE(r) << (r ? "" : r.error());
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error(), row.message) << row.args.front();
  }
  EXPECT_EQ(*read({"--workspace", "/w", "--timeout-seconds", "0060", "--confirmation", "RUN-GN-GEN:"})->find("--timeout-seconds"),
            "0060");
}

TEST(OptionRules, FlagsAndArchiveConfirmations) {
  static constexpr OptionRule kOptions[] = {{"--workspace", OptionKind::Root},
                                            {"--confirmation", OptionKind::BackupConfirmation}};
  const ReaderRules rules{"Chromium autoninja 备份", false, true, true, kOptions, {}};
  auto read = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"dovevid", "--x"});
    return read_chromium_options(args, rules);
  };
  EXPECT_TRUE(read({"--workspace", "/w", "--require-ready"})->require_ready);
  EXPECT_TRUE(read({"--password-stdin"})->password_stdin);
  EXPECT_EQ(read({"--require-ready", "--require-ready"}).error(), "参数 --require-ready 不能重复");
  EXPECT_EQ(read({"--password-stdin", "--password-stdin"}).error(), "参数 --password-stdin 不能重复");
  EXPECT_EQ(read({"--confirmation", std::string(129, 'B')}).error(), "参数 --confirmation 格式无效");
  const std::string rev(40, 'a'), message = "参数 --confirmation 必须与预检返回的确认值格式一致";
  EXPECT_TRUE(check_archive_confirmation("BACKUP-AUTONINJA-ARCHIVE:" + rev + ":0123456789ABCDEF", "BACKUP-AUTONINJA-ARCHIVE",
                                         rev, message));
  for (std::string value : {"BACKUP-AUTONINJA-ARCHIVE:" + std::string(40, 'b') + ":0123456789ABCDEF",
                            "BACKUP-AUTONINJA-ARCHIVE:" + rev + ":0123456789ABCDE",
                            "BACKUP-AUTONINJA-ARCHIVE:" + rev + ":0123456789ABCDEF0",
                            "BACKUP-AUTONINJA-ARCHIVE:" + rev + ":0123456789aBCDEF"})
    EXPECT_EQ(check_archive_confirmation(value, "BACKUP-AUTONINJA-ARCHIVE", rev, message).error(), message) << value;
}

}  // namespace
}  // namespace dovevid::chromium_build
