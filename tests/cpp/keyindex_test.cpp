// The key index against a plain map, with hash functions that make keys
// collide on purpose.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/text/keyindex.hpp"

namespace tarnvale::keyindex {
namespace {

std::uint64_t same_hash(std::string_view) { return 0x9E3779B97F4A7C15ULL; }
// Equal tags, slots spread: only the full key tells entries apart.
std::uint64_t same_tag(std::string_view k) { return 0xABCD000000000000ULL | k.size(); }
// Few distinct hashes: long runs of probing.
std::uint64_t four_hashes(std::string_view k) { return text_hash(k.substr(0, 1)) & 0xF000000000000003ULL; }

struct Case {
  const char* name;
  KeyIndex::Hash hash;
  bool reserve;
};

class KeyIndexVsMap : public ::testing::TestWithParam<Case> {};

TEST_P(KeyIndexVsMap, LaterEntryWinsAndMissesStayMisses) {
  // Keys with repeats (the later position must win) and near-misses.
  std::mt19937 rng(12345);
  std::vector<std::string> list;
  for (int i = 0; i < 600; ++i) {
    std::string k = "/rec/" + std::to_string(rng() % 400) + ".wav";
    if (i % 7 == 0) k = "r" + std::to_string(i % 5);
    list.push_back(k);
  }
  KeyIndex index(GetParam().hash);
  if (GetParam().reserve) index.reserve(list.size());
  auto key_of = [&](std::size_t p) { return list[p]; };
  std::unordered_map<std::string, std::size_t> expect;
  for (std::size_t p = 0; p < list.size(); ++p) {
    index.insert(list[p], p, key_of);
    expect[list[p]] = p;
  }
  EXPECT_EQ(index.size(), expect.size());
  for (const auto& [k, p] : expect) {
    std::optional<std::size_t> got = index.find(k, key_of);
    ASSERT_TRUE(got.has_value()) << k;
    EXPECT_EQ(*got, p) << k;
  }
  for (std::string miss : {"/rec/400.wav", "/rec/1.WAV", "", "r5", "/rec/1.wav "})
    EXPECT_FALSE(index.find(miss, key_of).has_value()) << miss;
}

INSTANTIATE_TEST_SUITE_P(Hashes, KeyIndexVsMap,
                         ::testing::Values(Case{"text_hash", &text_hash, true}, Case{"grown", &text_hash, false},
                                           Case{"same_hash", &same_hash, true},
                                           Case{"same_hash_grown", &same_hash, false},
                                           Case{"same_tag", &same_tag, false},
                                           Case{"four_hashes", &four_hashes, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(KeyIndex, CollidingKeysNeverAnswerForEachOther) {
  std::vector<std::string> list = {"/a/dawn.wav", "/b/dusk.wav"};
  auto key_of = [&](std::size_t p) { return list[p]; };
  KeyIndex index(&same_hash);
  index.insert(list[0], 0, key_of);
  index.insert(list[1], 1, key_of);
  EXPECT_EQ(index.find("/a/dawn.wav", key_of), std::optional<std::size_t>(0));
  EXPECT_EQ(index.find("/b/dusk.wav", key_of), std::optional<std::size_t>(1));
  // Same hash, different text: not found, whichever slot it probes.
  EXPECT_EQ(index.find("/c/noon.wav", key_of), std::nullopt);
  // A repeat of the first key takes its place; the second is untouched.
  list.push_back("/a/dawn.wav");
  index.insert(list[2], 2, key_of);
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.find("/a/dawn.wav", key_of), std::optional<std::size_t>(2));
  EXPECT_EQ(index.find("/b/dusk.wav", key_of), std::optional<std::size_t>(1));
}

TEST(KeyIndex, EmptyIndexFindsNothing) {
  KeyIndex index;
  auto key_of = [](std::size_t) { return std::string("x"); };
  EXPECT_EQ(index.find("x", key_of), std::nullopt);
  index.reserve(0);
  EXPECT_EQ(index.find("", key_of), std::nullopt);
}

TEST(KeyIndex, HoldsEightBytesPerSlotAtMostFourFifthsFull) {
  std::vector<std::string> list;
  for (int i = 0; i < 100000; ++i) list.push_back("/recordings/site/" + std::to_string(i) + ".wav");
  auto key_of = [&](std::size_t p) { return list[p]; };
  KeyIndex index;
  index.reserve(list.size());
  for (std::size_t p = 0; p < list.size(); ++p) index.insert(list[p], p, key_of);
  // 100,000 entries fill 131,072 slots to 76 %.
  EXPECT_EQ(index.bytes(), 131072u * 8u);
  // Grown one by one, the same entries end in the same 131,072 slots.
  KeyIndex grown;
  for (std::size_t p = 0; p < list.size(); ++p) grown.insert(list[p], p, key_of);
  EXPECT_EQ(grown.bytes(), 131072u * 8u);
  for (std::size_t p = 0; p < list.size(); p += 997) EXPECT_EQ(index.find(list[p], key_of), std::optional(p));
}

}  // namespace
}  // namespace tarnvale::keyindex
