// The proxy library's stored documents through their real readers: the records of proxies.json (as bytes and
// as a file), the proxy-check task store and its commit intent (as bytes and from the folder), the proxy
// credential recovery marker and clean-up queue, the library's recovery marker and a stored credential. The
// first byte picks the document. What a codec accepts is written, read back and written again unchanged.
#include "fuzz_support.hpp"
#include "proxies/credential_recovery.hpp"
#include "proxies/proxy_check_task_store.hpp"
#include "proxies/proxy_credentials.hpp"
#include "proxies/proxy_record.hpp"
#include "proxies/proxy_store.hpp"

using namespace dovevid;
using namespace dovevid::proxies;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::selected_input(data, size);
  if (!input) return 0;
  const auto [selector, text] = *input;
  switch (selector % 9) {
    case 0: {
      auto records = parse_proxy_records(text);
      if (records) fuzz::check_round_trip(*records, parse_proxy_records, serialize_proxy_records);
      break;
    }
    case 1: {
      auto file = read_proxy_store_file(fuzz::put_scratch_file(kStoreFileName, text), "代理库");
      if (file) FUZZ_REQUIRE(file->bytes == text);
      (void)split_proxy_file_lines(text);
      break;
    }
    case 2: {
      auto document = parse_proxy_check_task_document(text);
      auto parse_store = [](std::string_view bytes) -> Result<ProxyCheckTaskStore> {
        auto again = TRY(parse_proxy_check_task_document(bytes));
        FUZZ_REQUIRE(!again.converted);
        return again.store;
      };
      if (document) fuzz::check_round_trip(document->store, parse_store, serialize_proxy_check_task_store);
      break;
    }
    case 3: {
      auto read = read_proxy_check_task_store(fuzz::put_scratch_file(kTaskStoreName, text));
      if (read.loaded()) FUZZ_REQUIRE(read.bytes == text);
      break;
    }
    case 4: {
      auto intent = proxy_check_task_commit_intent_from_bytes(text);
      if (intent) (void)validate_proxy_check_task_commit_intent(*intent);
      auto read = read_proxy_check_task_commit_intent(fuzz::put_scratch_file_in("task-intent", kTaskIntentName, text));
      if (read.outcome == TaskIntentOutcome::Present) FUZZ_REQUIRE(read.bytes == text);
      break;
    }
    case 5: {
      auto marker = read_credential_recovery_marker(fuzz::put_scratch_file_in("credential-marker", kCredentialMarkerFileName, text));
      if (marker && *marker) FUZZ_REQUIRE(**marker > 0);
      break;
    }
    case 6: {
      (void)read_proxy_credential_cleanup_queue(fuzz::put_scratch_file_in("credential-queue", kCleanupQueueFileName, text));
      break;
    }
    case 7: {
      (void)read_proxy_config_recovery_marker(fuzz::put_scratch_file_in("config-marker", kConfigMarkerFileName, text));
      break;
    }
    default: {
      (void)parse_proxy_credential(text);
      break;
    }
  }
  return 0;
}
