/*
 * Tests the reading and ordering of proxy source creation times with a small row type. Texts are
 * parsed into instants first, and the sort then works on those pairs.
 */
#include "proxies/source_times.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dovevid::proxies {
namespace {

// The templates read just these two members, so no real source type is needed.
struct Row {
  std::string id;
  std::string createdAt;
};

TEST(ProxySourceTimesTest, AcceptedAndRefusedTexts) {
  // The last literal is split after the minus sign's bytes, because a hex escape would otherwise
  // swallow the digits "01".
  for (std::string good : {"2025-03-01 08:00:00z", "2025-03-01t08:00:00.5-05:30", "2025-03-01T08:00:00.123456789012Z",
                           "2016-12-31T23:59:60Z", "0000-01-01T00:00:00Z", "9999-12-31T23:59:59Z",
                           "2025-03-01T08:00:00\xE2\x88\x92" "01:00"})
    EXPECT_TRUE(parse_proxy_source_creation_times(std::vector<Row>{{"a", good}})) << good;
  // The bad row follows a good one, which shows that a later failure refuses the whole list.
  for (std::string bad : {"2025-03-01T08:00:00", "2025-03-01", "2025-02-29T00:00:00Z", "2025-03-01T24:00:00Z",
                          "2025-03-01T08:00:00+0800", "2025-03-01T08:00:00+24:00", "2025-03-01T08:00:00.Z",
                          "2025-03-01T08:00:00Z ", " 2025-03-01T08:00:00Z", "2025-03-01T08:61:00Z"})
    EXPECT_EQ(parse_proxy_source_creation_times(std::vector<Row>{{"a", "2025-01-01T00:00:00Z"}, {"b", bad}}).error(),
              "代理供应商源创建时间无效")
        << bad;
}

TEST(ProxySourceTimesTest, OrderIsByInstantThenId) {
  auto pairs = parse_proxy_source_creation_times(std::vector<Row>{{"late", "2025-03-01T00:30:00Z"},
                                                                  {"b", "2025-03-01T10:00:00+02:00"},
                                                                  {"early", "2025-03-01T08:00:00+08:00"},
                                                                  {"a", "2025-03-01T08:00:00Z"},
                                                                  {"leap", "2016-12-31T23:59:60Z"},
                                                                  {"after-leap", "2017-01-01T00:00:00Z"},
                                                                  {"before-leap", "2016-12-31T23:59:59.999Z"}});
  ASSERT_TRUE(pairs);
  sort_proxy_sources_by_creation(*pairs);
  std::vector<std::string> ids;
  for (auto& [instant, row] : *pairs) ids.push_back(row.id);
  // "early" is 00:00Z once its offset is removed, ahead of "late" at 00:30Z. "a" and "b" are both
  // 08:00Z, so the id decides. "leap" must be strictly before "after-leap", or the ids would swap
  // them.
  EXPECT_EQ(ids, (std::vector<std::string>{"before-leap", "leap", "after-leap", "early", "late", "a", "b"}));
}

}  // namespace
}  // namespace dovevid::proxies
