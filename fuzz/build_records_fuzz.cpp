// The Chromium build pipeline's stored records through their real readers: the gn generation intent and
// receipts, the autoninja build, finalization, backup, archive prune, transfer, transfer import, restore and
// restore archive import records, the runtime manifest, and the names of archive and backup folders. The
// first byte picks the reader.

#include "chromium_build/archive_root.hpp"
#include "chromium_build/autoninja_records.hpp"
#include "chromium_build/backup_payload.hpp"
#include "chromium_build/backup_records.hpp"
#include "chromium_build/finalization_records.hpp"
#include "chromium_build/prune_records.hpp"
#include "chromium_build/records.hpp"
#include "chromium_build/restore_archive_import_records.hpp"
#include "chromium_build/restore_records.hpp"
#include "chromium_build/runtime_package.hpp"
#include "chromium_build/transfer_import.hpp"
#include "chromium_build/transfer_records.hpp"
#include "fuzz_support.hpp"

using namespace dovevid;
using namespace dovevid::chromium_build;

namespace {

template <auto Parse>
void read(std::string_view text) {
  (void)Parse(text);
}

using Reader = void (*)(std::string_view);
constexpr Reader kReaders[] = {
    read<parse_gn_generation_intent>,
    read<parse_gn_generation_receipt>,
    read<parse_gn_generated_tree_receipt>,
    read<parse_autoninja_build_intent>,
    read<parse_autoninja_build_receipt>,
    read<parse_finalization_intent>,
    read<parse_finalization_receipt>,
    read<parse_backup_intent>,
    read<parse_backup_completion_receipt>,
    read<parse_archive_prune_intent>,
    read<parse_archive_prune_execution_evidence>,
    read<parse_backup_transfer_intent>,
    read<parse_backup_transfer_completion_receipt>,
    read<parse_backup_transfer_import_intent>,
    read<parse_backup_restore_intent>,
    read<parse_backup_restore_completion_receipt>,
    read<parse_restore_archive_import_intent>,
    read<parse_runtime_manifest>,
    read<parse_archive_dir_name>,
    read<parse_backup_dir_name>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::size_t kCount = sizeof kReaders / sizeof kReaders[0];
  kReaders[data[0] % kCount](fuzz::input_text(data + 1, size - 1));
  return 0;
}
